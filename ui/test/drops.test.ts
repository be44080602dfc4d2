// Files dropped on the page in a browser: copied to the server in chunks
// with a progress bar and Cancel, refused up front when the server says the
// disk is short, removed again when cancelled, replaced or released.
import { afterEach, beforeAll, beforeEach, expect, test, vi } from "vitest";

import { chunksOf, chunkUrl, copyDrop, releaseDrop, startPageDrops, topLevelNames, type DroppedFile } from "../src/drops";
import { chooseLanguage } from "../src/i18n_runtime";

const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
let begin: (args: Record<string, unknown>) => unknown = () => ({ dropId: "d1", folder: "/cache/tmp/session_drop_d1" });
const bridge = {
  kind: "http" as const,
  async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    calls.push({ command, args });
    if (command === "drop_begin") return begin(args) as T;
    return null as T;
  },
  listen: () => () => undefined,
};

const flush = async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); };
const sent = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);

function file(relativePath: string, text: string): DroppedFile {
  const blob = new Blob([text]);
  return { relativePath, size: blob.size, read: (s, e) => blob.slice(s, e) };
}

let posted: Array<{ url: string; bytes: string }> = [];

beforeAll(() => {
  chooseLanguage("en");
  startPageDrops(bridge, () => undefined, () => undefined);
});

beforeEach(() => {
  calls.length = 0;
  posted = [];
  begin = () => ({ dropId: "d1", folder: "/cache/tmp/session_drop_d1" });
  vi.stubGlobal("fetch", async (url: string, init: { body: Blob }) => {
    posted.push({ url, bytes: await init.body.text() });
    return { json: async () => ({ ok: true, value: { complete: true } }) };
  });
});
afterEach(() => { vi.unstubAllGlobals(); releaseDrop(); });

test("chunks, addresses and the names a drop opens", () => {
  expect(chunksOf(0, 4)).toEqual([[0, 0]]);
  expect(chunksOf(10, 4)).toEqual([[0, 4], [4, 8], [8, 10]]);
  expect(chunksOf(8, 4)).toEqual([[0, 4], [4, 8]]);
  expect(chunkUrl("/tok/", "d1", 4, 10, "M 42/lights/a#1.fits")).toBe("/tok/drop/d1/4/10/M%2042/lights/a%231.fits");
  expect(topLevelNames([file("night/a.fits", "a"), file("night/darks/d.fits", "d"), file("b.fits", "b")])).toEqual(["night", "b.fits"]);
});

test("a drop is announced with its size, copied file by file and opened as the copies' top-level paths", async () => {
  const paths = await copyDrop([file("night/a.fits", "abc"), file("night/b.fits", "de"), file("single.fits", "")], "/tok/");
  expect(sent("drop_begin")).toEqual([{ totalBytes: 5 }]);
  expect(posted).toEqual([
    { url: "/tok/drop/d1/0/3/night/a.fits", bytes: "abc" },
    { url: "/tok/drop/d1/0/2/night/b.fits", bytes: "de" },
    { url: "/tok/drop/d1/0/0/single.fits", bytes: "" },
  ]);
  expect(paths).toEqual(["/cache/tmp/session_drop_d1/night", "/cache/tmp/session_drop_d1/single.fits"]);
  expect(document.getElementById("drop-copy")).toBeNull();
  // Closing its session removes the copy.
  releaseDrop();
  expect(sent("drop_discard")).toEqual([{ dropId: "d1" }]);
});

test("a drop the disk cannot take is refused before anything is copied", async () => {
  begin = () => { throw "The dropped files take 3.0 GB and the processing-cache folder has 2.5 GB free; Nightloom keeps 1.1 GB free beside them."; };
  await expect(copyDrop([file("a.fits", "abc")], "/tok/")).rejects.toMatch(/3\.0 GB.*2\.5 GB/);
  expect(posted).toEqual([]);
});

test("the progress card shows the share copied; Cancel stops the copy and removes it", async () => {
  let release: () => void = () => undefined;
  vi.stubGlobal("fetch", (url: string, init: { body: Blob; signal: AbortSignal }) => new Promise((resolve, reject) => {
    posted.push({ url, bytes: "" });
    init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
    release = () => resolve({ json: async () => ({ ok: true, value: { complete: true } }) });
  }));
  const big = { relativePath: "big.fits", size: 10 * 1024 * 1024, read: () => new Blob(["x"]) };
  const running = copyDrop([big], "/tok/");
  await flush();
  expect(document.getElementById("drop-copy-title")!.textContent).toBe("Copying the dropped files…");
  expect(document.getElementById("drop-copy-amount")!.textContent).toBe("0 B of 10.5 MB");
  expect(document.activeElement?.id).toBe("drop-copy-cancel");
  release();
  await flush();
  await flush();
  expect(document.querySelector('#drop-copy [role="progressbar"]')!.getAttribute("aria-valuenow")).toBe("40");
  document.getElementById("drop-copy-cancel")!.click();
  expect(await running).toBeNull();
  expect(sent("drop_discard")).toEqual([{ dropId: "d1" }]);
  expect(document.getElementById("drop-copy")).toBeNull();
});

test("a chunk the server refuses ends the copy with its sentence and removes what was copied", async () => {
  vi.stubGlobal("fetch", async () => ({ json: async () => ({ ok: false, value: "The dropped file could not be copied: its name cannot be used here." }) }));
  await expect(copyDrop([file("a.fits", "abc")], "/tok/")).rejects.toBe("The dropped file could not be copied: its name cannot be used here.");
  expect(sent("drop_discard")).toEqual([{ dropId: "d1" }]);
});

test("a new drop takes the place of the last one", async () => {
  await copyDrop([file("a.fits", "a")], "/tok/");
  begin = () => ({ dropId: "d2", folder: "/cache/tmp/session_drop_d2" });
  expect(await copyDrop([file("b.fits", "b")], "/tok/")).toEqual(["/cache/tmp/session_drop_d2/b.fits"]);
  expect(sent("drop_discard")).toEqual([{ dropId: "d1" }]);
});

test("a finished copy leaves no note; without the browser's locks a note found at start-up is not the page's to give up", async () => {
  let release!: () => void;
  const held = new Promise<void>((r) => { release = r; });
  vi.stubGlobal("fetch", async () => { await held; return { json: async () => ({ ok: true, value: { complete: true } }) }; });
  const running = copyDrop([file("a.fits", "abc")], "/tok/");
  await flush();
  expect(window.sessionStorage.getItem("nightloom.drop-copying")).toBe("d1");
  release();
  expect(await running).toEqual(["/cache/tmp/session_drop_d1/a.fits"]);
  expect(window.sessionStorage.getItem("nightloom.drop-copying")).toBeNull();

  // A note of another copy, in a browser that cannot tell a reload from a
  // duplicated tab: the copy may still be going on elsewhere, so it is left
  // to the server, and the note goes.
  expect((navigator as Navigator & { locks?: unknown }).locks).toBeUndefined();
  window.sessionStorage.setItem("nightloom.drop-copying", "d9");
  vi.resetModules();
  const reloaded = await import("../src/drops");
  calls.length = 0;
  reloaded.startPageDrops(bridge, () => undefined, () => undefined);
  await flush();
  expect(sent("drop_discard")).toEqual([]);
  expect(window.sessionStorage.getItem("nightloom.drop-copying")).toBeNull();
});

test("a duplicated tab leaves the copy its original is still making; a reload gives its own up", async () => {
  // The browser's locks as a page sees them: the names other pages hold.
  const held = new Set<string>();
  const locks = {
    async request(name: string, options: { ifAvailable?: boolean; signal?: AbortSignal }, callback: (lock: unknown) => unknown) {
      if (held.has(name)) {
        if (options.ifAvailable) return callback(null);
        throw new DOMException("still held", "TimeoutError");
      }
      return callback({ name });
    },
  };
  vi.stubGlobal("navigator", { ...window.navigator, locks });
  const start = async () => {
    vi.resetModules();
    const page = await import("../src/drops");
    calls.length = 0;
    page.startPageDrops(bridge, () => undefined, () => undefined);
    await flush();
  };

  held.add("nightloom.drop-copy.d7");  // the original tab copies d7
  window.sessionStorage.setItem("nightloom.drop-copying", "d7");
  await start();
  expect(sent("drop_discard")).toEqual([]);
  expect(window.sessionStorage.getItem("nightloom.drop-copying")).toBeNull();

  held.clear();  // a reload: the page that copied is gone
  window.sessionStorage.setItem("nightloom.drop-copying", "d7");
  await start();
  expect(sent("drop_discard")).toEqual([{ dropId: "d7" }]);
});
