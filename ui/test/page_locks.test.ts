// Locks between the tabs of one browser: whether a note of work belongs to
// another tab, and which page a reloaded tab took the place of.
import { afterEach, expect, test, vi } from "vitest";
import { heldElsewhere, namePage } from "../src/page_locks";

afterEach(() => {
  vi.unstubAllGlobals();
  window.sessionStorage.clear();
});

const withLocks = (held: Set<string>) => vi.stubGlobal("navigator", {
  ...window.navigator,
  locks: {
    async request(name: string, options: { ifAvailable?: boolean }, callback: (lock: unknown) => unknown) {
      if (held.has(name)) {
        if (options.ifAvailable) return callback(null);
        throw new DOMException("still held", "TimeoutError");
      }
      return callback({ name });
    },
  },
});

test.each([
  ["a browser without locks: it cannot be asked, so it counts as held", null, true],
  ["a lock no tab holds", new Set<string>(), false],
  ["a lock another tab holds", new Set(["work"]), true],
])("%s", async (_, held, answer) => {
  if (held) withLocks(held);
  else expect((navigator as Navigator & { locks?: unknown }).locks).toBeUndefined();
  expect(await heldElsewhere("work")).toBe(answer);
});

test.each([
  ["with locks, a reloaded tab names the page before it", true, "page-before"],
  ["without locks, a tab names no page before it: it may be a duplicate", false, null],
])("%s", async (_, locks, replaces) => {
  if (locks) withLocks(new Set());
  window.sessionStorage.setItem("nightloom.page", "page-before");
  const named = namePage();
  expect(named.page).not.toBe("page-before");
  expect(await named.replaces).toBe(replaces);
  expect(window.sessionStorage.getItem("nightloom.page")).toBe(named.page);
});
