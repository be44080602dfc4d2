// Full screen: the active look fetched at up to 8192 px and shown over the
// whole window, fitted (never enlarged), zoomed 1 to 16 times by wheel,
// buttons and keys, dragged to pan; its controls hide 2200 ms after the
// pointer stops. Shown reduced, the look is asked for again at the edge it
// is shown at once the zoom settles, kept per edge while full screen is open.
import { bridge } from "../bridge";
import { h } from "../dom";
import { t } from "../i18n_runtime";
import { state } from "../state";
import { enhancedPicture } from "./enhance_view";
import { button, errorText, rerender, result, showError, targetName, zoomable } from "./view";
import {
  BUTTON_STEP, clampPan, fitSize, fitView, fullScreenKey as keyStep, sharperEdge, zoomBy, type Geometry, type View,
} from "./zoom";

export const FULL_SCREEN_EDGE = 8192;
const CONTROLS_HIDE_MS = 2200;
const SHARPER_DELAY_MS = 250;

const fs = {
  open: false,
  url: null as string | null,
  loading: false,
  view: fitView(),
  hideTimer: null as ReturnType<typeof setTimeout> | null,
  request: 0,
};

// Renders at the shown edge, per edge, for the picture named by `source`;
// kept while full screen is open.
const sharp = {
  renders: new Map<number, string>(),
  source: "",
  timer: null as ReturnType<typeof setTimeout> | null,
  pending: new Set<number>(),
};

// The picture the sharper renders were made from; a change drops them all.
const sharpSource = () => `${state.result?.sessionId ?? ""}|${state.activeLook}|${state.previews[state.activeLook] ?? ""}`;

function shownEdge(): number | null {
  // The enhanced picture has no render of its own at other sizes.
  if (!fs.open || fs.loading || enhancedPicture() !== null) return null;
  return sharperEdge(fs.view, geometry());
}

/// The picture on show: the render at the shown edge when there is one,
/// else the large render.
function shownPicture(): string | null {
  const edge = shownEdge();
  const sharper = edge !== null && sharp.source === sharpSource() ? sharp.renders.get(edge) : undefined;
  return sharper ?? fs.url;
}

function showPicture(): void {
  const box = document.getElementById("fs-box");
  const src = shownPicture();
  if (!box || !src) return;
  const img = box.querySelector<HTMLImageElement>("img");
  if (!img) box.appendChild(h("img", { src, alt: "", draggable: "false" }));
  else if (img.getAttribute("src") !== src) img.src = src;
}

/// After a zoom change: the cached render for the new edge at once, else
/// one asked for once the zoom has held for 250 ms.
function wantSharper(): void {
  if (sharp.timer !== null) clearTimeout(sharp.timer);
  sharp.timer = null;
  showPicture();
  const edge = shownEdge();
  if (edge === null || (sharp.source === sharpSource() && sharp.renders.has(edge))) return;
  sharp.timer = setTimeout(() => { sharp.timer = null; void fetchSharper(); }, SHARPER_DELAY_MS);
}

async function fetchSharper(): Promise<void> {
  const edge = shownEdge();
  if (edge === null) return;
  const source = sharpSource();
  if (sharp.source !== source) {
    sharp.renders.clear();
    sharp.pending.clear();
    sharp.source = source;
  }
  if (sharp.renders.has(edge) || sharp.pending.has(edge)) return;
  sharp.pending.add(edge);
  try {
    const url = await bridge.call<string>("get_render", { sessionId: state.result?.sessionId ?? "", style: state.activeLook, maxEdge: edge });
    if (sharp.source !== source || !url) return;
    sharp.renders.set(edge, url);
    showPicture();
  } catch {
    // The large render stays on show.
  } finally {
    sharp.pending.delete(edge);
  }
}

function geometry(): Geometry {
  const r = result();
  const frame = document.getElementById("fs-frame");
  return {
    boxW: frame?.clientWidth || window.innerWidth, boxH: frame?.clientHeight || window.innerHeight,
    picW: r?.width ?? 0, picH: r?.height ?? 0, dpr: window.devicePixelRatio || 1, camera: 1, maxFit: 1,
    limits: { lower: 1, upper: 16 },
  };
}

function layout(): void {
  const frame = document.getElementById("fs-frame");
  const box = document.getElementById("fs-box");
  if (!frame || !box) return;
  const g = geometry();
  fs.view = clampPan(fs.view, g);
  const fit = fitSize(g);
  Object.assign(box.style, {
    width: `${fit.w}px`, height: `${fit.h}px`,
    transform: `translate(-50%, -50%) translate(${fs.view.panX}px, ${fs.view.panY}px) scale(${fs.view.zoom})`,
  });
  frame.dataset.zoom = fs.view.zoom.toFixed(4);
  wantSharper();
}

function setView(v: View): void {
  fs.view = v;
  layout();
}

function showControls(): void {
  const el = document.getElementById("full-screen-view");
  if (!el) return;
  el.dataset.controls = "shown";
  if (fs.hideTimer !== null) clearTimeout(fs.hideTimer);
  fs.hideTimer = setTimeout(() => {
    fs.hideTimer = null;
    const now = document.getElementById("full-screen-view");
    if (now) now.dataset.controls = "hidden";
  }, CONTROLS_HIDE_MS);
}

/// Opens full screen on the current preview and asks for the large render.
export async function openFullScreen(): Promise<void> {
  const sessionId = state.result?.sessionId ?? "";
  const look = state.activeLook;
  const request = ++fs.request;
  fs.open = true;
  fs.view = fitView();
  fs.url = enhancedPicture() ?? state.previews[look] ?? null;
  fs.loading = true;
  rerender();
  showControls();
  try {
    // The enhanced picture when it is shown, else (or when it yields
    // nothing) the look's render.
    let url = enhancedPicture() !== null
      ? await bridge.call<string | null>("ai_enhance_full", { sessionId, maxEdge: FULL_SCREEN_EDGE }) : null;
    if (request !== fs.request || !fs.open) return;
    if (!url) url = await bridge.call<string>("get_render", { sessionId, style: look, maxEdge: FULL_SCREEN_EDGE });
    if (request !== fs.request || !fs.open) return;
    if (url) fs.url = url;
  } catch (e) {
    if (request === fs.request && fs.open) showError(errorText(e));
  } finally {
    if (request === fs.request) {
      fs.loading = false;
      const el = document.getElementById("full-screen-view");
      if (el) el.dataset.loading = "0";
      wantSharper();
    }
  }
}

export function closeFullScreen(rebuild = true): void {
  if (!fs.open) return;
  fs.open = false;
  fs.url = null;
  fs.request++;
  if (fs.hideTimer !== null) clearTimeout(fs.hideTimer);
  fs.hideTimer = null;
  // Its renders go with it: the next opening asks again.
  if (sharp.timer !== null) clearTimeout(sharp.timer);
  sharp.timer = null;
  sharp.renders.clear();
  sharp.pending.clear();
  sharp.source = "";
  if (rebuild) rerender();
}

export const fullScreenOpen = () => fs.open;

/// Keys while full screen is open: Escape closes; + or = and − zoom by 1.3;
/// 0 or F fit. Answers true when the key was taken.
export function fullScreenKey(e: KeyboardEvent): boolean {
  if (!fs.open) return false;
  if (e.key === "Escape") {
    closeFullScreen();
    return true;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  const next = keyStep(fs.view, e.key, geometry());
  if (!next) return false;
  e.preventDefault();
  setView(next);
  showControls();
  return true;
}

let observer: ResizeObserver | null = null;

export function fullScreenView(): HTMLElement | null {
  if (!fs.open) return null;
  const shown = shownPicture();
  const box = h("div", { class: "fs-box", id: "fs-box" }, shown ? h("img", { src: shown, alt: "", draggable: "false" }) : null);
  const frame = h("div", { class: "fs-frame", id: "fs-frame", tabindex: 0 }, box);
  zoomable(frame, geometry, () => fs.view, setView, () => fitView(), () => false);
  observer?.disconnect();
  observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => layout()) : null;
  observer?.observe(frame);
  const step = (k: number) => () => { setView(zoomBy(fs.view, k, 0, 0, geometry())); showControls(); };
  const el = h("div", {
    class: "full-screen", id: "full-screen-view", role: "dialog", "aria-modal": "true",
    dataset: { controls: "shown", loading: fs.loading ? "1" : "0" },
    onpointermove: () => showControls(),
  },
  frame,
  h("div", { class: "fs-controls" },
    h("span", { class: "fs-label", id: "fs-label" }, `${targetName()} · ${t(`styles.${state.activeLook}`)}`),
    button("−", step(1 / BUTTON_STEP), { dataset: { fsZoom: "out" }, "aria-label": t("viewer.zoomOut") }),
    button("+", step(BUTTON_STEP), { dataset: { fsZoom: "in" }, "aria-label": t("viewer.zoomIn") }),
    button(t("viewer.fit"), () => { setView(fitView()); showControls(); }, { dataset: { fsZoom: "fit" } }),
    button("×", () => closeFullScreen(), { id: "fs-close", class: "close", "aria-label": t("common.close") })));
  return el;
}
