// The frame record (quarter turns, flips, crop) and the crop draft: a
// rectangle in fractions of the shown picture with eight grips, composed
// with the crop already applied.

export type Crop = [number, number, number, number];
export interface Frame { rotate: number; flipH: boolean; flipV: boolean; crop: Crop | null }

export const neutralFrame = (): Frame => ({ rotate: 0, flipH: false, flipV: false, crop: null });
export const isNeutralFrame = (f: Frame) => f.rotate % 4 === 0 && !f.flipH && !f.flipV && f.crop === null;
export const sameFrame = (a: Frame, b: Frame) => JSON.stringify(a) === JSON.stringify(b);

export const turnLeft = (f: Frame): Frame => ({ ...f, rotate: (f.rotate + 3) % 4 });
export const turnRight = (f: Frame): Frame => ({ ...f, rotate: (f.rotate + 1) % 4 });
export const flipH = (f: Frame): Frame => ({ ...f, flipH: !f.flipH });
export const flipV = (f: Frame): Frame => ({ ...f, flipV: !f.flipV });

/// The first draft: inset, or the whole picture when a crop is edited.
export const firstDraft = (f: Frame): Crop => (f.crop ? [0, 0, 1, 1] : [0.1, 0.1, 0.9, 0.9]);

const round = (x: number) => Math.round(x * 1e9) / 1e9;

/// The draft applied within the current crop.
export function composeCrop(current: Crop | null, draft: Crop): Crop {
  if (!current) return draft.map(round) as Crop;
  const [c0, c1, c2, c3] = current;
  const w = c2 - c0;
  const h = c3 - c1;
  return [c0 + draft[0] * w, c1 + draft[1] * h, c0 + draft[2] * w, c1 + draft[3] * h].map(round) as Crop;
}

export const MIN_SPAN = 0.05;
export type Grip = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";
export const GRIPS: readonly Grip[] = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/// A grip moved to the point (x, y): its edges follow, kept inside 0..1
/// and at least MIN_SPAN from the opposite edge.
export function dragGrip(d: Crop, grip: Grip, x: number, y: number): Crop {
  let [x0, y0, x1, y1] = d;
  if (grip.includes("w")) x0 = clamp(x, 0, x1 - MIN_SPAN);
  if (grip.includes("e")) x1 = clamp(x, x0 + MIN_SPAN, 1);
  if (grip.includes("n")) y0 = clamp(y, 0, y1 - MIN_SPAN);
  if (grip.includes("s")) y1 = clamp(y, y0 + MIN_SPAN, 1);
  return [x0, y0, x1, y1];
}

/// The whole draft moved by (dx, dy), kept inside the picture.
export function moveDraft(d: Crop, dx: number, dy: number): Crop {
  const w = d[2] - d[0];
  const h = d[3] - d[1];
  const x0 = clamp(d[0] + dx, 0, 1 - w);
  const y0 = clamp(d[1] + dy, 0, 1 - h);
  return [x0, y0, x0 + w, y0 + h];
}
