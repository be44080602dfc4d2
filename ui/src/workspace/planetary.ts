// The planetary controls' arithmetic: the share of frames to keep (chips,
// counts, the quality graph's cut) and the wavelet sharpening strength
// (from a strength to six layers, and back).

import type { Wavelets } from "./adjust";

export const STRENGTH_GAINS = [
  [1, 1, 1, 1, 1, 1],
  [2, 2.5, 1.8, 1.4, 1.1, 1],
  [5, 3.5, 2.2, 1.5, 1.1, 1],
  [10, 5.5, 2.7, 1.55, 1.1, 1],
  [16, 8, 3.2, 1.6, 1.1, 1],
] as const;
export const STRENGTH_DENOISE = [
  [0.6, 0.25, 0.08, 0, 0, 0],
  [0.6, 0.25, 0.08, 0, 0, 0],
  [0.8, 0.4, 0.15, 0.05, 0, 0],
  [0.9, 0.45, 0.2, 0.06, 0.01, 0],
  [1, 0.5, 0.25, 0.07, 0.02, 0],
] as const;

export const DEFAULT_WAVELETS: Wavelets = { layers: [13, 6.75, 2.95, 1.575, 1.1, 1], denoise: [0.95, 0.475, 0.225, 0.065, 0.015, 0] };
export const SOLAR_WAVELETS: Wavelets = { layers: [2.2, 2, 1.9, 1.4, 1.1, 1], denoise: [0.32, 0.14, 0.05, 0, 0, 0] };
export const SEEING: Record<"good" | "poor", Wavelets> = {
  good: { layers: [16.26, 13.34, 0.48, 0.32, 1.04, 0.905], denoise: [0, 0, 0, 0, 0, 0] },
  poor: { layers: [16.09, 5.43, 2.19, -0.05, 1.58, 0.41], denoise: [0, 0, 0, 0, 0, 0] },
};

const fix = (v: number) => Math.round(v * 1e9) / 1e9;

/// Strength 0..4 as six layer gains and denoise values, between table rows.
export function strengthWavelets(s: number): Wavelets {
  const v = Math.min(4, Math.max(0, Number.isFinite(s) ? s : 0));
  const i = Math.min(3, Math.floor(v));
  const f = v - i;
  const lerp = (a: readonly number[], b: readonly number[]) => a.map((x, k) => fix(x + (b[k] - x) * f));
  return { layers: lerp(STRENGTH_GAINS[i], STRENGTH_GAINS[i + 1]), denoise: lerp(STRENGTH_DENOISE[i], STRENGTH_DENOISE[i + 1]) };
}

/// The strength the current wavelets match (0..3 in hundredths), or null
/// for custom scales (the slider then stands at 3.5).
export function shownStrength(w: Wavelets | null): number | null {
  if (!w || w.layers?.length !== 6 || w.denoise?.length !== 6) return null;
  let best = -1;
  let bestSum = Infinity;
  for (let k = 0; k <= 300; k++) {
    const s = k / 100;
    const ref = strengthWavelets(s);
    let sum = 0;
    for (let j = 0; j < 6; j++) sum += (w.layers[j] - ref.layers[j]) ** 2 + (w.denoise[j] - ref.denoise[j]) ** 2;
    if (sum < bestSum) {
      bestSum = sum;
      best = s;
    }
  }
  return bestSum < 0.01 ? Math.round(best * 100) / 100 : null;
}

/// The stop a strength reads as (within 0.03), else null.
export function strengthStop(s: number): 0 | 1 | 2 | 3 | null {
  for (const stop of [0, 1, 2, 3] as const) if (Math.abs(s - stop) <= 0.03 + 1e-9) return stop;
  return null;
}

export function sameWavelets(a: Wavelets | null, b: Wavelets | null, tolerance: number): boolean {
  if (!a || !b || a.layers.length !== b.layers.length || a.denoise.length !== b.denoise.length) return false;
  return a.layers.every((v, i) => Math.abs(v - b.layers[i]) <= tolerance) &&
    a.denoise.every((v, i) => Math.abs(v - b.denoise[i]) <= tolerance);
}

export const keptCount = (total: number, keep: number) => Math.max(1, Math.round(total * keep));

/// The share chips: 0.25, 0.55, 0.75 and 1, those near the recommendation
/// replaced by it, the current share added when it is none of them.
export function keepChips(recommendedKeep: number, current: number): number[] {
  const r = Math.min(1, Math.max(0.02, Number.isFinite(recommendedKeep) ? recommendedKeep : 0.55));
  const chips = [0.25, 0.55, 0.75, 1].filter((c) => Math.abs(c - r) > 0.005);
  chips.push(r);
  if (!chips.some((c) => Math.abs(c - current) <= 0.005)) chips.push(current);
  return chips.sort((a, b) => a - b);
}

export type ChipLabel = "all" | "recommended" | "best";
export const chipLabel = (share: number): ChipLabel =>
  share >= 0.999 ? "all" : Math.abs(share - 0.55) <= 0.005 ? "recommended" : "best";

/// A drag on the quality graph released at x (0..1 of the width).
export function shareAt(x: number, total: number): number {
  const q = Math.max(1, Math.round(Math.min(1, Math.max(0, x)) * total));
  return Math.min(1, Math.max(0.005, Math.round((q / total) * 100) / 100));
}

/// Options whose change needs a new stack (the others only re-sharpen).
export const RESTACK_KEYS = ["drizzlePixfrac", "keepFraction", "multipoint", "pointSpacing", "alignRgb"] as const;
export function needsRestack(before: Record<string, unknown>, after: Record<string, unknown>): boolean {
  return RESTACK_KEYS.some((k) => JSON.stringify(before[k]) !== JSON.stringify(after[k]));
}
