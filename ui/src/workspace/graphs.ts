// The workspace's small graphs as SVG elements built from the page's own
// numbers: the levels histogram, the planetary quality graph, the colour
// tools' histogram with its three level lines, and the curve editor. The
// views add the handles and pointer handling around them.
import { svg, type SvgChild } from "../dom";
import { curveTable, type Curve, type Levels } from "./color";
import { logHeights } from "./levels";

/// A wide graph stretched over its box: 1000 × 100 user units.
const wide = (...children: SvgChild[]) =>
  svg("svg", { viewBox: "0 0 1000 100", preserveAspectRatio: "none", "aria-hidden": "true" }, ...children);

/// The result's levels histogram: one log-scaled line per channel, bins at
/// their centres.
export function levelsGraph(channels: number[][]): SVGSVGElement {
  const colours = channels.length === 3 ? ["#ff6b6b", "#6bd96b", "#6b9bff"] : ["#c8d3e0"];
  return wide(channels.map((bins, i) => {
    const hs = logHeights(bins);
    const d = hs.map((v, j) => `${j === 0 ? "M" : "L"}${((j + 0.5) / hs.length * 1000).toFixed(1)},${(100 - v * 96).toFixed(1)}`).join(" ");
    return svg("path", { d, fill: "none", stroke: colours[i] ?? "#ccc", "stroke-width": 2, opacity: ".8" });
  }));
}

/// The planetary quality graph: the kept share shaded, the frames' scores in
/// capture order, the same scores best first, and the cut as a dashed line.
export function qualityGraph(scores: number[], cut: number): SVGSVGElement {
  const n = scores.length;
  const sorted = [...scores].sort((a, b) => b - a);
  const line = (vals: number[]) => vals.map((s, i) => `${i ? "L" : "M"}${(i / (n - 1) * 1000).toFixed(1)},${(100 - s).toFixed(1)}`).join(" ");
  return wide(
    svg("rect", { x: 0, y: 0, width: cut * 1000, height: 100, fill: "rgba(122,167,255,.12)" }),
    svg("rect", { x: cut * 1000, y: 0, width: (1 - cut) * 1000, height: 100, fill: "rgba(0,0,0,.35)" }),
    svg("path", { d: line(scores), stroke: "rgba(230,237,243,.25)", fill: "none" }),
    svg("path", { d: line(sorted), stroke: "#7aa7ff", "stroke-width": 2, fill: "none" }),
    svg("line", { x1: cut * 1000, x2: cut * 1000, y1: 0, y2: 100, stroke: "#fff", "stroke-dasharray": "6 4" }));
}

/// The colour tools' histogram (256 bins per channel) with the shadow,
/// midtone and highlight positions of `l`.
export function colourLevelsGraph(bins: number[][], l: Levels): SVGSVGElement {
  const paths = bins.map((b, i) => {
    const hs = logHeights(b);
    if (!hs.length) return null;
    const d = hs.map((v, j) => `${j ? "L" : "M"}${(j / 255 * 1000).toFixed(1)},${(100 - v * 96).toFixed(1)}`).join(" ");
    return svg("path", { d, stroke: ["#f66", "#6d6", "#69f"][i], fill: "none", opacity: ".7" });
  });
  const lines = [l.lo, l.lo + (l.hi - l.lo) * l.mid, l.hi].map((x, i) =>
    svg("line", { x1: x * 1000, x2: x * 1000, y1: 0, y2: 100, stroke: i === 1 ? "#aaa" : "#fff", "stroke-width": 3 }));
  return wide(paths, lines);
}

/// The curve editor's picture: 300 × 300 units, the identity diagonal, the
/// curve sampled at 512 points and its control points.
export function curveGraph(c: Curve): SVGSVGElement {
  const table = curveTable(c, 512);
  const d = Array.from(table, (v, j) => `${j ? "L" : "M"}${(j / 511 * 300).toFixed(1)},${(300 - v * 300).toFixed(1)}`).join(" ");
  return svg("svg", { viewBox: "0 0 300 300", "aria-hidden": "true" },
    svg("rect", { width: 300, height: 300, fill: "#0d1320", stroke: "#243247" }),
    svg("path", { d: "M0,300 L300,0", stroke: "#334" }),
    svg("path", { d, stroke: "#e6edf3", fill: "none", "stroke-width": 2 }),
    c.points.filter((p) => p.every(Number.isFinite)).map((p) => svg("circle", { cx: p[0] * 300, cy: 300 - p[1] * 300, r: 6, fill: "#7aa7ff" })));
}
