// Planets, Moon and Sun on the page: the options the page keeps and sends,
// the session screen's share of frames (chips, quality graph, frame
// browser), and after stacking the Sharpening, Finishing and Video sections
// with the button to stack again. Re-sharpening waits 300 ms after the last
// change; options that change the stack itself wait for "Stack again".
import { bridge } from "../bridge";
import { h, type Child } from "../dom";
import { t, tn, tr } from "../i18n_runtime";
import { collapsibleSection } from "../sections";
import { state, type Look, type SessionResult } from "../state";
import { PLANETARY_SLIDERS, type Wavelets } from "./adjust";
import {
  chipLabel, DEFAULT_WAVELETS, keepChips, keptCount, needsRestack, sameWavelets, SEEING, shareAt, shownStrength,
  SOLAR_WAVELETS, strengthStop, strengthWavelets,
} from "./planetary";
import { button, changed, errorText, finishingSliders, rerender, showError, ws } from "./view";
import { outputSize } from "./export";
import { qualityGraph as qualitySvg } from "./graphs";

export interface PlanetaryOptions {
  keepFraction: number; searchRadius: number; wavelets: Wavelets; alignRgb: boolean; autoCrop: boolean;
  maxFrames: number; multipoint: boolean; pointSpacing: number; solarPalette: string | null; restoration?: number;
}
export interface PlanetaryAnalysis {
  body?: string; info?: { width: number; height: number }; selectedFrames?: number; recommendedKeep?: number;
  recommendedWavelets?: Wavelets; grades?: Array<{ index: number; score: number; sharpness: number; selected: boolean }>;
  warnings?: string[]; starField?: boolean; capture?: { appSharpened?: boolean };
}
export interface PlanetaryResult {
  framesStacked?: number; framesGraded?: number; referenceFrame?: number; alignPoints?: number; log?: string[];
  width?: number; height?: number;
}

export const defaultOptions = (): PlanetaryOptions => ({
  keepFraction: 1, searchRadius: 12, wavelets: structuredClone(DEFAULT_WAVELETS), alignRgb: true, autoCrop: false,
  maxFrames: 50000, multipoint: true, pointSpacing: 0, solarPalette: null,
});

export const pl = {
  analysis: null as PlanetaryAnalysis | null,
  options: defaultOptions(),
  stacked: null as PlanetaryOptions | null,   // the options the current result was stacked with
  result: null as PlanetaryResult | null,
  videos: [] as string[],
  sharePicked: false,
  solar: false,
  busy: false,
  fpsMoved: false,
  video: { format: "gif" as "gif" | "avi", fps: 12, running: null as null | "rotation" | "aligned", message: null as null | { tone: string; text: string } },
  lastPalette: null as string | null,
};

export function resetPlanetary(): void {
  if (resharpenTimer !== null) clearTimeout(resharpenTimer);
  resharpenTimer = null;
  Object.assign(pl, { analysis: null, options: defaultOptions(), stacked: null, result: null, videos: [], sharePicked: false,
    solar: false, busy: false, fpsMoved: false });
  pl.video = { format: "gif", fps: 12, running: null, message: null };
  resetBrowser();
}

export const planetaryAnalysisExists = () => pl.analysis !== null;

/// The camera frame's long side for an upscaled planetary result.
export function cameraLongSide(): number | null {
  const info = pl.analysis?.info;
  if (!pl.result || !info || !(info.width > 0) || !(info.height > 0)) return null;
  return Math.max(info.width, info.height);
}

export const solarFilterName = (f: string) =>
  f === "whiteLight" ? t("planetary.palette.whiteLight") : f === "hydrogenAlpha" ? t("planetary.palette.hydrogenAlpha") : f;

export const planetaryOptionsSnapshot = () => (pl.result ? structuredClone(pl.options) : null);

/// A history step whose planetary options differ: re-sharpen with them.
export async function applyPlanetarySnapshot(options: unknown): Promise<void> {
  if (!options || !pl.result) return;
  pl.options = structuredClone(options as PlanetaryOptions);
  await resharpen();
}

/// An analysis arrived (`analyze_video` or `analyze_stills`).
export function planetaryAnalysed(p: PlanetaryAnalysis, subjectIsSun: boolean, videos: string[]): void {
  pl.analysis = p;
  pl.solar = subjectIsSun || p.body === "sun";
  pl.result = null;
  pl.stacked = null;
  pl.sharePicked = false;
  pl.videos = videos.length >= 2 ? videos : [];
  const o = defaultOptions();
  o.keepFraction = 0.55;
  o.solarPalette = pl.solar ? (pl.lastPalette ?? "whiteLight") : null;
  o.wavelets = pl.solar ? structuredClone(SOLAR_WAVELETS)
    : validWavelets(p.recommendedWavelets) ? structuredClone(p.recommendedWavelets!) : structuredClone(DEFAULT_WAVELETS);
  if (pl.solar) o.restoration = 0;
  pl.options = o;
  resetBrowser();
}

/// The frames the planetary plan stacks (the share chosen of the graded
/// frames); null without a planetary capture of two or more graded frames.
export function planetaryKept(): number | null {
  return pl.analysis && total() >= 2 ? keptCount(total(), pl.options.keepFraction) : null;
}

const validWavelets = (w: Wavelets | undefined | null) =>
  !!w && Array.isArray(w.layers) && Array.isArray(w.denoise) && w.layers.length === 6 && w.denoise.length === 6 &&
  [...w.layers, ...w.denoise].every(Number.isFinite);

const total = () => pl.analysis?.grades?.length ?? 0;
const pct = (share: number) => Math.round(share * 100);

function chipText(share: number): string {
  const label = chipLabel(share);
  return label === "all" ? t("planetary.chip.all") : label === "recommended"
    ? t("planetary.chip.recommended", { percent: pct(share) }) : t("planetary.chip.best", { percent: pct(share) });
}

export function stackLabel(): string {
  if (total() < 2) return t("planetary.process");
  return pl.options.keepFraction >= 0.999 ? t("planetary.stackAll") : t("planetary.stackBest", { percent: pct(pl.options.keepFraction) });
}

function pickShare(share: number): void {
  pl.options = { ...pl.options, keepFraction: share };
  pl.sharePicked = true;
  rerender();
}

function planLine(): string {
  const o = pl.options;
  const v = { percent: pct(o.keepFraction), kept: keptCount(total(), o.keepFraction), total: total() };
  // A mono capture has no colour channels to realign, whatever the option says.
  const rgb = o.alignRgb && state.analysis?.isColor !== false;
  const key = o.multipoint ? (rgb ? "planetary.plan.piecesRgb" : "planetary.plan.pieces") : (rgb ? "planetary.plan.wholeRgb" : "planetary.plan.whole");
  return t(key, v);
}

function qualityGraph(): HTMLElement | null {
  const grades = pl.analysis?.grades ?? [];
  const n = grades.length;
  if (n < 2) return null;
  const scores = grades.map((g) => (Number.isFinite(g.score) ? g.score : 0));
  const kept = keptCount(n, pl.options.keepFraction);
  const cut = kept / n;
  const svg = h("div", { class: "quality-svg" }, qualitySvg(scores, cut));
  const handle = h("div", { class: "cut-handle", id: "cut-handle", style: { left: `${cut * 100}%` } },
    h("span", null, t("planetary.cutLabel", { percent: pct(pl.options.keepFraction), count: kept })));
  const graph = h("div", { class: "quality-graph", id: "quality-graph" }, svg, handle);
  graph.addEventListener("pointerdown", (e: PointerEvent) => {
    const rect = graph.getBoundingClientRect();
    const at = (ev: PointerEvent) => (ev.clientX - rect.left) / Math.max(1, rect.width);
    const move = (ev: PointerEvent) => { handle.style.left = `${Math.min(1, Math.max(0, at(ev))) * 100}%`; };
    const up = (ev: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      pickShare(shareAt(at(ev), n));
    };
    e.preventDefault();
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  });
  return h("div", { class: "quality" }, h("h3", null, t("planetary.quality.title")),
    h("p", { class: "sub" }, t("planetary.quality.sub", { total: n, kept })),
    graph,
    h("div", { class: "legend" }, h("span", { class: "in" }, t("planetary.quality.stacked")), h("span", { class: "out" }, t("planetary.quality.left"))));
}

/// The planetary result's size as written at the camera's resolution.
export function planetaryOutput(): string | null {
  const r = state.result as (SessionResult & { width?: number; height?: number }) | null;
  const w = r?.width ?? pl.result?.width;
  const hh = r?.height ?? pl.result?.height;
  if (!(Number.isFinite(w) && Number.isFinite(hh) && (w ?? 0) > 0 && (hh ?? 0) > 0)) return null;
  const o = outputSize(w!, hh!, cameraLongSide(), null, false);
  return `${o.width} × ${o.height}`;
}

/// What the last stack did, shown on the session screen while a planetary
/// result exists (a failed stack again keeps the previous one).
export function planetaryResultPanel(): HTMLElement | null {
  const p = pl.result;
  if (!p) return null;
  const num = (v: number | undefined) => (Number.isFinite(v) ? tr().number(v!) : null);
  const row = (id: string, label: string, value: string | null) =>
    value === null ? null : h("div", { class: "cell", dataset: { stat: id } }, h("dt", null, label), h("dd", null, value));
  const points = Number.isFinite(p.alignPoints) ? (p.alignPoints === 0 ? t("planetary.result.global") : tr().number(p.alignPoints!)) : null;
  const log = (p.log ?? []).filter((l) => typeof l === "string" && l.length > 0);
  return h("div", { class: "planetary-result", id: "planetary-result" },
    h("dl", { class: "strip" },
      row("stacked", t("planetary.quality.stacked"), num(p.framesStacked)),
      row("from", t("result.from"), num(p.framesGraded)),
      row("reference", t("planetary.result.reference"), Number.isFinite(p.referenceFrame) ? `#${tr().number(p.referenceFrame!)}` : null),
      row("align-points", t("planetary.result.alignPoints"), points),
      row("output", t("result.output"), planetaryOutput())),
    log.length ? h("pre", { class: "log", id: "planetary-log" }, log.join("\n")) : null);
}

/// The session screen of a planetary capture (phase `analyzed`).
export function planetarySession(stack: () => unknown, busy: boolean): HTMLElement {
  const n = total();
  const o = pl.options;
  const chips = n >= 2 ? keepChips(pl.analysis?.recommendedKeep ?? 0.55, o.keepFraction) : [];
  const kept = keptCount(n, o.keepFraction);
  return h("div", { class: "planetary-session", id: "planetary-session" },
    planetaryResultPanel(),
    pl.videos.length >= 2 ? h("p", { class: "note" }, tn("planetary.videos", pl.videos.length)) : null,
    (pl.analysis?.warnings ?? []).map((w) => h("p", { class: "note warn" }, w)),
    pl.solar ? solarPaletteChoice(false) : null,
    n >= 2 ? [
      h("div", { class: "chips keep-chips", id: "keep-chips" }, chips.map((c) => button(chipText(c), () => pickShare(c), {
        class: pl.sharePicked && Math.abs(c - o.keepFraction) <= 0.005 ? "active" : "", dataset: { share: c },
        title: t("planetary.chip.tooltip", { n: keptCount(n, c), total: n }) }))),
      n > 1 && o.keepFraction < 0.545 ? h("p", { class: "note warn", id: "low-share" }, t("planetary.lowShare", { kept, total: n })) : null,
      h("p", { class: "plan", id: "plan-line" }, planLine()),
    ] : null,
    h("p", { class: "next-step" }, n >= 2 && !pl.sharePicked ? t("planetary.firstChoose") : t("planetary.nextStack")),
    button(`✦ ${stackLabel()}`, stack, { id: "stack", class: "primary big", disabled: busy || (n >= 2 && !pl.sharePicked) }),
    qualityGraph(),
    frameBrowser());
}

// ---------- the frame browser ----------

const browser = {
  rank: 0, url: null as string | null, timer: null as ReturnType<typeof setTimeout> | null,
  playing: null as ReturnType<typeof setInterval> | null,
  /// The session whose first picture was asked for: the browser shows a
  /// frame as soon as it appears, before the slider is moved.
  loadedFor: null as string | null,
};

/// The frame browser starts again at the sharpest frame of the capture.
function resetBrowser(): void {
  if (browser.timer !== null) clearTimeout(browser.timer);
  if (browser.playing !== null) clearInterval(browser.playing);
  Object.assign(browser, { rank: 0, url: null, timer: null, playing: null, loadedFor: null });
}

function ranked() {
  return [...(pl.analysis?.grades ?? [])].sort((a, b) => b.sharpness - a.sharpness);
}

function showRank(rank: number): void {
  browser.rank = rank;
  if (browser.timer !== null) clearTimeout(browser.timer);
  const frame = ranked()[rank];
  const label = document.getElementById("browser-label");
  if (label && frame) label.textContent = browserLabel(rank);
  browser.timer = setTimeout(async () => {
    if (!frame) return;
    try {
      browser.url = await bridge.call<string>("video_frame", { sessionId: state.analysis?.sessionId, index: frame.index, maxEdge: 1400 });
    } catch {
      browser.url = null; // the picture stays empty
    }
    const img = document.getElementById("browser-picture") as HTMLImageElement | null;
    if (img) { if (browser.url) img.src = browser.url; else img.removeAttribute("src"); }
  }, 120);
}

/// Whether the frame at `rank` goes into the stack with the share chosen
/// now: the sharpest kept count of the ranking, as the stack selects them
/// (a frame scored 0 never is). The analysis's own marks are those of its
/// recommended share, which the user may have changed since.
function inChosenShare(rank: number, score: number): boolean {
  const kept = planetaryKept();
  return kept !== null && rank < kept && score > 0;
}

function browserLabel(rank: number): string {
  const all = ranked();
  const f = all[rank];
  if (!f) return "";
  const selected = all.length >= 2 ? inChosenShare(rank, f.score) : f.selected;
  return `${t("planetary.browser.position", { rank: rank + 1, total: all.length, index: f.index })} · ${t(selected ? "planetary.browser.selected" : "planetary.browser.notSelected", { score: tr().number(Math.round(f.score)) })}`;
}

function frameBrowser(): HTMLElement | null {
  const all = ranked();
  if (all.length < 1) return null;
  const session = state.analysis?.sessionId ?? null;
  if (session !== null && browser.loadedFor !== session) {
    browser.loadedFor = session;
    showRank(browser.rank);
  }
  const play = () => {
    if (browser.playing !== null) { clearInterval(browser.playing); browser.playing = null; return; }
    browser.playing = setInterval(() => {
      if (browser.rank >= all.length - 1) { clearInterval(browser.playing!); browser.playing = null; return; }
      const slider = document.getElementById("browser-rank") as HTMLInputElement | null;
      showRank(browser.rank + 1);
      if (slider) slider.value = String(browser.rank);
    }, 160);
  };
  return h("div", { class: "frame-browser" }, h("p", { class: "sub" }, t("planetary.browser.title")),
    h("input", { type: "range", id: "browser-rank", "aria-label": t("planetary.browser.slider"), min: 0, max: all.length - 1, step: 1, value: String(browser.rank),
      oninput: (e: Event) => showRank(Number((e.target as HTMLInputElement).value)) }),
    button(t("planetary.browser.play"), play, { id: "browser-play" }),
    h("p", { id: "browser-label" }, browserLabel(browser.rank)),
    h("img", { id: "browser-picture", alt: "", src: browser.url ?? undefined, class: "browser-picture" }));
}

function solarPaletteChoice(locked: boolean): HTMLElement {
  const choices = ["whiteLight", "hydrogenAlpha", "neutral"];
  return h("div", { class: "solar-palette" }, h("h3", null, t("planetary.palette.title")),
    choices.map((c) => h("label", { class: "radio" }, h("input", { type: "radio", name: "solar-palette", value: c, disabled: locked,
      checked: pl.options.solarPalette === c,
      onchange: () => { pl.options = { ...pl.options, solarPalette: c }; pl.lastPalette = c; rerender(); } }),
    h("strong", null, t(`planetary.palette.${c}`)), " ", h("small", null, t(`planetary.palette.${c}.blurb`)))),
    locked ? h("p", { class: "sub" }, t("planetary.palette.locked")) : null);
}

// ---------- stacking ----------

/// Stacks with the current options; answers the stacked result or throws.
export async function stackCapture(sessionId: string): Promise<{ result: SessionResult; planetary: PlanetaryResult }> {
  const options = structuredClone(pl.options);
  const reply = pl.videos.length >= 2
    ? await bridge.call<{ result: SessionResult; planetary: PlanetaryResult }>("stack_videos_derotated", { sessionId, paths: pl.videos, options })
    : await bridge.call<{ result: SessionResult; planetary: PlanetaryResult }>("stack_video", { sessionId, options });
  pl.result = reply.planetary ?? {};
  pl.stacked = options;
  return reply;
}

// ---------- after stacking ----------

let resharpenTimer: ReturnType<typeof setTimeout> | null = null;

function takeResult(r: SessionResult): void {
  const prev = state.result;
  state.result = { ...prev, ...r } as SessionResult;
  for (const p of r.previews ?? []) state.previews[p.style as Look] = p.dataUrl;
}

async function resharpen(): Promise<void> {
  pl.busy = true;
  ws.busy = true;
  rerender();
  try {
    const r = await bridge.call<SessionResult>("resharpen_video", { sessionId: state.result?.sessionId, options: structuredClone(pl.options) });
    if (r) takeResult(r);
  } catch (e) {
    showError(errorText(e));
  } finally {
    pl.busy = false;
    ws.busy = false;
    rerender();
  }
}

/// An option changed after stacking: stack-changing options wait for the
/// button; the others re-sharpen 300 ms after the last change.
export function setOptions(next: PlanetaryOptions, rebuild = true): void {
  pl.options = next;
  changed();
  if (resharpenTimer !== null) clearTimeout(resharpenTimer);
  resharpenTimer = null;
  if (!pl.stacked || !needsRestack(pl.stacked as unknown as Record<string, unknown>, next as unknown as Record<string, unknown>)) {
    resharpenTimer = setTimeout(() => { resharpenTimer = null; void resharpen(); }, 300);
  }
  if (rebuild) rerender();
}

function sharpeningSection(): HTMLElement {
  const w = pl.options.wavelets;
  const strength = shownStrength(w);
  const stop = strength === null ? null : strengthStop(strength);
  const valueText = (s: number | null) => s === null ? t("sharpening.custom") : strengthStop(s) !== null ? t(`sharpening.stop.${strengthStop(s)}`) : tr().number(s, 2);
  const value = h("span", { class: "value", id: "strength-value" }, valueText(strength));
  const recommendedGood = !pl.solar && sameWavelets(pl.analysis?.recommendedWavelets ?? null, SEEING.good, 1e-4);
  const layerNames = ["finest", "veryFine", "fine", "medium", "coarse", "coarsest"];
  const maxima = [24, 12, 6, 4, 3, 2];
  const setLayer = (kind: "layers" | "denoise", i: number, v: number) => {
    const next = structuredClone(pl.options.wavelets);
    next[kind][i] = v;
    setOptions({ ...pl.options, wavelets: next }, false);
  };
  return collapsibleSection("sharpening", t("sharpening.title"), () => [
    h("p", { class: "sub" }, t("sharpening.sub")),
    h("label", { class: "slider-row" }, h("span", null, t("sharpening.strength")),
      h("input", { type: "range", id: "strength", min: 0, max: 4, step: 0.05, value: String(strength ?? 3.5),
        oninput: (e: Event) => {
          const s = Number((e.target as HTMLInputElement).value);
          value.textContent = valueText(s > 3 ? null : s);
          setOptions({ ...pl.options, wavelets: strengthWavelets(s) }, false);
        }, onchange: () => rerender() }), value),
    h("div", { class: "chips" }, [0, 1, 2, 3].map((s) => button(t(`sharpening.stop.${s}`), () => setOptions({ ...pl.options, wavelets: strengthWavelets(s) }),
      { class: stop === s ? "active" : "", dataset: { strength: s } }))),
    recommendedGood ? h("div", { class: "chips" }, (["good", "poor"] as const).map((k) => button(t(`sharpening.seeing.${k}`),
      () => setOptions({ ...pl.options, wavelets: structuredClone(SEEING[k]) }), { class: sameWavelets(w, SEEING[k], 1e-6) ? "active" : "", dataset: { seeing: k } }))) : null,
    h("details", { class: "advanced-scales" }, h("summary", null, t("sharpening.advanced")),
      layerNames.map((n, i) => h("label", { class: "slider-row" }, h("span", null, t(`sharpening.layer.${n}`)),
        h("input", { type: "range", min: 0, max: maxima[i], step: 0.05, value: String(w.layers[i]), oninput: (e: Event) => setLayer("layers", i, Number((e.target as HTMLInputElement).value)), onchange: () => rerender() }),
        h("span", { class: "value" }, `${tr().number(w.layers[i], 2)}×`))),
      h("p", { class: "sub" }, t("sharpening.noisePerScale")),
      layerNames.map((n, i) => h("label", { class: "slider-row" }, h("span", null, t(`sharpening.layer.${n}`)),
        h("input", { type: "range", min: 0, max: 1, step: 0.02, value: String(w.denoise[i]), oninput: (e: Event) => setLayer("denoise", i, Number((e.target as HTMLInputElement).value)), onchange: () => rerender() }),
        h("span", { class: "value" }, tr().number(w.denoise[i], 2))))),
  ], rerender);
}

function restackButton(stackAgain: () => unknown): HTMLElement | null {
  if (!pl.stacked || !needsRestack(pl.stacked as unknown as Record<string, unknown>, pl.options as unknown as Record<string, unknown>)) return null;
  const label = pl.options.keepFraction >= 0.999 ? t("planetary.stackAllAgain") : t("planetary.stackAgain", { percent: pct(pl.options.keepFraction) });
  return button(`✦ ${label}`, stackAgain, { id: "stack-again", class: "primary", disabled: pl.busy || ws.busy });
}

function keepAfterStack(): HTMLElement | null {
  const n = total();
  if (n < 2) return null;
  const chips = keepChips(pl.analysis?.recommendedKeep ?? 0.55, pl.options.keepFraction);
  return h("div", { class: "chips keep-chips" }, chips.map((c) => button(chipText(c), () => setOptions({ ...pl.options, keepFraction: c }),
    { class: Math.abs(c - pl.options.keepFraction) <= 0.005 ? "active" : "", dataset: { share: c } })));
}

async function exportVideo(kind: "rotation" | "aligned"): Promise<void> {
  const ext = pl.video.format;
  let path: string | null = null;
  try {
    path = await bridge.call<string | null>("choose_save", { options: {
      defaultPath: `${kind === "rotation" ? "rotation" : "aligned-frames"}.${ext}`, filters: [{ name: ext.toUpperCase(), extensions: [ext] }] } });
  } catch {
    window.alert(t("app.chooserFailed"));
    return;
  }
  if (!path) return;
  pl.video.running = kind;
  pl.video.message = null;
  rerender();
  const request: Record<string, unknown> = {
    sessionId: state.result?.sessionId, path, options: structuredClone(pl.options), format: ext,
    fps: kind === "rotation" && !pl.fpsMoved ? 5 : pl.video.fps,
  };
  if (kind === "aligned") request.maxFrames = 300;
  try {
    const r = await bridge.call<{ frames: number; width: number; height: number; bytes: number }>(
      kind === "rotation" ? "export_rotation_video" : "export_aligned_video", { request });
    pl.video.message = { tone: "good", text: t("planetary.video.saved", { frames: r.frames, width: String(r.width), height: String(r.height), mb: tr().number(r.bytes / 1048576, 1) }) };
  } catch (e) {
    pl.video.message = { tone: "warn", text: errorText(e) };
  } finally {
    pl.video.running = null;
    rerender();
  }
}

function videoSection(): HTMLElement {
  const v = pl.video;
  const moonOrSun = pl.solar || pl.analysis?.body === "moon";
  return collapsibleSection("video", t("planetary.video.title"), () => [
    h("p", { class: "sub" }, t(moonOrSun ? "planetary.video.subSolar" : "planetary.video.sub")),
    h("div", { class: "chips" }, (["gif", "avi"] as const).map((f) => button(t(`planetary.video.${f}`), () => { v.format = f; rerender(); }, { class: v.format === f ? "active" : "", dataset: { videoFormat: f } }))),
    h("label", { class: "slider-row" }, h("span", null, t("planetary.video.fps")),
      h("input", { type: "range", min: 1, max: 30, step: 1, value: String(v.fps), onchange: (e: Event) => { v.fps = Number((e.target as HTMLInputElement).value); pl.fpsMoved = true; rerender(); } }),
      h("span", { class: "value" }, `${v.fps} fps`)),
    h("div", { class: "chips" },
      moonOrSun ? null : button(v.running === "rotation" ? t("planetary.video.building") : t("planetary.video.rotation"), () => exportVideo("rotation"), { id: "rotation-video", disabled: v.running !== null }),
      button(v.running === "aligned" ? t("planetary.video.writing") : t("planetary.video.aligned"), () => exportVideo("aligned"), { id: "aligned-video", disabled: v.running !== null })),
    v.message ? h("p", { class: `note ${v.message.tone}`, id: "video-message" }, v.message.text) : null,
  ], rerender);
}

let stackAgainAction: () => unknown = () => undefined;
export function setStackAgain(f: () => unknown): void {
  stackAgainAction = f;
}

/// The Edit side of a planetary result, in order.
export function planetaryEditSections(): Child {
  return [
    pl.solar ? solarPaletteChoice(true) : null,
    (pl.analysis?.warnings ?? []).map((w) => h("p", { class: "note warn" }, w)),
    pl.analysis?.capture?.appSharpened && !pl.solar ? h("p", { class: "note" }, t("planetary.seestarSharpened")) : null,
    sharpeningSection(),
    keepAfterStack(),
    restackButton(stackAgainAction),
    collapsibleSection("finishing", t("planetary.finishing"), () => [
      h("p", { class: "sub" }, t("planetary.finishingSub")), finishingSliders(PLANETARY_SLIDERS)], rerender),
    videoSection(),
  ];
}
