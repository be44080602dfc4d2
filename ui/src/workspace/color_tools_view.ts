// The colour tools dialog: a copy of the active look's picture (longest
// side at most 900 px) adjusted live by the page, and "Apply at full
// resolution", which hands the record to the back end.
import { h } from "../dom";
import { t, tr } from "../i18n_runtime";
import { state } from "../state";
import { neutralColor, previewInto, type ColorAdjustments, type Curve, type Levels } from "./color";
import { colourLevelsGraph, curveGraph } from "./graphs";
import { button, closeWorkspaceDialog, openDialog, overlayDialog, rerender, setColorFromTools, ws } from "./view";

type Tab = "histogram" | "curves" | "colour" | "cast";
const ct = {
  draft: neutralColor(),
  tab: "histogram" as Tab,
  channel: null as null | 0 | 1 | 2,   // null: linked
  curveChannel: null as null | 0 | 1 | 2,
  source: null as ImageData | null,
  bins: [[], [], []] as number[][],
  canvas: null as HTMLCanvasElement | null,
  comparing: false,
  applying: false,
  loadedFrom: "",
};

export const MAX_PREVIEW_EDGE = 900;

/// Scales a picture so its longest side is at most `edge` (never enlarged).
export function previewSize(width: number, height: number, edge = MAX_PREVIEW_EDGE): [number, number] {
  const long = Math.max(width, height, 1);
  const s = Math.min(1, edge / long);
  return [Math.max(1, Math.round(width * s)), Math.max(1, Math.round(height * s))];
}

export function openColorTools(): void {
  ct.draft = structuredClone(ws.color);
  ct.tab = "histogram";
  ct.channel = ct.draft.perChannel ? 0 : null;
  ct.comparing = false;
  ct.applying = false;
  openDialog("colorTools");
  void loadSource();
}

async function loadSource(): Promise<void> {
  const url = state.previews[state.activeLook] ?? Object.values(state.previews)[0];
  if (!url) return;
  const img = new Image();
  img.src = url;
  try {
    await img.decode();
  } catch {
    return; // the dialog stays without a picture
  }
  const [w, hgt] = previewSize(img.naturalWidth, img.naturalHeight);
  const work = document.createElement("canvas");
  work.width = w;
  work.height = hgt;
  const g = work.getContext("2d");
  if (!g) return;
  g.drawImage(img, 0, 0, w, hgt);
  ct.source = g.getImageData(0, 0, w, hgt);
  ct.loadedFrom = url;
  const bins = [new Array(256).fill(0), new Array(256).fill(0), new Array(256).fill(0)];
  const d = ct.source.data;
  for (let i = 0; i < d.length; i += 4) { bins[0][d[i]]++; bins[1][d[i + 1]]++; bins[2][d[i + 2]]++; }
  ct.bins = bins;
  const canvas = previewCanvas();
  canvas.width = w;
  canvas.height = hgt;
  draw();
  rerender();
}

function previewCanvas(): HTMLCanvasElement {
  if (!ct.canvas) ct.canvas = h("canvas", { class: "ct-canvas", id: "color-tools-canvas" });
  return ct.canvas;
}

let out: ImageData | null = null;
/// Redraws the adjusted copy (or the plain one while comparing) in place.
export function draw(): void {
  const src = ct.source;
  const canvas = ct.canvas;
  if (!src || !canvas) return;
  const g = canvas.getContext("2d");
  if (!g) return;
  if (ct.comparing) {
    g.putImageData(src, 0, 0);
    return;
  }
  if (!out || out.width !== src.width || out.height !== src.height) out = new ImageData(src.width, src.height);
  previewInto(ct.draft, src.data, out.data);
  g.putImageData(out, 0, 0);
}

function update(next: ColorAdjustments, rebuild = false): void {
  ct.draft = next;
  draw();
  if (rebuild) rerender();
}

async function apply(): Promise<void> {
  ct.applying = true;
  rerender();
  setColorFromTools(structuredClone(ct.draft));
  ct.applying = false;
  closeWorkspaceDialog();
}

function slider(label: string, min: number, max: number, step: number, value: number, shown: (v: number) => string,
  set: (v: number) => void, id: string): HTMLElement {
  const text = h("span", { class: "value" }, shown(value));
  return h("label", { class: "slider-row", dataset: { ct: id } }, h("span", null, label),
    h("input", { type: "range", min, max, step, value: String(value), "aria-label": label,
      oninput: (e: Event) => { const v = Number((e.target as HTMLInputElement).value); if (!Number.isFinite(v)) return; text.textContent = shown(v); set(v); },
      onchange: () => rerender() }), text);
}

function levelsOf(): Levels {
  return ct.channel === null || !ct.draft.perChannel ? ct.draft.histogram : ct.draft.perChannel[ct.channel];
}
function setLevels(l: Levels, rebuild = false): void {
  if (ct.channel === null || !ct.draft.perChannel) update({ ...ct.draft, histogram: l }, rebuild);
  else {
    const per = structuredClone(ct.draft.perChannel);
    per[ct.channel] = l;
    update({ ...ct.draft, perChannel: per }, rebuild);
  }
}

function histogramTab(): HTMLElement {
  const l = levelsOf();
  const graph = h("div", { class: "ct-graph" }, colourLevelsGraph(ct.bins, l));
  graph.addEventListener("pointerdown", (e: PointerEvent) => {
    const rect = graph.getBoundingClientRect();
    const at = (ev: PointerEvent) => Math.min(1, Math.max(0, (ev.clientX - rect.left) / rect.width));
    const start = levelsOf();
    const midPos = start.lo + (start.hi - start.lo) * start.mid;
    const which = [["lo", start.lo], ["mid", midPos], ["hi", start.hi]].reduce((b, c) =>
      Math.abs((c[1] as number) - at(e)) < Math.abs((b[1] as number) - at(e)) ? c : b)[0];
    const move = (ev: PointerEvent) => {
      const x = at(ev);
      const cur = levelsOf();
      if (which === "lo") setLevels({ ...cur, lo: Math.min(x, cur.hi - 0.01, 0.95) });
      else if (which === "hi") setLevels({ ...cur, hi: Math.max(x, cur.lo + 0.01, 0.05) });
      else setLevels({ ...cur, mid: Math.min(0.99, Math.max(0.01, (x - cur.lo) / Math.max(1e-4, cur.hi - cur.lo))) });
    };
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); rerender(); };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  });
  const linked = ct.channel === null;
  return h("div", null,
    h("div", { class: "chips" },
      button(t("color.linked"), () => { ct.channel = null; update({ ...ct.draft, perChannel: null }, true); }, { class: linked ? "active" : "", id: "ct-linked" }),
      ["R", "G", "B"].map((c, i) => button(c, () => {
        const per = ct.draft.perChannel ?? [structuredClone(ct.draft.histogram), structuredClone(ct.draft.histogram), structuredClone(ct.draft.histogram)];
        ct.channel = i as 0 | 1 | 2;
        update({ ...ct.draft, perChannel: per }, true);
      }, { class: ct.channel === i ? "active" : "", dataset: { channel: c } }))),
    graph,
    slider(t("color.shadows"), 0, 0.95, 0.001, l.lo, (v) => tr().number(v, 3), (v) => { const c = levelsOf(); setLevels({ ...c, lo: Math.min(v, c.hi - 0.01) }); }, "lo"),
    slider(t("color.midtones"), 0.01, 0.99, 0.002, l.mid, (v) => tr().number(v, 3), (v) => setLevels({ ...levelsOf(), mid: v }), "mid"),
    slider(t("color.highlights"), 0.05, 1, 0.001, l.hi, (v) => tr().number(v, 3), (v) => { const c = levelsOf(); setLevels({ ...c, hi: Math.max(v, c.lo + 0.01) }); }, "hi"),
    button(t("color.resetHistogram"), () => setLevels({ lo: 0, mid: 0.5, hi: 1 }, true), { id: "ct-reset-histogram" }));
}

const PRESET_CURVES: Record<string, Array<[number, number]>> = {
  reset: [[0, 0], [1, 1]],
  gentleS: [[0, 0], [0.25, 0.18], [0.75, 0.82], [1, 1]],
  liftShadows: [[0, 0], [0.35, 0.45], [1, 1]],
};

function curveOf(): Curve {
  return ct.curveChannel === null || !ct.draft.channelCurves ? ct.draft.curve : ct.draft.channelCurves[ct.curveChannel];
}
function setCurve(c: Curve, rebuild = false): void {
  if (ct.curveChannel === null) update({ ...ct.draft, curve: c }, rebuild);
  else {
    const all = ct.draft.channelCurves ? structuredClone(ct.draft.channelCurves) : [{ points: [[0, 0], [1, 1]] }, { points: [[0, 0], [1, 1]] }, { points: [[0, 0], [1, 1]] }] as [Curve, Curve, Curve];
    all[ct.curveChannel] = c;
    update({ ...ct.draft, channelCurves: all }, rebuild);
  }
}

/// Shows the current curve in the editor, replacing the picture before it.
function drawCurve(editor: HTMLElement): void {
  editor.replaceChildren(curveGraph(curveOf()));
}

function curvesTab(): HTMLElement {
  const editor = h("div", { class: "ct-curve", id: "ct-curve" });
  drawCurve(editor);
  const at = (e: PointerEvent | MouseEvent): [number, number] => {
    const r = editor.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)), Math.min(1, Math.max(0, 1 - (e.clientY - r.top) / r.height))];
  };
  editor.addEventListener("pointerdown", (e: PointerEvent) => {
    if (e.detail > 1) return;
    const [x, y] = at(e);
    const pts = curveOf().points.map((p) => [p[0], p[1]] as [number, number]);
    let i = pts.findIndex((p) => Math.hypot(p[0] - x, p[1] - y) <= 0.05);
    if (i < 0) {
      pts.push([x, y]);
      pts.sort((a, b) => a[0] - b[0]);
      i = pts.findIndex((p) => p[0] === x && p[1] === y);
    }
    const last = pts.length - 1;
    const move = (ev: PointerEvent) => {
      const [mx, my] = at(ev);
      pts[i] = [i === 0 ? 0 : i === last ? 1 : Math.min(pts[i + 1][0] - 0.01, Math.max(pts[i - 1][0] + 0.01, mx)), my];
      setCurve({ points: pts.map((p) => [p[0], p[1]]) });
      drawCurve(editor);
    };
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); rerender(); };
    setCurve({ points: pts.map((p) => [p[0], p[1]]) });
    drawCurve(editor);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  });
  editor.addEventListener("dblclick", (e: MouseEvent) => {
    const [x, y] = at(e);
    const pts = curveOf().points;
    const i = pts.findIndex((p, k) => k > 0 && k < pts.length - 1 && Math.hypot(p[0] - x, p[1] - y) <= 0.05);
    if (i > 0) setCurve({ points: pts.filter((_, k) => k !== i) }, true);
  });
  return h("div", null,
    h("div", { class: "chips" },
      button(t("color.linked"), () => { ct.curveChannel = null; rerender(); }, { class: ct.curveChannel === null ? "active" : "" }),
      ["R", "G", "B"].map((c, i) => button(c, () => { ct.curveChannel = i as 0 | 1 | 2; rerender(); }, { class: ct.curveChannel === i ? "active" : "" }))),
    editor,
    h("div", { class: "chips" }, Object.entries(PRESET_CURVES).map(([id, points]) =>
      button(t(`color.curve.${id}`), () => setCurve({ points: structuredClone(points) }, true), { dataset: { curve: id } }))));
}

const HUES: Array<[string, [number, number] | null]> = [
  ["all", null], ["reds", [0.92, 0.08]], ["yellows", [0.08, 0.19]], ["greens", [0.19, 0.45]], ["blues", [0.5, 0.75]],
];

function colourTab(): HTMLElement {
  const s = ct.draft.saturation;
  const tp = ct.draft.temperature;
  const signed = (v: number) => `${v > 0 ? "+" : ""}${tr().number(v, 2)}`;
  const temp = (v: number) => Math.abs(v) < 0.005 ? t("color.neutral") : t(v > 0 ? "color.warm" : "color.cool", { v: tr().number(Math.abs(v), 2) });
  const tint = (v: number) => Math.abs(v) < 0.005 ? t("color.neutral") : t(v > 0 ? "color.magenta" : "color.green", { v: tr().number(Math.abs(v), 2) });
  return h("div", null,
    slider(t("color.saturation"), -1, 1.5, 0.01, s.amount, signed, (v) => update({ ...ct.draft, saturation: { ...ct.draft.saturation, amount: v } }), "saturation"),
    slider(t("color.protect"), 0, 0.5, 0.005, s.backgroundProtection, (v) => tr().number(v, 3), (v) => update({ ...ct.draft, saturation: { ...ct.draft.saturation, backgroundProtection: v } }), "protect"),
    h("div", { class: "chips" }, h("span", null, t("color.applyTo")), HUES.map(([id, range]) =>
      button(t(`color.hue.${id}`), () => update({ ...ct.draft, saturation: { ...ct.draft.saturation, hueRange: range } }, true),
        { class: JSON.stringify(s.hueRange) === JSON.stringify(range) ? "active" : "", dataset: { hue: id } }))),
    slider(t("color.temperature"), -1, 1, 0.01, tp.temperature, temp, (v) => update({ ...ct.draft, temperature: { ...ct.draft.temperature, temperature: v } }), "temperature"),
    slider(t("color.tint"), -1, 1, 0.01, tp.tint, tint, (v) => update({ ...ct.draft, temperature: { ...ct.draft.temperature, tint: v } }), "tint"));
}

function castTab(): HTMLElement {
  const s = ct.draft.scnr;
  const set = (patch: Partial<ColorAdjustments["scnr"]>) => update({ ...ct.draft, scnr: { ...ct.draft.scnr, ...patch } }, true);
  return h("div", null,
    h("div", { class: "chips" },
      button(t("color.cast.green"), () => set({ cast: "green" }), { class: s.cast === "green" ? "active" : "" }),
      button(t("color.cast.magenta"), () => set({ cast: "magenta" }), { class: s.cast === "magenta" ? "active" : "" })),
    slider(t("color.amount"), 0, 1, 0.01, s.amount, (v) => tr().percent(v), (v) => update({ ...ct.draft, scnr: { ...ct.draft.scnr, amount: v } }), "cast-amount"),
    h("div", { class: "chips" },
      button(t("color.neutral.average"), () => set({ mode: "averageNeutral" }), { class: s.mode === "averageNeutral" ? "active" : "" }),
      button(t("color.neutral.maximum"), () => set({ mode: "maximumNeutral" }), { class: s.mode === "maximumNeutral" ? "active" : "" })),
    h("label", { class: "check" }, h("input", { type: "checkbox", checked: s.preserveLightness, onchange: (e: Event) => set({ preserveLightness: (e.target as HTMLInputElement).checked }) }),
      t("color.preserveLightness")));
}

export function colorToolsDialog(): HTMLElement | null {
  if (ws.dialog !== "colorTools") return null;
  const tab = (id: Tab) => button(t(`color.tab.${id}`), () => { ct.tab = id; rerender(); }, { class: ct.tab === id ? "active" : "", dataset: { tab: id } });
  const hold = button(t("color.hold"), () => undefined, { id: "ct-compare" });
  hold.addEventListener("pointerdown", () => { ct.comparing = true; draw(); });
  for (const ev of ["pointerup", "pointerleave"]) hold.addEventListener(ev, () => { if (ct.comparing) { ct.comparing = false; draw(); } });
  const body = h("div", { class: "ct" },
    h("div", { class: "ct-picture" }, previewCanvas()),
    h("div", { class: "ct-controls" },
      h("div", { class: "chips tabs" }, tab("histogram"), tab("curves"), tab("colour"), tab("cast")),
      ct.tab === "histogram" ? histogramTab() : ct.tab === "curves" ? curvesTab() : ct.tab === "colour" ? colourTab() : castTab()));
  const footer = [hold,
    button(t("color.resetAll"), () => { ct.channel = null; ct.curveChannel = null; update(neutralColor(), true); }, { id: "ct-reset" }),
    button(ct.applying ? t("color.applying") : t("color.apply"), apply, { id: "ct-apply", class: "primary", disabled: ct.applying })];
  queueMicrotask(draw);
  return overlayDialog(t("color.tools"), body, footer, "color-tools");
}
