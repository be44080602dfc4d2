// The warning that a picture was processed before it reached us. The back
// end measures three marks of earlier processing (`alreadyProcessed` of the
// analysis: {blotch, blocks, framePx}, or null); the page names those that
// reach their level, in one line.

import { h } from "./dom";

/// The levels at which a mark counts.
///   blotch:  how much larger the dark background's large-scale variation is
///            than its fine texture, minus 1: 1.0 means at least twice it.
///   blocks:  how much larger the luminance steps on 8-pixel block
///            boundaries are than elsewhere, minus 1: 0.25 means 25 % above.
///   framePx: width of the widest coloured margin in pixels.
export const PROCESSED_LEVELS = { blotch: 1.0, blocks: 0.25, framePx: 2 } as const;

export interface ProcessingMarks {
  blotch: number;
  blocks: number;
  framePx: number;
}

export type CountedMark = { kind: "blotch" } | { kind: "blocks" } | { kind: "frame"; px: number };

interface Words {
  t(key: string, values?: Readonly<Record<string, string | number>>): string;
  list(items: readonly string[]): string;
}

const finite = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/// The marks that count, in a fixed order (blotches, blocks, frame); none
/// for a missing record or one that is not an object. A value that is not a
/// finite number counts as absent.
export function countedMarks(marks: unknown): CountedMark[] {
  if (!marks || typeof marks !== "object") return [];
  const m = marks as Partial<Record<keyof ProcessingMarks, unknown>>;
  const out: CountedMark[] = [];
  const blotch = finite(m.blotch);
  if (blotch !== null && blotch >= PROCESSED_LEVELS.blotch) out.push({ kind: "blotch" });
  const blocks = finite(m.blocks);
  if (blocks !== null && blocks >= PROCESSED_LEVELS.blocks) out.push({ kind: "blocks" });
  const px = finite(m.framePx);
  if (px !== null && px >= PROCESSED_LEVELS.framePx) out.push({ kind: "frame", px: Math.round(px) });
  return out;
}

/// The warning's text, or null when no mark counts.
export function alreadyProcessedText(marks: unknown, words: Words): string | null {
  const counted = countedMarks(marks);
  if (counted.length === 0) return null;
  const names = counted.map((c) => c.kind === "frame"
    ? words.t("analysis.alreadyProcessed.frame", { n: c.px })
    : words.t(`analysis.alreadyProcessed.${c.kind}`));
  return words.t("analysis.alreadyProcessed", { marks: words.list(names) });
}

/// The warning as a note of the analysis summary (its text a text node), or
/// null when no mark counts.
export function alreadyProcessedNote(marks: unknown, words: Words): HTMLElement | null {
  const text = alreadyProcessedText(marks, words);
  return text === null ? null : h("p", { class: "note warn", id: "already-processed" }, text);
}
