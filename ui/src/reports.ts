// Reports the page sends to the maker's web services: run outcomes (with a
// picture when the user agreed), the queue of outcomes that could not be
// sent, the first-open note, the daily active ping, update events, page
// errors and the note about a run that a crash or a forced quit ended.
//
// Address:  the shell hands over the reports address (`page_settings`,
//           NIGHTLOOM_REPORTS_URL). Empty: nothing is posted, nothing is
//           queued and no connection is made.
// Consent:  the automatic update check governs the first-open note and the
//           ping; outcome notes and the picture consent govern outcomes; a
//           user who opted out (or whose opt-out cannot be read) sends
//           nothing at all.
// Failures: every post failure is silent; outcomes that could not be sent
//           wait in the queue (at most 40).

import type { Bridge } from "./bridge";
import { heldElsewhere } from "./page_locks";
import { readRunRecord, readSetting, runLockName, writeRunRecord, writeSetting } from "./storage";
import { UPDATE_KEYS, automaticCheckOn, localDate } from "./updates";

type Caller = Pick<Bridge, "call">;

export const REPORT_KEYS = {
  queue: "nightloom.outcome-queue",
  firstOpenVersion: "nightloom.first-open-version",
  firstOpenLegacy: "nightloom.first-open-reported",
  activeDay: "nightloom.active-day",
  donated: "nightloom.donated-sessions",
  donationFailedAt: "nightloom.donation-failed-at",
  donationStats: "nightloom.donation-stats",
} as const;

export const QUEUE_LIMIT = 40;
export const SCRUB_LIMIT = 64000;
const ERROR_LIMIT = 400;
const RUNNING_LIMIT = 4000;
const PAGE_ERRORS_PER_RUN = 3;

export type Platform = "macos" | "windows" | "linux" | "other";
export type RunKind = "deepsky" | "planetary" | "sun" | "compose" | "mosaic" | "export" | "app";
export type Outcome = "ok" | "partial" | "failed";
export type PictureState = "unanswered" | "on" | "on-old-wording" | "off";

/// The web view's platform string as one of the four names.
export function platformOf(text: string): Platform {
  const p = text.toLowerCase();
  if (p.startsWith("mac")) return "macos";
  if (p.startsWith("win")) return "windows";
  if (p.includes("linux")) return "linux";
  return "other";
}

// ---- scrubbing -----------------------------------------------------------------

const MEDIA_NAME =
  /^.*[^.]\.(?:fits|fit|fts|xisf|tif|tiff|png|jpg|jpeg|cr2|cr3|nef|nrw|arw|srf|sr2|orf|rw2|pef|raf|dng|ser|avi|mov|mp4|mkv|bmp|heic)([.!?]*)$/is;

/// Home folders shortened: /Users/NAME and /home/NAME become "~", a drive's
/// \Users\NAME becomes "~", a temporary path under /var/folders/ "~/tmp".
export function shortenHomes(text: string): string {
  return text
    .replace(/(?:\/private)?\/var\/folders\/[^/\s"']+\/[^/\s"']+\/T(?=\/|\s|$|["'])/g, "~/tmp")
    .replace(/(?:\/private)?\/var\/folders\/[^/\s"']+\/[^/\s"']+(?=\/|\s|$|["'])/g, "~/tmp")
    .replace(/(^|[^\w~.])\/(?:Users|home)\/[^/\s"'\\]+/g, "$1~")
    .replace(/\b[A-Za-z]:\\Users\\[^\\\s"']+/g, "~");
}

/// A text as it may leave the machine: homes shortened, quoted file names
/// after the word file, paths and picture or video file names replaced,
/// cut to 64000 characters.
export function scrub(text: string): string {
  let s = shortenHomes(text);
  s = s.replace(/\bfile\s+"[^"\n]*"/g, "file <file>");
  s = s.replace(/\b[A-Za-z]:\\[^\s"'<>]*/g, "<path>");
  s = s.replace(/(^|[^\w<])~\/[^\s"'<>]*/g, "$1<path>");
  s = s.replace(/(^|[^\w.~<>/])\/(?:[^\s/"'<>]+\/){2,}[^\s"'<>]*/g, "$1<path>");
  // Whole names only, each looked at once (a long text stays linear).
  s = s.replace(/[^\s/\\"'<>:,;()[\]]+/g, (name) => name.replace(MEDIA_NAME, "<file>$1"));
  return s.length > SCRUB_LIMIT ? s.slice(0, SCRUB_LIMIT) : s;
}

// ---- consent -------------------------------------------------------------------

export function outcomeNotesOn(): boolean {
  return readSetting(UPDATE_KEYS.outcomeNotes) !== "0";
}

/// The picture consent as stored: "1" is yes.
export function pictureConsentOn(): boolean {
  return readSetting(UPDATE_KEYS.sendPreviews) === "1";
}

/// Whether the consent was given with the current wording (version ≥ 2).
export function pictureConsentValid(): boolean {
  const version = Number(readSetting(UPDATE_KEYS.consentVersion) ?? "0");
  return readSetting(UPDATE_KEYS.sendPreviews) !== null && Number.isFinite(version) && version >= 2;
}

export function pictureState(): PictureState {
  const value = readSetting(UPDATE_KEYS.sendPreviews);
  if (value === null) return "unanswered";
  if (value !== "1") return "off";
  return pictureConsentValid() ? "on" : "on-old-wording";
}

/// Whether the user opted out; a failed answer counts as opted out.
export async function optedOut(bridge: Caller): Promise<boolean> {
  try {
    return (await bridge.call<boolean>("telemetry_opted_out")) !== false;
  } catch {
    return true;
  }
}

// ---- outcomes --------------------------------------------------------------------

export interface RunResult {
  framesStacked?: number;
  registrationFailures?: number;
  /// The active look's preview (a data URL), when the run made one.
  preview?: string | null;
}

export interface Run {
  kind: RunKind;
  ok: boolean;
  error?: unknown;
  durationMs?: number;
  /// The selection count (deep sky) or the frames the run used.
  frames?: number;
  result?: RunResult | null;
  options?: Record<string, unknown> | null;
  /// For the picture: the session and its active look.
  sessionId?: string | null;
  style?: string | null;
  maxEdge?: number | null;
}

const whole = (n: unknown) => (typeof n === "number" && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return String(e);
}

/// The outcome, error and frame count of a run. A deep-sky run that
/// stacked fewer than 3 frames while at least 2 could not be aligned, or
/// that lost more frames to alignment than it stacked, is partial.
export function outcomeOf(run: Run): { outcome: Outcome; error: string | null; frames: number } {
  const stacked = whole(run.result?.framesStacked);
  const failures = whole(run.result?.registrationFailures);
  const deepSky = run.kind === "deepsky" && !!run.result;
  const frames = deepSky && stacked > 0 ? stacked + failures : whole(run.frames);
  if (!run.ok) return { outcome: "failed", error: scrub(errorText(run.error)).slice(0, ERROR_LIMIT), frames };
  if (deepSky && ((stacked < 3 && failures >= 2) || failures > stacked)) {
    return { outcome: "partial", error: `stacked ${stacked} of ${frames} frames; ${failures} could not be aligned`, frames };
  }
  return { outcome: "ok", error: null, frames };
}

/// The options of an opening: what was opened, how many paths, their
/// distinct extensions and the types the back end cannot read.
export function openingOptions(stage: "opened" | "touchup" | "read", paths: string[], unsupported: unknown): Record<string, unknown> {
  const types = new Set<string>();
  for (const p of paths) {
    const name = p.split(/[\\/]/).filter(Boolean).pop() ?? "";
    const dot = name.lastIndexOf(".");
    const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
    types.add(ext && ext.length <= 8 ? ext : "folder");
  }
  return { stage, files: paths.length, types: [...types].sort().slice(0, 12), unsupported: unsupported ?? null };
}

// ---- the queue ---------------------------------------------------------------------

export function readQueue(): string[] {
  try {
    const parsed = JSON.parse(readSetting(REPORT_KEYS.queue) ?? "[]") as unknown;
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function writeQueue(queue: string[]): void {
  writeSetting(REPORT_KEYS.queue, queue.length ? JSON.stringify(queue.slice(-QUEUE_LIMIT)) : null);
}

/// Adds a record's body; the 41st drops the oldest.
export function enqueue(body: string): void {
  writeQueue([...readQueue(), body]);
}

// ---- posting -------------------------------------------------------------------------

/// Posts a JSON body; answers the JSON reply, or null for any failure.
export type Poster = (path: string, body: unknown) => Promise<unknown>;

export function fetchPoster(base: string, fetcher: typeof fetch = (...a) => fetch(...a)): Poster {
  const root = base.replace(/\/+$/, "");
  return async (path, body) => {
    if (!root) return null;
    try {
      const response = await fetcher(`${root}${path}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
        credentials: "omit",
        referrerPolicy: "no-referrer",
      });
      if (!response.ok) return null;
      return (await response.json()) as unknown;
    } catch {
      return null;
    }
  };
}

export const OUTCOME_PATH = "/api/telemetry/outcome";
export const ACTIVE_PATH = "/api/telemetry/active";
export const FIRST_OPEN_PATH = "/api/telemetry/first-open";

const PICTURE_KINDS: ReadonlySet<RunKind> = new Set(["deepsky", "planetary", "sun", "compose", "mosaic"]);

export interface ReporterSetup {
  bridge: Caller;
  /// The reports address; empty sends nothing.
  url: string;
  post: Poster;
  version: string;
  platform: Platform;
  locale: () => string;
  /// The diagnostic report of the current session (unscrubbed).
  report: () => string;
  now?: () => Date;
}

export class Reporter {
  private queueRunning = false;
  private pageErrors = new Set<string>();
  private readonly now: () => Date;

  constructor(private readonly s: ReporterSetup) {
    this.now = s.now ?? (() => new Date());
  }

  get enabled(): boolean {
    return this.s.url.trim() !== "";
  }

  /// Builds the record of a finished run and sends it (see the header).
  async sendOutcome(run: Run): Promise<void> {
    if (!this.enabled) return;
    const notes = outcomeNotesOn();
    if (!notes && !pictureConsentOn()) return;
    if (await optedOut(this.s.bridge)) return;
    const { outcome, error, frames } = outcomeOf(run);
    const finished = this.now().toISOString();
    if (!notes) {
      const record = { kind: run.kind, outcome, options: { stage: "picture-only" }, platform: this.s.platform, version: this.s.version, finished_at: finished };
      await this.sendWithPicture(record, run, outcome);
      return;
    }
    const record = {
      kind: run.kind, outcome, duration_ms: whole(run.durationMs), frames, error,
      report: scrub(this.s.report()), options: run.options ?? null, locale: this.s.locale(),
      platform: this.s.platform, version: this.s.version, finished_at: finished,
    };
    if (!(await this.sendWithPicture(record, run, outcome))) enqueue(JSON.stringify(record));
    await this.sendQueue();
  }

  /// Posts a record with its picture; true when the post got a JSON reply.
  /// Without any picture the send counts as failed.
  private async sendWithPicture(record: Record<string, unknown>, run: Run, outcome: Outcome): Promise<boolean> {
    const withPicture = pictureConsentOn() && outcome === "ok" && PICTURE_KINDS.has(run.kind) && !!run.result?.preview;
    if (!withPicture) return false;
    let picture: { id: string; mime: string; bytes: unknown } | null = null;
    try {
      picture = await this.s.bridge.call("telemetry_picture", { sessionId: run.sessionId, style: run.style, maxEdge: run.maxEdge ?? null });
    } catch {
      picture = null;
    }
    if (picture) {
      const reply = await this.s.post(OUTCOME_PATH, { ...record, preview_upload: { type: picture.mime, bytes: picture.bytes } });
      const url = reply && typeof reply === "object" ? (reply as { upload_url?: unknown }).upload_url : undefined;
      // The address goes unchanged to the upload command, which checks it.
      if (typeof url === "string") await this.s.bridge.call("telemetry_picture_upload", { id: picture.id, url }).catch(() => undefined);
      else await this.s.bridge.call("telemetry_picture_discard", { id: picture.id }).catch(() => undefined);
      return reply !== null && reply !== undefined;
    }
    let preview: unknown = null;
    try {
      preview = await this.s.bridge.call("telemetry_preview", { dataUrl: run.result!.preview, maxEdge: 1600, quality: 85 });
    } catch {
      return false;
    }
    if (!preview) return false;
    const reply = await this.s.post(OUTCOME_PATH, { ...record, preview });
    return reply !== null && reply !== undefined;
  }

  /// Sends the waiting records, oldest first; one round at a time. With
  /// outcome notes off or the user opted out the queue is emptied.
  async sendQueue(): Promise<void> {
    if (!this.enabled || this.queueRunning) return;
    this.queueRunning = true;
    try {
      if (!outcomeNotesOn() || (await optedOut(this.s.bridge))) {
        writeQueue([]);
        return;
      }
      for (;;) {
        const queue = readQueue();
        if (!queue.length) return;
        let body: unknown;
        try {
          body = JSON.parse(queue[0]);
        } catch {
          body = null;
        }
        if (body !== null && (await this.s.post(OUTCOME_PATH, body)) == null) return;
        const now = readQueue();
        if (now[0] === queue[0]) writeQueue(now.slice(1));
      }
    } finally {
      this.queueRunning = false;
    }
  }

  /// An update event: offered, installed, failed or dismissed. Resolves as
  /// soon as the report is on its way (the opt-out answered and the post
  /// started), not when the service answers: a restart that follows may
  /// take the program, and the connection the opt-out question goes over,
  /// away, but not a post that has already left.
  updateEvent(event: "offered" | "installed" | "failed" | "dismissed", offered: string | null, message?: string): Promise<void> {
    return new Promise<void>((leaving) => {
      void this.postUpdateEvent(event, offered, message, leaving).finally(leaving);
    });
  }

  private async postUpdateEvent(event: "offered" | "installed" | "failed" | "dismissed", offered: string | null,
                                message: string | undefined, leaving: () => void): Promise<void> {
    if (!this.enabled || (await optedOut(this.s.bridge))) return;
    const posting = this.s.post(OUTCOME_PATH, {
      kind: "app", outcome: event === "failed" ? "failed" : "ok", duration_ms: 0, frames: 0,
      error: event === "failed" ? scrub(message ?? "").slice(0, ERROR_LIMIT) : null, report: null,
      options: { stage: "update", event, offered }, locale: this.s.locale(),
      platform: this.s.platform, version: this.s.version, finished_at: this.now().toISOString(),
    });
    leaving();
    await posting;
  }

  /// An uncaught error or rejection; at most three distinct messages a run.
  async pageError(message: string): Promise<void> {
    if (this.pageErrors.has(message) || this.pageErrors.size >= PAGE_ERRORS_PER_RUN) return;
    this.pageErrors.add(message);
    await this.sendOutcome({ kind: "app", ok: false, error: message, options: { stage: "ui-error" } });
  }

  /// At start-up: the first-open note, once per version.
  async firstOpen(): Promise<void> {
    if (!this.enabled || !automaticCheckOn() || (await optedOut(this.s.bridge))) return;
    const v = this.s.version;
    const stored = readSetting(REPORT_KEYS.firstOpenVersion);
    if (stored === v) return;
    const previous = stored ?? (readSetting(REPORT_KEYS.firstOpenLegacy) === "1" ? "pre-1.3.3" : null);
    writeSetting(REPORT_KEYS.firstOpenVersion, v);
    const body: Record<string, unknown> = { platform: this.s.platform, version: v };
    if (previous !== null) body.previousVersion = previous;
    try {
      const hash = await this.s.bridge.call<string | null>("uninstall_key_hash");
      if (typeof hash === "string" && hash) body.uninstallKeyHash = hash;
    } catch {
      /* sent without it */
    }
    await this.s.post(FIRST_OPEN_PATH, body);
  }

  /// At start-up: one ping a local day.
  async activePing(): Promise<void> {
    if (!this.enabled || !automaticCheckOn() || (await optedOut(this.s.bridge))) return;
    const today = localDate(this.now());
    if (readSetting(REPORT_KEYS.activeDay) === today) return;
    writeSetting(REPORT_KEYS.activeDay, today);
    await this.s.post(ACTIVE_PATH, { platform: this.s.platform, version: this.s.version });
  }

  /// At start-up: the run that a crash, a forced quit or a reload ended, if
  /// any; `ownRun` is the page's record of it, taken at start-up.
  async interruptedRun(ownRun: Promise<RunInFlight | null> = takeOwnRunRecord()): Promise<void> {
    let note: string | null = null;
    try {
      const n = await this.s.bridge.call<unknown>("take_crash_report");
      note = typeof n === "string" && n ? n : null;
    } catch {
      note = null;
    }
    const record = await ownRun;
    if (note === null && record === null) return;
    const lines = note === null ? [] : note.split("\n");
    const running = lines.slice(1).map((l) => scrub(l)).filter((l) => l.trim() !== "").join("\n").slice(0, RUNNING_LIMIT);
    const options: Record<string, unknown> = {
      stage: note === null ? "interrupted" : note.includes(" panicked at ") ? "crashed" : "closed",
      during: record ? record.stage ?? "processing" : null,
      startedAt: record?.startedAt != null ? new Date(record.startedAt).toISOString() : null,
    };
    if (running) options.running = running;
    await this.sendOutcome({
      kind: record?.kind ?? "app", ok: false, frames: record?.frames ?? 0,
      error: note === null ? "The app closed before this run finished." : lines[0], options,
    });
  }
}

export interface RunInFlight {
  kind: RunKind;
  frames: number;
  startedAt: number | null;
  stage: string | null;
  runId: string | null;
}

const RUN_KINDS: ReadonlySet<string> = new Set(["deepsky", "planetary", "sun", "compose", "mosaic", "export", "app"]);

/// Takes the record of a run going on when this page was last closed or
/// reloaded, once, at start-up: the record goes, and it is the page's own
/// unless it is a duplicated tab's copy of a run that goes on in the
/// original tab (none then).
export function takeOwnRunRecord(): Promise<RunInFlight | null> {
  const found = readRunInFlight();
  writeRunRecord(null);
  if (!found?.runId) return Promise.resolve(found);
  const runId = found.runId;
  return heldElsewhere(runLockName(runId)).then((held) => (held ? null : found));
}

export function readRunInFlight(): RunInFlight | null {
  const text = readRunRecord();
  if (text === null) return null;
  try {
    const r = JSON.parse(text) as Record<string, unknown>;
    if (!r || typeof r !== "object") return null;
    return {
      kind: typeof r.kind === "string" && RUN_KINDS.has(r.kind) ? (r.kind as RunKind) : "app",
      frames: whole(r.frames),
      startedAt: typeof r.startedAt === "number" && Number.isFinite(r.startedAt) ? r.startedAt : null,
      stage: typeof r.stage === "string" ? r.stage : null,
      runId: typeof r.runId === "string" ? r.runId : null,
    };
  } catch {
    return { kind: "app", frames: 0, startedAt: null, stage: null, runId: null };
  }
}
