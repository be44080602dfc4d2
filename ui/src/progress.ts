// The progress card's overall percentage: stage weights in run order, and a
// ratchet so the bar never moves back.

export const DEEP_SKY_STAGES: ReadonlyArray<readonly [string, number]> = [
  ["reading", 5], ["analyzing", 10], ["calibrating", 10], ["registering", 20], ["stacking", 25],
  ["background", 5], ["color", 5], ["stretching", 10], ["denoising", 5], ["finishing", 5],
];
export const PLANETARY_STAGES: ReadonlyArray<readonly [string, number]> = [
  ["reading", 5], ["analyzing", 25], ["stacking", 60], ["finishing", 10],
];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/// Overall percentage for stage `stage` at in-stage progress `p` (0..100).
/// An unknown stage reports its own progress.
export function overallPercent(stages: ReadonlyArray<readonly [string, number]>, stage: string, p: number): number {
  const progress = clamp(Number.isFinite(p) ? p : 0, 0, 100);
  const at = stages.findIndex(([name]) => name === stage);
  if (at < 0) return progress;
  const total = stages.reduce((s, [, w]) => s + w, 0);
  const before = stages.slice(0, at).reduce((s, [, w]) => s + w, 0);
  return clamp(((before + (stages[at][1] * progress) / 100) / total) * 100, 0, 100);
}

/// Keeps the largest value seen since the card appeared.
export class Ratchet {
  private best = 0;
  see(value: number): number {
    if (value > this.best) this.best = value;
    return this.best;
  }
  get value(): number {
    return this.best;
  }
}

/// "m:ss", from one hour "h:mm:ss".
export function elapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}
