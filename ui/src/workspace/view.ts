// The result workspace (phase `done`): the before/after viewer with its
// crop draft and annotation overlay, the levels histogram, the Edit side
// (looks, finishing sliders, colour cast, frame, undo bar, annotation) and
// the Export side. Every picture is rendered by the back end; the logic
// lives in the sibling modules and this file only wires it to the page.
// Controls that are dragged (sliders, levels handles, crop grips, the split
// handle) patch the page in place while moving, so the element under the
// pointer is never rebuilt mid-drag; the whole page is rebuilt on release.
import { bridge } from "../bridge";
import { h, type Child } from "../dom";
import { enterScreen } from "../focus";
import { onwardArrow, t, tr } from "../i18n_runtime";
import { collapsibleSection, hintCard } from "../sections";
import { state, type Look, type SessionResult } from "../state";
import {
  activeStop, anySet, autoAdjustments, formatSlider, setStop, shownValue, skyStep, SLIDERS,
  toggleAuto, tuningValues, type Adjustments, type Slider, type SliderKey, type Tuning,
} from "./adjust";
import { castWording, isNeutralColor, measuredCast, neutralColor, type ColorAdjustments } from "./color";
import {
  composeCrop, dragGrip, firstDraft, flipH, flipV, GRIPS, isNeutralFrame, moveDraft, neutralFrame, sameFrame,
  turnLeft, turnRight, type Crop, type Frame, type Grip,
} from "./frame";
import { History } from "./history";
import { levelsGraph } from "./graphs";
import { handleKey, nearestHandle, positions, setHandle, automatic, type Handle } from "./levels";
import { RenderScheduler, SingleFlight } from "./scheduler";
import { exportPanel, exportSideReset } from "./export_view";
import { colorToolsDialog, openColorTools } from "./color_tools_view";
import { giftDialog, openGift } from "./gift_view";
import { annotationOverlay, annotateSection, resetAnnotation } from "./annotate_view";
import { applyPlanetarySnapshot, planetaryEditSections, planetaryOutput, planetaryOptionsSnapshot, pl, resetPlanetary } from "./planetary_view";
import {
  actualPixels, BUTTON_STEP, cameraFactor, clampPan, clampZoom, fitSize, fitView, overMagnified, panBy, panKey, sharperEdge, shownPercent,
  toggleOneToOne, viewerHeight, wheel, zoomBy, type Geometry, type View,
} from "./zoom";
import { enhancedPicture, enhanceSection, forgetEnhance } from "./enhance_view";
import { closeFullScreen, fullScreenKey as fullScreenKeyDown, fullScreenView, openFullScreen } from "./fullscreen_view";

export const errorText = (e: unknown): string =>
  typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);

export interface ResultExtra {
  width?: number; height?: number; beforeDataUrl?: string | null; histogram?: number[][];
  tuning?: Tuning | null; totalExposureSec?: number; stackMethod?: string; rejectedPixelFraction?: number;
  gradientAmplitude?: number; target?: { name: string; kind: string; id?: string } | null;
  previews?: Array<{ style: Look; dataUrl: string; thumbDataUrl?: string; label?: string; description?: string }>;
  framesGraded?: number;
}
export type FullResult = SessionResult & ResultExtra;
export const result = () => state.result as FullResult | null;

export interface Snapshot {
  style: Look; adjustments: Adjustments; color: ColorAdjustments; frame: Frame; planetary: unknown;
}

type Dialog = "colorTools" | "starless" | "gift" | null;

export const ws = {
  adjustments: autoAdjustments(),
  color: neutralColor(),
  frame: neutralFrame(),
  history: new History<Snapshot | null>(null),
  side: "edit" as "edit" | "export",
  viewerMode: "split" as "before" | "split" | "after",
  split: 0.5,
  draft: null as Crop | null,
  rendering: false,
  busy: false,
  dialog: null as Dialog,
  starless: null as null | { starless: string; starsOnly: string },
  sessionId: "",
  view: fitView(),
};

let repaint: () => void = () => undefined;
/// The page's full rebuild, given by the application at start.
export function setRepaint(f: () => void): void {
  repaint = f;
}
export const rerender = () => repaint();

const sessionId = () => state.analysis?.sessionId ?? state.result?.sessionId ?? "";
/// A result of the planetary road (stacked from graded frames).
export const isPlanetary = () => pl.result !== null;

export function showError(e: unknown): void {
  state.error = errorText(e);
  const note = document.getElementById("error");
  if (note) note.textContent = state.error;
  else repaint();
}

// ---------- rendering through the queue ----------

interface RenderRequest { sessionId: string; style: Look; adjustments: Adjustments; color: ColorAdjustments; quick?: boolean }

const queue = new SingleFlight<RenderRequest>(async (job) => {
  try {
    const reply = await bridge.call<{ style: Look; dataUrl: string }>("update_render", {
      sessionId: job.sessionId, style: job.style, adjustments: job.adjustments, color: job.color, quick: job.quick ?? false,
    });
    if (job.sessionId !== sessionId() || !reply?.dataUrl) return;
    state.previews[reply.style ?? job.style] = reply.dataUrl;
    patchViewer();
  } catch (e) {
    if (job.sessionId === sessionId()) showError(e);
  }
}, (busy) => {
  ws.rendering = busy;
  patchIndicator();
  if (!busy) wantSharper();
});

const scheduler = new RenderScheduler<RenderRequest>((s) => queue.add({ ...s.request, quick: s.quick }));

const currentRequest = (): RenderRequest => ({
  sessionId: sessionId(), style: state.activeLook, adjustments: structuredClone(ws.adjustments), color: structuredClone(ws.color),
});

/// A change that needs a new picture of the active look.
export function pushRender(): void {
  scheduler.push(currentRequest());
}

/// A full render queued at once (frame changes, history steps, applying
/// the colour tools).
export function queueFullRender(): void {
  queue.add({ ...currentRequest(), quick: false });
}

// ---------- history ----------

let snapshotTimer: ReturnType<typeof setTimeout> | null = null;

export const snapshot = (): Snapshot => ({
  style: state.activeLook, adjustments: structuredClone(ws.adjustments), color: structuredClone(ws.color),
  frame: structuredClone(ws.frame), planetary: planetaryOptionsSnapshot(),
});

/// A change of look, adjustments, colour, frame or planetary options: the
/// snapshot follows 700 ms after the last one.
export function changed(): void {
  state.unsaved = true;
  if (snapshotTimer !== null) clearTimeout(snapshotTimer);
  markSnapshotPending(true);
  snapshotTimer = setTimeout(() => {
    snapshotTimer = null;
    markSnapshotPending(false);
    if (ws.history.push(snapshot())) patchUndoBar();
  }, 700);
}

// Whether a snapshot is still to be taken, on the undo button for tests and
// assistive tools to follow.
function markSnapshotPending(pending: boolean): void {
  const u = document.getElementById("undo");
  if (u) u.dataset.pending = pending ? "1" : "0";
}

async function applySnapshot(s: Snapshot | null): Promise<void> {
  if (!s) return;
  if (snapshotTimer !== null) { clearTimeout(snapshotTimer); snapshotTimer = null; markSnapshotPending(false); }
  const frameDiffers = !sameFrame(s.frame, ws.frame);
  const planetaryDiffers = JSON.stringify(s.planetary) !== JSON.stringify(planetaryOptionsSnapshot());
  state.activeLook = s.style;
  ws.adjustments = structuredClone(s.adjustments);
  ws.color = structuredClone(s.color);
  ws.frame = structuredClone(s.frame);
  ws.draft = null;
  state.unsaved = true;
  ws.busy = true;
  repaint();
  try {
    if (planetaryDiffers) await applyPlanetarySnapshot(s.planetary);
    if (frameDiffers) await sendFrame(ws.frame);
    queueFullRender();
  } catch (e) {
    showError(e);
  } finally {
    ws.busy = false;
    repaint();
  }
}

export const undo = () => applySnapshot(ws.history.undo());
export const redo = () => applySnapshot(ws.history.redo());
const backToStart = () => applySnapshot(ws.history.backToStart());

// ---------- a new result, starting over ----------

/// A new result arrived (processing, opening, composing, stitching): the
/// workspace starts from it with a history of one snapshot.
export function newResult(): void {
  scheduler.cancel();
  queue.clear();
  if (snapshotTimer !== null) { clearTimeout(snapshotTimer); snapshotTimer = null; markSnapshotPending(false); }
  ws.adjustments = autoAdjustments();
  ws.color = neutralColor();
  ws.frame = neutralFrame();
  ws.draft = null;
  ws.side = "edit";
  ws.viewerMode = "split";
  ws.split = 0.5;
  ws.view = fitView();
  ws.dialog = null;
  ws.starless = null;
  ws.busy = false;
  ws.sessionId = sessionId();
  closeFullScreen(false);
  forgetEnhance();
  dropSharper();
  resetAnnotation();
  exportSideReset();
  ws.history.reset(snapshot());
}

/// Starting over or opening another session: nothing more is rendered.
export function leaveWorkspace(): void {
  scheduler.cancel();
  queue.clear();
  if (snapshotTimer !== null) { clearTimeout(snapshotTimer); snapshotTimer = null; markSnapshotPending(false); }
  ws.dialog = null;
  ws.starless = null;
  closeFullScreen(false);
  forgetEnhance();
  dropSharper();
  resetPlanetary();
}

// ---------- adjusting ----------

function setAdjustments(next: Adjustments, rebuild = true): void {
  ws.adjustments = next;
  changed();
  pushRender();
  if (rebuild) repaint();
}

function setColor(next: ColorAdjustments, rebuild = true): void {
  ws.color = next;
  changed();
  pushRender();
  if (rebuild) repaint();
}

export function setColorFromTools(next: ColorAdjustments): void {
  ws.color = next;
  changed();
  queueFullRender();
}

async function switchLook(look: Look): Promise<void> {
  if (ws.busy || ws.rendering) return;
  state.activeLook = look;
  changed();
  repaint();
  if (anySet(ws.adjustments) || !isNeutralColor(ws.color)) {
    pushRender();
    return;
  }
  const id = sessionId();
  try {
    const url = await bridge.call<string>("get_render", { sessionId: id, style: look, maxEdge: 3840 });
    if (id !== sessionId()) return;
    if (url) state.previews[look] = url;
    patchViewer();
  } catch (e) {
    showError(e);
  }
}

// ---------- frame ----------

async function sendFrame(frame: Frame): Promise<void> {
  const id = sessionId();
  const reply = await bridge.call<{ preview: { style: Look; dataUrl: string }; beforeDataUrl: string; width: number; height: number; frame: Frame }>(
    "set_frame", { sessionId: id, style: state.activeLook, frame });
  if (id !== sessionId()) return;
  if (reply.preview?.dataUrl) state.previews[reply.preview.style ?? state.activeLook] = reply.preview.dataUrl;
  const r = result();
  if (r) {
    if (reply.beforeDataUrl) r.beforeDataUrl = reply.beforeDataUrl;
    if (Number.isFinite(reply.width)) r.width = reply.width;
    if (Number.isFinite(reply.height)) r.height = reply.height;
  }
  // The back end keeps the crop in single precision; six decimals read it
  // back as the fractions that were sent.
  if (reply.frame) {
    const crop = Array.isArray(reply.frame.crop) && reply.frame.crop.length === 4 && reply.frame.crop.every(Number.isFinite)
      ? reply.frame.crop.map((v) => Math.round(v * 1e6) / 1e6) as Crop : null;
    ws.frame = { ...neutralFrame(), ...reply.frame, crop };
  }
  ws.split = 0.5;
}

export async function applyFrame(next: Frame): Promise<void> {
  if (ws.busy) return;
  ws.frame = next;
  ws.draft = null;
  changed();
  ws.busy = true;
  repaint();
  try {
    await sendFrame(next);
    queueFullRender();
  } catch (e) {
    showError(e);
  } finally {
    ws.busy = false;
    repaint();
  }
}

async function frameOnSubject(): Promise<void> {
  ws.busy = true;
  repaint();
  let crop: Crop | null = null;
  try {
    crop = await bridge.call<Crop | null>("suggest_subject_frame", { sessionId: sessionId() });
  } catch (e) {
    showError(e);
  }
  ws.busy = false;
  if (Array.isArray(crop) && crop.length === 4 && crop.every(Number.isFinite)) await applyFrame({ ...ws.frame, crop });
  else repaint();
}

// ---------- starless ----------

async function makeStarless(): Promise<void> {
  ws.busy = true;
  repaint();
  try {
    const reply = await bridge.call<{ starless: string; starsOnly: string }>("generate_starless", { sessionId: sessionId(), style: state.activeLook });
    ws.starless = reply;
    ws.dialog = "starless";
  } catch (e) {
    showError(e);
  } finally {
    ws.busy = false;
    repaint();
  }
}

export const targetName = () => {
  const r = result();
  return r?.target?.name || state.analysis?.target?.name || state.analysis?.name || "nightloom";
};

async function saveLayer(layer: "starless" | "starsOnly"): Promise<void> {
  const name = targetName().replace(/[^\p{L}\p{N}_.-]+/gu, "_");
  let path: string | null = null;
  try {
    path = await bridge.call<string | null>("choose_save", { options: {
      defaultPath: `${name}_${layer === "starless" ? "starless" : "stars"}.tif`,
      filters: [{ name: "TIFF", extensions: ["tif"] }, { name: "PNG", extensions: ["png"] }],
    } });
  } catch {
    window.alert(t("app.chooserFailed"));
    return;
  }
  if (!path) return;
  try {
    await bridge.call("export_starless_layer", { sessionId: sessionId(), style: state.activeLook, layer, path,
      format: /\.png$/i.test(path) ? "png" : "tiff" });
  } catch (e) {
    showError(e);
  }
}

// ---------- views: the viewer ----------

export function button(label: Child, onclick: () => unknown, attrs: Record<string, unknown> = {}): HTMLButtonElement {
  return h("button", { type: "button", onclick: () => void onclick(), ...attrs }, label);
}

const afterPicture = () => enhancedPicture() ?? state.previews[state.activeLook] ?? Object.values(state.previews)[0] ?? null;

// ---------- sharper renders for the shown size ----------

// A picture shown reduced is asked for again at the size it is shown, the
// before and the after together, and kept per edge until either changes.
const SHARPER_DELAY_MS = 250;
const sharp = {
  pairs: new Map<number, { before: string; after: string }>(),
  sources: "",
  timer: null as ReturnType<typeof setTimeout> | null,
  pending: new Set<number>(),
};

// The pictures the sharper pairs were made from; a change drops them all.
function sharpSources(): string {
  return `${sessionId()}|${state.activeLook}|${result()?.beforeDataUrl ?? ""}|${afterPicture() ?? ""}`;
}

function currentEdge(): number | null {
  const frame = document.getElementById("picture-frame");
  if (!frame || !frame.classList.contains("zoomable")) return null;
  return sharperEdge(ws.view, viewerGeometry(frame));
}

function sharperPair(): { before: string; after: string } | null {
  if (sharp.sources !== sharpSources() || enhancedPicture() !== null) return null;
  const edge = currentEdge();
  return edge === null ? null : sharp.pairs.get(edge) ?? null;
}

const shownAfter = () => sharperPair()?.after ?? afterPicture();
const shownBefore = () => sharperPair()?.before ?? result()?.beforeDataUrl ?? null;

function scheduleSharper(): void {
  if (sharp.timer !== null) clearTimeout(sharp.timer);
  sharp.timer = setTimeout(() => { sharp.timer = null; void fetchSharper(); }, SHARPER_DELAY_MS);
}

async function fetchSharper(): Promise<void> {
  const sources = sharpSources();
  const edge = currentEdge();
  const r = result();
  // Nothing while renders are on their way: the settled one is asked for
  // when the queue is idle again.
  if (edge === null || !r?.beforeDataUrl || ws.rendering || ws.busy || scheduler.pending || enhancedPicture() !== null) return;
  if (sharp.sources !== sources) {
    sharp.pairs.clear();
    sharp.pending.clear();
    sharp.sources = sources;
  }
  if (sharp.pairs.has(edge)) {
    patchViewer();
    return;
  }
  if (sharp.pending.has(edge)) return;
  sharp.pending.add(edge);
  const id = sessionId();
  try {
    const [before, after] = await Promise.all([
      bridge.call<string>("get_before", { sessionId: id, maxEdge: edge }),
      bridge.call<string>("get_render", { sessionId: id, style: state.activeLook, maxEdge: edge }),
    ]);
    if (sharp.sources !== sources || !before || !after) return;
    sharp.pairs.set(edge, { before, after });
    if (currentEdge() === edge) patchViewer();
  } catch {
    // The reduced previews stay on show.
  } finally {
    sharp.pending.delete(edge);
  }
}

/// Asks for a sharper pair unless the one on show is already current.
function wantSharper(): void {
  const edge = currentEdge();
  if (sharp.sources === sharpSources() && edge !== null && sharp.pairs.has(edge)) return;
  scheduleSharper();
}

function dropSharper(): void {
  if (sharp.timer !== null) clearTimeout(sharp.timer);
  sharp.timer = null;
  sharp.pairs.clear();
  sharp.pending.clear();
  sharp.sources = "";
}

function patchIndicator(): void {
  const el = document.getElementById("rerendering");
  if (el) el.hidden = !ws.rendering;
  const picker = document.querySelectorAll<HTMLButtonElement>("[data-look]");
  picker.forEach((b) => { b.disabled = ws.rendering || ws.busy; });
}

function patchViewer(): void {
  const after = document.querySelector<HTMLImageElement>("#viewer .after");
  const before = document.querySelector<HTMLImageElement>("#viewer .before");
  const src = shownAfter();
  if (after && src && after.getAttribute("src") !== src) after.src = src;
  const b = shownBefore();
  if (before && b && before.getAttribute("src") !== b) before.src = b;
  wantSharper();
  const size = document.getElementById("result-size");
  const r = result();
  if (size && r?.width && r?.height) size.textContent = `${r.width} × ${r.height}`;
}

function patchUndoBar(): void {
  const u = document.getElementById("undo") as HTMLButtonElement | null;
  const r = document.getElementById("redo") as HTMLButtonElement | null;
  const s = document.getElementById("back-to-start") as HTMLButtonElement | null;
  if (u) {
    u.disabled = !ws.history.canUndo || ws.busy;
    // The count of snapshots taken, for tests and assistive tools to follow.
    u.dataset.steps = String(ws.history.size);
  }
  if (r) r.disabled = !ws.history.canRedo || ws.busy;
  if (s) s.disabled = !(ws.history.canUndo || ws.history.canRedo) || ws.busy;
}

/// Tracks a pointer from a press until its release; `move` receives the
/// position as fractions of `box`.
function track(e: PointerEvent, box: HTMLElement, move: (x: number, y: number) => void, done: () => void): void {
  e.preventDefault();
  const rect = box.getBoundingClientRect();
  const at = (ev: PointerEvent) => move((ev.clientX - rect.left) / Math.max(1, rect.width), (ev.clientY - rect.top) / Math.max(1, rect.height));
  const onMove = (ev: PointerEvent) => at(ev);
  const onUp = (ev: PointerEvent) => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    at(ev);
    done();
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
}

function draftBox(): HTMLElement | null {
  const d = ws.draft;
  if (!d) return null;
  const style = (c: Crop) => ({ left: `${c[0] * 100}%`, top: `${c[1] * 100}%`, width: `${(c[2] - c[0]) * 100}%`, height: `${(c[3] - c[1]) * 100}%` });
  const el = h("div", { class: "crop-draft", id: "crop-draft", style: style(d), dataset: { crop: d.join(",") } });
  const place = () => { Object.assign(el.style, style(ws.draft!)); el.dataset.crop = ws.draft!.join(","); };
  el.addEventListener("pointerdown", (e: PointerEvent) => {
    const box = el.parentElement!;
    const grip = (e.target as HTMLElement).dataset.grip as Grip | undefined;
    const rect = box.getBoundingClientRect();
    const sx = (e.clientX - rect.left) / rect.width;
    const sy = (e.clientY - rect.top) / rect.height;
    const start = ws.draft!;
    track(e, box, (x, y) => {
      ws.draft = grip ? dragGrip(start, grip, x, y) : moveDraft(start, x - sx, y - sy);
      place();
    }, () => repaint());
  });
  for (const g of GRIPS) el.appendChild(h("span", { class: `grip grip-${g}`, dataset: { grip: g } }));
  return el;
}

// ---------- the viewer's zoom and pan ----------

/// The camera upscale factor of the result: its width over the capture's.
export function resultCamera(): number {
  const r = result();
  const capture = pl.analysis?.info?.width ?? state.analysis?.width;
  return cameraFactor(r?.width, capture);
}

let frameObserver: ResizeObserver | null = null;
let resizeWatched = false;

// The viewer's height follows the window's.
function watchWindow(): void {
  if (resizeWatched) return;
  resizeWatched = true;
  window.addEventListener("resize", () => {
    const frame = document.getElementById("picture-frame");
    const r = result();
    if (!frame || !r?.width || !r?.height) return;
    frame.style.height = `${viewerHeight(window.innerHeight, r.width, r.height)}px`;
    layoutViewer();
  });
}

function viewerGeometry(frame: HTMLElement): Geometry {
  const r = result();
  return { boxW: frame.clientWidth, boxH: frame.clientHeight, picW: r?.width ?? 0, picH: r?.height ?? 0,
    dpr: window.devicePixelRatio || 1, camera: resultCamera(), maxFit: 3 };
}

/// Places the picture in the frame for the current zoom and pan, and
/// updates the toolbar; the frame carries the zoom for tests to read.
function layoutViewer(): void {
  const frame = document.getElementById("picture-frame");
  const box = document.getElementById("picture-box");
  if (!frame || !box) return;
  const g = viewerGeometry(frame);
  ws.view = clampPan({ ...ws.view, zoom: clampZoom(ws.view.zoom, g) }, g);
  const v = ws.view;
  const fit = fitSize(g);
  Object.assign(box.style, {
    width: `${fit.w}px`, height: `${fit.h}px`,
    transform: `translate(-50%, -50%) translate(${v.panX}px, ${v.panY}px) scale(${v.zoom})`,
  });
  if (frame.dataset.zoom !== v.zoom.toFixed(4) || frame.dataset.width !== String(g.boxW)) wantSharper();
  frame.dataset.width = String(g.boxW);
  frame.dataset.zoom = v.zoom.toFixed(4);
  frame.dataset.pan = `${Math.round(v.panX)},${Math.round(v.panY)}`;
  frame.classList.toggle("pannable", fit.w * v.zoom > g.boxW + 0.5 || fit.h * v.zoom > g.boxH + 0.5);
  const pct = document.getElementById("zoom-percent");
  if (pct) {
    const p = shownPercent(v, g);
    pct.textContent = p > 0 ? tr().percent(p / 100) : "";
    pct.classList.toggle("warn", overMagnified(p));
  }
}

function setView(next: View): void {
  ws.view = next;
  layoutViewer();
}

/// The pointer's position from the frame's centre, in CSS pixels.
function fromCentre(frame: HTMLElement, e: MouseEvent): [number, number] {
  const rect = frame.getBoundingClientRect();
  return [e.clientX - rect.left - rect.width / 2, e.clientY - rect.top - rect.height / 2];
}

/// Wheel, drag, double-click and arrow keys on a zoomable frame; shared by
/// the result viewer and full screen. `skip` names presses that belong to
/// something drawn over the picture.
export function zoomable(frame: HTMLElement, geometry: () => Geometry, get: () => View, set: (v: View) => void,
  dblclick: (v: View, x: number, y: number, g: Geometry) => View, skip: (t: HTMLElement) => boolean): void {
  frame.addEventListener("wheel", (e: WheelEvent) => {
    e.preventDefault();
    const [x, y] = fromCentre(frame, e);
    set(wheel(get(), e.deltaY, x, y, geometry()));
  }, { passive: false });
  frame.addEventListener("dblclick", (e: MouseEvent) => {
    if (skip(e.target as HTMLElement)) return;
    const [x, y] = fromCentre(frame, e);
    set(dblclick(get(), x, y, geometry()));
  });
  frame.addEventListener("pointerdown", (e: PointerEvent) => {
    if (e.button !== 0 || skip(e.target as HTMLElement)) return;
    const g = geometry();
    const fit = fitSize(g);
    const start = get();
    if (fit.w * start.zoom <= g.boxW + 0.5 && fit.h * start.zoom <= g.boxH + 0.5) return;
    e.preventDefault();
    frame.focus({ preventScroll: true });
    const sx = e.clientX, sy = e.clientY;
    frame.classList.add("panning");
    const move = (ev: PointerEvent) => set(panBy(start, ev.clientX - sx, ev.clientY - sy, geometry()));
    const up = (ev: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      frame.classList.remove("panning");
      move(ev);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  });
  frame.addEventListener("keydown", (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const next = panKey(get(), e.key, e.shiftKey, geometry());
    if (!next) return;
    e.preventDefault();
    set(next);
  });
}

function viewer(): HTMLElement {
  const r = result()!;
  const before = shownBefore();
  const after = shownAfter();
  const mode = ws.viewerMode;
  const afterLabel = state.unsaved ? t("viewer.processed") : t("viewer.result");
  const box = h("div", { class: `picture-box mode-${mode}`, id: "picture-box" },
    before && mode !== "after" ? h("img", { class: "before", src: before, alt: t("viewer.before"), draggable: "false" }) : null,
    after && mode !== "before" ? h("img", {
      class: "after", src: after, alt: afterLabel, draggable: "false",
      style: mode === "split" && before ? { clipPath: `inset(0 0 0 ${ws.split * 100}%)` } : null,
    }) : null,
    mode === "split" && before && after ? h("div", { class: "split-handle", id: "split-handle", style: { left: `${ws.split * 100}%` } }) : null,
    annotationOverlay(r),
    mode !== "split" ? draftBox() : null);
  box.addEventListener("pointerdown", (e: PointerEvent) => {
    if (ws.viewerMode !== "split" || !(e.target as HTMLElement).closest("#split-handle")) return;
    track(e, box, (x) => {
      ws.split = Math.min(1, Math.max(0, x));
      const img = box.querySelector<HTMLImageElement>(".after");
      const handle = box.querySelector<HTMLElement>("#split-handle");
      if (img) img.style.clipPath = `inset(0 0 0 ${ws.split * 100}%)`;
      if (handle) handle.style.left = `${ws.split * 100}%`;
    }, () => undefined);
  });
  const modeButton = (m: typeof ws.viewerMode, label: string) => button(label, () => {
    ws.viewerMode = m;
    if (m === "split") ws.draft = null;
    repaint();
  }, { class: mode === m ? "active" : "", dataset: { viewerMode: m } });
  const sized = !!(r.width && r.height);
  if (sized && sharp.sources !== sharpSources()) scheduleSharper();
  const frame = h("div", {
    class: `picture-frame${sized ? " zoomable" : ""}`, id: "picture-frame", tabindex: 0,
    style: sized ? { height: `${viewerHeight(window.innerHeight, r.width!, r.height!)}px` } : null,
  }, box);
  if (sized) {
    watchWindow();
    const geometry = () => viewerGeometry(frame);
    zoomable(frame, geometry, () => ws.view, setView, toggleOneToOne,
      (el) => !!el.closest("#split-handle, #crop-draft"));
    frameObserver?.disconnect();
    frameObserver = typeof ResizeObserver === "function" ? new ResizeObserver(() => layoutViewer()) : null;
    frameObserver?.observe(frame);
  }
  const centre = (k: number) => () => {
    const f = document.getElementById("picture-frame");
    if (f) setView(zoomBy(ws.view, k, 0, 0, viewerGeometry(f)));
  };
  const camera = resultCamera();
  return h("div", { class: "viewer", id: "viewer" },
    h("div", { class: "viewer-bar" },
      modeButton("before", t("viewer.stacked")), modeButton("split", t("viewer.split")), modeButton("after", t("viewer.processedMode"))),
    // The pictures lie left to right (stacked, then processed) in every
    // language, so their names do too; each name keeps its own direction.
    h("div", { class: `side-labels mode-${mode}`, id: "side-labels", dir: "ltr" },
      mode !== "after" ? h("span", { dir: "auto", dataset: { side: "before" } }, t("viewer.before")) : null,
      mode !== "before" ? h("span", { dir: "auto", dataset: { side: "after" } }, afterLabel) : null),
    h("div", { class: "zoom-bar" },
      button("−", centre(1 / BUTTON_STEP), { dataset: { zoom: "out" }, "aria-label": t("viewer.zoomOut"), disabled: !sized }),
      button("+", centre(BUTTON_STEP), { dataset: { zoom: "in" }, "aria-label": t("viewer.zoomIn"), disabled: !sized }),
      button("1:1", () => {
        const f = document.getElementById("picture-frame");
        if (f) setView(actualPixels(ws.view, viewerGeometry(f)));
      }, { dataset: { zoom: "actual" }, title: t("viewer.actualPixels"), disabled: !sized }),
      h("span", { class: "camera-px", id: "camera-px" }, t("viewer.cameraPx", { camera: tr().number(Math.round(camera * 100) / 100, camera % 1 ? 2 : 0) })),
      h("span", { class: "zoom-percent", id: "zoom-percent" }),
      isPlanetary() ? null : button(t("viewer.fullScreen"), openFullScreen, { id: "full-screen", class: "full-screen-button" })),
    frame,
    h("div", { class: "viewer-foot" },
      h("span", { id: "result-size" }, r.width && r.height ? `${r.width} × ${r.height}` : ""),
      h("span", { id: "rerendering", class: "rerendering", hidden: !ws.rendering }, t("viewer.rerendering"))));
}

// ---------- views: levels histogram ----------

function levelsHistogram(): HTMLElement | null {
  const r = result()!;
  const channels = (r.histogram ?? []).filter((c) => Array.isArray(c) && c.length > 1);
  const a = ws.adjustments;
  const p = positions(a);
  const svg = h("div", { class: "levels-graph" }, levelsGraph(channels));
  const shade = (from: number, to: number, cls: string) => h("div", { class: `levels-shade ${cls}`, style: { left: `${from * 100}%`, width: `${Math.max(0, to - from) * 100}%` } });
  const handle = (which: Handle) => h("div", {
    class: `levels-handle ${which}${a[key(which)] === null ? " auto" : ""}`, tabindex: 0, role: "slider",
    "aria-label": t(`histogram.${which}`), "aria-valuenow": p[which].toFixed(3), dataset: { handle: which },
    style: { left: `${p[which] * 100}%` },
    onkeydown: (e: KeyboardEvent) => {
      const next = handleKey(ws.adjustments, which, e.key, e.shiftKey);
      if (!next) return;
      e.preventDefault();
      setAdjustments({ ...ws.adjustments, ...next });
      document.querySelector<HTMLElement>(`[data-handle="${which}"]`)?.focus();
    },
    ondblclick: () => setAdjustments({ ...ws.adjustments, ...automatic(ws.adjustments, which) }),
  });
  const area = h("div", { class: "levels", id: "levels" }, svg, shade(0, p.black, "low"), shade(p.white, 1, "high"),
    handle("black"), handle("mid"), handle("white"));
  area.addEventListener("pointerdown", (e: PointerEvent) => {
    if (e.detail > 1) return;
    const rect = area.getBoundingClientRect();
    const which = nearestHandle(ws.adjustments, (e.clientX - rect.left) / rect.width);
    track(e, area, (x) => {
      ws.adjustments = { ...ws.adjustments, ...setHandle(ws.adjustments, which, x) };
      const q = positions(ws.adjustments);
      for (const hd of ["black", "mid", "white"] as const) {
        const el = area.querySelector<HTMLElement>(`[data-handle="${hd}"]`);
        if (el) { el.style.left = `${q[hd] * 100}%`; el.setAttribute("aria-valuenow", q[hd].toFixed(3)); }
      }
      changed();
      pushRender();
    }, () => repaint());
  });
  return h("div", { class: "levels-block" }, area,
    h("div", { class: "levels-foot" },
      button(t("histogram.reset"), () => setAdjustments({ ...ws.adjustments, levelsBlack: null, levelsMid: null, levelsWhite: null }),
        { id: "reset-levels", disabled: a.levelsBlack === null && a.levelsMid === null && a.levelsWhite === null })));
}
const key = (w: Handle) => (w === "black" ? "levelsBlack" : w === "mid" ? "levelsMid" : "levelsWhite") as "levelsBlack";

// ---------- views: the Edit side ----------

function lookPicker(): HTMLElement {
  const r = result()!;
  const thumbs = new Map((r.previews ?? []).map((p) => [p.style, p.thumbDataUrl]));
  const disabled = ws.rendering || ws.busy;
  return h("div", { class: "look-picker", role: "radiogroup" }, (["natural", "enhanced", "dramatic"] as Look[]).map((l) =>
    button([thumbs.get(l) ? h("img", { src: thumbs.get(l), alt: "" }) : null,
      h("strong", null, t(`styles.${l}`)), h("small", null, t(`styles.${l}.description`))],
    () => switchLook(l), { class: l === state.activeLook ? "active" : "", dataset: { look: l }, disabled, role: "radio",
      "aria-checked": String(l === state.activeLook) })));
}

function undoBar(): HTMLElement {
  const any = ws.history.canUndo || ws.history.canRedo;
  return h("div", { class: "undo-bar" },
    button(t("history.undo"), undo, { id: "undo", title: "Ctrl+Z / ⌘Z", disabled: !ws.history.canUndo || ws.busy,
      dataset: { steps: String(ws.history.size), pending: snapshotTimer !== null ? "1" : "0" } }),
    button(t("history.redo"), redo, { id: "redo", title: "Ctrl+Y / ⇧⌘Z", disabled: !ws.history.canRedo || ws.busy }),
    button(t("history.backToStart"), backToStart, { id: "back-to-start", disabled: !any || ws.busy }),
    h("p", { class: "sub" }, t("history.fresh")));
}

function sliderRow(s: Slider): HTMLElement {
  const tuning = tuningValues(result()?.tuning);
  const a = ws.adjustments;
  const auto = a[s.key] === null;
  const number = h("span", { class: "value", id: `value-${s.key}` },
    formatSlider(s, shownValue(a, s, tuning), (v, d) => tr().number(v, d)));
  const input = h("input", {
    type: "range", min: s.min, max: s.max, step: s.step, value: String(a[s.key] ?? s.neutral), id: `slider-${s.key}`,
    "aria-label": t(`advanced.${s.key}`),
    oninput: (e: Event) => {
      const v = Number((e.target as HTMLInputElement).value);
      if (!Number.isFinite(v)) return;
      ws.adjustments = { ...ws.adjustments, [s.key]: v };
      number.textContent = formatSlider(s, v, (x, d) => tr().number(x, d));
      chip.classList.remove("on");
      changed();
      pushRender();
    },
    onchange: () => repaint(),
  });
  const chip = button(t("advanced.auto"), () => setAdjustments(toggleAuto(ws.adjustments, s, tuning)),
    { class: `auto-chip${auto ? " on" : ""}`, dataset: { auto: s.key }, "aria-pressed": String(auto),
      "aria-label": t("advanced.autoFor", { control: t(`advanced.${s.key}`) }) });
  return h("div", { class: "slider-row", dataset: { slider: s.key } },
    h("label", { for: `slider-${s.key}` }, t(`advanced.${s.key}`)), input, number, chip);
}

export function finishingSliders(keys: readonly SliderKey[] | null): HTMLElement {
  return h("div", { class: "sliders" }, SLIDERS.filter((s) => !keys || keys.includes(s.key)).map(sliderRow));
}

function colourBalance(): HTMLElement {
  const cb = ws.adjustments.colorBalance;
  const shown = cb ?? [1, 1, 1];
  const label = h("span", { class: "value", id: "value-balance" }, shown.map((v) => tr().number(v, 2)).join(" / "));
  return h("div", { class: "balance" },
    h("div", { class: "slider-head" }, h("span", null, t("advanced.colorBalance")), label,
      button(t("advanced.auto"), () => setAdjustments({ ...ws.adjustments, colorBalance: cb ? null : [1, 1, 1] }),
        { class: `auto-chip${cb ? "" : " on"}`, dataset: { auto: "colorBalance" }, "aria-pressed": String(!cb),
          "aria-label": t("advanced.autoFor", { control: t("advanced.colorBalance") }) })),
    ["R", "G", "B"].map((c, i) => h("label", { class: "slider-row" }, h("span", null, c),
      h("input", { type: "range", min: 0.5, max: 1.5, step: 0.01, value: String(shown[i]), "aria-label": c,
        oninput: (e: Event) => {
          const v = Number((e.target as HTMLInputElement).value);
          const next = [...(ws.adjustments.colorBalance ?? [1, 1, 1])] as [number, number, number];
          next[i] = v;
          ws.adjustments = { ...ws.adjustments, colorBalance: next };
          label.textContent = next.map((x) => tr().number(x, 2)).join(" / ");
          changed();
          pushRender();
        },
        onchange: () => repaint() }))));
}

function advancedSection(): HTMLElement {
  const a = ws.adjustments;
  const tuning = tuningValues(result()?.tuning);
  const stop = activeStop(a);
  return collapsibleSection("advanced", t("advanced.title"), () => [
    h("div", { class: "chips stops" }, [0, 1, 2, 3].map((s) =>
      button(t(`advanced.stop.${s}`), () => setAdjustments(setStop(ws.adjustments, s)), { class: stop === s ? "active" : "", dataset: { stop: s } }))),
    h("div", { class: "chips" },
      button(t("advanced.darkerSky"), () => setAdjustments(skyStep(ws.adjustments, -0.15, tuning)), { id: "darker-sky" }),
      button(t("advanced.lighterSky"), () => setAdjustments(skyStep(ws.adjustments, 0.15, tuning)), { id: "lighter-sky" })),
    finishingSliders(null),
    colourBalance(),
    button(t("advanced.resetAll"), () => setAdjustments(autoAdjustments()), { id: "reset-all", disabled: !anySet(a) }),
  ], repaint);
}

function castSection(): HTMLElement {
  const r = result()!;
  const m = measuredCast(r.histogram ?? []);
  const s = ws.color.scnr;
  const off = !(s.amount > 0);
  const set = (cast: "green" | "magenta") => setColor({ ...ws.color, scnr: { ...s, cast, amount: s.amount > 0 ? s.amount : 1 } });
  const pct = h("span", { class: "value", id: "value-cast" }, tr().percent(s.amount));
  return collapsibleSection("cast", t("color.cast.title"), () => [
    m !== null ? h("p", { class: "sub", id: "measured-cast" },
      t(`color.cast.measured.${castWording(m)}`, { v: tr().number(Math.round(Math.abs(m) * 1000) / 10, 1) })) : null,
    h("div", { class: "chips" },
      button(t("color.cast.off"), () => setColor({ ...ws.color, scnr: { ...s, amount: 0 } }), { class: off ? "active" : "", dataset: { cast: "off" } }),
      button(t("color.cast.green"), () => set("green"), { class: !off && s.cast === "green" ? "active" : "", dataset: { cast: "green" } }),
      button(t("color.cast.magenta"), () => set("magenta"), { class: !off && s.cast === "magenta" ? "active" : "", dataset: { cast: "magenta" } })),
    off ? null : h("label", { class: "slider-row" }, h("span", null, t("color.amount")),
      h("input", { type: "range", min: 0.05, max: 1, step: 0.01, value: String(s.amount),
        oninput: (e: Event) => {
          const v = Number((e.target as HTMLInputElement).value);
          ws.color = { ...ws.color, scnr: { ...ws.color.scnr, amount: v } };
          pct.textContent = tr().percent(v);
          changed();
          pushRender();
        }, onchange: () => repaint() }), pct),
  ], repaint);
}

function frameSection(deepSky: boolean): HTMLElement {
  const f = ws.frame;
  const split = ws.viewerMode === "split";
  const busy = ws.busy;
  return collapsibleSection("frame", t("frame.title"), () => [
    h("div", { class: "chips" },
      button(t("frame.rotateLeft"), () => applyFrame(turnLeft(ws.frame)), { disabled: busy, dataset: { frame: "left" } }),
      button(t("frame.rotateRight"), () => applyFrame(turnRight(ws.frame)), { disabled: busy, dataset: { frame: "right" } }),
      button(t("frame.flipH"), () => applyFrame(flipH(ws.frame)), { disabled: busy, class: f.flipH ? "active" : "", dataset: { frame: "flipH" } }),
      button(t("frame.flipV"), () => applyFrame(flipV(ws.frame)), { disabled: busy, class: f.flipV ? "active" : "", dataset: { frame: "flipV" } })),
    ws.draft
      ? h("div", { class: "chips" },
        button(t("frame.applyCrop"), () => applyFrame({ ...ws.frame, crop: composeCrop(ws.frame.crop, ws.draft!) }), { id: "apply-crop", class: "primary", disabled: busy }),
        button(t("common.cancel"), () => { ws.draft = null; repaint(); }, { id: "cancel-crop" }))
      : h("div", { class: "chips" },
        button(f.crop ? t("frame.editCrop") : t("frame.crop"), () => { ws.draft = firstDraft(ws.frame); repaint(); },
          { id: "crop", disabled: split || busy, title: split ? t("frame.needsWhole") : null }),
        f.crop ? button(t("frame.removeCrop"), () => applyFrame({ ...ws.frame, crop: null }), { id: "remove-crop", disabled: busy }) : null,
        deepSky && !f.crop ? button(t("frame.onSubject"), frameOnSubject, { id: "frame-subject", disabled: busy }) : null,
        isNeutralFrame(f) ? null : button(t("frame.reset"), () => applyFrame(neutralFrame()), { id: "reset-frame", disabled: busy })),
    split ? h("p", { class: "sub", id: "crop-needs-whole" }, t("frame.needsWhole")) : null,
  ], repaint);
}

function styleSection(deepSky: boolean): HTMLElement {
  return collapsibleSection("style", t("styles.title"), () => [
    lookPicker(),
    deepSky ? h("div", { class: "chips" },
      button(t("color.tools"), openColorTools, { id: "open-color-tools", disabled: ws.busy || !afterPicture() }),
      button(t("gift.create"), openGift, { id: "open-gift", disabled: ws.busy }),
      button(t("viewer.starless"), makeStarless, { id: "starless", disabled: ws.busy })) : null,
  ], repaint);
}

function starlessDialog(): HTMLElement | null {
  const s = ws.starless;
  if (ws.dialog !== "starless" || !s) return null;
  return overlayDialog(t("viewer.starlessTitle"), h("div", { class: "starless-pair" },
    h("figure", null, h("img", { src: s.starless, alt: "" }), h("figcaption", null, button(t("viewer.saveStarless"), () => saveLayer("starless"), { id: "save-starless" }))),
    h("figure", null, h("img", { src: s.starsOnly, alt: "" }), h("figcaption", null, button(t("viewer.saveStars"), () => saveLayer("starsOnly"), { id: "save-stars" })))),
  null, "starless-dialog");
}

export function overlayDialog(title: Child, body: Child, footer: Child, id: string): HTMLElement {
  return h("div", { class: "overlay" }, h("div", { class: "dialog wide", role: "dialog", id },
    h("div", { class: "dialog-head" }, h("h2", null, title), button("×", () => closeWorkspaceDialog(), { class: "close", "aria-label": t("common.close") })),
    h("div", { class: "dialog-body" }, body),
    footer ? h("div", { class: "dialog-foot" }, footer) : null));
}

export function openDialog(d: Dialog): void {
  ws.dialog = d;
  repaint();
}

export function closeWorkspaceDialog(): void {
  ws.dialog = null;
  repaint();
}

function statsStrip(): HTMLElement {
  const r = result()!;
  const planetary = isPlanetary();
  const cell = (id: string, label: string, value: string | null) => value ? h("div", { class: "cell", dataset: { stat: id } }, h("dt", null, label), h("dd", null, value)) : null;
  return h("dl", { class: "strip", id: "result-strip" },
    cell("stacked", t("result.framesStacked"), tr().number(r.framesStacked)),
    planetary ? cell("from", t("result.from"), Number.isFinite(pl.result?.framesGraded ?? r.framesGraded) ? tr().number((pl.result?.framesGraded ?? r.framesGraded)!) : null)
      : cell("integration", t("result.integration"), r.totalExposureSec ? tr().duration(r.totalExposureSec) : null),
    cell("method", t("result.method"), r.stackMethod || null),
    planetary ? null : cell("rejected", t("result.rejected"), Number.isFinite(r.rejectedPixelFraction) ? tr().number((r.rejectedPixelFraction ?? 0) * 100, 1) + " %" : null),
    planetary ? null : cell("gradient", t("result.gradient"), Number.isFinite(r.gradientAmplitude) ? tr().number(r.gradientAmplitude ?? 0, 3) : null),
    cell("output", t("result.output"), planetary ? planetaryOutput()
      : r.width && r.height ? `${r.width} × ${r.height}` : null));
}

/// The guide card and the two steps, Edit and Export / Save.
function stepBar(): HTMLElement {
  const step = (id: "edit" | "export", label: string) => button(label, () => { ws.side = id; repaint(); enterSide(); },
    { class: ws.side === id ? "active" : "", dataset: { step: id } });
  return h("nav", { class: "step-bar" },
    h("span", { class: "step done" }, "✓ ", t("workflow.step.process")),
    step("edit", t("workflow.step.edit")), step("export", t("workflow.step.export")));
}

function guideCard(): HTMLElement {
  const n = ws.side === "edit" ? 2 : 3;
  return h("div", { class: "guide-card" }, h("strong", null, t("workflow.stepOf", { n, total: 3 })),
    ws.side === "edit" ? button(`${t("workflow.continueTo", { step: t("workflow.step.export") })} ${onwardArrow()}`, () => { ws.side = "export"; repaint(); enterSide(); }, { id: "continue-export" }) : null);
}

/// A side switched to is a new screen: its main action (Save on the export
/// side) or its first heading takes the focus.
function enterSide(): void {
  const side = document.querySelector<HTMLElement>("#workspace .ws-side");
  if (side) enterScreen(side);
}

export function workspaceView(extra: { thinNote: Child; sessionDetails: Child }): HTMLElement {
  const deepSky = !isPlanetary();
  const side = ws.side === "edit"
    ? [enhanceSection(), styleSection(deepSky), undoBar(),
      deepSky ? [advancedSection(), castSection(), frameSection(true), annotateSection()]
        : [planetaryEditSections(), frameSection(false)]]
    : [exportPanel()];
  return h("div", { class: "workspace", id: "workspace" },
    h("div", { class: "ws-main" },
      hintCard("compare-slider", t("viewer.hint.title"), t("viewer.hint.body"), repaint),
      stepBar(), viewer(), levelsHistogram(), statsStrip()),
    h("aside", { class: "ws-side" }, extra.thinNote, guideCard(), side, extra.sessionDetails),
    colorToolsDialog(), starlessDialog(), giftDialog(), fullScreenView());
}

/// Undo and redo keys (not while typing); Escape closes a workspace dialog.
/// Answers true when the key was taken.
export function workspaceKey(e: KeyboardEvent): boolean {
  if (state.phase !== "done") return false;
  if (fullScreenKeyDown(e)) return true;
  if (e.key === "Escape" && ws.dialog) {
    closeWorkspaceDialog();
    return true;
  }
  const target = e.target as HTMLElement | null;
  if (target && (target.tagName === "TEXTAREA" || (target.tagName === "INPUT" && !["range", "checkbox", "radio"].includes((target as HTMLInputElement).type)) || target.isContentEditable)) return false;
  const mod = e.ctrlKey || e.metaKey;
  if (!mod || ws.busy) return false;
  const k = e.key.toLowerCase();
  if (k === "z" && !e.shiftKey) { e.preventDefault(); void undo(); return true; }
  if ((k === "z" && e.shiftKey) || (k === "y" && e.ctrlKey)) { e.preventDefault(); void redo(); return true; }
  return false;
}

