// Every page test watches the whole document while it runs: a text or a
// label that looks like one of the page's text keys ("quality.Unknown")
// means a lookup fell through to the key, and the test fails.
import { afterEach, beforeEach, expect } from "vitest";
import { english } from "../src/locales";

const NAMESPACES = new Set(Object.keys(english).map((k) => k.split(".")[0]));
// File names are made of the same shape ("frame.tif"): their extensions are no key part.
const EXTENSIONS = new Set(["fits", "fit", "fts", "xisf", "tif", "tiff", "png", "jpg", "jpeg", "gif", "ser", "avi", "mp4",
  "mov", "cr2", "cr3", "nef", "arw", "dng", "raf", "orf", "rw2", "txt", "json", "zip", "svg", "ico", "csv", "webp", "jxl"]);
const KEY_SHAPE = /(?<![\w/.-])([a-z][A-Za-z]*)((?:\.[A-Za-z][A-Za-z0-9]*)+)(?![\w/-])/g;
const LABELS = ["title", "aria-label", "placeholder", "alt", "value"];

/// The key-like words of a text.
export function keysIn(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(KEY_SHAPE)) {
    const parts = m[2].slice(1).split(".");
    if (!NAMESPACES.has(m[1]) || EXTENSIONS.has(parts.at(-1)!.toLowerCase())) continue;
    found.push(m[0]);
  }
  return found;
}

const seen: string[] = [];

function look(node: Node): void {
  if (node.nodeType === Node.TEXT_NODE) {
    seen.push(...keysIn(node.textContent ?? ""));
    return;
  }
  if (!(node instanceof Element)) return;
  for (const name of LABELS) {
    const v = node.getAttribute(name);
    if (v) seen.push(...keysIn(v));
  }
  node.childNodes.forEach(look);
}

function record(list: MutationRecord[]): void {
  for (const r of list) {
    if (r.type === "childList") r.addedNodes.forEach(look);
    else if (r.type === "characterData") look(r.target);
    else if (r.type === "attributes" && r.target instanceof Element) {
      const v = r.target.getAttribute(r.attributeName!);
      if (v) seen.push(...keysIn(v));
    }
  }
}

const watcher = new MutationObserver(record);
watcher.observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: LABELS });

beforeEach(() => {
  record(watcher.takeRecords());
  seen.length = 0;
});

afterEach(() => {
  record(watcher.takeRecords());
  const shown = [...new Set(seen)];
  seen.length = 0;
  expect(shown, "text keys reached the screen").toEqual([]);
});
