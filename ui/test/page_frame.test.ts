// The page's frame outside the script: its icon and the colours of its text
// fields, read from the files the build packs.
import { existsSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const read = (name: string) => readFileSync(resolve(ui, name), "utf8");

/// WCAG contrast ratio of two "#rrggbb" colours.
function contrast(a: string, b: string): number {
  const luminance = (hex: string) => {
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("the page's frame", () => {
  test("names its icon with an address relative to the page, so that it is asked for under the token path", () => {
    const doc = new DOMParser().parseFromString(read("index.html"), "text/html");
    const icon = doc.querySelector('link[rel="icon"]');
    expect(icon).not.toBeNull();
    const href = icon!.getAttribute("href")!;
    expect(href.startsWith("./")).toBe(true);
    expect(existsSync(resolve(ui, href))).toBe(true);
  });

  test("text fields take the page's colours, with a placeholder readable on them", () => {
    const css = read("src/style.css");
    const colour = (name: string) => css.match(new RegExp(`--${name}:\\s*(#[0-9a-fA-F]{6})`))?.[1] ?? null;
    const field = colour("field");
    const placeholder = colour("placeholder");
    expect(field).not.toBeNull();
    expect(placeholder).not.toBeNull();
    expect(css).toMatch(/input\[type="text"\][^{]*\{[^}]*background:\s*var\(--field\)/);
    expect(css).toMatch(/::placeholder\s*\{[^}]*color:\s*var\(--placeholder\)/);
    expect(contrast(placeholder!, field!)).toBeGreaterThanOrEqual(4.5);
  });
});
