// The result workspace's logic: render scheduling, history, levels, crop,
// the colour-tools preview against a scalar reference, export sizes and
// names, and the planetary share and sharpening arithmetic.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { RenderScheduler, SingleFlight, type Scheduled } from "../src/workspace/scheduler";
import { History } from "../src/workspace/history";
import { handleKey, positions, setHandle, logHeights } from "../src/workspace/levels";
import { composeCrop, dragGrip, firstDraft, moveDraft, neutralFrame, turnLeft, turnRight } from "../src/workspace/frame";
import {
  castWording, channelTables, curveTable, histogramTransform, isNeutralColor, measuredCast, neutralColor,
  previewInto, previewPixel, readTable, scnrPixel, type ColorAdjustments,
} from "../src/workspace/color";
import {
  activeStop, autoAdjustments, setStop, skyStep, SLIDERS, toggleAuto, tuningValues,
} from "../src/workspace/adjust";
import {
  cameraSizeEdge, cleanInitials, fileStem, giftFileName, giftTitle, integrationMinutes, outputSize, presetById, sanitizeLayerName,
  solarCaptionLines,
} from "../src/workspace/export";
import {
  chipLabel, keepChips, keptCount, needsRestack, shareAt, shownStrength, strengthStop, strengthWavelets,
} from "../src/workspace/planetary";
import { addReason, enhanceNote, enhanceProgress, enhanceReport } from "../src/workspace/enhance_view";
import cases from "./colortools_cases.json";

describe("render scheduling", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  test("a continuous drag: quick renders only when the quick timer is free, one full render 450 ms after the last move", () => {
    const sent: Array<{ at: number; quick: boolean; v: number }> = [];
    const start = Date.now();
    const s = new RenderScheduler<number>((j: Scheduled<number>) => sent.push({ at: Date.now() - start, quick: j.quick, v: j.request }));
    for (let t = 0; t <= 200; t += 10) {
      s.push(t);
      vi.advanceTimersByTime(10);
    }
    vi.advanceTimersByTime(1000);
    expect(sent.filter((x) => x.quick).map((x) => x.at)).toEqual([40, 80, 120, 160, 200, 240]);
    expect(sent.filter((x) => !x.quick)).toEqual([{ at: 650, quick: false, v: 200 }]);
    expect(sent.filter((x) => x.quick).map((x) => x.v)).toEqual([30, 70, 110, 150, 190, 200]);
  });

  test("cancel sends nothing more", () => {
    const sent: unknown[] = [];
    const s = new RenderScheduler<number>((j) => sent.push(j));
    s.push(1);
    s.cancel();
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([]);
    expect(s.pending).toBe(false);
  });

  test("the queue runs one at a time and only the newest waits", async () => {
    vi.useRealTimers();
    const releases: Array<() => void> = [];
    const ran: number[] = [];
    const busy: boolean[] = [];
    const q = new SingleFlight<number>((n) => { ran.push(n); return new Promise<void>((r) => releases.push(r)); }, (b) => busy.push(b));
    q.add(1); q.add(2); q.add(3); q.add(4);
    expect(ran).toEqual([1]);
    releases[0]();
    await Promise.resolve(); await Promise.resolve();
    expect(ran).toEqual([1, 4]);
    releases[1]();
    await Promise.resolve(); await Promise.resolve();
    expect(busy).toEqual([true, false]);
    expect(q.busy).toBe(false);
  });
});

describe("history", () => {
  test("201 snapshots keep the first and the newest 199", () => {
    const h = new History<{ n: number }>({ n: 0 });
    for (let n = 1; n <= 200; n++) h.push({ n });
    expect(h.size).toBe(200);
    expect(h.at(0)).toEqual({ n: 0 });
    expect(h.at(1)).toEqual({ n: 2 });
    expect(h.current()).toEqual({ n: 200 });
  });
  test("undo right after a reset does nothing", () => {
    const h = new History({ n: 0 });
    h.push({ n: 1 });
    h.reset({ n: 5 });
    expect(h.undo()).toBeNull();
    expect(h.canRedo).toBe(false);
  });
  test("an equal snapshot is not pushed; a push after undo drops the redo steps; back to start can be undone", () => {
    const h = new History({ n: 0 });
    expect(h.push({ n: 0 })).toBe(false);
    h.push({ n: 1 }); h.push({ n: 2 });
    expect(h.undo()).toEqual({ n: 1 });
    h.push({ n: 3 });
    expect(h.redo()).toBeNull();
    expect(h.backToStart()).toEqual({ n: 0 });
    expect(h.undo()).toEqual({ n: 3 });
  });
});

describe("levels", () => {
  const auto = { levelsBlack: null, levelsMid: null, levelsWhite: null };
  test("black dragged past white stops at white − 0.01", () => {
    expect(setHandle({ ...auto, levelsWhite: 0.6 }, "black", 0.9).levelsBlack).toBe(0.59);
    expect(setHandle(auto, "black", 2).levelsBlack).toBe(0.99);
  });
  test.each([
    ["white below black", { levelsBlack: 0.3, levelsMid: null, levelsWhite: null }, "white", 0.1, "levelsWhite", 0.31],
    ["midtones below black", { levelsBlack: 0.3, levelsMid: null, levelsWhite: 0.8 }, "mid", 0.0, "levelsMid", 0.305],
    ["midtones above white", { levelsBlack: 0.3, levelsMid: null, levelsWhite: 0.8 }, "mid", 0.95, "levelsMid", 0.795],
    ["black past a set midtones", { levelsBlack: null, levelsMid: 0.4, levelsWhite: null }, "black", 0.5, "levelsBlack", 0.395],
    ["white below a set midtones", { levelsBlack: null, levelsMid: 0.4, levelsWhite: null }, "white", 0.2, "levelsWhite", 0.405],
  ] as const)("%s", (_, start, handle, v, key, expected) => {
    expect(setHandle({ ...start }, handle, v)[key]).toBeCloseTo(expected, 9);
  });
  test("keys move a handle; Delete makes it automatic; NaN changes nothing", () => {
    expect(handleKey(auto, "black", "ArrowRight", false)!.levelsBlack).toBe(0.005);
    expect(handleKey(auto, "black", "ArrowRight", true)!.levelsBlack).toBe(0.05);
    expect(handleKey({ ...auto, levelsWhite: 0.5 }, "white", "End", false)!.levelsWhite).toBe(1);
    expect(handleKey({ ...auto, levelsMid: 0.3 }, "mid", "Delete", false)!.levelsMid).toBeNull();
    expect(handleKey(auto, "mid", "x", false)).toBeNull();
    expect(setHandle(auto, "mid", NaN)).toEqual(auto);
    expect(positions({ levelsBlack: 0.2, levelsMid: null, levelsWhite: 0.6 }).mid).toBeCloseTo(0.4);
  });
  test("histogram heights are logarithmic and ignore bad counts", () => {
    const h = logHeights([0, 9, 99, NaN, -1]);
    expect(h[2]).toBe(1);
    expect(h[1]).toBeCloseTo(Math.log(10) / Math.log(100));
    expect([h[0], h[3], h[4]]).toEqual([0, 0, 0]);
  });
});

describe("frame and crop", () => {
  test("a crop applied twice composes", () => {
    const first = composeCrop(null, [0.1, 0.1, 0.9, 0.9]);
    expect(composeCrop(first, [0.5, 0.5, 1, 1])).toEqual([0.5, 0.5, 0.9, 0.9]);
  });
  test("the draft starts inset, or whole when editing a crop", () => {
    expect(firstDraft(neutralFrame())).toEqual([0.1, 0.1, 0.9, 0.9]);
    expect(firstDraft({ ...neutralFrame(), crop: [0.2, 0.2, 0.5, 0.5] })).toEqual([0, 0, 1, 1]);
  });
  test("grips keep edges 0.05 apart and inside; a moved draft stays inside", () => {
    expect(dragGrip([0.1, 0.1, 0.9, 0.9], "nw", 0.88, -0.2)).toEqual([0.85, 0, 0.9, 0.9]);
    expect(dragGrip([0.1, 0.1, 0.9, 0.9], "e", 1.4, 0.5)).toEqual([0.1, 0.1, 1, 0.9]);
    expect(moveDraft([0.1, 0.1, 0.5, 0.5], 0.9, -0.3).map((v) => Math.round(v * 1e9) / 1e9)).toEqual([0.6, 0, 1, 0.4]);
  });
  test("quarter turns wrap", () => {
    expect(turnLeft(neutralFrame()).rotate).toBe(3);
    expect(turnRight({ ...neutralFrame(), rotate: 3 }).rotate).toBe(0);
  });
});

describe("colour-tools preview", () => {
  test.each(cases.levels)("levels $levels at $in", (c) => {
    const [lo, mid, hi] = c.levels;
    expect(Math.abs(histogramTransform({ lo, mid, hi }, c.in) - c.expected)).toBeLessThanOrEqual(c.tolerance ?? 1e-5);
  });
  test.each(cases.scnr)("cast $cast $mode $amount on $in", (c) => {
    const out = scnrPixel({ mode: c.mode as "averageNeutral", amount: c.amount, preserveLightness: c.preserveLightness,
      cast: c.cast as "green" }, c.in as [number, number, number]);
    out.forEach((v, i) => expect(v).toBeCloseTo(c.expected[i], 6));
  });
  test("preserve lightness keeps the luma", () => {
    const [r, g, b] = scnrPixel({ mode: "averageNeutral", amount: 1, preserveLightness: true, cast: "green" }, [0.2, 0.6, 0.4]);
    expect(0.2126 * r + 0.7152 * g + 0.0722 * b).toBeCloseTo(0.2126 * 0.2 + 0.7152 * 0.6 + 0.0722 * 0.4, 9);
  });
  test("a curve through [0.5, 0.5] is the identity; a gentle S is monotone and keeps its ends", () => {
    const id = curveTable({ points: [[0, 0], [0.5, 0.5], [1, 1]] }, 1024);
    for (let j = 0; j < 1024; j++) expect(id[j]).toBeCloseTo(j / 1023, 6);
    const s = curveTable({ points: [[0, 0], [0.25, 0.18], [0.75, 0.82], [1, 1]] }, 512);
    for (let j = 1; j < 512; j++) expect(s[j]).toBeGreaterThanOrEqual(s[j - 1]);
    expect(readTable(s, 0.25)).toBeCloseTo(0.18, 3);
    expect([s[0], s[511]]).toEqual([0, 1]);
  });
  test("curves with NaN points or a single point fall back to the identity", () => {
    const t = curveTable({ points: [[0, 0], [NaN, 0.9], [0.5, NaN], [1, 1]] }, 256);
    expect(t[128]).toBeCloseTo(128 / 255, 6);
    expect(curveTable({ points: [[0.3, 0.7]] }, 3)).toEqual(new Float32Array([0, 0.5, 1]));
  });
  test("the neutral record copies the picture; a set record matches the scalar reference on every pixel", () => {
    const n = 64;
    const input = new Uint8ClampedArray(n * 4);
    for (let i = 0; i < n; i++) input.set([(i * 37) % 256, (i * 91 + 13) % 256, (i * 53 + 7) % 256, 255], i * 4);
    const out = new Uint8ClampedArray(n * 4);
    previewInto(neutralColor(), input, out);
    expect(out).toEqual(input);
    expect(isNeutralColor(neutralColor())).toBe(true);
    const c: ColorAdjustments = {
      ...neutralColor(),
      histogram: { lo: 0.05, mid: 0.4, hi: 0.95 },
      curve: { points: [[0, 0], [0.35, 0.45], [1, 1]] },
      scnr: { mode: "maximumNeutral", amount: 0.7, preserveLightness: true, cast: "magenta" },
      saturation: { amount: 0.6, backgroundProtection: 0.1, hueRange: [0.92, 0.08] },
      temperature: { temperature: 0.4, tint: -0.2 },
    };
    previewInto(c, input, out);
    const tables = channelTables(c);
    for (let i = 0; i < n; i++) {
      const ref = previewPixel(c, [input[i * 4], input[i * 4 + 1], input[i * 4 + 2]], tables);
      expect([out[i * 4], out[i * 4 + 1], out[i * 4 + 2], out[i * 4 + 3]]).toEqual([...ref, 255]);
    }
  });
  test("temperature gains keep the luma at one", () => {
    const px = previewPixel({ ...neutralColor(), temperature: { temperature: 1, tint: 0 } }, [128, 128, 128]);
    expect(px[0]).toBeGreaterThan(px[2]);
  });
  test("the measured cast", () => {
    const bins = (at: number) => Array.from({ length: 100 }, (_, i) => (i === at ? 10 : 0));
    const m = measuredCast([bins(40), bins(50), bins(40)])!;
    expect(m).toBeCloseTo(0.1, 9);
    expect(castWording(m)).toBe("above");
    expect(castWording(-0.02)).toBe("below");
    expect(castWording(0.005)).toBe("none");
    expect(measuredCast([bins(1)])).toBeNull();
  });
});

describe("adjustments", () => {
  const tuning = tuningValues({ effective: { exposure: 0.1, background: 0.2, stars: NaN }, notes: [{ parameter: "exposure", to: 0.3 }] });
  test("the tuning map, a note overriding the effective value", () => {
    expect(tuning).toEqual({ exposure: 0.3, blackPoint: 0.2 });
  });
  test("darker sky starts from the set, else the tuning, else 0; clamped", () => {
    const a = skyStep(autoAdjustments(), -0.15, tuning);
    expect([a.exposure, a.contrast]).toEqual([0.15, -0.15]);
    expect(skyStep({ ...autoAdjustments(), exposure: 0.95 }, 0.15, {}).exposure).toBe(1);
  });
  test("stops clear the overriding sliders; a set slider reads custom", () => {
    const a = setStop({ ...autoAdjustments(), sharpening: 0.5, denoise: 1 }, 3);
    expect([a.detail, a.sharpening, a.denoise]).toEqual([3, null, null]);
    expect(activeStop(autoAdjustments())).toBe(1);
    expect(activeStop({ ...autoAdjustments(), sharpening: 0.2 })).toBeNull();
  });
  test("the AUTO chip sets the shown value, and back", () => {
    const exposure = SLIDERS[0];
    const set = toggleAuto(autoAdjustments(), exposure, tuning);
    expect(set.exposure).toBe(0.3);
    expect(toggleAuto(set, exposure, tuning).exposure).toBeNull();
    expect(toggleAuto(autoAdjustments(), SLIDERS[4], {}).saturation).toBe(1.15);
  });
});

describe("export", () => {
  test.each([
    ["Instagram", 1200, 800, null, "instagram", { width: 1080, height: 720, maxEdge: 1080, upscale: 2, shownWidth: 1080, shownHeight: 720, twiceFlag: false, flag: "resized" }],
    ["Social media", 1200, 800, null, "socialMedia", { width: 1200, height: 800, maxEdge: 2048, upscale: 2, shownWidth: 2048, shownHeight: 1365, twiceFlag: true, flag: "full" }],
    ["maximum quality", 1200, 800, null, "maximumQuality", { maxEdge: undefined, upscale: 2, shownWidth: 2400, shownHeight: 1600 }],
    ["a large picture", 4000, 3000, null, "socialMedia", { width: 2048, height: 1536, maxEdge: 2048, upscale: undefined, twiceOffered: false }],
    ["planet 2000 px, camera 1000 px", 2000, 2000, 1000, "maximumQuality", { width: 1000, height: 1000, maxEdge: 1000, flag: "camera", twiceOffered: false, upscale: undefined }],
  ] as const)("%s", (_, w, h, camera, preset, expected) => {
    const size = outputSize(w, h, camera, presetById(preset).maxEdge, true);
    for (const [k, v] of Object.entries(expected)) expect(size[k as keyof typeof size], k).toBe(v);
  });
  test.each([
    ["planet drizzled from a 1000 px camera", 2000, 1500, 1000, 1000],
    ["planet at the camera's size", 1000, 800, 1000, null],
    ["deep sky", 6000, 4000, null, null],
  ] as const)("an outcome's picture edge: %s", (_, w, h, camera, edge) => {
    expect(cameraSizeEdge(w, h, camera)).toBe(edge);
  });
  test("a 1×1 result and twice the size off", () => {
    expect(outputSize(1, 1, null, 2048, false)).toMatchObject({ width: 1, height: 1, shownWidth: 1, twice: false });
    expect(outputSize(NaN, 0, null, null, true)).toMatchObject({ width: 1, height: 1 });
  });
  test("stems and names", () => {
    expect(fileStem(null, "M27 / Dumbbell", "enhanced", false)).toBe("M27_Dumbbell_enhanced");
    expect(fileStem(null, "M27", "enhanced", true)).toBe("M27_stacked");
    expect(fileStem("2026-01-01-2000_0-AB", "Jupiter", "natural", true)).toBe("2026-01-01-2000_0-AB_stacked");
    expect(sanitizeLayerName("NGC 7000 (North America)")).toBe("NGC_7000_North_America_");
    expect(giftFileName("Anna Maria")).toBe("Anna_Maria_nightloom_print.png");
    expect(giftFileName("  ")).toBe("gift_nightloom_print.png");
  });
  test("initials keep letters and digits, at most 8", () => expect(cleanInitials("J.-P. Smith 2026")).toBe("JPSmith2"));
  test("integration minutes", () => expect([integrationMinutes(20), integrationMinutes(3600), integrationMinutes(NaN)]).toEqual([1, 60, 1]));
  test.each([
    ["birthday", null, { kind: "night", occasion: "birthday" }],
    ["wedding", { name: "M31", kind: "galaxy" }, { kind: "galaxy" }],
    ["birthday", { name: "M13", kind: "globularCluster" }, { kind: "cluster", occasion: "birthday" }],
    ["justBecause", { name: "Jupiter", kind: "solarSystem" }, { kind: "named", name: "JUPITER", occasion: "special" }],
  ] as const)("gift title for %s and %j", (occasion, target, expected) => expect(giftTitle(occasion, target)).toEqual(expected));
  test("solar caption lines", () => {
    const name = (f: string) => (f === "hydrogenAlpha" ? "Hydrogen alpha" : f);
    const frames = (n: number) => `Frames: ${n}`;
    expect(solarCaptionLines({ timeUt: "12:00 UT", filter: "hydrogenAlpha", telescope: "T", camera: "", framesStacked: 40 }, name, frames))
      .toEqual({ text: "12:00 UT · Hydrogen alpha", secondLine: "T · Frames: 40" });
    expect(solarCaptionLines({ telescope: "T", framesStacked: 0 }, name, frames)).toEqual({ text: "T", secondLine: null });
    expect(solarCaptionLines({}, name, frames)).toBeNull();
  });
});

describe("image enhance", () => {
  test("the bar grows as 1 − e^(−t/30) and stops at 95 %", () => {
    expect(enhanceProgress(0)).toBe(0);
    expect(enhanceProgress(30)).toBeCloseTo(1 - Math.exp(-1), 12);
    expect(enhanceProgress(600)).toBe(0.95);
    expect(enhanceProgress(-5)).toBe(0);
  });
  test("replies read as notes; unknown ones as not finished", () => {
    expect(["ready", "busy", "rate", "refused", "offline", "weird", undefined].map((s) => enhanceNote(s).key)).toEqual([
      "enhance.done", "enhance.busy", "enhance.busy", "enhance.refused", "enhance.offline", "enhance.failed", "enhance.failed"]);
  });
  test("an export reports the button's use and the picture written", () => {
    const stats = { presses: 3, shown: 1, refused: 2, reasons: ["shape", "size"] };
    expect(enhanceReport(stats, "ai")).toEqual({
      auto_used: false, auto_kept: false, button_presses: 3,
      button_results: { shown: 1, refused: 2, reasons: ["shape", "size"] }, export_choice: "ai",
    });
    expect(enhanceReport({ presses: 0, shown: 0, refused: 0, reasons: [] }, null).export_choice).toBeNull();
  });
  test("the last ten reasons are kept, each cut to 120 characters", () => {
    let reasons: string[] = [];
    for (let i = 0; i < 12; i++) reasons = addReason(reasons, `r${i}`);
    expect(reasons).toEqual(["r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"]);
    expect(addReason([], "x".repeat(300))[0]).toHaveLength(120);
    expect(addReason(["a"], null)).toEqual(["a"]);
  });
});

describe("planetary", () => {
  test("strength 2.5 gives the layer gains between rows 2 and 3", () => {
    expect(strengthWavelets(2.5).layers).toEqual([7.5, 4.5, 2.45, 1.525, 1.1, 1]);
    expect(strengthWavelets(4)).toEqual({ layers: [16, 8, 3.2, 1.6, 1.1, 1], denoise: [1, 0.5, 0.25, 0.07, 0.02, 0] });
  });
  test("the shown strength: found up to 3, custom above it", () => {
    expect(shownStrength(strengthWavelets(1.37))).toBe(1.37);
    expect(shownStrength(strengthWavelets(3.6))).toBeNull();
    expect(shownStrength(null)).toBeNull();
    expect([strengthStop(2.02), strengthStop(2.5)]).toEqual([2, null]);
  });
  test.each([
    [0.55, 0.55, [0.25, 0.55, 0.75, 1]],
    [0.4, 0.55, [0.25, 0.4, 0.55, 0.75, 1]],
    [0.4, 0.33, [0.25, 0.33, 0.4, 0.55, 0.75, 1]],
    [0.001, 1, [0.02, 0.25, 0.55, 0.75, 1]],
  ])("recommendedKeep %d, current %d: chips %j", (r, current, chips) => expect(keepChips(r, current)).toEqual(chips));
  test("chip labels, kept counts and the graph's share", () => {
    expect([chipLabel(1), chipLabel(0.552), chipLabel(0.4)]).toEqual(["all", "recommended", "best"]);
    expect([keptCount(7, 0.01), keptCount(200, 0.55)]).toEqual([1, 110]);
    expect([shareAt(0.333, 300), shareAt(0, 1000), shareAt(2, 10)]).toEqual([0.33, 0.005, 1]);
  });
  test("which changes restack", () => {
    expect(needsRestack({ keepFraction: 0.55, wavelets: 1 }, { keepFraction: 0.4, wavelets: 1 })).toBe(true);
    expect(needsRestack({ keepFraction: 0.55, wavelets: 1 }, { keepFraction: 0.55, wavelets: 2 })).toBe(false);
  });
});
