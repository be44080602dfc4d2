// The application: start-up, the frame of the window, the opening of
// captures, the deep-sky session screen, processing, and the compose and
// mosaic dialogs. Every view is rebuilt from `state` by `render`.
import { bridge, eventsReady, onCloseRequested, watchEventStream } from "./bridge";
import { h, svg, type Child } from "./dom";
import { LOCALES, LOCALE_NAMES } from "./i18n";
import { chooseLanguage, menuLabels, startLocale, t, tn, tr } from "./i18n_runtime";
import {
  DEEP_SKY_STAGES, PLANETARY_STAGES, Ratchet, elapsed, finerStepKey, overallPercent, stageIndex, stageWordKey,
} from "./progress";
import {
  baseName, FRAMES_FILTER, isFitsOrXisf, isFolder, isImage, isRaster, isVideo, PANEL_EXTENSIONS,
} from "./paths";
import { freshId, holdLock } from "./page_locks";
import { KEYS, readSetting, runLockName, writeRunRecord, writeSetting } from "./storage";
import { hintCard } from "./sections";
import { showUpdates, startUpdates } from "./updates";
import { openDiagnostics, openHelpFor, processingOptions, reportsEnabled, runFinished, startReports } from "./page_reports";
import { showHelp } from "./help";
import { openingOptions, takeOwnRunRecord } from "./reports";
import { alreadyProcessedNote } from "./processing_marks";
import {
  resetSession, state, type JobStatus, type SessionAnalysis, type SessionFrame,
  type SessionResult, type Subject,
} from "./state";
import {
  addPanels, canCompose, composeFooter, composeNotes, rawFrames, mosaicFooter, type ChannelInput, type Slot,
} from "./composition";
import { leaveWorkspace, newResult, setRepaint, workspaceKey, workspaceView } from "./workspace/view";
import { reportPictureEdge } from "./workspace/export_view";
import {
  planetaryAnalysed, planetaryKept, planetarySession, pl, resetPlanetary, setStackAgain, stackCapture,
  type PlanetaryAnalysis,
} from "./workspace/planetary_view";
import { markFocus, settleFocus, trapTab } from "./focus";
import { fileDialogOpen, startFolderBrowser } from "./folder_browser";
import { releaseDrop, startPageDrops } from "./drops";
import markUrl from "./art/mark.svg";
import deepSkyUrl from "./art/deepsky.svg";
import planetsUrl from "./art/planets.svg";
import sunUrl from "./art/sun.svg";
import milkyWayUrl from "./art/milkyway.svg";

const errorText = (e: unknown): string =>
  typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);

// ---------- calling the back end ----------

/// A call raced against a limit: the loser's reply is ignored, a time-out
/// fails with "timeout".
function withLimit<T>(p: Promise<T>, seconds: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject("timeout"), seconds * 1000);
    p.then(
      (v) => { clearTimeout(timer); resolve(v); },
      (e) => { clearTimeout(timer); reject(e); },
    );
  });
}

/// The native chooser; its failure is shown in a message box and the action
/// ends as if cancelled (null).
async function choose<T>(command: string, args: Record<string, unknown>): Promise<T | null> {
  try {
    return await bridge.call<T | null>(command, args);
  } catch {
    window.alert(t("app.chooserFailed"));
    return null;
  }
}

const chooseOpen = (options: Record<string, unknown>) => choose<string[]>("choose_open", { options });
const pickFolder = (title: string) => choose<string>("pick_session_folder", { title });

/// The run going on in this page: its id, and the end of the lock held for it.
let runHeld: { id: string; release: () => void } | null = null;

function setRunInFlight(kind: string, frames: number, stage: string): void {
  if (!runHeld) {
    const id = freshId();
    runHeld = { id, release: holdLock(runLockName(id)) };
  }
  writeRunRecord(JSON.stringify({ kind, frames, startedAt: Date.now(), stage, runId: runHeld.id }));
}
const clearRunInFlight = () => {
  writeRunRecord(null);
  runHeld?.release();
  runHeld = null;
};

// ---------- phases and progress ----------

let lastPhase = state.phase;
let runNumber = 0;
let openingAbandoned = false;

/// `planetary` says which stage list the progress card shows when the run is
/// known to be (or not to be) a planetary capture's; without it the chosen
/// subject decides. It is settled before the card is drawn, so the card
/// shows the run's own title and stages from its first frame.
function setPhase(phase: typeof state.phase, planetary?: boolean): void {
  state.phase = phase;
  const busy = phase === "analyzing" || phase === "processing";
  if (busy && !state.opening) {
    if (!state.progress) {
      state.progress = {
        payload: null, jobId: null, ratchet: new Ratchet(), step: -1, startedAt: Date.now(),
        planetary: planetary ?? (state.subject === "planets" || state.subject === "sun"),
      };
    } else if (planetary !== undefined) {
      state.progress.planetary = planetary;
    }
  } else {
    state.progress = null;
  }
  render();
}

function onProgress(payload: unknown): void {
  const s = payload as JobStatus;
  if (state.compose?.running) { state.compose.progress = s; state.compose.jobId = s.jobId; }
  if (state.mosaic?.running) { state.mosaic.progress = s; state.mosaic.jobId = s.jobId; }
  if (state.progress) {
    const p = state.progress;
    p.payload = s;
    p.jobId = s.jobId;
    const stages = p.planetary ? PLANETARY_STAGES : DEEP_SKY_STAGES;
    const at = stageIndex(stages, s.stage, Math.max(p.step, 0));
    if (at >= 0) p.step = at;
    // A stage the run has already passed leaves the bar where it is.
    if (at >= 0 || stageIndex(stages, s.stage) < 0) p.ratchet.see(overallPercent(stages, s.stage, s.progress, Math.max(p.step, 0)));
  }
  // The progress card changes in place: a rebuild would reload its preview
  // and lose where the user scrolled to.
  if (!state.compose?.running && !state.mosaic?.running && fillProgressCard()) return;
  render();
}

// ---------- a page the server gave up ----------

/// The answer of a command whose job was cancelled.
const CANCELLED = "Cancelled.";

/// What the server ended when it gave this page up, its event stream having
/// stayed away too long: told once, on the stream that came back.
interface GivenUp {
  reason: string;
  jobIds: string[];
  sessionIds: string[];
}

const ids = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/// The page's work was ended while it could not hear the server: it says so
/// and goes Home, since its session is closed. The run's own answer
/// ("Cancelled.") may come before this or after it: before, its note is
/// replaced here; after, it belongs to a run superseded here and is dropped.
function onGivenUp(payload: unknown): void {
  const p = (payload ?? {}) as Partial<GivenUp>;
  const jobs = ids(p.jobIds);
  const sessions = ids(p.sessionIds);
  if (jobs.length === 0 && sessions.length === 0) return;
  const busy = state.phase === "analyzing" || state.phase === "processing" || !!state.compose?.running || !!state.mosaic?.running;
  const shown = state.analysis?.sessionId ?? state.result?.sessionId ?? null;
  const answered = state.error === CANCELLED;
  if (!busy && !answered && !(shown !== null && sessions.includes(shown))) return;
  runNumber++;
  openingAbandoned = true;
  state.opening = false;
  clearRunInFlight();
  if (state.dialog) closeDialog();
  state.compose = null;
  state.mosaic = null;
  releaseDrop();
  leaveWorkspace();
  resetSession();
  state.error = t(busy || answered ? "app.givenUp.run" : "app.givenUp.session");
  setPhase("idle");
}

function onEventStream(live: boolean): void {
  state.eventsAway = !live;
  render();
}

// ---------- starting over and the discard guard ----------

function askDiscard(what: string): Promise<boolean> {
  if (!state.unsaved) return Promise.resolve(true);
  return new Promise((resolve) => {
    state.dialog = { kind: "discard", what, resolve };
    render();
  });
}

function closeDialog(): void {
  const d = state.dialog;
  state.dialog = null;
  if (d?.kind === "discard") d.resolve(false);
  if (d?.kind === "preview") state.previewCache.clear();
  if (d?.kind === "compose") {
    if (state.compose) stopInspection(state.compose);
    state.compose = null;
  }
  if (d?.kind === "mosaic") state.mosaic = null;
  render();
}

async function startOver(): Promise<boolean> {
  if (!(await askDiscard(t("decisions.discard.newSession")))) return false;
  const id = state.analysis?.sessionId;
  if (id) bridge.call("close_session", { sessionId: id }).catch(() => undefined);
  releaseDrop();
  runNumber++;
  leaveWorkspace();
  resetSession();
  state.error = null;
  setPhase("idle");
  return true;
}

async function setSubject(subject: Subject): Promise<void> {
  if (state.analysis || state.result) {
    if (!(await startOver())) return;
  }
  state.subject = subject;
  render();
}

// ---------- opening captures ----------

type Kind = "deepsky" | "planetary" | undefined;
let keptHere: string | null = null;

function showSession(analysis: SessionAnalysis): void {
  state.analysis = analysis;
  state.selectedFrames = analysis.recommendedFrames;
  state.selectedExposureSec = analysis.selectedExposureSec;
  state.calNotes = [];
  setPhase("analyzed");
  void askDisk();
}

function showResult(analysis: SessionAnalysis, result: SessionResult): void {
  state.analysis = analysis;
  state.result = result;
  state.activeLook = result.activeStyle ?? "enhanced";
  state.previews = {};
  for (const p of result.previews ?? []) state.previews[p.style] = p.dataUrl;
  state.selectedFrames = analysis.recommendedFrames;
  state.selectedExposureSec = analysis.selectedExposureSec;
  newResult();
  setPhase("done");
}

function fail(e: unknown, phase: typeof state.phase): void {
  state.error = errorText(e);
  setPhase(phase);
}

export async function openPaths(input: string[], kind?: Kind, confirmed = false): Promise<void> {
  let paths = input;
  if (state.subject === "milkyway" && !confirmed) {
    const one = paths.find((p) => isImage(p) && !isFolder(p));
    if (!one) { state.error = t("dropZone.nightscapeOne"); render(); return; }
    paths = [one];
  }
  const key = JSON.stringify(paths);
  const kept = keptHere === key;
  keptHere = null;
  state.error = null;
  leaveWorkspace();
  resetSession();
  // Cancelling the progress card (or starting over) moves the run number on;
  // a reply to a superseded opening is dropped.
  const run = ++runNumber;
  const current = () => run === runNumber;
  const planetaryMode = kind === "planetary" || (kind !== "deepsky" && (state.subject === "planets" || state.subject === "sun"));
  setRunInFlight(state.subject === "sun" ? "sun" : planetaryMode ? "planetary" : "deepsky", paths.length, "opening");
  try {
    const videos = paths.filter(isVideo);
    if (videos.length > 0) {
      // Planetary video sessions continue on their own screen.
      await analyzing(async () => {
        const reply = await bridge.call<{ analysis: SessionAnalysis; planetary?: PlanetaryAnalysis | null }>("analyze_video", { path: videos[0] });
        if (current() && reply.planetary) planetaryAnalysed(reply.planetary, state.subject === "sun", videos);
        return reply;
      }, true, current);
      return;
    }
    const candidates = paths.filter(planetaryMode ? isImage : isRaster);
    const single = paths.length === 1 && isImage(paths[0]) && !(confirmed && kind === "deepsky") &&
      (planetaryMode || state.subject === "milkyway" || state.subject === "sun");
    if (single) {
      if (!confirmed && !kept) {
        if (state.subject === "milkyway") {
          if (await check("still_is_solar_system", paths[0])) {
            ask("planet", paths, kind ?? "deepsky");
            return;
          }
        } else if (await check("still_is_star_field", paths[0])) {
          ask("starField", paths, kind ?? "planetary");
          return;
        }
      }
      const as = confirmed ? "planetary" : state.subject === "sun" ? "sun" : state.subject === "milkyway" ? "deepsky" : "planetary";
      await openAsIs(paths[0], as);
      return;
    }
    if ((candidates.length > 0 && planetaryMode) || (planetaryMode && paths.every(isFolder))) {
      await openStills(paths, candidates.length ? candidates : paths, current);
      return;
    }
    // One raster file opened as deep sky: chosen on the Deep Sky card, or
    // dropped with no kind while no planetary subject is chosen.
    if (!planetaryMode && paths.length === 1 && isRaster(paths[0])) {
      if (!kept && !confirmed && (await check("still_is_solar_system", paths[0]))) {
        ask("planet", paths, "deepsky");
        return;
      }
      if (!isFitsOrXisf(paths[0])) { await openAsIs(paths[0], "deepsky"); return; }
    }
    state.phase = "analyzing";
    setPhase("analyzing");
    let reply: { analysis: SessionAnalysis };
    try {
      reply = await bridge.call<{ analysis: SessionAnalysis }>("analyze_paths", { paths });
    } catch (e) {
      if (current()) fail(e, "idle");
      return;
    }
    if (!current()) return;
    const analysis = reply.analysis;
    if (analysis.planetLike) {
      if (kind === "deepsky" || state.subject === "deepsky") {
        setPhase("idle");
        ask("planet", paths, null);
      } else {
        await openStills(paths, candidates.length ? candidates : paths, current);
      }
      return;
    }
    const refusal = analysis.totalFiles === 0 || readable(analysis).length === 0 ? await nothingToStack(analysis, paths) : null;
    if (!current()) return;
    if (refusal) {
      if (analysis.sessionId) bridge.call("close_session", { sessionId: analysis.sessionId }).catch(() => undefined);
      state.error = refusal;
      setPhase("idle");
      return;
    }
    showSession(analysis);
  } finally {
    clearRunInFlight();
    if (current()) reportOpening(state.subject === "sun" ? "sun" : planetaryMode ? "planetary" : "deepsky", paths);
  }
}

/// The outcome of an opening that ended here (one waiting on a question
/// is reported when the answer opens it).
function reportOpening(kind: "deepsky" | "planetary" | "sun", paths: string[]): void {
  if (state.dialog?.kind === "mode" || !reportsEnabled()) return;
  const stage = state.phase === "done" ? "touchup" : state.analysis ? "opened" : "read";
  const error = state.error;
  const frames = state.analysis?.frames.length ?? paths.length;
  void bridge.call<unknown>("unsupported_types", { paths }).catch(() => null).then((unsupported) => runFinished({
    kind, ok: stage !== "read", error: error ?? "The paths could not be opened.", frames, durationMs: 0,
    options: openingOptions(stage, paths, unsupported),
  }));
}

async function analyzing(call: () => Promise<unknown>, planetary: boolean, current: () => boolean): Promise<void> {
  setPhase("analyzing", planetary);
  try {
    const reply = (await call()) as { analysis: SessionAnalysis };
    if (current()) showSession(reply.analysis);
  } catch (e) {
    if (current()) fail(e, "idle");
  }
}

/// Stills opened as a planetary capture. When the back end finds a star
/// field among them nothing is opened, and the page asks where they belong
/// (`paths` are the ones the user gave, re-opened by the answer).
async function openStills(paths: string[], stills: string[], current: () => boolean): Promise<void> {
  setPhase("analyzing", true);
  try {
    const reply = await bridge.call<{ analysis: SessionAnalysis; planetary?: PlanetaryAnalysis | null }>(
      "analyze_stills", { paths: stills });
    if (!current()) return;
    if (reply.planetary?.starField) {
      setPhase("idle");
      ask("starField", paths, null);
      return;
    }
    if (reply.planetary) planetaryAnalysed(reply.planetary, state.subject === "sun", []);
    showSession(reply.analysis);
  } catch (e) {
    if (current()) fail(e, "idle");
  }
}

async function check(command: string, path: string): Promise<boolean> {
  try {
    return (await withLimit(bridge.call<boolean>(command, { path }), 30)) === true;
  } catch {
    return false;
  }
}

function ask(question: "starField" | "planet", paths: string[], keep: "deepsky" | "planetary" | null): void {
  state.dialog = { kind: "mode", question, paths, keep };
  render();
}

async function openAsIs(path: string, as: "sun" | "deepsky" | "planetary"): Promise<void> {
  state.opening = true;
  openingAbandoned = false;
  setPhase("analyzing");
  const page = as === "sun" || state.subject === "sun" ? "sun" : as === "planetary" ? "planets" : null;
  try {
    const reply = await withLimit(
      bridge.call<{ analysis: SessionAnalysis; result: SessionResult }>("open_as_is", {
        path, nightscape: state.subject === "milkyway", page,
      }),
      300,
    );
    if (openingAbandoned) return;
    state.opening = false;
    showResult(reply.analysis, reply.result);
  } catch (e) {
    if (openingAbandoned) return;
    state.opening = false;
    fail(e === "timeout" ? t("dropZone.openTimeout") : e, "idle");
  }
}

/// Why an analysis without one readable light opens no session: the
/// calibration frames it found without lights, the reader's own sentence
/// when no frame could be read, else what the folder holds. Null when there
/// is something to stack after all.
async function nothingToStack(a: SessionAnalysis, paths: string[]): Promise<string | null> {
  const calibration = ([["darks", a.darkCount], ["flats", a.flatCount], ["bias", a.biasCount]] as const).filter(([, n]) => n > 0);
  const unreadable = a.frames.filter((f) => f.error);
  if (unreadable.length > 0 && readable(a).length === 0) {
    if (unreadable.length === 1) return `${unreadable[0].fileName}: ${unreadable[0].error}`;
    return a.warnings.find((w) => w.includes("could not be read")) ?? `${unreadable[0].fileName}: ${unreadable[0].error}`;
  }
  if (a.totalFiles > 0) return null;
  if (calibration.length > 0) {
    return t("analysis.onlyCalibration", { found: tr().list(calibration.map(([role, n]) => tn(`analysis.found.${role}`, n))) });
  }
  return explainEmpty(paths);
}

async function explainEmpty(paths: string[]): Promise<string> {
  try {
    if (await bridge.call<boolean>("folder_access_refused", { paths })) return t("analysis.accessRefused");
  } catch { /* explained by the types below */ }
  let types: Array<[string, number]> = [];
  try { types = await bridge.call<Array<[string, number]>>("unsupported_types", { paths }); } catch { /* none */ }
  const found = tr().list(types.slice(0, 5).map(([ext, n]) => `${tr().number(n)} .${ext}`));
  const exts = types.map(([e]) => e);
  const program = exts.some((e) => e === "seq" || e === "ssf") ? "Siril"
    : exts.some((e) => e === "xosm" || e === "xpsm") ? "PixInsight" : null;
  const first = program ? t("analysis.otherProgram", { program, found })
    : types.length ? t("analysis.folderHolds", { found }) : t("analysis.folderEmpty");
  return program ? first : `${first} ${t("analysis.readable")}`;
}

async function askDisk(): Promise<void> {
  const id = state.analysis?.sessionId;
  if (!id || state.diskAskedFor === id) return;
  state.diskAskedFor = id;
  try {
    state.disk = await bridge.call("disk_estimate", { sessionId: id });
    render();
  } catch { /* ignored */ }
}

// ---------- the session screen's actions ----------

async function toggleFrame(frame: SessionFrame): Promise<void> {
  const a = state.analysis;
  if (!a) return;
  const selected = !frame.selected;
  try {
    const r = await bridge.call<{ selectedFrames: number; selectedExposureSec: number }>("set_frame_selection", {
      sessionId: a.sessionId, index: frame.index, selected,
    });
    frame.selected = selected;
    frame.userOverride = selected === !!frame.quality?.autoRejected;
    state.selectedFrames = r.selectedFrames;
    state.selectedExposureSec = r.selectedExposureSec;
  } catch (e) {
    state.error = errorText(e);
  }
  render();
}

async function resetSelection(): Promise<void> {
  const a = state.analysis;
  if (!a) return;
  try {
    const r = await bridge.call<{ selectedFrames: number; selectedExposureSec: number }>("reset_frame_selection", { sessionId: a.sessionId });
    for (const f of a.frames) {
      if (f.error) continue;
      f.selected = !f.quality?.autoRejected;
      f.userOverride = false;
    }
    state.selectedFrames = r.selectedFrames;
    state.selectedExposureSec = r.selectedExposureSec;
  } catch (e) {
    state.error = errorText(e);
  }
  render();
}

async function stackAll(): Promise<void> {
  const a = state.analysis;
  if (!a) return;
  for (const f of readable(a)) if (!f.selected) await toggleFrame(f);
  await processSession();
}

function hasCalibration(a: SessionAnalysis): boolean {
  return a.darkCount + a.flatCount + a.biasCount > 0;
}

function solarOrNightscape(): { solar: boolean; nightscape: boolean } {
  const targetKind = state.subject === "sun" ? "sun" : state.subject === "milkyway" ? "milkyWay" : null;
  const kind = targetKind ?? state.analysis?.target?.kind ?? null;
  return { solar: kind === "sun", nightscape: kind === "milkyWay" };
}

/// The `ProcessOptions` the page sends with `create_image`.
export function processOptions(): Record<string, unknown> {
  const { solar, nightscape } = solarOrNightscape();
  return {
    style: state.activeLook,
    drizzle: null,
    photometric: true,
    solarPalette: solar ? "whiteLight" : null,
    protectForeground: nightscape ? state.protectForeground : null,
    targetKind: state.subject === "sun" ? "sun" : state.subject === "milkyway" ? "milkyWay" : null,
    palette: state.palette,
    dualBandPalette: state.analysis?.dualBand ? state.dualBand : null,
  };
}

async function processSession(): Promise<void> {
  const a = state.analysis;
  if (!a) return;
  state.error = null;
  const run = ++runNumber;
  setRunInFlight("deepsky", state.selectedFrames, "processing");
  setPhase("processing");
  const startedAt = Date.now();
  const options = processOptions();
  const outcome = (ok: boolean, extra: { error?: unknown; result?: SessionResult }) => runFinished({
    kind: "deepsky", ok, durationMs: Date.now() - startedAt, frames: a.frames.filter((f) => f.selected).length,
    options: processingOptions(options), sessionId: a.sessionId, style: state.activeLook, error: extra.error,
    result: extra.result ? { ...extra.result, preview: state.previews[state.activeLook] ?? null } : null,
    maxEdge: extra.result ? reportPictureEdge() : null,
  });
  try {
    const reply = await bridge.call<{ result: SessionResult }>("create_image", { sessionId: a.sessionId, options });
    if (run !== runNumber) return;
    clearRunInFlight();
    state.unsaved = true;
    showResult(a, reply.result);
    offerDefaultsPopup(reply.result.framesStacked <= 1);
    outcome(true, { result: reply.result });
  } catch (e) {
    if (run !== runNumber) return;
    clearRunInFlight();
    fail(e, "analyzed");
    outcome(false, { error: e });
  }
}

/// The note after a finished run, unless the user asked never to see it.
export function offerDefaultsPopup(singleFrame: boolean): void {
  if (readSetting(KEYS.hideDefaultsPopup) === "1") return;
  state.dialog = { kind: "defaults", singleFrame, dontShow: false };
  render();
}

async function cancelRun(): Promise<void> {
  const id = state.progress?.jobId;
  if (!id) return;
  bridge.call("cancel_job", { jobId: id }).catch(() => undefined);
  runNumber++;
  clearRunInFlight();
  setPhase(state.analysis ? "analyzed" : "idle");
}

async function addCalibration(paths: string[] | null, replace: boolean): Promise<void> {
  const a = state.analysis;
  if (!a || !paths || paths.length === 0) return;
  const role = state.calRole;
  state.calBusy = true;
  render();
  try {
    const r = await bridge.call<{
      analysis: SessionAnalysis; found: number; added: number; total: number; alreadyInSession: number;
      refused: Array<{ fileName: string; reason: string; found: string | null; expected: string | null }>;
      warning?: string;
    }>("add_calibration_frames", { sessionId: a.sessionId, role, paths, replace });
    mergeAnalysis(r.analysis);
    const notes: typeof state.calNotes = [];
    // The back end stopped walking the dropped folders at its bound: the
    // counts below cover only what it read.
    if (r.warning) notes.push({ tone: "warn", lines: [r.warning] });
    if (r.found === 0) notes.push({ tone: "warn", lines: [t("misc.calibration.none")] });
    if (r.added > 0) {
      flashTile(role);
      const lines = [tn(`misc.calibration.added.${role}`, r.added, { total: r.total })];
      if (r.alreadyInSession > 0) lines.push(tn("misc.calibration.already", r.alreadyInSession));
      notes.push({ tone: "good", lines });
    } else if (r.alreadyInSession > 0) {
      notes.push({ tone: "warn", lines: [tn(`misc.calibration.allThere.${role}`, r.alreadyInSession)] });
    }
    if (r.refused.length > 0) {
      notes.push({
        tone: "bad",
        lines: [
          tn("misc.calibration.refused", r.refused.length),
          ...r.refused.map((f) => `${f.fileName}: ${t(`misc.calibration.why.${f.reason}`, { found: f.found ?? "", expected: f.expected ?? "" })}`),
        ],
      });
    }
    state.calNotes = notes;
  } catch (e) {
    state.calNotes = [{ tone: "bad", lines: [t("misc.calibration.failed", { error: errorText(e) })] }];
  }
  state.calBusy = false;
  render();
}

/// The role's tile flashes for 1600 ms after frames were added to it.
function flashTile(role: "darks" | "flats" | "bias"): void {
  state.flashRole = role;
  setTimeout(() => {
    if (state.flashRole !== role) return;
    state.flashRole = null;
    render();
  }, 1600);
}

async function removeCalibration(role: "darks" | "flats" | "bias"): Promise<void> {
  const a = state.analysis;
  if (!a) return;
  state.calBusy = true;
  render();
  try {
    const r = await bridge.call<{ analysis: SessionAnalysis; removed: number }>("remove_calibration_frames", { sessionId: a.sessionId, role });
    mergeAnalysis(r.analysis);
    state.calNotes = [{ tone: "good", lines: [tn(`misc.calibration.removed.${role}`, r.removed)] }];
  } catch (e) {
    state.calNotes = [{ tone: "bad", lines: [t("misc.calibration.failed", { error: errorText(e) })] }];
  }
  state.calBusy = false;
  render();
}

function mergeAnalysis(next: SessionAnalysis): void {
  state.analysis = next;
}

// ---------- compose and mosaic ----------

function openCompose(): void {
  state.compose = { paths: [], palette: "lrgb", rows: [], align: "stars", message: null, running: false, jobId: null, progress: null, inspectId: null };
  state.dialog = { kind: "compose" };
  render();
}

function openMosaic(): void {
  state.mosaic = { panels: [], raw: [], feather: 0.12, matchLevels: true, message: null, running: false, jobId: null, progress: null };
  state.dialog = { kind: "mosaic" };
  render();
}

/// 32 random hex digits: the id an inspection is sent with, so that it can
/// be stopped (the page may not be a secure context, so no randomUUID).
function requestId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/// Stops the dialog's inspection, if one is running: its walk through the
/// chosen folders can be long.
function stopInspection(c: NonNullable<typeof state.compose>): void {
  if (!c.inspectId) return;
  bridge.call("cancel_job", { jobId: c.inspectId }).catch(() => undefined);
  c.inspectId = null;
}

async function inspect(c: NonNullable<typeof state.compose>): Promise<void> {
  // A newer choice of files or palette replaces the running inspection.
  stopInspection(c);
  const id = requestId();
  c.inspectId = id;
  const current = () => state.compose === c && c.inspectId === id;
  try {
    const rows = await bridge.call<ChannelInput[]>("inspect_channels", { paths: c.paths, palette: c.palette, jobId: id });
    if (!current()) return;
    c.inspectId = null;
    c.rows = rows;
    c.message = rows.length === 0 ? t("compose.none") : null;
  } catch (e) {
    if (!current()) return;
    c.inspectId = null;
    c.message = errorText(e);
  }
  render();
}

async function composeChoose(): Promise<void> {
  const c = state.compose;
  if (!c) return;
  const paths = await chooseOpen({ multiple: true, filters: [{ name: t("compose.filter"), extensions: PANEL_EXTENSIONS }] });
  if (!paths || state.compose !== c) return;
  c.paths = paths;
  await inspect(c);
}

async function runDialogJob(
  box: { running: boolean; message: string | null; jobId: string | null; progress: JobStatus | null },
  still: () => boolean,
  call: () => Promise<{ analysis: SessionAnalysis; result: SessionResult }>,
  what: string,
  report: { kind: "compose" | "mosaic"; frames: number; options: Record<string, unknown> },
): Promise<void> {
  const startedAt = Date.now();
  const finished = (ok: boolean, error: unknown, result: SessionResult | null) => runFinished({
    ...report, ok, error, durationMs: Date.now() - startedAt, sessionId: result?.sessionId ?? null,
    style: result?.activeStyle ?? null,
    result: result ? { preview: result.previews?.find((p) => p.style === result.activeStyle)?.dataUrl ?? null } : null,
  });
  box.running = true;
  box.message = null;
  box.jobId = null;
  box.progress = null;
  render();
  try {
    const reply = await call();
    if (!still()) return;
    box.running = false;
    finished(true, null, reply.result);
    if (!(await askDiscard(what))) { render(); return; }
    state.dialog = null;
    state.compose = null;
    state.mosaic = null;
    leaveWorkspace();
    resetSession();
    state.unsaved = true;
    showResult(reply.analysis, reply.result);
  } catch (e) {
    if (!still()) return;
    box.running = false;
    const text = errorText(e);
    if (text !== "Cancelled.") finished(false, e, null);
    box.message = text === "Cancelled." ? null : text;
    render();
  }
}

async function mosaicChoose(): Promise<void> {
  const m = state.mosaic;
  if (!m) return;
  const paths = await chooseOpen({ multiple: true, filters: [{ name: t("mosaic.filter"), extensions: PANEL_EXTENSIONS }] });
  if (!paths || state.mosaic !== m) return;
  const raw = rawFrames(paths);
  if (raw.length > 0) {
    m.raw = raw;
  } else {
    m.raw = [];
    m.panels = addPanels(m.panels, paths);
  }
  render();
}

// ---------- views ----------

function button(label: Child, onclick: () => unknown, attrs: Record<string, unknown> = {}): HTMLButtonElement {
  return h("button", { type: "button", onclick: () => void onclick(), ...attrs }, label);
}

function header(): HTMLElement {
  const busy = state.phase === "analyzing" || state.phase === "processing";
  const code = document.documentElement.lang || "en";
  return h("header", { class: "app-header" },
    h("img", { src: markUrl, alt: "", class: "mark" }),
    h("div", { class: "titles" }, h("h1", null, t("app.title")), h("p", { class: "tagline" }, t("app.tagline"))),
    h("div", { class: "spacer" }),
    state.analysis || state.result ? button(t("app.newSession"), startOver, { id: "new-session", disabled: busy }) : null,
    h("div", { class: "language" },
      button(code.split("-")[0].toUpperCase(), () => { state.languageMenuOpen = !state.languageMenuOpen; render(); },
        { id: "language-button", "aria-label": t("app.language"), "aria-expanded": String(state.languageMenuOpen) }),
      state.languageMenuOpen
        ? h("ul", { class: "language-menu", role: "menu" },
          h("li", null, button(t("app.followSystem"), () => setLanguage(null), { dataset: { code: "system" } })),
          h("li", { class: "separator", role: "separator" }),
          LOCALES.map((c) => h("li", null, button(LOCALE_NAMES[c], () => setLanguage(c), { dataset: { code: c }, lang: c }))))
        : null),
    h("span", { class: "badge" }, t("app.privacyBadge")));
}

function sidebar(): HTMLElement {
  const hasSession = !!(state.analysis || state.result);
  const active = state.result ? "processing" : !hasSession
    ? ({ any: "home", deepsky: "home", planets: "home", sun: "sun", milkyway: "nightscapes" } as const)[state.subject]
    : null;
  const item = (id: string, label: string, onclick: () => unknown, extra: Record<string, unknown> = {}) =>
    h("li", null, button(label, onclick, { class: id === active ? "active" : "", dataset: { nav: id }, ...extra }));
  return h("nav", { class: "sidebar" },
    h("ul", null,
      item("home", t("sidebar.home"), () => setSubject("any")),
      item("sun", t("sidebar.sun"), () => setSubject("sun")),
      item("nightscapes", t("sidebar.nightscapes"), () => setSubject("milkyway")),
      item("processing", t("sidebar.processing"), () => undefined,
        { disabled: !hasSession, title: hasSession ? null : t("sidebar.processingDisabled") }),
      item("compose", t("sidebar.compose"), openCompose),
      item("mosaic", t("sidebar.mosaic"), openMosaic)),
    h("div", { class: "local-card" }, h("strong", null, t("sidebar.localTitle")), h("p", null, t("sidebar.localBody"))),
    h("p", { class: "version" }, t("sidebar.version", { v: state.version })));
}

function subjectCard(id: string, art: string, title: string, blurb: string, actions: HTMLElement[], onCard: (() => unknown) | null, hints: string[] = []): HTMLElement {
  return h("section", { class: `subject-card${state.dropHighlight === id ? " highlight" : ""}`, dataset: { card: id } },
    h("button", { type: "button", class: "card-face", onclick: onCard ? () => void onCard() : null },
      h("img", { src: art, alt: "" }), h("h3", null, title), h("p", null, blurb)),
    h("div", { class: "card-actions" }, actions),
    hints.length ? h("ul", { class: "hints" }, hints.map((x) => h("li", null, x))) : null);
}

function deepSkyCard(): HTMLElement {
  const folder = async () => { const p = await pickFolder(t("dropZone.selectFolder")); if (p) await openPaths([p], "deepsky"); };
  const files = async () => { const p = await chooseOpen({ multiple: true }); if (p) await openPaths(p, "deepsky"); };
  return subjectCard("deepsky", deepSkyUrl, t("dropZone.deepSky"), t("dropZone.deepSkyBlurb"),
    [button(t("common.chooseFolder"), folder, { id: "deepsky-folder" }), button(t("common.chooseFile"), files, { id: "deepsky-file" })],
    folder, [t("dropZone.hintRaw"), t("dropZone.hintStacked"), t("dropZone.hintCalibration")]);
}

function planetsCard(): HTMLElement {
  const video = async () => { const p = await chooseOpen({ multiple: true }); if (p) await openPaths(p, "planetary"); };
  const file = async () => { const p = await chooseOpen({}); if (p) await openPaths(p.slice(0, 1), "planetary"); };
  return subjectCard("planets", planetsUrl, t("dropZone.planets"), t("dropZone.planetsBlurb"),
    [button(t("common.chooseVideo"), video), button(t("common.chooseFile"), file)], video);
}

function sunCard(door: boolean): HTMLElement {
  const video = async () => { const p = await chooseOpen({ multiple: true }); if (p) await openPaths(p, "planetary"); };
  const file = async () => {
    const p = await chooseOpen({});
    if (!p) return;
    state.subject = "sun";
    await openPaths(p.slice(0, 1), "planetary");
  };
  return subjectCard("sun", sunUrl, t("dropZone.sunCard"), t("dropZone.sunBlurb"),
    door ? [button(t("common.chooseFile"), file)] : [button(t("common.chooseVideo"), video), button(t("common.chooseFile"), file)],
    door ? () => setSubject("sun") : video);
}

function nightscapeCard(door: boolean): HTMLElement {
  const file = async () => {
    const p = await chooseOpen({});
    if (!p) return;
    state.subject = "milkyway";
    await openPaths(p.slice(0, 1), "deepsky");
  };
  return subjectCard("milkyway", milkyWayUrl, t("dropZone.nightscapes"), t("dropZone.nightscapesBlurb"),
    [button(t("common.chooseFile"), file)], door ? () => setSubject("milkyway") : file);
}

function home(): HTMLElement {
  const s = state.subject === "sun" || state.subject === "milkyway" ? state.subject : "any";
  const cards = s === "sun" ? [sunCard(false)] : s === "milkyway" ? [nightscapeCard(false)]
    : [nightscapeCard(true), deepSkyCard(), planetsCard(), sunCard(true)];
  const intro = readSetting(KEYS.seenIntro) === "1" ? null : h("section", { class: "intro-card", id: "intro" },
    h("h3", null, t("app.intro.title")),
    h("ol", null, h("li", null, t("app.intro.step1")), h("li", null, t("app.intro.step2")), h("li", null, t("app.intro.step3"))),
    button(t("app.intro.help"), () => showHelp("start", t), { class: "link" }),
    button(t("app.intro.dismiss"), () => { writeSetting(KEYS.seenIntro, "1"); render(); }));
  return h("div", { class: "home" },
    h("h2", null, t(`dropZone.${s}.title`)), h("p", { class: "blurb" }, t(`dropZone.${s}.blurb`)),
    intro,
    h("div", { class: "cards" }, cards),
    h("p", { class: "status-line" }, t("app.statusLine"),
      state.threads !== null ? ` · ${tn("app.threads", state.threads)}` : ""));
}

const hiddenValue = (label: string, v: string | null | undefined) =>
  v === null || v === undefined || v === "" || v === "-" || v === "Not applicable" || v === label;

/// A quality or light-pollution word of the analysis in the user's words.
/// Words that say nothing about the frames ("Unknown", "Not applicable",
/// the planetary and composed sessions' own words) and any word the page
/// has no text for are not shown.
function qualityWord(word: string | null | undefined): string | null {
  if (!word || ["Unknown", "Not applicable", "Planetary", "Composed"].includes(word)) return null;
  const key = `quality.${word}`;
  const text = t(key);
  return text === key ? null : text;
}

function tone(word: string): string {
  if (["Excellent", "Good", "Low"].includes(word)) return "good";
  if (["Fair", "Moderate"].includes(word)) return "warn";
  if (["Challenging", "High", "Severe"].includes(word)) return "bad";
  return "";
}

function strip(items: Array<[string, string | null | undefined, string?]>, id: string): HTMLElement {
  return h("dl", { class: "strip", id },
    items.filter(([label, v]) => !hiddenValue(label, v)).map(([label, v, cls]) =>
      h("div", { class: "cell" }, h("dt", null, label), h("dd", { class: cls ?? "" }, v ?? ""))));
}

const duration = (sec: number): string => tr().duration(sec);

const readable = (a: SessionAnalysis) => a.frames.filter((f) => !f.error);

/// The target kind in the user's words; "unknown" says nothing worth a place
/// in the line, and a kind the page has no words for is shown as it came.
function kindName(kind: string): string | null {
  if (!kind || kind === "unknown") return null;
  const key = `analysis.kind.${kind}`;
  const name = t(key);
  return name === key ? kind : name;
}

function summary(a: SessionAnalysis): HTMLElement {
  const target = a.target;
  const first = readable(a)[0];
  const bayer = first?.meta?.bayerPattern;
  const colour = a.isColor ? (bayer ? t("analysis.colourBayer", { bayer }) : t("analysis.colourValue")) : t("analysis.mono");
  const depthKey = `analysis.depth.${a.bitDepth}`;
  const depth = t(depthKey) === depthKey ? null : t(depthKey);
  const roleTiles = hasCalibration(a)
    ? h("div", { class: "role-tiles" },
      ([["lights", a.lightCount], ["darks", a.darkCount], ["flats", a.flatCount], ["bias", a.biasCount]] as const).map(([role, n]) =>
        h("div", { class: `role-tile${state.flashRole === role ? " flash" : ""}`, dataset: { role } }, h("strong", null, tr().number(n)), h("span", null, t(`analysis.${role}`)),
          role !== "lights" && n > 0
            ? h("span", { class: "tile-actions" },
              button(t("common.remove"), () => removeCalibration(role), { disabled: state.calBusy }),
              button(t("common.replace"), async () => {
                state.calRole = role;
                await addCalibration(await pickFolder(t("misc.calibration.choose")).then((p) => (p ? [p] : null)), true);
              }, { disabled: state.calBusy }))
            : null)))
    : null;
  const warnings: Child[] = [];
  const monoNote = a.frames.length > 0 && !a.isColor && a.qualityLabel !== "Composed" && !a.warnings.some((w) => w.includes("different filters"));
  if (monoNote) warnings.push(h("p", { class: "note" }, t("analysis.monoNote")));
  if (a.scopeStacksExcluded > 0) warnings.push(h("p", { class: "note" }, tn("analysis.scopeStacks", a.scopeStacksExcluded)));
  const processed = alreadyProcessedNote(a.alreadyProcessed, tr());
  if (processed) warnings.push(processed);
  if (a.frames.length > 1) warnings.push(h("p", { class: "note tip" }, t("analysis.faintTip")));
  for (const w of a.warnings) warnings.push(h("p", { class: "note warn" }, w));
  return h("section", { class: "summary" },
    target
      ? h("div", { class: "target" },
        h("h2", null, target.confidence < 0.85 ? t("analysis.possible", { name: target.name }) : target.name),
        h("p", { class: "sub", id: "target-sub" }, [target.id !== target.name ? target.id : null, kindName(target.kind), target.source].filter(Boolean).join(" · ")),
        h("span", { class: `badge ${target.confidence > 0.9 ? "good" : ""}` },
          t("analysis.confidence", { pct: Math.round(target.confidence * 100) })))
      : h("div", { class: "target" }, h("h2", { id: "session-name" }, a.name),
        h("p", { class: "sub" }, a.lightCount > 0 ? t("analysis.noTarget") : a.calibration)),
    strip([
      [t("analysis.frames"), tr().number(a.totalFiles)],
      [t("analysis.selected"), tr().number(planetaryKept() ?? state.selectedFrames)],
      // No exposure times in the files (a planetary video): no integration to tell.
      [t("analysis.integration"), a.totalExposureSec > 0 ? duration(a.totalExposureSec) : null],
      [t("analysis.selectedExposure"), a.totalExposureSec > 0 ? duration(state.selectedExposureSec) : null],
      [t("analysis.quality"), qualityWord(a.qualityLabel), tone(a.qualityLabel)],
      [t("analysis.lightPollution"), qualityWord(a.lightPollution), tone(a.lightPollution)],
      [t("analysis.dimensions"), a.width && a.height ? `${a.width} × ${a.height}` : ""],
    ], "values-strip"),
    strip([
      [t("analysis.telescope"), a.telescope],
      ...(a.isPlate
        ? ([[t("analysis.source"), t("analysis.plate")], [t("analysis.observatory"), a.site]] as Array<[string, string | null]>)
        : ([
          [t("analysis.camera"), a.camera],
          [t("analysis.gain"), a.gain === null ? null : tr().number(a.gain)],
          [t("analysis.sensor"), a.sensorTempC === null ? null : `${tr().number(a.sensorTempC, 1)} °C`],
        ] as Array<[string, string | null]>)),
      [t("analysis.scale"), a.pixelScaleArcsec === null ? null : `${tr().number(a.pixelScaleArcsec, 2)}″/px`],
      [t("analysis.filter"), a.filter],
      [t("analysis.colour"), colour],
      [t("analysis.depth"), depth],
      [t("analysis.captured"), a.dateObs ? a.dateObs.replace("T", " ").slice(0, 19) : null],
    ], "capture-strip"),
    roleTiles,
    hasCalibration(a) && a.calibration ? h("p", { class: "note" }, a.calibration) : null,
    warnings);
}

function beforeYouStart(a: SessionAnalysis): HTMLElement | null {
  const { solar, nightscape } = solarOrNightscape();
  const diskShort = state.disk && !state.disk.fits;
  if (!solar && a.palettes.length <= 1 && !a.dualBand && !nightscape && !diskShort) return null;
  const gb = (b: number) => tr().number(b / 1e9, 1);
  const chosenPalette = state.palette ?? a.palettes[0];
  return h("section", { class: "before" }, h("h3", null, t("analysis.beforeYouStart")),
    a.palettes.length > 1
      ? h("div", { class: "radios" }, a.palettes.map((p) => h("label", null,
        h("input", { type: "radio", name: "palette", checked: p === chosenPalette, onchange: () => { state.palette = p; render(); } }),
        t(`analysis.palette.${p}`))))
      : null,
    a.dualBand
      ? h("div", { class: "radios" }, ["natural", "hubble", "hoo"].map((p) => h("label", null,
        h("input", { type: "radio", name: "dualband", checked: state.dualBand === p, onchange: () => { state.dualBand = p; render(); } }),
        t(`analysis.dualBand.${p}`))))
      : null,
    nightscape
      ? h("label", null, h("input", { type: "checkbox", checked: state.protectForeground,
        onchange: (e: Event) => { state.protectForeground = (e.target as HTMLInputElement).checked; } }), t("analysis.protectForeground"))
      : null,
    diskShort && state.disk
      ? h("p", { class: "note warn", id: "disk-note" },
        state.disk.availableBytes === null
          ? t("analysis.diskUnknown", { required: gb(state.disk.requiredBytes) })
          : t("analysis.disk", { required: gb(state.disk.requiredBytes), available: gb(state.disk.availableBytes) }),
        " ", t("analysis.diskKeep", { frames: state.disk.affordableFrames }))
      : null);
}

function calibrationSection(): HTMLElement {
  const filters = [{ name: t("misc.calibration.filter"), extensions: FRAMES_FILTER }];
  return h("section", { class: "calibration", id: "calibration" },
    h("h3", null, t("misc.calibration.title")),
    h("div", { class: "row" },
      h("label", null, t("misc.calibration.role"), " ",
        h("select", { id: "cal-role", disabled: state.calBusy, onchange: (e: Event) => { state.calRole = (e.target as HTMLSelectElement).value as typeof state.calRole; } },
          (["darks", "flats", "bias"] as const).map((r) => h("option", { value: r, selected: r === state.calRole ? "" : null }, t(`analysis.${r}`))))),
      button(t("common.chooseFile"), async () => addCalibration(await chooseOpen({ multiple: true, title: t("misc.calibration.choose"), filters }), false),
        { id: "cal-file", disabled: state.calBusy }),
      button(t("common.chooseFolder"), async () => {
        const p = await pickFolder(t("misc.calibration.choose"));
        await addCalibration(p ? [p] : null, false);
      }, { id: "cal-folder", disabled: state.calBusy })),
    state.calNotes.map((n) => h("div", { class: `cal-note ${n.tone}` }, n.lines.map((l) => h("p", null, l)))));
}

function processArea(a: SessionAnalysis): HTMLElement {
  const frames = readable(a);
  const cal = hasCalibration(a);
  const n = state.selectedFrames;
  const autoLeftOut = frames.some((f) => !f.selected && !f.userOverride);
  const allSelected = frames.length > 0 && frames.every((f) => f.selected);
  // "Back to the best frames" only has something to go back to when the
  // automatic choice would leave some of the frames now in the stack out.
  const allInPastCut = allSelected && frames.some((f) => f.quality?.autoRejected === true);
  const label = n === 1 ? t(cal ? "analysis.calibrateProcess1" : "analysis.process1")
    : autoLeftOut && !allSelected ? t(cal ? "analysis.calibrateStackBest" : "analysis.stackBest", { n, total: frames.length })
    : t(cal ? "analysis.calibrateStackN" : "analysis.stackN", { n });
  const calList = tr().list([a.darkCount && t("analysis.cal.darks"), a.flatCount && t("analysis.cal.flats"), a.biasCount && t("analysis.cal.bias")].filter(Boolean) as string[]);
  const busy = state.phase === "analyzing" || state.phase === "processing";
  const second = frames.length > 1 && (autoLeftOut || allInPastCut)
    ? h("div", { class: "second" },
      allInPastCut
        ? button(t("analysis.backToBest"), resetSelection, { id: "back-to-best" })
        : button(t("analysis.stackAll", { n: frames.length }), stackAll, { id: "stack-all" }),
      h("p", { class: "note" }, allInPastCut ? tn("analysis.allIn", frames.length)
        : tn("analysis.belowCut", frames.filter((f) => !f.selected && !f.userOverride).length)))
    : null;
  return h("section", { class: "process" },
    h("p", { class: "next" }, cal ? t("analysis.nextCalibrate", { calList }) : t("analysis.nextStack")),
    button(`✦ ${label}`, processSession, { id: "process", class: "primary", disabled: busy || n === 0, "data-autofocus": "" }),
    second);
}

type SortKey = NonNullable<typeof state.sortBy>;
function sortValue(f: SessionFrame, key: SortKey): number | string {
  switch (key) {
    case "frame": return f.fileName;
    case "quality": return f.quality?.score ?? -1;
    case "fwhm": return f.metrics?.fwhm ?? -1;
    case "stars": return f.metrics?.starCount ?? -1;
    case "sky": return f.metrics?.backgroundLevel ?? -1;
    case "status": return f.selected ? 1 : 0;
  }
}

function sortedReadable(a: SessionAnalysis): SessionFrame[] {
  const rows = readable(a);
  const key = state.sortBy;
  if (!key) return rows;
  const dir = state.sortDescending ? -1 : 1;
  return [...rows].sort((x, y) => {
    const vx = sortValue(x, key), vy = sortValue(y, key);
    return (vx < vy ? -1 : vx > vy ? 1 : 0) * dir;
  });
}

function statusText(f: SessionFrame): string {
  if (f.selected) return f.userOverride ? t("frames.selectedManual") : t("frames.selected");
  const reason = f.quality?.issues[0] ?? t("frames.rejected");
  return f.userOverride ? t("frames.manual", { reason }) : reason;
}

function qualityTone(score: number): string {
  return score >= 75 ? "good" : score >= 55 ? "accent" : score >= 40 ? "warn" : "bad";
}

function frameTable(a: SessionAnalysis): HTMLElement {
  const all = sortedReadable(a);
  const unreadable = a.frames.filter((f) => f.error);
  const rows = state.showAll ? all : all.slice(0, 40);
  const head = (key: SortKey, label: string) =>
    h("th", null, button(label, () => {
      if (state.sortBy === key) state.sortDescending = !state.sortDescending;
      else { state.sortBy = key; state.sortDescending = key !== "frame"; }
      render();
    }, { dataset: { sort: key } }));
  const openPreview = (f: SessionFrame) => {
    state.previewError = null;
    state.dialog = { kind: "preview", position: all.indexOf(f), fit: true };
    render();
    void loadPreview();
  };
  return h("section", { class: "frames", id: "frames" },
    hintCard("frame-table", t("frames.hint.title"), t("frames.hint.body"), render),
    h("div", { class: "frames-head" },
      h("p", { id: "frames-heading" }, tn("frames.heading", all.length, { selected: tr().number(all.filter((f) => f.selected).length) })),
      button(t("frames.reset"), resetSelection, { id: "reset-auto", disabled: !a.frames.some((f) => f.userOverride) })),
    h("table", null,
      h("thead", null, h("tr", null, head("frame", t("frames.col.frame")), head("quality", t("frames.col.quality")),
        head("fwhm", t("frames.col.fwhm")), head("stars", t("frames.col.stars")), head("sky", t("frames.col.sky")),
        head("status", t("frames.col.status")))),
      h("tbody", null, rows.map((f) => {
        const score = Math.round(f.quality?.score ?? 0);
        return h("tr", { class: f.selected ? "in" : "out", dataset: { index: f.index } },
          h("td", { class: "name" }, button("+", () => openPreview(f), { class: "plus", "aria-label": f.fileName }),
            h("a", { href: "#", title: f.path, onclick: (e: Event) => { e.preventDefault(); openPreview(f); } }, f.fileName)),
          h("td", null, h("span", { class: `score ${qualityTone(score)}` }, h("span", { class: "bar", style: { width: `${Math.max(3, score)}%` } }), tr().number(score))),
          h("td", null, f.metrics ? tr().number(f.metrics.fwhm, 2) : ""),
          h("td", null, f.metrics ? tr().number(f.metrics.starCount) : ""),
          h("td", null, f.metrics ? tr().number(f.metrics.backgroundLevel, 4) : ""),
          h("td", { class: "status" }, h("span", null, f.selected ? "✓ " : "✕ ", statusText(f)),
            button(f.selected ? t("frames.leaveOut") : t("frames.include"), () => toggleFrame(f), { class: "toggle" })));
      }),
      state.showUnreadable ? unreadable.map((f) => h("tr", { class: "unreadable" },
        h("td", { class: "name" }, f.fileName), h("td", { colspan: 4 }), h("td", null, h("span", { class: "pill bad", title: f.error ?? "" }, t("frames.unreadable")))))
        : null)),
    all.length > 40 ? button(state.showAll ? t("frames.showFewer") : t("frames.showAll", { count: all.length }), () => { state.showAll = !state.showAll; render(); }, { id: "show-all" }) : null,
    unreadable.length && !state.showUnreadable ? button(tn("frames.showUnreadable", unreadable.length), () => { state.showUnreadable = true; render(); }, { id: "show-unreadable" }) : null);
}

function session(a: SessionAnalysis): HTMLElement {
  if (pl.analysis) {
    const busy = state.phase === "analyzing" || state.phase === "processing";
    return h("div", { class: "session" }, summary(a), planetarySession(stackPlanetary, busy));
  }
  return h("div", { class: "session" }, summary(a), beforeYouStart(a), a.lightCount > 0 || a.frames.length > 0 ? calibrationSection() : null,
    processArea(a), frameTable(a));
}

/// Stacking a planetary capture (and stacking it again after an option
/// that changes the stack).
async function stackPlanetary(): Promise<void> {
  const a = state.analysis;
  if (!a) return;
  state.error = null;
  const run = ++runNumber;
  const solar = pl.solar || !!pl.options.solarPalette;
  setRunInFlight(solar ? "sun" : "planetary", pl.analysis?.selectedFrames ?? state.selectedFrames, "processing");
  setPhase("processing", true);
  const startedAt = Date.now();
  const outcome = (ok: boolean, extra: { error?: unknown; result?: SessionResult }) => runFinished({
    kind: solar ? "sun" : "planetary", ok, durationMs: Date.now() - startedAt,
    frames: pl.analysis?.selectedFrames ?? state.selectedFrames,
    options: processingOptions({ planetary: structuredClone(pl.options) }), sessionId: a.sessionId, style: state.activeLook,
    error: extra.error, result: extra.result ? { preview: state.previews[state.activeLook] ?? null } : null,
    maxEdge: extra.result ? reportPictureEdge() : null,
  });
  try {
    const reply = await stackCapture(a.sessionId);
    if (run !== runNumber) return;
    clearRunInFlight();
    state.unsaved = true;
    showResult(a, reply.result);
    offerDefaultsPopup(false);
    outcome(true, { result: reply.result });
  } catch (e) {
    if (run !== runNumber) return;
    clearRunInFlight();
    fail(e, "analyzed");
    outcome(false, { error: e });
  }
}
setStackAgain(stackPlanetary);

function resultView(): HTMLElement {
  const r = state.result!;
  const thin = !pl.result && r.framesStacked < 3 && r.registrationFailures >= 2;
  let thinNote: Child = null;
  if (thin) {
    const es = (state.analysis ? readable(state.analysis) : []).filter((f) => f.selected)
      .map((f) => f.metrics?.eccentricity ?? NaN).filter(Number.isFinite).sort((x, y) => x - y);
    const e = es.length >= 4 ? es[Math.floor(es.length / 2)] : 0;
    const ratio = tr().number(1 / Math.sqrt(Math.max(1 - e * e, 0.001)), 1);
    thinNote = h("div", { class: "note warn", id: "thin-stack" },
      h("strong", null, t("result.thinStack", { stacked: r.framesStacked, total: r.framesStacked + r.registrationFailures })),
      h("p", null, es.length >= 4 && e >= 0.75 ? t("result.trailed", { ratio }) : t("result.tooFew")));
  }
  const a = state.analysis;
  const details = a ? h("details", { class: "collapsible session-details" }, h("summary", null, t("result.sessionDetails")), summary(a)) : null;
  return workspaceView({ thinNote, sessionDetails: details });
}

/// The progress card on the page when it still fits the run (same phase,
/// kind and language), brought up to date; else a new one.
function progressOverlay(): HTMLElement {
  const p = state.progress!;
  const key = `${state.phase}:${p.planetary}:${document.documentElement.lang}`;
  const shown = document.getElementById("progress-card")?.parentElement;
  if (shown?.dataset.card === key && fillProgressCard(shown)) return shown;
  const overlay = progressCard();
  overlay.dataset.card = key;
  return overlay;
}

/// The progress card's frame; `fillProgressCard` puts the run's state into it.
function progressCard(): HTMLElement {
  const p = state.progress!;
  const stages = p.planetary ? PLANETARY_STAGES : DEEP_SKY_STAGES;
  const title = state.phase === "processing" ? t("workflow.processing")
    : p.planetary ? t("workflow.analyzingPlanetary") : t("workflow.analyzing");
  const overlay = h("div", { class: "overlay" }, h("div", { class: "progress-card", id: "progress-card", role: "dialog", "aria-labelledby": "progress-title" },
    h("div", { class: "progress-body" },
      h("h2", { id: "progress-title" }, icon("telescope"), title),
      h("p", { class: "sub", id: "progress-sub" }),
      h("p", { class: "message", id: "progress-message" }),
      h("p", { class: "elapsed", id: "progress-elapsed" }, t("workflow.runningFor", { time: elapsed((Date.now() - p.startedAt) / 1000) })),
      h("div", { class: "stage-line" },
        h("span", { id: "progress-stage" }),
        h("span", { id: "progress-percent", title: t("workflow.ofWholeRun") })),
      h("div", { class: "bar" }, h("div", { class: "fill", id: "progress-fill" })),
      h("ol", { class: "stages" }, stages.map((step) => h("li", null, t(stageWordKey(step))))),
      h("figure", { id: "progress-preview" }, h("img", { alt: "" }), h("figcaption", null)),
      h("p", { class: "lock" }, icon("lock"), t("workflow.local"))),
    button(t("common.cancel"), cancelRun, { id: "progress-cancel" })));
  fillProgressCard(overlay);
  return overlay;
}

/// Puts the run's state into the progress card (in `within`, else the one
/// on the page); false when there is no card.
function fillProgressCard(within: ParentNode = document): boolean {
  const p = state.progress;
  const card = within.querySelector<HTMLElement>("#progress-card");
  if (!p || !card) return false;
  const s = p.payload;
  const stages = p.planetary ? PLANETARY_STAGES : DEEP_SKY_STAGES;
  const at = s ? p.step : -1;
  const known = s !== null && at >= 0 && stages[at][0] === s.stage;
  const find = <T extends HTMLElement>(selector: string) => card.querySelector<T>(selector)!;
  const setText = (selector: string, text: string) => {
    const el = find(selector);
    if (el.textContent !== text) el.textContent = text;
  };
  setText("#progress-sub", !s ? t("workflow.starting")
    : s.totalFiles > 0 ? t("workflow.stageFrame", { stage: s.stageLabel, done: s.filesProcessed, total: s.totalFiles })
    : s.stageLabel);
  const finer = s?.message ? finerStepKey(s.message, s.stage) : null;
  setText("#progress-message", s?.message ? (finer ? t(finer) : s.message) : "");
  find("#progress-message").hidden = !s?.message;
  setText("#progress-stage", !s ? "" : known ? t(stageWordKey(stages[at])) : s.stageLabel);
  const pct = p.ratchet.value;
  setText("#progress-percent", tr().percent(pct / 100));
  find("#progress-percent").dataset.value = String(pct);
  find("#progress-fill").style.width = `${Math.max(2, pct)}%`;
  card.querySelectorAll(".stages li").forEach((li, i) => {
    li.className = i < at ? "done" : i === at ? "current" : "";
  });
  const figure = find("#progress-preview");
  figure.hidden = !s?.preview;
  const img = find<HTMLImageElement>("#progress-preview img");
  if (s?.preview && img.getAttribute("src") !== s.preview) img.src = s.preview;
  setText("#progress-preview figcaption", s?.preview ? t("workflow.stackedSoFar", { frames: s.previewFrames ?? 0 }) : "");
  find<HTMLButtonElement>("#progress-cancel").disabled = !p.jobId;
  return true;
}

/// A small picture drawn from lines, for the cards' marks: no font is
/// needed for it.
function icon(name: "telescope" | "lock"): SVGSVGElement {
  const stroke = { fill: "none", stroke: "currentColor", "stroke-width": 1.6, "stroke-linecap": "round", "stroke-linejoin": "round" };
  const parts = name === "telescope"
    ? [svg("path", { ...stroke, d: "M3 11.5l11-5 1.6 3.6-11 5z" }), svg("path", { ...stroke, d: "M15.2 6l3.3-1.5 1.6 3.6-3.3 1.5" }),
      svg("path", { ...stroke, d: "M9.5 13.5l-3 7M10.5 13l3 7.5" })]
    : [svg("rect", { ...stroke, x: 5, y: 10.5, width: 14, height: 10, rx: 2 }), svg("path", { ...stroke, d: "M8 10.5V7.5a4 4 0 0 1 8 0v3" })];
  return svg("svg", { class: `icon icon-${name}`, viewBox: "0 0 24 24", width: 20, height: 20, "aria-hidden": "true" }, parts);
}

function openingNote(): HTMLElement {
  return h("div", { class: "overlay" }, h("div", { class: "opening-note", id: "opening-note" },
    h("span", { class: "spinner" }), h("p", null, t("dropZone.opening")),
    button(t("common.cancel"), () => { openingAbandoned = true; state.opening = false; setPhase("idle"); })));
}

function dialogFrame(title: Child, body: Child, footer: Child = null, id = "dialog"): HTMLElement {
  return h("div", { class: "overlay", onclick: (e: Event) => { if (e.target === e.currentTarget) closeDialog(); } },
    h("div", { class: "dialog", role: "dialog", "aria-modal": "true", id },
      h("div", { class: "dialog-head" }, h("h2", null, title), button(t("common.close"), closeDialog, { class: "close" })),
      h("div", { class: "dialog-body" }, body),
      footer ? h("div", { class: "dialog-foot" }, footer) : null));
}

function discardDialog(what: string, resolve: (go: boolean) => void): HTMLElement {
  const finish = (go: boolean) => { state.dialog = null; render(); resolve(go); };
  return dialogFrame(t("decisions.discard.title"),
    [h("p", null, t("decisions.discard.body", { what })),
      h("p", { class: "hint" }, t("decisions.discard.hintBefore"), " ", h("strong", null, t("decisions.discard.hintTab")), " ", t("decisions.discard.hintAfter"))],
    [button(t("decisions.discard.back"), () => finish(false)), button(t("decisions.discard.discard"), () => finish(true), { class: "danger", id: "discard" })],
    "discard-dialog");
}

function modeDialog(d: Extract<NonNullable<typeof state.dialog>, { kind: "mode" }>): HTMLElement {
  const names = { deepSky: t("mode.deepSky"), planets: t("mode.planets") };
  const toDeep = d.question === "starField";
  return dialogFrame(t(toDeep ? "mode.starField.title" : "mode.planet.title", names),
    h("p", null, t(toDeep ? "mode.starField.body" : "mode.planet.body", names)),
    [d.keep ? button(t("mode.keep"), () => { state.dialog = null; keptHere = JSON.stringify(d.paths); void openPaths(d.paths, d.keep ?? undefined); }) : null,
      button(t("mode.openIn", { mode: toDeep ? names.deepSky : names.planets }), () => {
        state.dialog = null;
        state.subject = toDeep ? "deepsky" : "planets";
        void openPaths(d.paths, toDeep ? "deepsky" : "planetary", true);
      }, { class: "primary" })], "mode-dialog");
}

function previewFrames(): SessionFrame[] {
  return state.analysis ? sortedReadable(state.analysis) : [];
}

async function loadPreview(): Promise<void> {
  const d = state.dialog;
  const a = state.analysis;
  if (d?.kind !== "preview" || !a) return;
  const f = previewFrames()[d.position];
  if (!f) return;
  const maxEdge = d.fit ? 1600 : 0;
  const key = `${f.index}:${maxEdge}`;
  if (state.previewCache.has(key)) { render(); return; }
  try {
    const r = await bridge.call<{ dataUrl: string }>("frame_preview", { sessionId: a.sessionId, index: f.index, maxEdge });
    state.previewCache.set(key, r.dataUrl);
    state.previewError = null;
  } catch (e) {
    state.previewError = t("frames.preview.failed", { error: errorText(e) });
  }
  render();
}

function movePreview(step: number): void {
  const d = state.dialog;
  if (d?.kind !== "preview") return;
  const count = previewFrames().length;
  if (count === 0) return;
  d.position = (d.position + step + count) % count;
  state.previewError = null;
  render();
  void loadPreview();
}

function previewDialog(d: Extract<NonNullable<typeof state.dialog>, { kind: "preview" }>): HTMLElement {
  const frames = previewFrames();
  const f = frames[d.position];
  if (!f) return dialogFrame("", null);
  const q = f.quality;
  const m = f.metrics;
  const pct = (v: number) => `${Math.round(Math.min(1, Math.max(0, v)) * 100)}%`;
  const src = state.previewCache.get(`${f.index}:${d.fit ? 1600 : 0}`);
  const metric = (label: string, value: number, note: string) =>
    h("div", { class: "metric" }, h("span", null, label), h("strong", null, pct(value)), h("small", null, note));
  const reason = q?.issues[0] ?? t("frames.rejected");
  return dialogFrame([h("span", { title: f.path, id: "preview-name" }, f.fileName), " ",
    h("small", { id: "preview-position" }, t("frames.preview.position", { i: d.position + 1, count: frames.length }))],
  [h("div", { class: "preview-tools" },
    button("‹", () => movePreview(-1), { "aria-label": t("frames.preview.previous"), id: "preview-prev" }),
    button("›", () => movePreview(1), { "aria-label": t("frames.preview.next"), id: "preview-next" }),
    button(t("frames.preview.fit"), () => { d.fit = true; void loadPreview(); render(); }, { class: d.fit ? "active" : "" }),
    button(t("frames.preview.full"), () => { d.fit = false; void loadPreview(); render(); }, { class: d.fit ? "" : "active" }),
    h("span", { class: `pill ${f.selected ? "good" : "bad"}`, id: "preview-pill" },
      f.selected ? `✓ ${t("frames.preview.inStack")}` : `✕ ${t("frames.preview.leftOut", { reason })}`)),
  state.previewError ? h("p", { class: "note bad" }, state.previewError) : src ? h("img", { class: "frame-picture", src, alt: f.fileName }) : h("span", { class: "spinner" }),
  q && m ? h("div", { class: "metrics" },
    metric(t("frames.preview.sharpness"), q.sharpness, t("frames.preview.sharpnessNote", { fwhm: tr().number(m.fwhm, 2) })),
    metric(t("frames.preview.roundness"), q.roundness, t("frames.preview.roundnessNote", { value: tr().number(m.eccentricity, 2) })),
    metric(t("frames.preview.signal"), q.snr, t("frames.preview.signalNote", { value: tr().number(m.snr, 1) })),
    metric(t("frames.preview.background"), q.background, t("frames.preview.backgroundNote", { sky: tr().number(m.backgroundLevel, 4), gradient: tr().number(m.backgroundGradient, 3) })),
    metric(t("frames.preview.trailing"), 1 - q.trailingPenalty, m.streakCount > 0 ? t("frames.preview.streaks", { n: m.streakCount, longest: Math.round(m.longestStreak) }) : t("frames.preview.noStreaks")),
    metric(t("frames.preview.artifacts"), 1 - q.artifactPenalty, t("frames.preview.saturated", { percent: tr().percent(m.saturatedFraction) })),
    h("p", { class: "score" }, t("frames.preview.score", { score: Math.round(q.score) })),
    h("p", null, t("frames.preview.issues", { issues: q.issues.length ? q.issues.join("; ") : t("frames.preview.noIssues") })))
    : null], null, "preview-dialog");
}

function smallProgress(box: { progress: JobStatus | null; jobId: string | null }, label: string): HTMLElement {
  const s = box.progress;
  const pct = Math.round(Math.min(100, Math.max(0, s?.progress ?? 0)));
  return h("div", { class: "small-progress" },
    h("span", { class: "stage" }, s?.stageLabel || label,
      s && s.totalFiles > 0 ? ` · ${t("workflow.doneOfTotal", { done: s.filesProcessed, total: s.totalFiles })}` : ""),
    h("span", { class: "percent" }, tr().percent(pct / 100)), h("div", { class: "bar" }, h("div", { class: "fill", style: { width: `${pct}%` } })),
    button(t("common.cancel"), () => box.jobId && bridge.call("cancel_job", { jobId: box.jobId }).catch(() => undefined), { disabled: !box.jobId }));
}

const SLOTS: Array<[Slot, string]> = [["red", "R"], ["green", "G"], ["blue", "B"], ["luminance", "L"], ["unused", "-"]];

function composeDialog(): HTMLElement {
  const c = state.compose!;
  const footer = composeFooter(c.rows);
  const notes = composeNotes(c.rows).map((n) =>
    n.key === "compose.sizes" ? t(n.key, { sizes: n.sizes })
      : n.key === "compose.unassigned" ? `${tn(n.key, n.n)} ${t("compose.fillExplained")}` : t(n.key));
  const mine = () => state.compose === c;
  return dialogFrame(t("compose.title"), [
    button(c.paths.length ? t("compose.chooseDifferent") : t("common.chooseFile"), composeChoose, { id: "compose-choose" }),
    c.rows.length ? h("div", { class: "chips" }, ["lrgb", "sho", "hoo", "hso"].map((p) =>
      button(t(`compose.palette.${p}`), () => { c.palette = p; void inspect(c); }, { class: p === c.palette ? "active" : "", title: t(`compose.palette.${p}Blurb`) }))) : null,
    c.rows.length ? h("table", { class: "channels" },
      h("thead", null, h("tr", null, ["file", "filter", "size", "channel", "strength"].map((k) => h("th", null, t(`compose.col.${k}`))))),
      h("tbody", null, c.rows.map((r) => h("tr", null,
        h("td", { title: r.path }, r.fileName),
        h("td", null, r.filter ?? "", r.wavelengthNm !== null ? ` ${Math.round(r.wavelengthNm)}nm` : ""),
        h("td", null, `${r.width}×${r.height}`),
        h("td", null, SLOTS.map(([slot, letter]) => button(letter, () => { r.slot = slot; render(); }, { class: `slot ${slot}${r.slot === slot ? " active" : ""}` }))),
        h("td", null, h("input", { type: "range", min: "0.2", max: "3", step: "0.05", value: String(r.weight), disabled: r.slot === "unused",
          onchange: (e: Event) => { r.weight = Number((e.target as HTMLInputElement).value); } })))))) : null,
    notes.map((n) => h("p", { class: "note" }, n)),
    c.rows.filter((r) => r.readError).map((r) => h("p", { class: "note" }, r.readError ?? "")),
    c.rows.length ? h("div", { class: "radios" }, (["stars", "none"] as const).map((al) => h("label", null,
      h("input", { type: "radio", name: "align", checked: c.align === al, onchange: () => { c.align = al; } }),
      t(al === "stars" ? "compose.alignStars" : "compose.alignNone")))) : null,
    c.running ? smallProgress(c, t("compose.progress")) : null,
    c.message ? h("p", { class: "note bad", id: "compose-message" }, c.message) : null,
  ], [h("span", { id: "compose-footer" }, "n" in footer ? t(footer.key, { n: footer.n }) : t(footer.key)),
    button(c.running ? t("compose.running") : t("compose.run"), () => runDialogJob(c, mine,
      () => bridge.call("compose_channels", { inputs: c.rows, align: c.align }), t("decisions.discard.compose"),
      { kind: "compose", frames: c.rows.length, options: { palette: c.palette, align: c.align, channels: c.rows.length } }),
    { class: "primary", id: "compose-run", disabled: c.running || !canCompose(c.rows) })], "compose-dialog");
}

function mosaicDialog(): HTMLElement {
  const m = state.mosaic!;
  const footer = mosaicFooter(m.panels.length);
  const mine = () => state.mosaic === m;
  const move = (from: number, to: number) => { const [p] = m.panels.splice(from, 1); m.panels.splice(to, 0, p); render(); };
  return dialogFrame(t("mosaic.title"), [
    button(m.panels.length ? t("mosaic.addMore") : t("mosaic.choose"), mosaicChoose, { id: "mosaic-choose" }),
    m.raw.length ? h("div", { class: "note warn", id: "mosaic-raw" }, h("p", null, tn("mosaic.raw", m.raw.length)),
      button(t("mosaic.stackDeepSky"), () => { const raw = m.raw; state.dialog = null; state.mosaic = null; void openPaths(raw, "deepsky"); })) : null,
    m.panels.length ? h("ol", { class: "panels", id: "mosaic-panels" }, m.panels.map((p, i) =>
      h("li", { draggable: "true", dataset: { index: i },
        ondragstart: (e: DragEvent) => e.dataTransfer?.setData("text/plain", String(i)),
        ondragover: (e: DragEvent) => e.preventDefault(),
        ondrop: (e: DragEvent) => { e.preventDefault(); move(Number(e.dataTransfer?.getData("text/plain")), i); } },
      h("span", { title: p }, baseName(p)),
      i === 0 ? h("small", null, t("mosaic.reference")) : button(t("mosaic.makeReference"), () => move(i, 0)),
      button(t("common.remove"), () => { m.panels.splice(i, 1); render(); })))) : null,
    m.panels.length ? button(t("common.clear"), () => { m.panels = []; render(); }) : null,
    m.panels.length >= 2 ? h("div", { class: "mosaic-options" },
      h("label", null, t("mosaic.feather"), " ", h("input", { type: "range", min: "0", max: "0.35", step: "0.01", value: String(m.feather),
        oninput: (e: Event) => { m.feather = Number((e.target as HTMLInputElement).value); (e.target as HTMLElement).nextElementSibling!.textContent = tr().number(m.feather, 2); } }),
      h("output", null, tr().number(m.feather, 2))),
      h("p", { class: "help" }, t("mosaic.featherHelp")),
      h("label", null, h("input", { type: "checkbox", checked: m.matchLevels, onchange: (e: Event) => { m.matchLevels = (e.target as HTMLInputElement).checked; } }), t("mosaic.matchLevels"))) : null,
    m.running ? smallProgress(m, t("mosaic.progress")) : null,
    m.message ? h("p", { class: "note bad", id: "mosaic-message" }, m.message) : null,
  ], [h("span", { id: "mosaic-footer" }, t(footer.key, { n: footer.n ?? 0 })),
    button(m.running ? t("mosaic.running") : t("mosaic.run"), () => runDialogJob(m, mine,
      () => bridge.call("stitch_mosaic", { paths: m.panels, options: mosaicOptions(m) }),
      t("decisions.discard.mosaic"), { kind: "mosaic", frames: m.panels.length, options: { panels: m.panels.length, ...mosaicOptions(m) } }), { class: "primary", id: "mosaic-run", disabled: m.running || m.panels.length < 2 })], "mosaic-dialog");
}

const mosaicOptions = (m: { feather: number; matchLevels: boolean }) =>
  ({ minOverlapStars: 10, feather: m.feather, matchLevels: m.matchLevels, maxMegapixels: 220 });

/// A translated text with one placeholder drawn in bold (the tab name).
function withBold(text: string, word: string, bold: string): Child[] {
  const at = text.indexOf(`{${word}}`);
  if (at < 0) return [text];
  return [text.slice(0, at), h("strong", null, bold), text.slice(at + word.length + 2)];
}

function defaultsDialog(d: Extract<NonNullable<typeof state.dialog>, { kind: "defaults" }>): HTMLElement {
  const single = d.singleFrame;
  return dialogFrame(t("result.defaults.title"), [
    h("p", null, t(single ? "result.defaults.bodySingle" : "result.defaults.body")),
    h("p", null, withBold(t(single ? "result.defaults.fineTuneSingle" : "result.defaults.fineTune"), "edit", t("result.defaults.editTab"))),
  ], [
    h("label", null, h("input", { type: "checkbox", id: "defaults-dont-show", checked: d.dontShow,
      onchange: (e: Event) => { d.dontShow = (e.target as HTMLInputElement).checked; } }), t("result.defaults.dontShow")),
    button(t("common.ok"), () => {
      if (d.dontShow) writeSetting(KEYS.hideDefaultsPopup, "1");
      state.dialog = null;
      render();
    }, { class: "primary", id: "defaults-ok" }),
  ], "defaults-dialog");
}

function dialogView(): HTMLElement | null {
  const d = state.dialog;
  if (!d) return null;
  switch (d.kind) {
    case "discard": return discardDialog(d.what, d.resolve);
    case "mode": return modeDialog(d);
    case "preview": return previewDialog(d);
    case "compose": return composeDialog();
    case "mosaic": return mosaicDialog();
    case "info": return dialogFrame(d.title, h("p", null, d.body), null, "info-dialog");
    case "defaults": return defaultsDialog(d);
  }
}

/// The text field the user is typing in, by its id, with the caret.
interface Typing { id: string; start: number | null; end: number | null }

function typingField(root: HTMLElement): Typing | null {
  const el = document.activeElement;
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) || !el.id || !root.contains(el)) return null;
  try {
    return { id: el.id, start: el.selectionStart, end: el.selectionEnd };
  } catch {
    return { id: el.id, start: null, end: null };  // fields without a caret (numbers, ranges)
  }
}

/// A rebuild replaces every element: the field being typed in keeps the
/// focus and the caret, so the next keystrokes still reach it.
function refocus(typing: Typing): void {
  const el = document.getElementById(typing.id);
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return;
  el.focus();
  if (typing.start === null || typing.end === null) return;
  try {
    el.setSelectionRange(typing.start, typing.end);
  } catch {
    /* no caret in this kind of field */
  }
}

export function render(): void {
  const root = document.getElementById("app")!;
  const main = root.querySelector("main");
  const newScreen = state.phase !== lastPhase;
  const keep = main && !newScreen ? main.scrollTop : 0;
  lastPhase = state.phase;
  const a = state.analysis;
  const content = state.phase === "idle" ? home()
    : state.phase === "done" && state.result ? resultView()
    : a ? session(a) : h("div", null);
  const newMain = h("main", { dataset: { phase: state.phase } },
    state.error ? h("div", { class: "error-note", role: "alert", id: "error" }, state.error) : null,
    content);
  const busy = state.phase === "analyzing" || state.phase === "processing";
  const overlay = busy ? (state.opening ? openingNote() : state.progress ? progressOverlay() : null) : null;
  const dialog = dialogView();
  // Above the progress card, which is what goes quiet without the stream.
  const away = state.eventsAway ? h("div", { class: "stream-notice", role: "status", id: "events-away" }, t("app.eventsAway")) : null;
  const typing = typingField(root);
  const focused = markFocus();
  root.replaceChildren(...[header(), h("div", { class: "body" }, sidebar(), newMain), overlay, dialog, away].filter((x): x is HTMLElement => x !== null));
  newMain.scrollTop = keep;
  if (typing) refocus(typing);
  settleFocus(focused, newMain, newScreen);
  document.body.dataset.phase = state.phase;
}

function setLanguage(code: string | null): void {
  state.languageMenuOpen = false;
  chooseLanguage(code);
  bridge.call("set_menu_labels", { labels: menuLabels() }).catch(() => undefined);
  render();
}

function onKey(e: KeyboardEvent): void {
  if (trapTab(e)) return;
  // The file dialog and the drop copy keep their keys to themselves.
  if (fileDialogOpen() || document.getElementById("drop-copy")) return;
  if (workspaceKey(e)) return;
  if (e.key === "Escape") {
    if (state.languageMenuOpen) { state.languageMenuOpen = false; render(); return; }
    if (state.dialog) closeDialog();
    return;
  }
  if (state.dialog?.kind !== "preview") return;
  if (e.key === "ArrowRight" || e.key === "ArrowDown") { e.preventDefault(); movePreview(1); }
  if (e.key === "ArrowLeft" || e.key === "ArrowUp") { e.preventDefault(); movePreview(-1); }
}

function onMenu(id: unknown): void {
  switch (id) {
    case "help": case "help-terms": case "help-shortcuts": openHelpFor(id, t); break;
    case "updates": showUpdates(bridge, t); break;
    case "diagnostics": openDiagnostics(t); break;
    case "uninstall": bridge.call("open_uninstall_page").catch(() => undefined); break;
    default: break;
  }
}

/// Shows which card a drag is over by changing the cards' class in place:
/// a page rebuilt on every move of the pointer replaces the element under
/// it, and the browser then never delivers the drop.
function showDropHighlight(id: typeof state.dropHighlight): void {
  if (state.dropHighlight === id) return;
  state.dropHighlight = id;
  for (const card of document.querySelectorAll<HTMLElement>("[data-card]")) {
    card.classList.toggle("highlight", card.dataset.card === id);
  }
}

function onDrag(payload: unknown): void {
  const d = payload as { kind: string; position: { x: number; y: number } | null; paths: string[] };
  if (d.kind === "over" && d.position) {
    showDropHighlight(d.position.x < 0.55 * window.innerWidth * window.devicePixelRatio ? "deepsky" : "planets");
  } else if (d.kind === "leave") {
    showDropHighlight(null);
  } else if (d.kind === "drop") {
    state.dropHighlight = null;
    if (d.paths.length) void openPaths(d.paths);
  }
}

let elapsedTicker: ReturnType<typeof setInterval> | undefined;

/** Stops the page's clock (the progress card's running time); a page torn
 * down without it would be ticked after its document is gone. */
export function stop(): void {
  clearInterval(elapsedTicker);
  elapsedTicker = undefined;
  // The planetary screen's pending frame fetch and playback end with the page.
  resetPlanetary();
}

export async function start(): Promise<void> {
  setRepaint(render);
  startLocale();
  state.version = window.__NIGHTLOOM_SHELL__?.version ?? "";
  // Taken before any run of this load can write its own record.
  const ownRun = takeOwnRunRecord();
  // In a browser, a run the page had going when it was reloaded (or closed
  // and brought back) was stopped by the server as the page went.
  if (bridge.kind === "http") {
    void ownRun.then((run) => {
      if (run && state.phase === "idle" && state.error === null) { state.error = t("app.runStoppedByReload"); render(); }
    });
  }
  render();
  bridge.listen("nightloom://job-progress", onProgress);
  bridge.listen("nightloom://menu", onMenu);
  bridge.listen("nightloom://drag-drop", onDrag);
  bridge.listen("nightloom://page-given-up", onGivenUp);
  watchEventStream(onEventStream);
  // In a browser: the page's own file dialog and the copies of dropped files.
  startFolderBrowser(bridge);
  startPageDrops(bridge, onDrag, (text) => { state.error = text; render(); });
  onCloseRequested(() => askDiscard(t("decisions.discard.close")));
  document.addEventListener("keydown", onKey);
  document.addEventListener("click", (e) => {
    if (state.languageMenuOpen && !(e.target as HTMLElement).closest(".language")) { state.languageMenuOpen = false; render(); }
  });
  bridge.call("set_menu_labels", { labels: menuLabels() }).catch(() => undefined);
  // The progress card's running time, refreshed every second in place.
  clearInterval(elapsedTicker);
  elapsedTicker = setInterval(() => {
    const line = document.getElementById("progress-elapsed");
    if (line && state.progress) line.textContent = t("workflow.runningFor", { time: elapsed((Date.now() - state.progress.startedAt) / 1000) });
  }, 1000);
  let facts: { version: string; threads: number; platform: string; arch: string; enhanceService?: boolean } | null = null;
  try {
    facts = await bridge.call<{ version: string; threads: number; platform: string; arch: string; enhanceService?: boolean }>("system_info");
    state.threads = facts.threads;
    state.version = facts.version;
    state.enhanceService = typeof facts.enhanceService === "boolean" ? facts.enhanceService : null;
  } catch { /* the status line goes without the count */ }
  render();
  await eventsReady();
  document.body.dataset.ready = "true";
  // Reports first: the automatic check's "offered" goes through them.
  void startReports(bridge, facts, () => document.documentElement.lang || "en", ownRun).finally(() => startUpdates(bridge, t));
}
