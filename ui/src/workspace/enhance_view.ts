// Image Enhance: the Edit side's section that sends the active look to the
// online enhancement service. An enhanced picture takes the viewer's
// processed side until it is undone or the result changes; while it is
// shown, full screen and the processed export use it.
import { bridge } from "../bridge";
import { h } from "../dom";
import { t } from "../i18n_runtime";
import { collapsibleSection } from "../sections";
import { state } from "../state";
import { readSetting } from "../storage";
import { button, rerender } from "./view";

const PROGRESS_MS = 500;

export interface EnhanceStats { presses: number; shown: number; refused: number; reasons: string[] }

export const en = {
  running: false,
  startedAt: 0,
  /// The enhanced picture on show (a data URL), with the session it belongs to.
  shown: null as string | null,
  sessionId: "",
  note: null as null | { tone: "good" | "warn" | "bad"; key: string },
  stats: { presses: 0, shown: 0, refused: 0, reasons: [] } as EnhanceStats,
  timer: null as ReturnType<typeof setInterval> | null,
  request: 0,
};

/// The share of the bar shown t seconds after the press.
export const enhanceProgress = (seconds: number) => Math.min(0.95, 1 - Math.exp(-Math.max(0, seconds) / 30));

/// The note for a reply's status (anything unknown reads as not finished).
export function enhanceNote(status: unknown): { tone: "good" | "warn" | "bad"; key: string } {
  switch (status) {
    case "ready": return { tone: "good", key: "enhance.done" };
    case "busy": case "rate": return { tone: "warn", key: "enhance.busy" };
    case "refused": return { tone: "warn", key: "enhance.refused" };
    case "offline": return { tone: "warn", key: "enhance.offline" };
    default: return { tone: "bad", key: "enhance.failed" };
  }
}

/// Keeps the last ten reasons, each at most 120 characters.
export function addReason(reasons: string[], why: unknown): string[] {
  const text = typeof why === "string" ? why : why === null || why === undefined ? "" : JSON.stringify(why);
  if (!text) return reasons;
  return [...reasons, text.slice(0, 120)].slice(-10);
}

/// What an export reports of Image Enhance: the button's use and which
/// picture was written ("ai" or "yours", null when nothing was enhanced).
export function enhanceReport(stats: EnhanceStats, choice: "ai" | "yours" | null): Record<string, unknown> {
  return {
    auto_used: false, auto_kept: false, button_presses: stats.presses,
    button_results: { shown: stats.shown, refused: stats.refused, reasons: [...stats.reasons] }, export_choice: choice,
  };
}

/// The enhanced picture when one is shown for the current result.
export const enhancedPicture = () => (en.shown && en.sessionId === state.result?.sessionId ? en.shown : null);

// Pictures may be kept by the service only with a valid consent to share them.
const keepPictures = () =>
  readSetting("nightloom.send-previews") === "1" && Number(readSetting("nightloom.consent-version") ?? "0") >= 2;

function stopBar(): void {
  if (en.timer !== null) clearInterval(en.timer);
  en.timer = null;
}

/// False only when the back end said that no enhancement service is set up.
const serviceConfigured = () => state.enhanceService !== false;

export async function enhance(): Promise<void> {
  const r = state.result;
  if (!r || en.running) return;
  if (!serviceConfigured()) {
    // Nothing to send to: the no-connection outcome, saying why.
    en.stats.presses++;
    en.note = { tone: "warn", key: "enhance.notConfigured" };
    rerender();
    return;
  }
  const sessionId = r.sessionId;
  const request = ++en.request;
  en.running = true;
  en.startedAt = Date.now();
  en.note = null;
  en.stats.presses++;
  rerender();
  stopBar();
  en.timer = setInterval(() => {
    const bar = document.querySelector<HTMLElement>("#enhance-bar .fill");
    if (bar) bar.style.width = `${enhanceProgress((Date.now() - en.startedAt) / 1000) * 100}%`;
  }, PROGRESS_MS);
  let note = enhanceNote(null);
  try {
    const reply = await bridge.call<{ status: string; why: unknown; afterDataUrl: string | null; beforeDataUrl: string | null }>("ai_enhance", {
      sessionId, style: state.activeLook, runRef: null, keepPictures: keepPictures(), auto: null,
      nightscape: state.subject === "milkyway",
    });
    if (request !== en.request) return;
    const ready = reply?.status === "ready" && !!reply.afterDataUrl && !!reply.beforeDataUrl;
    note = enhanceNote(ready ? "ready" : reply?.status === "ready" ? null : reply?.status);
    if (ready) {
      en.shown = reply.afterDataUrl;
      en.sessionId = sessionId;
      en.stats.shown++;
      state.unsaved = true;
    } else if (reply?.status === "refused") {
      en.stats.refused++;
      en.stats.reasons = addReason(en.stats.reasons, reply.why);
    }
  } catch {
    if (request !== en.request) return;
  }
  en.running = false;
  en.note = note;
  stopBar();
  rerender();
}

/// "Undo": back to the user's own picture.
export function undoEnhance(): void {
  const id = en.sessionId;
  en.shown = null;
  en.note = null;
  rerender();
  if (id) bridge.call("ai_enhance_undo", { sessionId: id }).catch(() => undefined);
}

/// A new result, starting over or another session: the enhanced picture
/// goes, and the service's copy for the old session is forgotten.
export function forgetEnhance(): void {
  const id = en.sessionId;
  en.request++;
  stopBar();
  const had = en.shown !== null;
  Object.assign(en, { running: false, shown: null, sessionId: "", note: null, stats: { presses: 0, shown: 0, refused: 0, reasons: [] } });
  if (had && id) bridge.call("ai_enhance_forget", { sessionId: id }).catch(() => undefined);
}

export function enhanceSection(): HTMLElement {
  return collapsibleSection("ai-enhance", t("enhance.title"), () => {
    const shown = enhancedPicture() !== null;
    const configured = serviceConfigured();
    return [
      h("p", { class: "sub" }, t("enhance.note")),
      configured ? h("p", { class: "badge sends", id: "enhance-sends" }, t("enhance.sends")) : null,
      h("div", { class: "chips" },
        button(en.running ? t("enhance.running") : shown ? t("enhance.again") : t("enhance.button"), enhance,
          { id: "enhance", class: configured ? "primary" : null, title: t("enhance.tooltip"), disabled: en.running || !state.result }),
        shown && !en.running ? button(t("history.undo"), undoEnhance, { id: "enhance-undo" }) : null),
      en.running ? h("div", { class: "bar", id: "enhance-bar" },
        h("div", { class: "fill", style: { width: `${enhanceProgress((Date.now() - en.startedAt) / 1000) * 100}%` } })) : null,
      en.note ? h("p", { class: `note ${en.note.tone}`, id: "enhance-note", role: "status" }, t(en.note.key)) : null,
    ];
  }, rerender);
}
