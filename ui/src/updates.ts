// Updates: the shared download state, the automatic check at start-up, and
// the "Updates" dialog with its privacy switches.
//
// The back end talks about a download on a channel: the page passes a
// channel id as `onEvent`, and every message comes back as the event
// "nightloom://channel" {channelId, message}. Feed and server texts (version,
// notes, messages) are only ever shown as text.

import type { Bridge, Unlisten } from "./bridge";
import { ConnectionLost } from "./connection";
import { h } from "./dom";
import { dialogEntry, giveBackFocus, takeFocus } from "./focus";
import { readSetting, writeSetting } from "./storage";

type Caller = Pick<Bridge, "call" | "listen">;
type Translate = (key: string, vars?: Record<string, string | number>) => string;

export const UPDATE_KEYS = {
  checkAutomatically: "nightloom.check-for-updates",
  outcomeNotes: "nightloom.outcome-notes",
  sendPreviews: "nightloom.send-previews",
  consentVersion: "nightloom.consent-version",
  improveOnline: "nightloom.improve-weak-online",
  later: "nightloom.update-later",
} as const;

export interface Release {
  version: string;
  notes: string;
  date: string;
}

export interface UpdateFailure {
  code: string;
  message: string;
}

/// A rejection as {code, message}: anything else counts as code "other".
export function updateFailure(e: unknown): UpdateFailure {
  if (e && typeof e === "object" && typeof (e as UpdateFailure).code === "string" &&
      typeof (e as UpdateFailure).message === "string") {
    return { code: (e as UpdateFailure).code, message: (e as UpdateFailure).message };
  }
  return { code: "other", message: typeof e === "string" ? e : String(e) };
}

// ---- channels ------------------------------------------------------------

let nextChannel = 1;

/// A channel for one command: its id and a way to stop listening.
export function openChannel(bridge: Caller, onMessage: (message: unknown) => void): { id: number; close: Unlisten } {
  const id = nextChannel++;
  const close = bridge.listen("nightloom://channel", (payload) => {
    const p = payload as { channelId?: unknown; message?: unknown } | null;
    if (p && p.channelId === id) onMessage(p.message);
  });
  return { id, close };
}

/// round(sum / length × 100), 0 when the length is unknown, at most 100.
export function percentOf(sum: number, length: number | null): number {
  if (!length || length <= 0) return 0;
  return Math.min(100, Math.round((sum / length) * 100));
}

/// Follows a download's Started and Progress messages as a percentage.
export function downloadMeter(onPercent: (percent: number) => void): (message: unknown) => void {
  let length: number | null = null;
  let sum = 0;
  return (message) => {
    const m = message as { event?: string; data?: { contentLength?: number | null; chunkLength?: number } } | null;
    if (m?.event === "Started") {
      length = typeof m.data?.contentLength === "number" ? m.data.contentLength : null;
      onPercent(percentOf(sum, length));
    } else if (m?.event === "Progress") {
      sum += m.data?.chunkLength ?? 0;
      onPercent(percentOf(sum, length));
    }
  };
}

// ---- settings ----------------------------------------------------------------

export function automaticCheckOn(): boolean {
  return readSetting(UPDATE_KEYS.checkAutomatically) !== "0";
}

/// At start-up: a picture consent without the current wording version is
/// brought to it. "0" stays "0", any other answer becomes "1"; no answer
/// stays unanswered (it is never turned into a yes).
export function normaliseConsent(): void {
  const value = readSetting(UPDATE_KEYS.sendPreviews);
  const version = Number(readSetting(UPDATE_KEYS.consentVersion) ?? "0");
  if (value === null || (Number.isFinite(version) && version >= 2)) return;
  writeSetting(UPDATE_KEYS.sendPreviews, value === "0" ? "0" : "1");
  writeSetting(UPDATE_KEYS.consentVersion, "2");
}

/// The local date as YYYY-MM-DD.
export function localDate(now: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

export function remindedToday(version: string, now: Date): boolean {
  return readSetting(UPDATE_KEYS.later) === `${version}|${localDate(now)}`;
}

export function remindTomorrow(version: string, now: Date): void {
  writeSetting(UPDATE_KEYS.later, `${version}|${localDate(now)}`);
}

// ---- update events ---------------------------------------------------------

export type UpdateEvent = "offered" | "installed" | "failed" | "dismissed";
/// A sink may answer a promise that settles once the report has left.
export type UpdateEventSink = (event: UpdateEvent, offered: string | null, message?: string) => unknown;

let eventSink: UpdateEventSink = () => undefined;

/// Where the check and the dialog report what happened (the reports module
/// posts them; nothing is posted without a reports address).
export function setUpdateEvents(sink: UpdateEventSink): void {
  eventSink = sink;
}

/// Hands the event to the sink; settles once the report has left (a report
/// never changes the update, so a failing sink settles too).
function report(event: UpdateEvent, offered: string | null, message?: string): Promise<void> {
  try {
    return Promise.resolve(eventSink(event, offered, message)).then(() => undefined, () => undefined);
  } catch {
    return Promise.resolve();
  }
}

// ---- shared state --------------------------------------------------------

export type SharedUpdate =
  | { kind: "idle" }
  | { kind: "downloading"; version: string; percent: number }
  | { kind: "ready"; version: string };

export class UpdateState {
  private current: SharedUpdate = { kind: "idle" };
  private readonly listeners = new Set<(s: SharedUpdate) => void>();

  get value(): SharedUpdate {
    return this.current;
  }

  set(next: SharedUpdate): void {
    this.current = next;
    for (const l of this.listeners) l(next);
  }

  subscribe(listener: (s: SharedUpdate) => void): Unlisten {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const sharedUpdate = new UpdateState();

/// The automatic check at start-up (when switched on). A failed check is
/// silent. A newer release is downloaded in the background unless the last
/// start-up failed to install that same version. Answers whether the dialog
/// should open (a newer release, and no "Remind me tomorrow" for it today).
export async function automaticCheck(bridge: Caller, state: UpdateState, now: Date): Promise<Release | null> {
  if (!automaticCheckOn()) return null;
  const failed = await bridge.call<{ version: string } | null>("update_launch_failure").catch(() => null);
  let release: Release | null;
  try {
    release = await bridge.call<Release | null>("check_update");
  } catch {
    return null;
  }
  if (!release) return null;
  void report("offered", release.version);
  if (failed?.version !== release.version) void backgroundDownload(bridge, state, release.version);
  return remindedToday(release.version, now) ? null : release;
}

export async function backgroundDownload(bridge: Caller, state: UpdateState, version: string): Promise<void> {
  state.set({ kind: "downloading", version, percent: 0 });
  const channel = openChannel(bridge, downloadMeter((percent) => state.set({ kind: "downloading", version, percent })));
  try {
    const staged = await bridge.call<string | null>("download_update", { onEvent: channel.id });
    state.set(typeof staged === "string" ? { kind: "ready", version: staged } : { kind: "idle" });
  } catch {
    state.set({ kind: "idle" });
  } finally {
    channel.close();
  }
}

// ---- the dialog ----------------------------------------------------------

export type DialogState =
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; release: Release }
  | { kind: "downloading"; version: string; percent: number }
  | { kind: "ready"; version: string }
  | { kind: "warn"; from: { kind: "available"; release: Release } | { kind: "ready"; version: string } }
  | { kind: "installed" }
  | { kind: "checkFailed"; message: string }
  | { kind: "installFailed"; failure: UpdateFailure };

/// The dialog's behaviour without its looks: each action moves the state
/// and tells the view to draw it again.
export class UpdatesDialog {
  state: DialogState = { kind: "checking" };
  closed = false;
  /// The version on offer, once one was seen.
  offered: string | null = null;
  private unsubscribe: Unlisten | null = null;
  /// The dialog shows the background download (not one of its own).
  private followsShared = false;

  constructor(
    private readonly bridge: Caller,
    private readonly shared: UpdateState,
    private readonly redraw: () => void,
    private readonly now: () => Date = () => new Date(),
  ) {}

  /// Shows the shared download, or checks.
  async open(): Promise<void> {
    this.unsubscribe = this.shared.subscribe((s) => {
      if (!this.followsShared || this.closed) return;
      if (s.kind !== "idle") return this.show(s);
      // The background download ended without a staged update: back to
      // what the feed offers now.
      this.followsShared = false;
      void this.check();
    });
    const s = this.shared.value;
    if (s.kind !== "idle") return this.show(s);
    await this.check();
  }

  async check(): Promise<void> {
    this.followsShared = false;
    this.set({ kind: "checking" });
    try {
      const release = await this.bridge.call<Release | null>("check_update");
      this.set(release ? { kind: "available", release } : { kind: "current" });
    } catch (e) {
      this.set({ kind: "checkFailed", message: typeof e === "string" ? e : updateFailure(e).message });
    }
  }

  async downloadAndInstall(): Promise<void> {
    let release: Release | null;
    try {
      release = await this.bridge.call<Release | null>("check_update");
    } catch (e) {
      return this.failed(updateFailure(e));
    }
    if (!release) return this.set({ kind: "current" });
    const version = release.version;
    this.followsShared = false;
    this.set({ kind: "downloading", version, percent: 0 });
    const channel = openChannel(this.bridge, downloadMeter((percent) => {
      if (this.state.kind === "downloading") this.set({ kind: "downloading", version, percent });
    }));
    try {
      const installed = await this.bridge.call<string | null>("install_update", { onEvent: channel.id });
      if (installed === null) this.set({ kind: "current" });
      else void this.installed();
    } catch (e) {
      this.failed(updateFailure(e));
    } finally {
      channel.close();
    }
  }

  /// Installs what the background download staged; the program restarts.
  /// A restart that succeeds never answers: the new program takes the old
  /// one's place, and with it goes the connection the call was made on
  /// (the loopback server's), so a lost connection is that restart.
  async restartNow(): Promise<void> {
    // The report leaves before the program is replaced; afterwards its
    // opt-out question would find no program to answer it.
    await this.installed();
    try {
      await this.bridge.call("install_downloaded_update");
    } catch (e) {
      if (e instanceof ConnectionLost) return;
      const failure = updateFailure(e);
      if (failure.code === "missing") return this.downloadAndInstall();
      this.failed(failure);
    }
  }

  private installed(): Promise<void> {
    const sent = report("installed", this.offered);
    this.set({ kind: "installed" });
    return sent;
  }

  private failed(failure: UpdateFailure): void {
    void report("failed", this.offered, failure.message);
    this.set({ kind: "installFailed", failure });
  }

  /// "Later", or closing: with an update on offer, first the warning.
  requestClose(): void {
    const s = this.state;
    if (s.kind === "available" || s.kind === "ready") return this.set({ kind: "warn", from: s });
    if (s.kind === "warn") {
      this.remind();
      return;
    }
    if (s.kind !== "installed") void report("dismissed", this.offered);
    this.finish();
  }

  async updateNow(): Promise<void> {
    if (this.state.kind !== "warn") return;
    return this.state.from.kind === "ready" ? this.restartNow() : this.downloadAndInstall();
  }

  remind(): void {
    if (this.state.kind !== "warn") return;
    const from = this.state.from;
    remindTomorrow(from.kind === "ready" ? from.version : from.release.version, this.now());
    this.finish();
  }

  private show(s: SharedUpdate): void {
    this.followsShared = true;
    if (s.kind === "downloading") this.set({ kind: "downloading", version: s.version, percent: s.percent });
    else if (s.kind === "ready") this.set({ kind: "ready", version: s.version });
  }

  private set(next: DialogState): void {
    this.state = next;
    if (next.kind === "available") this.offered = next.release.version;
    else if (next.kind === "downloading" || next.kind === "ready") this.offered = next.version;
    if (!this.closed) this.redraw();
  }

  private finish(): void {
    this.closed = true;
    this.unsubscribe?.();
    this.redraw();
  }
}

/// The dialog's body for its state, texts as text nodes only.
export function updatesBody(d: UpdatesDialog, t: Translate): HTMLElement {
  const s = d.state;
  const btn = (label: string, action: () => unknown, id: string, primary = false) =>
    h("button", { type: "button", id, class: primary ? "primary" : null, onclick: () => void action() }, label);
  const parts: (HTMLElement | null)[] = [];
  switch (s.kind) {
    case "checking": parts.push(h("p", { id: "update-status" }, t("updates.checking"))); break;
    case "current":
      parts.push(h("p", { id: "update-status" }, t("updates.latest")), btn(t("updates.checkAgain"), () => d.check(), "update-check-again"));
      break;
    case "available": {
      const date = s.release.date.split(" ")[0];
      parts.push(
        h("p", { id: "update-status" }, h("strong", null, t("updates.version", { version: s.release.version })), " ",
          date ? t("updates.availableOn", { version: s.release.version, date }) : t("updates.available", { version: s.release.version })),
        s.release.notes ? h("div", { class: "update-notes", id: "update-notes" }, s.release.notes) : null,
        btn(t("updates.download"), () => d.downloadAndInstall(), "update-download", true),
        h("p", { class: "hint" }, t("updates.restartNote")));
      break;
    }
    case "downloading":
      parts.push(h("p", { id: "update-status" }, t("updates.downloading", { percent: s.percent })),
        h("div", { class: "bar" }, h("div", { class: "bar-fill", style: { width: `${Math.max(2, s.percent)}%` } })));
      break;
    case "ready":
      parts.push(h("p", { id: "update-status" }, t("updates.ready", { version: s.version })),
        btn(t("updates.restartNow"), () => d.restartNow(), "update-restart", true),
        btn(t("updates.later"), () => d.requestClose(), "update-later"));
      break;
    case "warn":
      parts.push(h("p", { id: "update-status" }, t("updates.warn")),
        btn(t("updates.updateNow"), () => d.updateNow(), "update-now", true),
        btn(t("updates.remindTomorrow"), () => d.remind(), "update-remind"));
      break;
    case "installed": parts.push(h("p", { id: "update-status" }, t("updates.installed"))); break;
    case "checkFailed":
      parts.push(h("p", { id: "update-status" }, t("updates.checkFailed", { message: s.message })),
        h("p", { class: "hint" }, t("updates.networkHint")),
        btn(t("updates.checkAgain"), () => d.check(), "update-check-again"));
      break;
    case "installFailed":
      parts.push(h("p", { id: "update-status" }, s.failure.code === "read_only"
        ? t("updates.readOnly") : t("updates.installFailed", { message: s.failure.message })));
      break;
  }
  return h("div", { class: "updates" }, ...parts, switches(t));
}

function switches(t: Translate): HTMLElement {
  const toggle = (key: string, label: string, help: string | null, checked: boolean, write: (on: boolean) => void) =>
    h("label", { class: "switch", dataset: { setting: key } },
      h("input", { type: "checkbox", checked, onchange: (e: Event) => write((e.target as HTMLInputElement).checked) }),
      label, help ? h("span", { class: "hint" }, help) : null);
  return h("div", { class: "update-switches" },
    toggle(UPDATE_KEYS.checkAutomatically, t("updates.autoCheck"), t("updates.autoCheckHelp"), automaticCheckOn(),
      (on) => writeSetting(UPDATE_KEYS.checkAutomatically, on ? "1" : "0")),
    toggle(UPDATE_KEYS.outcomeNotes, t("updates.outcomeNotes"), null, readSetting(UPDATE_KEYS.outcomeNotes) !== "0",
      (on) => writeSetting(UPDATE_KEYS.outcomeNotes, on ? "1" : "0")),
    toggle(UPDATE_KEYS.sendPreviews, t("updates.sendPicture"), t("updates.sendPictureHelp"),
      readSetting(UPDATE_KEYS.sendPreviews) === "1", (on) => {
        writeSetting(UPDATE_KEYS.sendPreviews, on ? "1" : "0");
        writeSetting(UPDATE_KEYS.consentVersion, "2");
      }),
    toggle(UPDATE_KEYS.improveOnline, t("updates.improveOnline"), t("updates.improveOnlineHelp"),
      readSetting(UPDATE_KEYS.improveOnline) !== "0", (on) => writeSetting(UPDATE_KEYS.improveOnline, on ? "1" : "0")));
}

// ---- the dialog on the page ----------------------------------------------------

let shown: UpdatesDialog | null = null;

/// Opens the "Updates" dialog (or keeps the open one) over the page. It
/// takes the focus as every dialog does (`dialogEntry`), keeps it inside
/// as its content changes, and gives it back to what had it before when it
/// closes.
export function showUpdates(bridge: Caller, t: Translate): UpdatesDialog {
  if (shown && !shown.closed) return shown;
  const root = h("div", { class: "overlay", id: "updates-overlay" });
  const dialog = new UpdatesDialog(bridge, sharedUpdate, () => draw());
  function draw(): void {
    if (dialog.closed) {
      if (!root.isConnected) return;
      root.remove();
      giveBackFocus();
      return;
    }
    // A control that is drawn again by the same id keeps the focus; one that
    // went with the old state gives it to the dialog's entry.
    const had = root.contains(document.activeElement) ? (document.activeElement as HTMLElement) : null;
    root.replaceChildren(h("div", { class: "dialog", role: "dialog", "aria-modal": "true", id: "updates-dialog" },
      h("div", { class: "dialog-head" }, h("h2", null, t("updates.title")),
        h("button", { type: "button", class: "close", id: "updates-close", onclick: () => dialog.requestClose() }, t("common.close"))),
      h("div", { class: "dialog-body" }, updatesBody(dialog, t))));
    if (!root.isConnected) return;
    const again = had?.id ? document.getElementById(had.id) : null;
    (again && root.contains(again) ? again : dialogEntry(root.querySelector<HTMLElement>("[role=dialog]")!)).focus();
  }
  shown = dialog;
  takeFocus();
  document.body.appendChild(root);
  draw();
  void dialog.open();
  return dialog;
}

/// The start-up part: the consent brought to the current wording, then the
/// automatic check, which opens the dialog when it finds a release to offer.
export async function startUpdates(bridge: Caller, t: Translate, now = new Date()): Promise<void> {
  normaliseConsent();
  const release = await automaticCheck(bridge, sharedUpdate, now);
  if (release) showUpdates(bridge, t);
}
