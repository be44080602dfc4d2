// The finishing adjustments: sixteen values, null meaning automatic; the
// sliders with their ranges; the sharpness stops; the sky shortcuts; and
// the automatic values the result's tuning record supplies.

export interface Wavelets { layers: number[]; denoise: number[] }
export interface Adjustments {
  exposure: number | null; contrast: number | null; blackPoint: number | null; highlights: number | null;
  saturation: number | null; denoise: number | null; sharpening: number | null; starReduction: number | null;
  starSaturation: number | null; backgroundCorrection: number | null; detail: number | null;
  colorBalance: [number, number, number] | null; wavelets: Wavelets | null;
  levelsBlack: number | null; levelsMid: number | null; levelsWhite: number | null;
}

export function autoAdjustments(): Adjustments {
  return {
    exposure: null, contrast: null, blackPoint: null, highlights: null, saturation: null, denoise: null,
    sharpening: null, starReduction: null, starSaturation: null, backgroundCorrection: null, detail: null,
    colorBalance: null, wavelets: null, levelsBlack: null, levelsMid: null, levelsWhite: null,
  };
}

export const anySet = (a: Adjustments) => Object.values(a).some((v) => v !== null);

export type SliderKey = "exposure" | "contrast" | "blackPoint" | "highlights" | "saturation" | "denoise" |
  "sharpening" | "starReduction" | "starSaturation" | "backgroundCorrection";
export interface Slider { key: SliderKey; min: number; max: number; step: number; neutral: number; digits: number; times: boolean }

export const SLIDERS: readonly Slider[] = [
  { key: "exposure", min: -1, max: 1, step: 0.02, neutral: 0, digits: 2, times: false },
  { key: "contrast", min: -1, max: 1, step: 0.02, neutral: 0, digits: 2, times: false },
  { key: "blackPoint", min: 0, max: 0.4, step: 0.005, neutral: 0.16, digits: 3, times: false },
  { key: "highlights", min: 0, max: 0.95, step: 0.01, neutral: 0.6, digits: 2, times: false },
  { key: "saturation", min: 0, max: 2, step: 0.02, neutral: 1.15, digits: 2, times: true },
  { key: "denoise", min: 0, max: 2, step: 0.05, neutral: 1, digits: 2, times: true },
  { key: "sharpening", min: 0, max: 1, step: 0.02, neutral: 0.25, digits: 2, times: false },
  { key: "starReduction", min: 0, max: 1, step: 0.02, neutral: 0.3, digits: 2, times: false },
  { key: "starSaturation", min: 0.5, max: 2.5, step: 0.05, neutral: 1, digits: 2, times: true },
  { key: "backgroundCorrection", min: 0, max: 2, step: 0.05, neutral: 1, digits: 2, times: true },
];

/// The sliders a planetary result offers, under "Finishing".
export const PLANETARY_SLIDERS: readonly SliderKey[] = ["exposure", "contrast", "highlights", "saturation", "denoise"];

export interface Tuning {
  effective?: Record<string, number>;
  notes?: Array<{ parameter: string; from?: number; to: number; reason?: string }>;
}

const TUNING_TO_SLIDER: Record<string, SliderKey> = {
  exposure: "exposure", background: "blackPoint", denoise: "denoise", contrast: "contrast",
  saturation: "saturation", stars: "starReduction", highlights: "highlights", sharpening: "sharpening",
};

/// The automatic value of each slider the tuning record names (a note's
/// `to` overriding the effective value); non-finite values are ignored.
export function tuningValues(tuning: Tuning | null | undefined): Partial<Record<SliderKey, number>> {
  const out: Partial<Record<SliderKey, number>> = {};
  if (!tuning) return out;
  for (const [name, v] of Object.entries(tuning.effective ?? {})) {
    const key = TUNING_TO_SLIDER[name];
    if (key && typeof v === "number" && Number.isFinite(v)) out[key] = v;
  }
  for (const n of tuning.notes ?? []) {
    const key = TUNING_TO_SLIDER[n?.parameter];
    if (key && typeof n.to === "number" && Number.isFinite(n.to)) out[key] = n.to;
  }
  return out;
}

/// The value shown in a slider's number: the set value, else the tuning
/// value, else the neutral one.
export function shownValue(a: Adjustments, s: Slider, tuning: Partial<Record<SliderKey, number>>): number {
  return a[s.key] ?? tuning[s.key] ?? s.neutral;
}

/// The AUTO chip: a set value back to automatic, an automatic one set to
/// what is shown.
export function toggleAuto(a: Adjustments, s: Slider, tuning: Partial<Record<SliderKey, number>>): Adjustments {
  return { ...a, [s.key]: a[s.key] === null ? (tuning[s.key] ?? s.neutral) : null };
}

export const SHARPNESS_STOPS = [0, 1, 2, 3] as const;

/// A sharpness stop: `detail` (null for Natural), with the sliders that
/// would override it cleared.
export function setStop(a: Adjustments, stop: number): Adjustments {
  return { ...a, detail: stop === 1 ? null : stop, sharpening: null, denoise: null, backgroundCorrection: null };
}

/// The stop shown active, or null ("custom") when a slider overrides it.
export function activeStop(a: Adjustments): number | null {
  if (a.sharpening !== null || a.denoise !== null || a.backgroundCorrection !== null) return null;
  const d = a.detail ?? 1;
  return SHARPNESS_STOPS.find((s) => Math.abs(s - d) <= 0.001) ?? null;
}

/// "Darker sky" (−0.15) and "Lighter sky" (+0.15) on exposure and contrast.
export function skyStep(a: Adjustments, delta: number, tuning: Partial<Record<SliderKey, number>>): Adjustments {
  const step = (key: "exposure" | "contrast") => {
    const from = a[key] ?? tuning[key] ?? 0;
    return Math.min(1, Math.max(-1, Math.round((from + delta) * 100) / 100));
  };
  return { ...a, exposure: step("exposure"), contrast: step("contrast") };
}

/// A number as the slider shows it: fixed digits, "×" for factors.
export function formatSlider(s: Slider, v: number, format: (v: number, digits: number) => string): string {
  return `${format(v, s.digits)}${s.times ? "×" : ""}`;
}
