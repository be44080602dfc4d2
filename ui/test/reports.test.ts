// Outcome reports, their queue, the first-open note, the daily ping, update
// events and interrupted runs, against a scripted back end and a recording
// poster.
import { beforeEach, describe, expect, test, vi } from "vitest";
import {
  QUEUE_LIMIT, REPORT_KEYS, Reporter, enqueue, fetchPoster, openingOptions, outcomeOf, pictureState, platformOf,
  readQueue, scrub, shortenHomes, type Run,
} from "../src/reports";
import { UPDATE_KEYS } from "../src/updates";
import { KEYS } from "../src/storage";

type Handler = (args: Record<string, unknown>) => unknown;

class FakeBridge {
  calls: Array<[string, Record<string, unknown>]> = [];
  handlers: Record<string, Handler> = { telemetry_opted_out: () => false };
  async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push([command, args]);
    const handler = this.handlers[command];
    if (!handler) throw `The ${command} command is not available in this build.`;
    return (await handler(args)) as T;
  }
  named(command: string) {
    return this.calls.filter(([c]) => c === command).map(([, a]) => a);
  }
}

/// Records every post; answers from `replies` in turn (null: a failed post).
class Service {
  posts: Array<{ path: string; body: Record<string, unknown> }> = [];
  replies: unknown[] = [];
  post = async (path: string, body: unknown) => {
    this.posts.push({ path, body: body as Record<string, unknown> });
    return this.replies.length ? this.replies.shift() : {};
  };
}

const NOW = new Date(2026, 11, 14, 10, 30);

function reporter(b: FakeBridge, service: Service, url = "https://reports.example", now = () => NOW) {
  return new Reporter({
    bridge: b, url, post: service.post, version: "1.4.0", platform: "linux", locale: () => "de",
    report: () => "NIGHTLOOM DIAGNOSTIC REPORT\nFrames from /home/ada/captures/m31/light_001.fits", now,
  });
}

beforeEach(() => { localStorage.clear(); sessionStorage.clear(); });

describe("scrubbing", () => {
  test.each([
    ["/home/ada/x", "~/x"],
    ["/Users/bob/Desktop", "~/Desktop"],
    ["C:\\Users\\Eve\\Pictures", "~\\Pictures"],
    ["/var/folders/ab/cd1234/T/nl-17", "~/tmp/nl-17"],
    ["not /homely/path", "not /homely/path"],
  ])("home %s reads %s", (text, want) => expect(shortenHomes(text)).toBe(want));

  test.each([
    ['could not read file "M 31 (light) 001.fits": bad header', "could not read file <file>: bad header"],
    ["in /home/ada/astro/m31/light.fits", "in <path>"],
    ["see ~/astro", "see <path>"],
    ["D:\\astro\\m31\\a.cr2 broke", "<path> broke"],
    ["/srv/data/frames/ is full", "<path> is full"],
    ["/tmp/x is one folder", "/tmp/x is one folder"],
    ["frame IMG_0042.CR3 and clip.mp4, (m 31.tif) and notes.txt.", "frame <file> and <file>, (m <file>) and notes.txt."],
    ["the last was a.xisf.", "the last was <file>."],
    ["stacked 12 of 20 frames", "stacked 12 of 20 frames"],
  ])("%s", (text, want) => expect(scrub(text)).toBe(want));

  test("cut to 64000 characters, a long text without a break included", () => {
    expect(scrub("x".repeat(70000))).toHaveLength(64000);
    expect(scrub("a.".repeat(40000))).toHaveLength(64000);
    expect(scrub("/a".repeat(40000))).toBe("<path>");
  });
});

describe("outcome of a run", () => {
  const deep = (stacked: number, failures: number, selection = 30): Run =>
    ({ kind: "deepsky", ok: true, frames: selection, result: { framesStacked: stacked, registrationFailures: failures } });
  test.each([
    [deep(2, 5), "partial", 7, "stacked 2 of 7 frames; 5 could not be aligned"],
    [deep(10, 11), "partial", 21, "stacked 10 of 21 frames; 11 could not be aligned"],
    [deep(2, 1), "ok", 3, null],
    [deep(3, 2), "ok", 5, null],
    [deep(0, 0, 12), "ok", 12, null],
    [{ kind: "planetary", ok: true, frames: 400, result: { framesStacked: 1, registrationFailures: 9 } } as Run, "ok", 400, null],
    [{ kind: "deepsky", ok: false, frames: 9, error: 'file "/home/a/b/c.fits" is truncated' } as Run, "failed", 9, "file <file> is truncated"],
  ])("%#", (run, outcome, frames, error) => expect(outcomeOf(run)).toEqual({ outcome, frames, error }));

  test("a failure's error is cut to 400 characters", () => {
    expect(outcomeOf({ kind: "app", ok: false, error: "e".repeat(900) }).error).toHaveLength(400);
  });

  test("opening options: distinct lower-case types, folders named so", () => {
    expect(openingOptions("opened", ["/a/b/L1.FIT", "/a/b/L2.fit", "/a/b/darks", "/a/x.verylongext", "/a/c.cr2"], ["cr2"]))
      .toEqual({ stage: "opened", files: 5, types: ["cr2", "fit", "folder"], unsupported: ["cr2"] });
  });

  test.each([["MacIntel", "macos"], ["Win32", "windows"], ["Linux x86_64", "linux"], ["iPhone", "other"]])(
    "platform %s is %s", (text, want) => expect(platformOf(text)).toBe(want));
});

describe("picture consent", () => {
  test.each([
    [null, null, "unanswered"], ["1", "2", "on"], ["1", "1", "on-old-wording"], ["1", null, "on-old-wording"], ["0", "2", "off"],
  ])("%s with version %s is %s", (value, version, want) => {
    if (value !== null) localStorage.setItem(UPDATE_KEYS.sendPreviews, value);
    if (version !== null) localStorage.setItem(UPDATE_KEYS.consentVersion, version);
    expect(pictureState()).toBe(want);
  });
});

describe("the queue", () => {
  test("a 41st record drops the oldest; an empty queue removes the key", async () => {
    for (let i = 1; i <= QUEUE_LIMIT + 1; i++) enqueue(JSON.stringify({ n: i }));
    const q = readQueue();
    expect(q).toHaveLength(40);
    expect(JSON.parse(q[0])).toEqual({ n: 2 });
    expect(JSON.parse(q[39])).toEqual({ n: 41 });

    const service = new Service();
    service.replies = [{}, {}, null];
    await reporter(new FakeBridge(), service).sendQueue();
    expect(service.posts.map((p) => p.body.n)).toEqual([2, 3, 4]);  // the third failed: the round stops
    expect(readQueue()).toHaveLength(38);
    await reporter(new FakeBridge(), service).sendQueue();
    expect(localStorage.getItem(REPORT_KEYS.queue)).toBeNull();
  });

  test("outcome notes off or an opt-out empties it without posting", async () => {
    for (const setup of [() => localStorage.setItem(UPDATE_KEYS.outcomeNotes, "0"), () => undefined]) {
      localStorage.clear();
      setup();
      enqueue("{}");
      const b = new FakeBridge();
      if (localStorage.getItem(UPDATE_KEYS.outcomeNotes) === null) b.handlers.telemetry_opted_out = () => { throw "no"; };
      const service = new Service();
      await reporter(b, service).sendQueue();
      expect(service.posts).toEqual([]);
      expect(readQueue()).toEqual([]);
    }
  });
});

describe("sending an outcome", () => {
  const okRun: Run = {
    kind: "deepsky", ok: true, frames: 20, durationMs: 1234.7, options: { style: "natural" }, sessionId: "s1", style: "natural",
    result: { framesStacked: 20, registrationFailures: 0, preview: "data:image/jpeg;base64,AAAA" },
  };

  test("no reports address: nothing posted, nothing queued, nothing asked", async () => {
    const b = new FakeBridge();
    const service = new Service();
    const r = reporter(b, service, "");
    await r.sendOutcome(okRun);
    await r.firstOpen();
    await r.activePing();
    await r.updateEvent("offered", "1.5.0");
    expect(service.posts).toEqual([]);
    expect(b.calls).toEqual([]);
    expect(readQueue()).toEqual([]);
  });

  test("without picture consent the full record goes through the queue", async () => {
    const b = new FakeBridge();
    const service = new Service();
    await reporter(b, service).sendOutcome(okRun);
    expect(service.posts).toHaveLength(1);
    const body = service.posts[0].body;
    expect(service.posts[0].path).toBe("/api/telemetry/outcome");
    expect(body).toMatchObject({
      kind: "deepsky", outcome: "ok", duration_ms: 1234, frames: 20, error: null, options: { style: "natural" },
      locale: "de", platform: "linux", version: "1.4.0", finished_at: NOW.toISOString(),
    });
    expect(body.report).toBe("NIGHTLOOM DIAGNOSTIC REPORT\nFrames from <path>");
    expect(b.named("telemetry_picture")).toEqual([]);
    expect(readQueue()).toEqual([]);
  });

  test("with consent: the picture's upload address goes to the upload command unchanged", async () => {
    localStorage.setItem(UPDATE_KEYS.sendPreviews, "1");
    localStorage.setItem(UPDATE_KEYS.consentVersion, "2");
    const b = new FakeBridge();
    b.handlers.telemetry_picture = () => ({ id: "p7", mime: "image/jpeg", bytes: 5000 });
    b.handlers.telemetry_picture_upload = () => null;
    const service = new Service();
    service.replies = [{ upload_url: "https://elsewhere.example/../x" }];
    await reporter(b, service).sendOutcome({ ...okRun, maxEdge: 2048 });
    expect(b.named("telemetry_picture")).toEqual([{ sessionId: "s1", style: "natural", maxEdge: 2048 }]);
    expect(service.posts[0].body.preview_upload).toEqual({ type: "image/jpeg", bytes: 5000 });
    expect(b.named("telemetry_picture_upload")).toEqual([{ id: "p7", url: "https://elsewhere.example/../x" }]);
    expect(readQueue()).toEqual([]);
  });

  test("with consent and no upload address the picture is discarded; a failed picture falls back to a preview", async () => {
    localStorage.setItem(UPDATE_KEYS.sendPreviews, "1");
    const b = new FakeBridge();
    b.handlers.telemetry_picture = () => ({ id: "p8", mime: "image/png", bytes: 10 });
    b.handlers.telemetry_picture_discard = () => null;
    const service = new Service();
    await reporter(b, service).sendOutcome(okRun);
    expect(b.named("telemetry_picture_discard")).toEqual([{ id: "p8" }]);

    const b2 = new FakeBridge();
    b2.handlers.telemetry_preview = () => "data:image/jpeg;base64,small";
    const service2 = new Service();
    await reporter(b2, service2).sendOutcome(okRun);
    expect(b2.named("telemetry_preview")).toEqual([{ dataUrl: "data:image/jpeg;base64,AAAA", maxEdge: 1600, quality: 85 }]);
    expect(service2.posts[0].body.preview).toBe("data:image/jpeg;base64,small");
  });

  test("a failed send is queued and the queue is tried after it", async () => {
    const b = new FakeBridge();
    const service = new Service();
    service.replies = [null];
    await reporter(b, service).sendOutcome(okRun);
    expect(readQueue()).toHaveLength(1);
    expect(JSON.parse(readQueue()[0]).kind).toBe("deepsky");
  });

  test("outcome notes off with consent: a picture-only record, nothing queued", async () => {
    localStorage.setItem(UPDATE_KEYS.outcomeNotes, "0");
    localStorage.setItem(UPDATE_KEYS.sendPreviews, "1");
    const b = new FakeBridge();
    b.handlers.telemetry_picture = () => ({ id: "p9", mime: "image/jpeg", bytes: 1 });
    b.handlers.telemetry_picture_discard = () => null;
    const service = new Service();
    service.replies = [null];
    await reporter(b, service).sendOutcome(okRun);
    expect(service.posts[0].body).toEqual({
      kind: "deepsky", outcome: "ok", options: { stage: "picture-only" }, platform: "linux", version: "1.4.0",
      finished_at: NOW.toISOString(), preview_upload: { type: "image/jpeg", bytes: 1 },
    });
    expect(readQueue()).toEqual([]);
  });

  test("outcome notes off and no consent, or an opt-out (also an unanswered one): nothing", async () => {
    localStorage.setItem(UPDATE_KEYS.outcomeNotes, "0");
    const service = new Service();
    await reporter(new FakeBridge(), service).sendOutcome(okRun);
    localStorage.clear();
    const b = new FakeBridge();
    delete b.handlers.telemetry_opted_out;
    await reporter(b, service).sendOutcome(okRun);
    expect(service.posts).toEqual([]);
    expect(readQueue()).toEqual([]);
  });

  test("page errors: at most three distinct messages a run", async () => {
    const service = new Service();
    const r = reporter(new FakeBridge(), service);
    for (const m of ["a", "a", "b", "c", "d"]) await r.pageError(m);
    expect(service.posts.map((p) => [p.body.error, (p.body.options as { stage: string }).stage]))
      .toEqual([["a", "ui-error"], ["b", "ui-error"], ["c", "ui-error"]]);
  });
});

describe("start-up notes", () => {
  test("opening the same version twice sends one first-open note", async () => {
    localStorage.setItem(REPORT_KEYS.firstOpenLegacy, "1");
    const b = new FakeBridge();
    b.handlers.uninstall_key_hash = () => "ab".repeat(32);
    const service = new Service();
    await reporter(b, service).firstOpen();
    await reporter(b, service).firstOpen();
    expect(service.posts).toEqual([{ path: "/api/telemetry/first-open", body: { platform: "linux", version: "1.4.0", previousVersion: "pre-1.3.3", uninstallKeyHash: "ab".repeat(32) } }]);
  });

  test("first-open after an update names the previous version; no key hash when none is answered", async () => {
    localStorage.setItem(REPORT_KEYS.firstOpenVersion, "1.3.9");
    const service = new Service();
    await reporter(new FakeBridge(), service).firstOpen();
    expect(service.posts[0].body).toEqual({ platform: "linux", version: "1.4.0", previousVersion: "1.3.9" });
  });

  test("one active ping a local day, none with the automatic check off", async () => {
    const service = new Service();
    let now = NOW;
    const r = reporter(new FakeBridge(), service, "https://reports.example", () => now);
    await r.activePing();
    now = new Date(2026, 11, 14, 23, 59);
    await r.activePing();
    now = new Date(2026, 11, 15, 0, 1);
    await r.activePing();
    expect(service.posts.map((p) => p.path)).toEqual(["/api/telemetry/active", "/api/telemetry/active"]);
    expect(localStorage.getItem(REPORT_KEYS.activeDay)).toBe("2026-12-15");
    localStorage.setItem(UPDATE_KEYS.checkAutomatically, "0");
    now = new Date(2026, 11, 16, 8, 0);
    await r.activePing();
    await r.firstOpen();
    expect(service.posts).toHaveLength(2);
  });

  test.each([
    ["a crash note", "thread 'main' panicked at src/x.rs:1\nin /home/ada/a/b/c.fits\n\n  stack", { kind: "planetary", frames: 300, startedAt: 0, stage: "opening" },
      { kind: "planetary", frames: 300, error: "thread 'main' panicked at src/x.rs:1",
        options: { stage: "crashed", during: "opening", startedAt: "1970-01-01T00:00:00.000Z", running: "in <path>\n  stack" } }],
    ["a closed note", "The window was closed by the system.", null,
      { kind: "app", frames: 0, error: "The window was closed by the system.", options: { stage: "closed", during: null, startedAt: null } }],
    ["a run in flight only", null, { kind: "deepsky", frames: 12, stage: "processing" },
      { kind: "deepsky", frames: 12, error: "The app closed before this run finished.", options: { stage: "interrupted", during: "processing", startedAt: null } }],
  ])("interrupted run: %s", async (_name, note, record, want) => {
    // A page in a browser keeps its run's record in its own tab.
    if (record) sessionStorage.setItem(KEYS.runInFlight, JSON.stringify(record));
    const b = new FakeBridge();
    b.handlers.take_crash_report = () => note;
    const service = new Service();
    await reporter(b, service).interruptedRun();
    expect(service.posts).toHaveLength(1);
    expect(service.posts[0].body).toMatchObject({ ...want, outcome: "failed" });
    expect(sessionStorage.getItem(KEYS.runInFlight)).toBeNull();
  });

  test("a duplicated tab's copy of a run going on in the original is not reported; a reload's own run is", async () => {
    const held = new Set<string>();
    vi.stubGlobal("navigator", { ...window.navigator, locks: {
      async request(name: string, options: { ifAvailable?: boolean }, callback: (lock: unknown) => unknown) {
        if (held.has(name)) {
          if (options.ifAvailable) return callback(null);
          throw new DOMException("still held", "TimeoutError");
        }
        return callback({ name });
      },
    } });
    const record = { kind: "deepsky", frames: 12, stage: "processing", runId: "r1" };
    held.add("nightloom.run.r1");  // the original tab still runs it
    sessionStorage.setItem(KEYS.runInFlight, JSON.stringify(record));
    const b = new FakeBridge();
    b.handlers.take_crash_report = () => null;
    const service = new Service();
    await reporter(b, service).interruptedRun();
    expect(service.posts).toEqual([]);
    expect(sessionStorage.getItem(KEYS.runInFlight)).toBeNull();
    expect(localStorage.getItem(KEYS.runInFlight)).toBeNull();

    held.clear();  // reloaded: the page that ran it is gone
    sessionStorage.setItem(KEYS.runInFlight, JSON.stringify(record));
    await reporter(b, service).interruptedRun();
    expect(service.posts).toHaveLength(1);
    expect(service.posts[0].body).toMatchObject({ kind: "deepsky", frames: 12, error: "The app closed before this run finished." });
    vi.unstubAllGlobals();
  });

  test("nothing interrupted: nothing sent", async () => {
    const b = new FakeBridge();
    b.handlers.take_crash_report = () => null;
    const service = new Service();
    await reporter(b, service).interruptedRun();
    expect(service.posts).toEqual([]);
  });
});

describe("update events", () => {
  test("posted directly as app records, not after an opt-out", async () => {
    const service = new Service();
    service.replies = [null];
    const r = reporter(new FakeBridge(), service);
    await r.updateEvent("offered", "1.5.0");
    await r.updateEvent("failed", "1.5.0", "disk full in /home/ada/a/b");
    expect(service.posts.map((p) => [p.body.kind, p.body.outcome, p.body.options, p.body.error])).toEqual([
      ["app", "ok", { stage: "update", event: "offered", offered: "1.5.0" }, null],
      ["app", "failed", { stage: "update", event: "failed", offered: "1.5.0" }, "disk full in <path>"],
    ]);
    expect(readQueue()).toEqual([]);
    const b = new FakeBridge();
    b.handlers.telemetry_opted_out = () => true;
    await reporter(b, service).updateEvent("dismissed", null);
    expect(service.posts).toHaveLength(2);
  });
});

describe("posting", () => {
  test("an empty base makes no request; a reply that is not JSON counts as failed", async () => {
    const seen: string[] = [];
    const fake = (async (url: string | URL | Request, init?: RequestInit) => {
      seen.push(`${String(url)} ${init?.method} ${(init?.headers as Record<string, string>)["content-type"]}`);
      return new Response(String(url).endsWith("active") ? "<html>" : '{"ok":true}', { status: 200 });
    }) as typeof fetch;
    expect(await fetchPoster("", fake)("/api/telemetry/active", {})).toBeNull();
    expect(seen).toEqual([]);
    expect(await fetchPoster("https://r.example//", fake)("/api/telemetry/outcome", { a: 1 })).toEqual({ ok: true });
    expect(await fetchPoster("https://r.example", fake)("/api/telemetry/active", {})).toBeNull();
    expect(seen).toEqual([
      "https://r.example/api/telemetry/outcome POST application/json",
      "https://r.example/api/telemetry/active POST application/json",
    ]);
  });
});
