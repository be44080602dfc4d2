// The decisions of the compose and mosaic dialogs that do not need a screen:
// the compose footer and notes, the mosaic's raw-frame check and its list.
import { baseName } from "./paths";

export type Slot = "red" | "green" | "blue" | "luminance" | "unused";

export interface ChannelInput {
  path: string;
  slot: Slot;
  fileName: string;
  filter: string | null;
  wavelengthNm: number | null;
  assignedByWavelength: boolean;
  width: number;
  height: number;
  weight: number;
  plane: number | null;
  /// Why the file could not be read (its row is then 0 × 0).
  readError?: string;
}

export type ComposeFooter =
  | { key: "compose.footer.none" }
  | { key: "compose.footer.oneBand" }
  | { key: "compose.footer.bands" | "compose.footer.bandsLum"; n: number };

export type ComposeNote =
  | { key: "compose.sizes"; sizes: string }
  | { key: "compose.wavelength" }
  | { key: "compose.hoo" }
  | { key: "compose.unassigned"; n: number };

export function assigned(rows: readonly ChannelInput[]): ChannelInput[] {
  return rows.filter((r) => r.slot !== "unused");
}

/// Distinct colour slots among the assigned rows (luminance is not a colour).
export function colourBands(rows: readonly ChannelInput[]): Set<Slot> {
  return new Set(assigned(rows).filter((r) => r.slot !== "luminance").map((r) => r.slot));
}

export function composeFooter(rows: readonly ChannelInput[]): ComposeFooter {
  if (assigned(rows).length === 0) return { key: "compose.footer.none" };
  const bands = colourBands(rows).size;
  if (bands < 2) return { key: "compose.footer.oneBand" };
  const lum = assigned(rows).some((r) => r.slot === "luminance");
  return { key: lum ? "compose.footer.bandsLum" : "compose.footer.bands", n: bands };
}

export const canCompose = (rows: readonly ChannelInput[]) => colourBands(rows).size >= 2;

const OIII = /(?<![A-Za-z0-9])(OIII|O3)(?![A-Za-z0-9])|5007|f502/i;

export function composeNotes(rows: readonly ChannelInput[]): ComposeNote[] {
  const notes: ComposeNote[] = [];
  const on = assigned(rows);
  const sizes = [...new Set(on.map((r) => `${r.width}×${r.height}`))];
  if (sizes.length > 1) notes.push({ key: "compose.sizes", sizes: sizes.join(", ") });
  if (on.some((r) => r.assignedByWavelength)) notes.push({ key: "compose.wavelength" });
  const bands = colourBands(rows);
  const green = on.find((r) => r.slot === "green");
  const hoo =
    bands.has("red") && bands.has("green") && !bands.has("blue") && green !== undefined &&
    (OIII.test(green.filter ?? "") || OIII.test(green.fileName));
  if (hoo) notes.push({ key: "compose.hoo" });
  else if (bands.size === 1 || bands.size === 2) notes.push({ key: "compose.unassigned", n: 3 - bands.size });
  return notes;
}

/// The raw frames among chosen panels: all of them beyond 40 files, else
/// those named "light_…" or "light-…".
export function rawFrames(paths: readonly string[]): string[] {
  if (paths.length > 40) return [...paths];
  return paths.filter((p) => /^light[_-]/i.test(baseName(p)));
}

/// The panel list with `added` appended, without duplicates.
export function addPanels(list: readonly string[], added: readonly string[]): string[] {
  const out = [...list];
  for (const p of added) if (!out.includes(p)) out.push(p);
  return out;
}

export function mosaicFooter(count: number): { key: string; n?: number } {
  if (count === 0) return { key: "mosaic.footer.none" };
  if (count === 1) return { key: "mosaic.footer.one" };
  return { key: "mosaic.footer.many", n: count };
}
