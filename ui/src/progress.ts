// The progress card's overall percentage: stage weights in the order a run
// passes through them, and a ratchet so the bar never moves back.

/// One step of a run: the back end's stage name, its share of the whole run,
/// where one stage name is passed twice the page's own word for it, and
/// where neighbouring steps report one progress between them the name of
/// that span.
export type RunStage = readonly [stage: string, weight: number, word?: string, span?: string];

/// A deep-sky run enters `finishing` twice: first for sharpening and
/// framing, before the looks are stretched, and again for the previews at
/// the end. The looks report the share of all three looks done, first under
/// `stretching` (the first look) and then under `denoising` (the others), so
/// those two steps count that share across both their weights.
export const DEEP_SKY_STAGES: ReadonlyArray<RunStage> = [
  ["reading", 5], ["analyzing", 10], ["calibrating", 10], ["registering", 20], ["stacking", 25],
  ["background", 5], ["color", 5], ["finishing", 4, "sharpening"], ["stretching", 8, undefined, "looks"],
  ["denoising", 5, undefined, "looks"], ["finishing", 3],
];
export const PLANETARY_STAGES: ReadonlyArray<RunStage> = [
  ["reading", 5], ["analyzing", 25], ["stacking", 60], ["finishing", 10],
];

/// The page's word key of a run step.
export const stageWordKey = (step: RunStage) => `workflow.stage.${step[2] ?? step[0]}`;

/// Where `stage` stands in the run when the run is at step `from`: the first
/// step at or after `from` with that name; -1 when the run has no such step
/// from there on.
export function stageIndex(stages: ReadonlyArray<RunStage>, stage: string, from = 0): number {
  for (let i = Math.max(0, from); i < stages.length; i++) if (stages[i][0] === stage) return i;
  return -1;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/// Overall percentage for stage `stage` at in-stage progress `p` (0..100),
/// the stage looked up from step `from` on. An unknown stage reports its own
/// progress.
export function overallPercent(stages: ReadonlyArray<RunStage>, stage: string, p: number, from = 0): number {
  const progress = clamp(Number.isFinite(p) ? p : 0, 0, 100);
  const at = stageIndex(stages, stage, from);
  if (at < 0) return progress;
  // The steps that share this step's progress: itself, or its whole span.
  const span = stages[at][3];
  let first = at;
  let last = at;
  if (span !== undefined) {
    while (first > 0 && stages[first - 1][3] === span) first--;
    while (last + 1 < stages.length && stages[last + 1][3] === span) last++;
  }
  const weight = (a: number, b: number) => stages.slice(a, b).reduce((s, [, w]) => s + w, 0);
  const total = weight(0, stages.length);
  return clamp(((weight(0, first) + (weight(first, last + 1) * progress) / 100) / total) * 100, 0, 100);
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

/// The finishing chain names the step it is in as the job's message; the
/// page words of those names. Any other message is shown as it came.
const FINER_STEPS: Readonly<Record<string, string>> = {
  "noise": "noise", "the stretch": "stretch", "star halos": "halos", "star cores": "cores", "detail": "detail",
  "star size": "starSize", "star colour": "starColour", "colour cast": "cast", "sky colour": "skyColour",
  "colour noise": "colourNoise", "narrowband stars": "narrowbandStars", "colour": "colour",
  "the black point": "blackPoint", "faint nebula": "faintNebula", "finishing": "finishing",
};

/// The words of a finer step. A look's own last steps come as "finishing"
/// too; while the looks are being made (any stage before the finishing
/// stage) they are that look's completion, not the finishing stage.
export function finerStepKey(message: string, stage?: string): string | null {
  const word = Object.prototype.hasOwnProperty.call(FINER_STEPS, message) ? FINER_STEPS[message] : null;
  if (word === "finishing" && stage !== undefined && stage !== "finishing") return "workflow.finer.lookDone";
  return word ? `workflow.finer.${word}` : null;
}
