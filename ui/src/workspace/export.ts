// The export panel's arithmetic: presets and formats, the written size
// (reduced to a preset's edge, held at the camera's resolution for an
// upscaled planetary stack, or written at twice the size), file stems, the
// stored observer initials and the caption's integration line.

export type Format = "tiff" | "png" | "fits" | "jpeg";
export type PresetId = "maximumQuality" | "print" | "wallpaper" | "socialMedia" | "instagram";
export interface Preset { id: PresetId; format: Format; maxEdge: number | null; quality: number }

export const PRESETS: readonly Preset[] = [
  { id: "maximumQuality", format: "tiff", maxEdge: null, quality: 100 },
  { id: "print", format: "tiff", maxEdge: null, quality: 100 },
  { id: "wallpaper", format: "png", maxEdge: 3840, quality: 100 },
  { id: "socialMedia", format: "jpeg", maxEdge: 2048, quality: 92 },
  { id: "instagram", format: "jpeg", maxEdge: 1080, quality: 95 },
];
export const presetById = (id: PresetId) => PRESETS.find((p) => p.id === id)!;

export const FORMATS: readonly Format[] = ["tiff", "png", "fits", "jpeg"];
export const EXTENSION: Record<Format, string> = { tiff: "tif", png: "png", fits: "fits", jpeg: "jpg" };
export const LOSSLESS: Record<Format, boolean> = { tiff: true, png: true, fits: true, jpeg: false };

export type SizeFlag = "camera" | "resized" | "full";
export interface OutputSize {
  width: number; height: number;          // written size before any doubling
  maxEdge?: number; upscale?: 2;          // what the request carries
  flag: SizeFlag;
  twiceOffered: boolean; twice: boolean;  // "Write at twice the size" offered / applied
  shownWidth: number; shownHeight: number; twiceFlag: boolean;
}

/// The size a picture of `width`×`height` is written at. `camera` is the
/// camera's long side for planetary results (null otherwise), `presetEdge`
/// the preset's maximum long edge. With twice the size on, a preset's edge
/// is sent with the doubling, so the back end stops at that edge: a
/// 1200 px picture saved for a 2048 px preset comes out 2048 px, not 2400.
export function outputSize(width: number, height: number, camera: number | null, presetEdge: number | null,
  twiceOn: boolean): OutputSize {
  const w = Math.max(1, Number.isFinite(width) ? width : 1);
  const h = Math.max(1, Number.isFinite(height) ? height : 1);
  const long = Math.max(w, h);
  const upscaled = camera !== null && camera > 0 && camera < long;
  let target = presetEdge !== null ? Math.min(presetEdge, long) : long;
  if (upscaled) target = Math.min(target, camera!);
  const outW = Math.max(1, Math.round((w * target) / long));
  const outH = Math.max(1, Math.round((h * target) / long));
  let maxEdge = target < long ? target : undefined;
  const flag: SizeFlag = upscaled && target === camera ? "camera" : target < long ? "resized" : "full";
  const twiceOffered = long < 2000 && flag !== "camera";
  const twice = twiceOffered && twiceOn;
  let factor = 1;
  if (twice) {
    if (presetEdge !== null) maxEdge = presetEdge;
    factor = maxEdge !== undefined ? Math.min(2, maxEdge / Math.max(outW, outH)) : 2;
  }
  return {
    width: outW, height: outH, flag, twiceOffered, twice,
    ...(maxEdge !== undefined ? { maxEdge } : {}),
    ...(twice ? { upscale: 2 as const } : {}),
    shownWidth: Math.round(outW * factor), shownHeight: Math.round(outH * factor),
    twiceFlag: twice && factor > 1,
  };
}

/// The long edge the picture is written at when held at the camera's
/// resolution, with no preset and no doubling: the camera's long side for an
/// upscaled planetary stack, else null (the picture's own size).
export const cameraSizeEdge = (width: number, height: number, camera: number | null): number | null =>
  outputSize(width, height, camera, null, false).maxEdge ?? null;

/// Runs of anything but letters, digits, "_" and "-" become "_".
export const sanitizeStem = (name: string) => name.replace(/[^\p{L}\p{N}_-]+/gu, "_");
/// The starless layers also keep ".".
export const sanitizeLayerName = (name: string) => name.replace(/[^\p{L}\p{N}_.-]+/gu, "_");

/// The stem a save proposes: the WinJUPOS stem when there is one, else the
/// target's (or session's) name and the look, or "stacked".
export function fileStem(winjupos: string | null, name: string, look: string, stacked: boolean): string {
  if (winjupos) return stacked ? `${winjupos}_stacked` : winjupos;
  return `${sanitizeStem(name || "nightloom")}_${stacked ? "stacked" : look}`;
}

/// Observer initials as stored: ASCII letters and digits only, at most 8.
export const cleanInitials = (typed: string) => typed.replace(/[^A-Za-z0-9]/g, "").slice(0, 8);

/// The integration line under a caption: frames and whole minutes (at least 1).
export const integrationMinutes = (totalExposureSec: number) =>
  Math.max(1, Math.round((Number.isFinite(totalExposureSec) ? totalExposureSec : 0) / 60));

/// The gift card's file name: the recipient (or "gift") with non-word runs
/// replaced.
export const giftFileName = (recipient: string) =>
  `${(recipient.trim() || "gift").replace(/\W+/g, "_")}_nightloom_print.png`;

export type GiftTitle =
  | { kind: "night"; occasion: "birthday" | "special" }
  | { kind: "galaxy" }
  | { kind: "cluster"; occasion: "birthday" | "special" }
  | { kind: "named"; name: string; occasion: "birthday" | "special" };

/// Which title the gift card starts with, from the occasion and the target.
export function giftTitle(occasion: string, target: { name: string; kind: string } | null): GiftTitle {
  const o = occasion === "birthday" ? "birthday" : "special";
  if (!target || !target.name) return { kind: "night", occasion: o };
  if (target.kind === "galaxy") return { kind: "galaxy" };
  if (target.kind === "globularCluster" || target.kind === "openCluster") return { kind: "cluster", occasion: o };
  return { kind: "named", name: target.name.toUpperCase(), occasion: o };
}

/// The date-and-time caption's lines; null when there is nothing to say.
export function solarCaptionLines(facts: { timeUt?: string | null; filter?: string | null; telescope?: string | null;
  camera?: string | null; framesStacked?: number | null }, filterName: (f: string) => string,
framesText: (n: number) => string): { text: string; secondLine: string | null } | null {
  const first = [facts.timeUt ?? "", facts.filter ? filterName(facts.filter) : ""].filter((s) => s).join(" · ");
  const second = [facts.telescope ?? "", facts.camera ?? "",
    facts.framesStacked && facts.framesStacked > 0 ? framesText(facts.framesStacked) : ""].filter((s) => s).join(" · ");
  if (!first && !second) return null;
  if (!first) return { text: second, secondLine: null };
  return { text: first, secondLine: second || null };
}
