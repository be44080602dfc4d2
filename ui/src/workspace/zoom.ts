// The viewer's zoom and pan arithmetic, apart from the page. A picture of
// picW × picH image pixels is first fitted into a box of boxW × boxH CSS
// pixels (zoom 1); zoom multiplies that fitted size and pan moves the
// zoomed picture's centre away from the box's centre, in CSS pixels.

export interface Geometry {
  boxW: number; boxH: number;
  /// The picture's size in image pixels; 0 while unknown.
  picW: number; picH: number;
  dpr: number;
  /// Result width over camera width (a drizzled or upscaled result), at least 1.
  camera: number;
  /// The largest fitted size as a multiple of the picture's own size: 3 in
  /// the result viewer, 1 (never enlarged) in full screen.
  maxFit: number;
  /// Fixed zoom limits (full screen); null uses the 1:1 factor's limits.
  limits?: { lower: number; upper: number } | null;
}

export interface View { zoom: number; panX: number; panY: number }

export const WHEEL_STEP = 1.15;
export const BUTTON_STEP = 1.5;
export const KEY_STEP = 1.3;
export const PAN_STEP = 40;
export const PAN_STEP_SHIFT = 120;

export const fitView = (): View => ({ zoom: 1, panX: 0, panY: 0 });

const known = (g: Geometry) => g.picW > 0 && g.picH > 0 && g.boxW > 0 && g.boxH > 0;
const positive = (v: number, fallback: number) => (Number.isFinite(v) && v > 0 ? v : fallback);

/// The picture's CSS size at zoom 1: contained in the box, at most maxFit
/// times its own size.
export function fitSize(g: Geometry): { w: number; h: number } {
  if (!known(g)) return { w: Math.max(0, g.boxW), h: Math.max(0, g.boxH) };
  const s = Math.min(g.boxW / g.picW, g.boxH / g.picH, positive(g.maxFit, 3));
  return { w: g.picW * s, h: g.picH * s };
}

/// The camera upscale factor of a result width over the capture's width.
export function cameraFactor(resultWidth: number | undefined, captureWidth: number | undefined): number {
  if (!(Number.isFinite(resultWidth) && Number.isFinite(captureWidth) && (resultWidth ?? 0) > 0 && (captureWidth ?? 0) > 0)) return 1;
  return Math.max(1, resultWidth! / captureWidth!);
}

/// The zoom at which one camera pixel covers one device pixel; null while
/// the picture's size is unknown.
export function oneToOne(g: Geometry): number | null {
  if (!known(g)) return null;
  const fit = fitSize(g);
  return g.picW / (fit.w * positive(g.dpr, 1) * positive(g.camera, 1));
}

export function zoomLimits(g: Geometry): { lower: number; upper: number } {
  if (g.limits) return g.limits;
  const o = oneToOne(g);
  if (o === null) return { lower: 1, upper: 14 };
  const lower = Math.min(1, o);
  return { lower, upper: Math.max(lower, 2 * o) };
}

export function clampZoom(z: number, g: Geometry): number {
  const { lower, upper } = zoomLimits(g);
  return Math.min(upper, Math.max(lower, Number.isFinite(z) ? z : 1));
}

/// Keeps the zoomed picture over the box: a side larger than the box may
/// move until its edge meets the box's edge; a smaller side stays centred.
export function clampPan(v: View, g: Geometry): View {
  const fit = fitSize(g);
  const mx = Math.max(0, (fit.w * v.zoom - g.boxW) / 2);
  const my = Math.max(0, (fit.h * v.zoom - g.boxH) / 2);
  const c = (p: number, m: number) => (Number.isFinite(p) ? Math.min(m, Math.max(-m, p)) : 0) + 0;
  return { zoom: v.zoom, panX: c(v.panX, mx), panY: c(v.panY, my) };
}

/// Zoom to `z` keeping the picture point under (x, y) in place; x and y are
/// CSS pixels from the box's centre (0, 0 zooms about the centre).
export function zoomTo(v: View, z: number, x: number, y: number, g: Geometry): View {
  const zoom = clampZoom(z, g);
  const k = zoom / v.zoom;
  return clampPan({ zoom, panX: x - (x - v.panX) * k, panY: y - (y - v.panY) * k }, g);
}

export const zoomBy = (v: View, factor: number, x: number, y: number, g: Geometry) => zoomTo(v, v.zoom * factor, x, y, g);

/// A wheel turn: deltaY < 0 zooms in.
export const wheel = (v: View, deltaY: number, x: number, y: number, g: Geometry) =>
  deltaY === 0 ? v : zoomBy(v, deltaY < 0 ? WHEEL_STEP : 1 / WHEEL_STEP, x, y, g);

/// Sets the zoom to the 1:1 factor about the centre.
export function actualPixels(v: View, g: Geometry): View {
  const o = oneToOne(g);
  return o === null ? v : zoomTo(v, o, 0, 0, g);
}

/// The result viewer's double-click: at 1:1 it goes to the upper limit,
/// anywhere else to 1:1, about the pointer.
export function toggleOneToOne(v: View, x: number, y: number, g: Geometry): View {
  const o = oneToOne(g);
  if (o === null) return v;
  const at = Math.abs(v.zoom - clampZoom(o, g)) <= 1e-6 * Math.max(1, o);
  return zoomTo(v, at ? zoomLimits(g).upper : o, x, y, g);
}

export const panBy = (v: View, dx: number, dy: number, g: Geometry) => clampPan({ ...v, panX: v.panX + dx, panY: v.panY + dy }, g);

/// Arrow keys pan by 40 CSS pixels (120 with Shift) while zoomed past the
/// box; null for any other key. The picture moves against the arrow, so the
/// view travels the arrow's way.
export function panKey(v: View, key: string, shift: boolean, g: Geometry): View | null {
  const step = shift ? PAN_STEP_SHIFT : PAN_STEP;
  const d: Record<string, [number, number]> = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
  if (!(key in d)) return null;
  return panBy(v, d[key][0], d[key][1], g);
}

/// Full screen's keys: + or = zoom in by 1.3, − (or -) out, 0 or F fit.
export function fullScreenKey(v: View, key: string, g: Geometry): View | null {
  if (key === "+" || key === "=") return zoomBy(v, KEY_STEP, 0, 0, g);
  if (key === "-" || key === "−" || key === "_") return zoomBy(v, 1 / KEY_STEP, 0, 0, g);
  if (key === "0" || key === "f" || key === "F") return fitView();
  return null;
}

/// Image pixels shown per image pixel on the device.
export function displayScale(v: View, g: Geometry): number {
  if (!known(g)) return 0;
  return (fitSize(g).w * positive(g.dpr, 1) * v.zoom) / g.picW;
}

/// The toolbar's percentage: camera pixels per device pixel, in percent.
export const shownPercent = (v: View, g: Geometry) => displayScale(v, g) * positive(g.camera, 1) * 100;
export const overMagnified = (percent: number) => percent > 102;

/// The edge of a sharper render for the shown size, or null when the
/// picture is shown at (nearly) its full size or its size is unknown.
export function sharperEdge(v: View, g: Geometry): number | null {
  const s = displayScale(v, g);
  if (!(s > 0) || s >= 0.98) return null;
  return Math.max(256, Math.round(Math.max(g.picW, g.picH) * s));
}

/// The viewer's height: portrait pictures (height above 1.15 × width) take
/// more of the window.
export function viewerHeight(windowHeight: number, picW: number, picH: number): number {
  const portrait = picW > 0 && picH > 1.15 * picW;
  return Math.max(240, Math.round(windowHeight * (portrait ? 0.92 : 0.72)) - 76);
}
