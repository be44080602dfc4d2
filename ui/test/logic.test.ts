import { describe, expect, test } from "vitest";
import { DEEP_SKY_STAGES, elapsed, finerStepKey, overallPercent, Ratchet, stageIndex } from "../src/progress";
import { addPanels, composeFooter, composeNotes, rawFrames, type ChannelInput } from "../src/composition";
import { isFolder, isImage, isVideo } from "../src/paths";
import { keysIn } from "./no_raw_keys";

describe("progress", () => {
  test("stage weights", () => {
    expect(overallPercent(DEEP_SKY_STAGES, "reading", 100)).toBe(5);
    expect(overallPercent(DEEP_SKY_STAGES, "registering", 50)).toBe(35);
    expect(overallPercent(DEEP_SKY_STAGES, "finishing", 100, stageIndex(DEEP_SKY_STAGES, "denoising"))).toBe(100);
  });
  test("a deep-sky run's stages in the order the run enters them: sharpening at finishing, then the looks, then finishing again", () => {
    const run = ["reading", "calibrating", "registering", "stacking", "background", "color", "finishing", "stretching", "denoising", "finishing"];
    let step = 0;
    const seen: number[] = [];
    for (const stage of run) {
      step = stageIndex(DEEP_SKY_STAGES, stage, step);
      expect(step).toBeGreaterThanOrEqual(0);
      seen.push(overallPercent(DEEP_SKY_STAGES, stage, 50, step));
    }
    expect(seen).toEqual([...seen].sort((x, y) => x - y));
    expect(seen.at(-1)).toBeGreaterThan(95);
    // Sharpening comes before the looks: at its end the bar is below the stretch's start.
    const sharpening = stageIndex(DEEP_SKY_STAGES, "finishing");
    expect(overallPercent(DEEP_SKY_STAGES, "finishing", 100, sharpening))
      .toBe(overallPercent(DEEP_SKY_STAGES, "stretching", 0, sharpening));
    expect(overallPercent(DEEP_SKY_STAGES, "stretching", 0)).toBeLessThan(90);
  });
  test("the looks report the share of all three looks done: the bar moves evenly across stretching and denoising", () => {
    const from = stageIndex(DEEP_SKY_STAGES, "stretching");
    const start = overallPercent(DEEP_SKY_STAGES, "stretching", 0, from);
    const end = overallPercent(DEEP_SKY_STAGES, "finishing", 0, stageIndex(DEEP_SKY_STAGES, "denoising"));
    // The back end's events: the first look under stretching (0 to 33 %),
    // the next two under denoising (33 to 100 %), a few percent at a time.
    const events: Array<[string, number]> = [];
    for (let p = 0; p <= 100; p += 2) events.push([p < 100 / 3 ? "stretching" : "denoising", p]);
    let step = from;
    const bar = events.map(([stage, p]) => {
      step = stageIndex(DEEP_SKY_STAGES, stage, step);
      return overallPercent(DEEP_SKY_STAGES, stage, p, step);
    });
    // Each event moves the bar by the same amount: no pause within a look and
    // no jump where the stage changes.
    const moves = bar.slice(1).map((v, i) => v - bar[i]);
    for (const m of moves) expect(m).toBeCloseTo((end - start) / 50, 9);
    expect(bar[0]).toBeCloseTo(start, 9);
    expect(bar.at(-1)).toBeCloseTo(end, 9);
    // The same share reads the same under either stage name.
    expect(overallPercent(DEEP_SKY_STAGES, "denoising", 100 / 3, from))
      .toBeCloseTo(overallPercent(DEEP_SKY_STAGES, "stretching", 100 / 3, from), 9);
  });
  test("the finishing chain's step names have the page's words; other messages none", () => {
    expect(finerStepKey("the stretch")).toBe("workflow.finer.stretch");
    expect(finerStepKey("finishing")).toBe("workflow.finer.finishing");
    // Under the looks' stage a look's last steps are that look's completion.
    expect(finerStepKey("finishing", "stretching")).toBe("workflow.finer.lookDone");
    expect(finerStepKey("finishing", "finishing")).toBe("workflow.finer.finishing");
    expect(finerStepKey("detail", "stretching")).toBe("workflow.finer.detail");
    expect(finerStepKey("starting")).toBeNull();
    expect(finerStepKey("constructor")).toBeNull();
  });
  test("an unknown stage reports its own progress, clamped", () => {
    expect(overallPercent(DEEP_SKY_STAGES, "mystery", 42)).toBe(42);
    expect(overallPercent(DEEP_SKY_STAGES, "mystery", 140)).toBe(100);
  });
  test("the bar never moves back", () => {
    const r = new Ratchet();
    r.see(overallPercent(DEEP_SKY_STAGES, "stacking", 40));
    expect(r.see(overallPercent(DEEP_SKY_STAGES, "registering", 90))).toBeCloseTo(55, 9);
  });
  test("elapsed time", () => {
    expect(elapsed(65)).toBe("1:05");
    expect(elapsed(3725)).toBe("1:02:05");
  });
});

const row = (fileName: string, slot: ChannelInput["slot"], extra: Partial<ChannelInput> = {}): ChannelInput => ({
  path: `/d/${fileName}`, slot, fileName, filter: null, wavelengthNm: null, assignedByWavelength: false,
  width: 100, height: 80, weight: 1, plane: null, ...extra,
});

describe("compose", () => {
  test("footer", () => {
    expect(composeFooter([row("a.fits", "unused")])).toEqual({ key: "compose.footer.none" });
    expect(composeFooter([row("a.fits", "red"), row("b.fits", "luminance")])).toEqual({ key: "compose.footer.oneBand" });
    expect(composeFooter([row("a.fits", "red"), row("b.fits", "green"), row("c.fits", "luminance")])).toEqual({ key: "compose.footer.bandsLum", n: 2 });
  });
  test("red and green with an OIII green file give the HOO note, not the unassigned one", () => {
    const notes = composeNotes([row("ha.fits", "red"), row("light_OIII_300s.fits", "green")]);
    expect(notes).toEqual([{ key: "compose.hoo" }]);
  });
  test("without OIII the missing channel is reported", () => {
    expect(composeNotes([row("r.fits", "red"), row("g.fits", "green")])).toEqual([{ key: "compose.unassigned", n: 1 }]);
  });
  test("different sizes and wavelength order are noted", () => {
    const notes = composeNotes([row("a.fits", "red", { assignedByWavelength: true }), row("b.fits", "green", { width: 200 }), row("c.fits", "blue")]);
    expect(notes).toEqual([{ key: "compose.sizes", sizes: "100×80, 200×80" }, { key: "compose.wavelength" }]);
  });
});

describe("mosaic", () => {
  test("41 panels count as raw frames", () => {
    const paths = Array.from({ length: 41 }, (_, i) => `/p/panel${i}.tif`);
    expect(rawFrames(paths)).toHaveLength(41);
  });
  test("only files named light_ or light- are raw frames", () => {
    expect(rawFrames(["/p/light_001.fits", "/p/Light-002.fits", "/p/pane.tif"])).toEqual(["/p/light_001.fits", "/p/Light-002.fits"]);
  });
  test("a panel added twice keeps one row", () => {
    expect(addPanels(["/p/a.tif"], ["/p/a.tif", "/p/b.tif"])).toEqual(["/p/a.tif", "/p/b.tif"]);
  });
});

test("path kinds", () => {
  expect(isFolder("/data/night1")).toBe(true);
  expect(isVideo("/x/jup.SER")).toBe(true);
  expect(isImage("/x/m31.fits")).toBe(true);
  expect(isImage("/x/notes.txt")).toBe(false);
});

describe("the watch for text keys on the screen", () => {
  test.each([
    ["quality.Unknown", ["quality.Unknown"]],
    ["Quality: quality.Not applicable", ["quality.Not"]],
    ["workflow.stage.finishing 5%", ["workflow.stage.finishing"]],
    ["light_0.fits, frame.tif and export.png", []],
    ["/d/analysis.notes/a.fits", []],
    ["Possible: M 42 · Nebula · catalogue", []],
    ["e.g. 3.5 s", []],
  ])("%s", (text, keys) => expect(keysIn(text)).toEqual(keys));
});
