// The colour tools' live preview on a 900 × 600 copy: one change recomputes
// the tables and every pixel. The dialog needs it well inside a frame
// (16 ms). Run with `npx vitest bench --run`.
import { bench, describe } from "vitest";
import { neutralColor, previewInto, type ColorAdjustments } from "../src/workspace/color";

const width = 900;
const height = 600;
const input = new Uint8ClampedArray(width * height * 4);
for (let i = 0; i < width * height; i++) input.set([(i * 37) % 256, (i * 91 + 13) % 256, (i * 53 + 7) % 256, 255], i * 4);
const out = new Uint8ClampedArray(input.length);

const tables: ColorAdjustments = { ...neutralColor(), histogram: { lo: 0.05, mid: 0.4, hi: 0.95 }, curve: { points: [[0, 0], [0.25, 0.18], [0.75, 0.82], [1, 1]] } };
const everything: ColorAdjustments = {
  ...tables,
  scnr: { mode: "averageNeutral", amount: 0.8, preserveLightness: true, cast: "green" },
  saturation: { amount: 0.5, backgroundProtection: 0.1, hueRange: null },
  temperature: { temperature: 0.3, tint: -0.1 },
};

describe("colour-tools preview, 900 × 600", () => {
  bench("levels and curve", () => previewInto(tables, input, out));
  bench("every step", () => previewInto(everything, input, out));
});
