// The page's reports, help and diagnostics bound to the page: the reporter
// made once the shell has said where reports go, the diagnostic report of
// what the page holds now, and the hooks app.ts calls after its runs.

import type { Bridge } from "./bridge";
import { diagnosticReport, showDiagnostics, type SystemFacts } from "./diagnostics";
import { Donor, readStats, type Connection } from "./donations";
import { showHelp, type HelpTab } from "./help";
import { Reporter, fetchPoster, pictureState, platformOf, type Run, type RunInFlight } from "./reports";
import { state } from "./state";
import { automaticCheckOn, setUpdateEvents } from "./updates";
import { ws } from "./workspace/view";

type Translate = (key: string, vars?: Record<string, string | number>) => string;

let reporter: Reporter | null = null;
let donor: Donor | null = null;
let system: SystemFacts | null = null;

const platform = () => platformOf(navigator.platform || navigator.userAgent);

/// The diagnostic report of the session, result and adjustments as the
/// page holds them now.
export function currentReport(): string {
  const p = platform();
  return diagnosticReport({
    generated: new Date(),
    system,
    automaticUpdates: automaticCheckOn() && (p === "macos" || p === "windows"),
    analysis: state.analysis as unknown as Record<string, unknown> | null,
    result: state.result as unknown as Record<string, unknown> | null,
    adjustments: state.result ? (ws.adjustments as unknown as Record<string, unknown>) : null,
  });
}

export function openDiagnostics(t: Translate): void {
  showDiagnostics(currentReport(), t);
}

const HELP_MENU: Record<string, HelpTab> = { help: "start", "help-terms": "terms", "help-shortcuts": "shortcuts" };

/// A menu id of the help family opens Help on its tab; answers whether it did.
export function openHelpFor(id: unknown, t: Translate): boolean {
  const tab = typeof id === "string" ? HELP_MENU[id] : undefined;
  if (!tab) return false;
  showHelp(tab, t);
  return true;
}

/// At start-up, once `system_info` answered (or not): asks the shell where
/// reports go and makes the reporter; then, in the background, sends the
/// interrupted run's note, the first-open note, the daily ping and the
/// waiting queue. Page errors and the "online" signal are followed from
/// here on. `ownRun` is the page's record of a run its last load left.
export async function startReports(bridge: Pick<Bridge, "call">, facts: SystemFacts | null, locale: () => string,
                                   ownRun: Promise<RunInFlight | null>): Promise<void> {
  system = facts;
  let url = "";
  try {
    const settings = await bridge.call<{ reportsUrl?: unknown }>("page_settings");
    url = typeof settings?.reportsUrl === "string" ? settings.reportsUrl : "";
  } catch {
    url = "";
  }
  const r = new Reporter({
    bridge, url, post: fetchPoster(url), version: facts?.version ?? state.version, platform: platform(),
    locale, report: currentReport,
  });
  reporter = r;
  donor = new Donor({
    bridge, now: () => Date.now(), wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    connection: () => (navigator as Navigator & { connection?: Connection }).connection,
  });
  setUpdateEvents((event, offered, message) => r.updateEvent(event, offered, message));
  window.addEventListener("error", (e) => void r.pageError(e.message || String(e.error)));
  window.addEventListener("unhandledrejection", (e) => void r.pageError(`unhandled rejection: ${String(e.reason)}`));
  window.addEventListener("online", () => void r.sendQueue());
  // In the background: a slow or absent service never holds up the page.
  void (async () => {
    await r.interruptedRun(ownRun);
    await r.firstOpen();
    await r.activePing();
    await r.sendQueue();
  })();
}

/// Options a processing run reports besides its own: the donation
/// statistics and the picture state.
export function processingOptions(options: Record<string, unknown>): Record<string, unknown> {
  return { ...options, donations: readStats(), pictures: pictureState() };
}

/// Whether outcomes go anywhere (a reports address was handed over).
export function reportsEnabled(): boolean {
  return reporter?.enabled ?? false;
}

/// After a run: its outcome is reported; a successful processing run may be
/// given (automatic donation). Both run in the background.
export function runFinished(run: Run): void {
  void reporter?.sendOutcome(run);
  if (run.ok && run.sessionId && (run.kind === "deepsky" || run.kind === "planetary")) {
    void donor?.afterRun(run.sessionId, run.style ?? "enhanced", run.kind);
  }
}
