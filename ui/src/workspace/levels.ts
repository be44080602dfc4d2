// The levels handles under the viewer: black, midtones and white on one 0..1
// scale, with their order kept and the keys that move them.

export type Handle = "black" | "mid" | "white";
export interface LevelsValues { levelsBlack: number | null; levelsMid: number | null; levelsWhite: number | null }

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/// Where each handle stands (automatic: black 0, white 1, midtones halfway).
export function positions(l: LevelsValues): { black: number; mid: number; white: number } {
  const black = l.levelsBlack ?? 0;
  const white = l.levelsWhite ?? 1;
  return { black, white, mid: l.levelsMid ?? (black + white) / 2 };
}

/// A handle set to `v` within its neighbours: black ≤ white − 0.01 (and
/// midtones − 0.005 when set), white ≥ black + 0.01 (and midtones + 0.005),
/// midtones within [black + 0.005, white − 0.005]. A non-finite value
/// changes nothing.
export function setHandle(l: LevelsValues, handle: Handle, v: number): LevelsValues {
  if (!Number.isFinite(v)) return l;
  const p = positions(l);
  const value = clamp(v, 0, 1);
  const round = (x: number) => Math.round(x * 1e6) / 1e6;
  if (handle === "black") {
    let hi = p.white - 0.01;
    if (l.levelsMid !== null) hi = Math.min(hi, l.levelsMid - 0.005);
    return { ...l, levelsBlack: round(clamp(value, 0, Math.max(0, hi))) };
  }
  if (handle === "white") {
    let lo = p.black + 0.01;
    if (l.levelsMid !== null) lo = Math.max(lo, l.levelsMid + 0.005);
    return { ...l, levelsWhite: round(clamp(value, Math.min(1, lo), 1)) };
  }
  return { ...l, levelsMid: round(clamp(value, p.black + 0.005, p.white - 0.005)) };
}

/// A key on a focused handle: the new values, or null when the key is not
/// one of the handle's.
export function handleKey(l: LevelsValues, handle: Handle, key: string, shift: boolean): LevelsValues | null {
  const p = positions(l)[handle];
  const step = shift ? 0.05 : 0.005;
  switch (key) {
    case "ArrowLeft": case "ArrowDown": return setHandle(l, handle, p - step);
    case "ArrowRight": case "ArrowUp": return setHandle(l, handle, p + step);
    case "Home": return setHandle(l, handle, 0);
    case "End": return setHandle(l, handle, 1);
    case "Backspace": case "Delete": return automatic(l, handle);
    default: return null;
  }
}

export function automatic(l: LevelsValues, handle: Handle): LevelsValues {
  const key = handle === "black" ? "levelsBlack" : handle === "mid" ? "levelsMid" : "levelsWhite";
  return { ...l, [key]: null };
}

/// The nearest handle to a press at `x` (0..1).
export function nearestHandle(l: LevelsValues, x: number): Handle {
  const p = positions(l);
  const order: Handle[] = ["mid", "black", "white"];
  return order.reduce((best, h) => (Math.abs(p[h] - x) < Math.abs(p[best] - x) ? h : best), order[0]);
}

/// Histogram bars on a logarithmic scale: log(1 + count) / log(1 + largest).
export function logHeights(bins: number[]): number[] {
  const clean = bins.map((c) => (Number.isFinite(c) && c > 0 ? c : 0));
  const top = Math.max(0, ...clean);
  if (top <= 0) return clean.map(() => 0);
  return clean.map((c) => Math.log1p(c) / Math.log1p(top));
}
