// The update check, the background download and the "Updates" dialog
// against a scripted back end.
import { beforeEach, describe, expect, test } from "vitest";
import {
  UPDATE_KEYS, UpdateState, UpdatesDialog, automaticCheck, downloadMeter, normaliseConsent, percentOf,
  setUpdateEvents, updatesBody, type Release,
} from "../src/updates";
import { ConnectionLost } from "../src/connection";

type Handler = (args: Record<string, unknown>, emit: (message: unknown) => void) => unknown;

class FakeBridge {
  calls: string[] = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Set<(p: unknown) => void>();
  async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push(command);
    const handler = this.handlers[command];
    if (!handler) throw `The ${command} command is not available in this build.`;
    const emit = (message: unknown) => {
      for (const l of [...this.listeners]) l({ channelId: args.onEvent, message });
      for (const l of [...this.listeners]) l({ channelId: -1, message: { event: "Progress", data: { chunkLength: 999 } } });
    };
    return (await handler(args, emit)) as T;
  }
  listen(event: string, handler: (p: unknown) => void) {
    expect(event).toBe("nightloom://channel");
    this.listeners.add(handler);
    return () => this.listeners.delete(handler);
  }
  get listening() {
    return this.listeners.size;
  }
}

const release: Release = { version: "1.4.0", notes: "<img src=x onerror=alert(1)> faster", date: "2026-12-01" };
const t = (key: string, v?: Record<string, string | number>) => (v ? `${key} ${JSON.stringify(v)}` : key);

/// A download of 300 bytes in pieces of 100, 150 and 50 (length announced or not).
const downloading = (length: number | null, answer: unknown): Handler => (_args, emit) => {
  emit({ event: "Started", data: { contentLength: length } });
  for (const n of [100, 150, 50]) emit({ event: "Progress", data: { chunkLength: n } });
  emit({ event: "Downloaded" });
  if (answer instanceof Error) throw { code: "other", message: answer.message };
  return answer;
};

beforeEach(() => localStorage.clear());

describe("download progress", () => {
  test("percent of an announced length, 0 without one", () => {
    expect(percentOf(1, 3)).toBe(33);
    expect(percentOf(2, 3)).toBe(67);
    expect(percentOf(5, null)).toBe(0);
    const seen: number[] = [];
    const meter = downloadMeter((p) => seen.push(p));
    meter({ event: "Started", data: { contentLength: 300 } });
    meter({ event: "Progress", data: { chunkLength: 100 } });
    meter({ event: "Progress", data: { chunkLength: 200 } });
    expect(seen).toEqual([0, 33, 100]);
  });
});

describe("picture consent at start-up", () => {
  test.each([
    [null, null, null, null],  // unanswered stays unanswered
    ["0", null, "0", "2"],
    ["1", "1", "1", "2"],
    ["yes", null, "1", "2"],
    ["0", "2", "0", "2"],
  ])("%s (version %s) becomes %s (version %s)", (value, version, want, wantVersion) => {
    if (value !== null) localStorage.setItem(UPDATE_KEYS.sendPreviews, value);
    if (version !== null) localStorage.setItem(UPDATE_KEYS.consentVersion, version);
    normaliseConsent();
    expect(localStorage.getItem(UPDATE_KEYS.sendPreviews)).toBe(want);
    expect(localStorage.getItem(UPDATE_KEYS.consentVersion)).toBe(wantVersion);
  });
});

describe("automatic check", () => {
  const now = new Date(2026, 11, 14, 9, 0);

  test("downloads in the background and offers the release", async () => {
    const b = new FakeBridge();
    const state = new UpdateState();
    const seen: string[] = [];
    state.subscribe((s) => seen.push(s.kind === "downloading" ? `downloading ${s.percent}` : s.kind));
    b.handlers.update_launch_failure = () => null;
    b.handlers.check_update = () => release;
    b.handlers.download_update = downloading(300, "1.4.0");
    expect(await automaticCheck(b, state, now)).toEqual(release);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(["downloading 0", "downloading 0", "downloading 33", "downloading 83", "downloading 100", "ready"]);
    expect(state.value).toEqual({ kind: "ready", version: "1.4.0" });
    expect(b.listening).toBe(0);
  });

  test("a failed check is silent; a failed launch of that version is not downloaded again", async () => {
    const b = new FakeBridge();
    const state = new UpdateState();
    b.handlers.update_launch_failure = () => ({ version: "1.4.0", code: "other", message: "m" });
    b.handlers.check_update = () => release;
    expect(await automaticCheck(b, state, now)).toEqual(release);
    expect(b.calls).toEqual(["update_launch_failure", "check_update"]);
    b.handlers.check_update = () => { throw "offline"; };
    expect(await automaticCheck(b, state, now)).toBeNull();
    localStorage.setItem(UPDATE_KEYS.checkAutomatically, "0");
    b.calls = [];
    expect(await automaticCheck(b, state, now)).toBeNull();
    expect(b.calls).toEqual([]);
  });

  test("remind me tomorrow keeps the dialog closed for that version today only", async () => {
    const b = new FakeBridge();
    b.handlers.update_launch_failure = () => { throw "no"; };
    b.handlers.check_update = () => release;
    b.handlers.download_update = () => null;
    localStorage.setItem(UPDATE_KEYS.later, "1.4.0|2026-12-14");
    expect(await automaticCheck(b, new UpdateState(), now)).toBeNull();
    expect(await automaticCheck(b, new UpdateState(), new Date(2026, 11, 15, 9, 0))).toEqual(release);
  });
});

describe("updates dialog", () => {
  const make = (b: FakeBridge, shared = new UpdateState()) => {
    let draws = 0;
    const d = new UpdatesDialog(b, shared, () => draws++, () => new Date(2026, 11, 14));
    return { d, draws: () => draws };
  };

  test("checking shows the latest, the offer, or the failure", async () => {
    const b = new FakeBridge();
    const { d } = make(b);
    b.handlers.check_update = () => null;
    await d.open();
    expect(d.state).toEqual({ kind: "current" });
    b.handlers.check_update = () => { throw "The update feed answered with status 503."; };
    await d.check();
    expect(d.state).toEqual({ kind: "checkFailed", message: "The update feed answered with status 503." });
    b.handlers.check_update = () => release;
    await d.check();
    expect(d.state).toEqual({ kind: "available", release });
  });

  test("release notes are shown as text, never as markup", async () => {
    const b = new FakeBridge();
    const { d } = make(b);
    b.handlers.check_update = () => release;
    await d.open();
    const body = updatesBody(d, t);
    expect(body.querySelector("img")).toBeNull();
    expect(body.querySelector("#update-notes")!.textContent).toBe(release.notes);
    expect(body.querySelector("#update-status")!.textContent).toContain('updates.availableOn {"version":"1.4.0","date":"2026-12-01"}');
  });

  test("download and install follows the channel to installed", async () => {
    const b = new FakeBridge();
    const { d } = make(b);
    const percents: number[] = [];
    b.handlers.check_update = () => release;
    b.handlers.install_update = (args, emit) => {
      const result = downloading(300, "1.4.0")(args, (m) => {
        emit(m);
        if (d.state.kind === "downloading") percents.push(d.state.percent);
      });
      return result;
    };
    await d.downloadAndInstall();
    expect(percents).toEqual([0, 33, 83, 100, 100]);
    expect(d.state).toEqual({ kind: "installed" });
    expect(b.listening).toBe(0);
  });

  test("install failures: read-only wording, other messages, nothing newer", async () => {
    const b = new FakeBridge();
    const { d } = make(b);
    b.handlers.check_update = () => release;
    b.handlers.install_update = () => { throw { code: "read_only", message: "x" }; };
    await d.downloadAndInstall();
    expect(updatesBody(d, t).querySelector("#update-status")!.textContent).toBe("updates.readOnly");
    b.handlers.install_update = () => { throw "plain text"; };
    await d.downloadAndInstall();
    expect(d.state).toEqual({ kind: "installFailed", failure: { code: "other", message: "plain text" } });
    b.handlers.install_update = () => null;
    await d.downloadAndInstall();
    expect(d.state).toEqual({ kind: "current" });
  });

  test("restart now installs the staged update, or downloads again when it is missing", async () => {
    const b = new FakeBridge();
    const shared = new UpdateState();
    shared.set({ kind: "ready", version: "1.4.0" });
    const { d } = make(b, shared);
    await d.open();
    expect(d.state).toEqual({ kind: "ready", version: "1.4.0" });
    b.handlers.install_downloaded_update = () => { throw { code: "missing", message: "The downloaded update is no longer there." }; };
    b.handlers.check_update = () => release;
    b.handlers.install_update = () => "1.4.0";
    await d.restartNow();
    expect(b.calls).toEqual(["install_downloaded_update", "check_update", "install_update"]);
    expect(d.state).toEqual({ kind: "installed" });
  });

  test("restart now whose connection goes with the old program stays installed", async () => {
    const b = new FakeBridge();
    const shared = new UpdateState();
    shared.set({ kind: "ready", version: "1.4.0" });
    const events: string[] = [];
    setUpdateEvents((event) => events.push(event));
    const { d } = make(b, shared);
    await d.open();
    b.handlers.install_downloaded_update = () => { throw new ConnectionLost("Failed to fetch"); };
    await d.restartNow();
    expect(b.calls).toEqual(["install_downloaded_update"]);
    expect(d.state).toEqual({ kind: "installed" });
    expect(events).toEqual(["installed"]);
    // An answer of the back end's own is still a failure.
    shared.set({ kind: "ready", version: "1.4.0" });
    const again = make(b, shared).d;
    await again.open();
    b.handlers.install_downloaded_update = () => { throw { code: "other", message: "Nightloom 1.4.0 could not be started" }; };
    await again.restartNow();
    expect(again.state).toEqual({ kind: "installFailed", failure: { code: "other", message: "Nightloom 1.4.0 could not be started" } });
    expect(events).toEqual(["installed", "installed", "failed"]);
    setUpdateEvents(() => undefined);
  });

  test("closing an offer warns first; remind me tomorrow stores the mark", async () => {
    const b = new FakeBridge();
    const { d } = make(b);
    b.handlers.check_update = () => release;
    await d.open();
    d.requestClose();
    expect(d.state.kind).toBe("warn");
    expect(d.closed).toBe(false);
    d.remind();
    expect(d.closed).toBe(true);
    expect(localStorage.getItem(UPDATE_KEYS.later)).toBe("1.4.0|2026-12-14");
    // Closing in another state just closes.
    const other = make(b).d;
    b.handlers.check_update = () => null;
    await other.open();
    other.requestClose();
    expect(other.closed).toBe(true);
  });

  test("the shared background download shows in the dialog as it goes", async () => {
    const b = new FakeBridge();
    const shared = new UpdateState();
    shared.set({ kind: "downloading", version: "1.4.0", percent: 10 });
    const { d } = make(b, shared);
    await d.open();
    shared.set({ kind: "downloading", version: "1.4.0", percent: 55 });
    const bar = updatesBody(d, t).querySelector(".bar-fill") as HTMLElement;
    expect(bar.style.width).toBe("55%");
    shared.set({ kind: "ready", version: "1.4.0" });
    expect(d.state).toEqual({ kind: "ready", version: "1.4.0" });
    expect(b.calls).toEqual([]);
  });
});

test("a background download that ends without an update sends the dialog back to the offer", async () => {
  const b = new FakeBridge();
  const shared = new UpdateState();
  shared.set({ kind: "downloading", version: "1.4.0", percent: 0 });
  const d = new UpdatesDialog(b, shared, () => undefined);
  await d.open();
  expect(d.state).toEqual({ kind: "downloading", version: "1.4.0", percent: 0 });
  b.handlers.check_update = () => release;
  shared.set({ kind: "idle" });
  await Promise.resolve();
  await Promise.resolve();
  expect(d.state).toEqual({ kind: "available", release });
  // Its own download is not the background one: a later idle changes nothing.
  b.handlers.install_update = () => new Promise(() => undefined);
  void d.downloadAndInstall();
  await Promise.resolve();
  await Promise.resolve();
  expect(d.state.kind).toBe("downloading");
  shared.set({ kind: "idle" });
  expect(d.state.kind).toBe("downloading");
  expect(b.calls.filter((c) => c === "check_update")).toHaveLength(2);
});

describe("update events", () => {
  const events: string[] = [];
  beforeEach(() => {
    events.length = 0;
    setUpdateEvents((event, offered, message) => events.push([event, offered, message].filter((x) => x != null).join(" ")));
  });

  test("offered by the automatic check; installed, failed and dismissed by the dialog", async () => {
    const b = new FakeBridge();
    b.handlers.update_launch_failure = () => null;
    b.handlers.check_update = () => release;
    b.handlers.download_update = () => null;
    await automaticCheck(b, new UpdateState(), new Date(2026, 11, 14));
    expect(events).toEqual(["offered 1.4.0"]);

    const d = new UpdatesDialog(b, new UpdateState(), () => undefined);
    await d.open();
    b.handlers.install_update = () => { throw { code: "other", message: "disk full" }; };
    await d.downloadAndInstall();
    b.handlers.install_update = () => "1.4.0";
    await d.downloadAndInstall();
    d.requestClose();  // installed: closing reports nothing more
    expect(events).toEqual(["offered 1.4.0", "failed 1.4.0 disk full", "installed 1.4.0"]);

    const quiet = new UpdatesDialog(b, new UpdateState(), () => undefined);
    b.handlers.check_update = () => null;
    await quiet.open();
    quiet.requestClose();
    expect(events.at(-1)).toBe("dismissed");
  });

  test("Restart now lets the installed report leave before the program is replaced", async () => {
    const order: string[] = [];
    let leave: () => void = () => undefined;
    setUpdateEvents((event) => {
      order.push(`report ${event}`);
      return new Promise<void>((resolve) => { leave = () => { order.push("report left"); resolve(); }; });
    });
    const b = new FakeBridge();
    b.handlers.install_downloaded_update = () => { order.push("install"); return null; };
    const d = new UpdatesDialog(b, new UpdateState(), () => undefined);
    const restarting = d.restartNow();
    await Promise.resolve();
    expect(order).toEqual(["report installed"]);
    expect(d.state).toEqual({ kind: "installed" });
    leave();
    await restarting;
    expect(order).toEqual(["report installed", "report left", "install"]);
  });

  test("a reminder for tomorrow is not a dismissal; a failing sink changes nothing", async () => {
    const b = new FakeBridge();
    b.handlers.check_update = () => release;
    const d = new UpdatesDialog(b, new UpdateState(), () => undefined, () => new Date(2026, 11, 14));
    await d.open();
    d.requestClose();
    d.remind();
    expect(events).toEqual([]);
    setUpdateEvents(() => { throw new Error("sink broke"); });
    const e = new UpdatesDialog(b, new UpdateState(), () => undefined);
    b.handlers.install_update = () => "1.4.0";
    await e.downloadAndInstall();
    expect(e.state).toEqual({ kind: "installed" });
  });
});
