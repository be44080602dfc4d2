// The page's event stream from the development server: opened again after
// a pause when the server refuses it or it ends, always under the page's
// own name, and naming the page it replaced only the first time.
import { afterEach, beforeEach, expect, test, vi } from "vitest";

class FakeSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static made: FakeSource[] = [];
  readyState = FakeSource.CONNECTING;
  onmessage: ((m: MessageEvent<string>) => void) | null = null;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSource.made.push(this);
  }
  close(): void {
    this.closed = true;
    this.readyState = FakeSource.CLOSED;
  }
  // What the server does with it, and what the browser makes of that: a
  // refused stream is closed, an ended one waits to be opened again.
  open(): void {
    this.readyState = FakeSource.OPEN;
    this.onopen?.();
  }
  fail(): void {
    this.readyState = this.readyState === FakeSource.OPEN ? FakeSource.CONNECTING : FakeSource.CLOSED;
    this.onerror?.();
  }
  send(event: string, payload: unknown): void {
    this.onmessage?.({ data: JSON.stringify({ event, payload }) } as MessageEvent<string>);
  }
}

const query = (s: FakeSource) => Object.fromEntries(new URL(s.url, "http://x/").searchParams);
const flush = async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); };
const last = () => FakeSource.made.at(-1)!;

beforeEach(() => {
  FakeSource.made = [];
  vi.useFakeTimers();
  vi.stubGlobal("EventSource", FakeSource);
  // A reload: the tab's storage names the page before, whose lock is free.
  window.sessionStorage.setItem("nightloom.page", "page-before");
  const locks = { request: async (_: string, __: unknown, callback: (lock: unknown) => unknown) => callback({}) };
  vi.stubGlobal("navigator", { ...window.navigator, locks });
  vi.resetModules();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function page() {
  const m = await import("../src/bridge");
  const heard: unknown[] = [];
  const live: boolean[] = [];
  m.bridge.listen("nightloom://job-progress", (p) => heard.push(p));
  m.watchEventStream((l) => live.push(l));
  await flush();
  return { m, heard, live };
}

test.each([
  ["refused (as a ninth stream is)", false],
  ["ended after it was open", true],
])("a stream %s is opened again after a pause, as the same page and naming no predecessor", async (_, wasOpen) => {
  const { m, heard, live } = await page();
  expect(FakeSource.made.length).toBe(1);
  const first = query(last());
  expect(first.replaces).toBe("page-before");
  expect(first.page).toBeTruthy();
  expect(first.page).not.toBe("page-before");
  if (wasOpen) last().open();
  last().fail();
  vi.advanceTimersByTime(m.STREAM_CHECK_MS);
  expect(FakeSource.made[0].closed).toBe(true);
  expect(live).toEqual([false]);

  // Not at once: after the first pause.
  vi.advanceTimersByTime(m.STREAM_RETRY_MS[0] - 1);
  expect(FakeSource.made.length).toBe(1);
  vi.advanceTimersByTime(1);
  expect(FakeSource.made.length).toBe(2);
  expect(query(last())).toEqual({ page: first.page });

  last().open();
  expect(live).toEqual([false, true]);
  last().send("nightloom://job-progress", { jobId: "j1" });
  expect(heard).toEqual([{ jobId: "j1" }]);
});

test("the pause grows while the stream keeps being refused, and starts again once it was open", async () => {
  const { m, live } = await page();
  const pauses: number[] = [];
  for (let i = 0; i < 6; i++) {
    const before = FakeSource.made.length;
    last().fail();
    vi.advanceTimersByTime(m.STREAM_CHECK_MS);
    let waited = 0;
    while (FakeSource.made.length === before) { vi.advanceTimersByTime(100); waited += 100; }
    pauses.push(waited);
  }
  expect(pauses).toEqual([1000, 2000, 4000, 5000, 5000, 5000]);
  expect(m.STREAM_RETRY_MS).toEqual([1000, 2000, 4000, 5000]);
  // Said once, not at every try.
  expect(live).toEqual([false]);
  expect(FakeSource.made.slice(1).every((s) => query(s).replaces === undefined)).toBe(true);
  expect(new Set(FakeSource.made.map((s) => query(s).page)).size).toBe(1);

  last().open();
  vi.advanceTimersByTime(m.STREAM_CHECK_MS);
  last().fail();
  vi.advanceTimersByTime(m.STREAM_CHECK_MS + m.STREAM_RETRY_MS[0]);
  expect(FakeSource.made.length).toBe(8);
  expect(live).toEqual([false, true, false]);
});

test("waiting for the stream waits for the one opened again", async () => {
  const { m } = await page();
  last().fail();
  let ready = false;
  void m.eventsReady().then(() => { ready = true; });
  vi.advanceTimersByTime(m.STREAM_CHECK_MS + m.STREAM_RETRY_MS[0]);
  await flush();
  expect(ready).toBe(false);
  last().open();
  await flush();
  expect(ready).toBe(true);
});

test("a late word from a stream already given up changes nothing", async () => {
  const { m, live } = await page();
  const old = last();
  old.fail();
  vi.advanceTimersByTime(m.STREAM_CHECK_MS + m.STREAM_RETRY_MS[0]);
  last().open();
  old.fail();
  vi.advanceTimersByTime(10 * m.STREAM_RETRY_MS[0]);
  expect(FakeSource.made.length).toBe(2);
  expect(live).toEqual([false, true]);
});
