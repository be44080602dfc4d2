// The result workspace in a simulated document against a scripted back end:
// which commands the page sends while the user edits, frames, undoes,
// exports and sharpens a planetary stack, and what it shows.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

import type { Handler } from "./scripted_bridge";
const fake = vi.hoisted(() => ({
  calls: [] as Array<{ command: string; args: Record<string, unknown> }>,
  handlers: {} as Record<string, Handler>,
}));

vi.mock("../src/bridge", async () => (await import("./scripted_bridge")).scriptedBridge(fake));

import { openPaths, render, start, stop } from "../src/app";
import { resetSession, state, type SessionAnalysis } from "../src/state";
import { chooseLanguage } from "../src/i18n_runtime";
import { leaveWorkspace } from "../src/workspace/view";

const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent ?? null;
const sent = (command: string) => fake.calls.filter((c) => c.command === command);
const flush = async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); };

function analysis(extra: Partial<SessionAnalysis> = {}): SessionAnalysis {
  return {
    sessionId: "s1", name: "M27 night", frames: [], target: { id: "M27", name: "M27", kind: "planetaryNebula", confidence: 0.95, source: "header" },
    totalFiles: 8, usableFiles: 8, recommendedFrames: 8, totalExposureSec: 480, selectedExposureSec: 480, width: 1200, height: 800,
    isColor: true, bitDepth: 16, telescope: null, camera: null, gain: null, sensorTempC: null, filter: null, dateObs: null, site: null,
    pixelScaleArcsec: null, isPlate: false, qualityLabel: "Good", lightPollution: "Low", calibration: "", lightCount: 8,
    darkCount: 0, flatCount: 0, biasCount: 0, warnings: [], scopeStacksExcluded: 0, palettes: [], dualBand: false,
    planetLike: false, alreadyProcessed: null, ...extra,
  };
}

const bins = (at: number) => Array.from({ length: 64 }, (_, i) => (i === at ? 100 : 1));
const deepSkyResult = {
  sessionId: "s1", framesStacked: 8, registrationFailures: 0, activeStyle: "enhanced", width: 1200, height: 800,
  totalExposureSec: 480, beforeDataUrl: "data:image/png;base64,QkVGT1JF", histogram: [bins(20), bins(24), bins(20)],
  tuning: { effective: { exposure: 0.1 }, notes: [] }, target: { name: "M27", kind: "planetaryNebula" },
  previews: (["natural", "enhanced", "dramatic"] as const).map((style) => ({ style, dataUrl: `data:image/png;base64,${style}`, thumbDataUrl: "" })),
};

async function openDeepSkyResult(): Promise<void> {
  window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
  fake.handlers.analyze_paths = () => ({ analysis: analysis() });
  fake.handlers.disk_estimate = () => { throw "no"; };
  await openPaths(["/d/M27"], "deepsky");
  await flush();
  fake.handlers.create_image = () => ({ result: structuredClone(deepSkyResult) });
  $("#process")!.click();
  await flush();
  expect(state.phase).toBe("done");
}

function slide(id: string, value: number): void {
  const input = $(`#${id}`) as HTMLInputElement;
  input.value = String(value);
  input.dispatchEvent(new Event("input"));
}

beforeAll(async () => {
  document.body.innerHTML = '<div id="app"></div>';
  await start();
});
afterAll(() => stop());


beforeEach(() => {
  fake.calls.length = 0;
  fake.handlers = {
    update_render: (a) => ({ style: a.style, dataUrl: `data:image/png;base64,${a.quick ? "quick" : "full"}` }),
    get_render: (a) => `data:image/png;base64,render${a.maxEdge}`,
  };
  window.localStorage.clear();
  for (const s of ["advanced", "frame", "style", "cast", "sharpening", "video", "finishing"]) window.localStorage.setItem(`nightloom:edit-section:${s}`, "1");
  chooseLanguage("en");
  leaveWorkspace();
  resetSession();
  Object.assign(state, { phase: "idle", subject: "any", dialog: null, error: null, progress: null });
  render();
});

afterEach(() => {
  // Nothing of one test's timers reaches the next, or outlives the document.
  leaveWorkspace();
  vi.useRealTimers();
});

describe("editing", () => {
  test("a look switch with everything automatic fetches the look at 3840 px; with an adjustment it renders", async () => {
    await openDeepSkyResult();
    $('[data-look="natural"]')!.click();
    await flush();
    expect(sent("get_render").map((c) => c.args)).toEqual([{ sessionId: "s1", style: "natural", maxEdge: 3840 }]);
    expect(sent("update_render")).toHaveLength(0);

    vi.useFakeTimers();
    $("#darker-sky")!.click();          // exposure 0.1 (tuning) − 0.15, contrast 0 − 0.15
    await vi.advanceTimersByTimeAsync(500);
    const adjusted = sent("update_render").at(-1)!.args;
    expect((adjusted.adjustments as Record<string, unknown>).exposure).toBe(-0.05);
    expect((adjusted.adjustments as Record<string, unknown>).contrast).toBe(-0.15);
    fake.calls.length = 0;
    $('[data-look="dramatic"]')!.click();
    await vi.advanceTimersByTimeAsync(500);
    expect(sent("get_render")).toHaveLength(0);
    expect(sent("update_render").map((c) => [c.args.style, c.args.quick])).toEqual([["dramatic", true], ["dramatic", false]]);
  });

  test("a continuous slider drag: quick renders while moving, one full render 450 ms after the last move", async () => {
    await openDeepSkyResult();
    vi.useFakeTimers();
    for (let i = 0; i < 20; i++) {
      slide("slider-exposure", -0.2 + i * 0.02);
      await vi.advanceTimersByTimeAsync(10);
    }
    const quickWhileMoving = sent("update_render").filter((c) => c.args.quick).length;
    expect(quickWhileMoving).toBeGreaterThanOrEqual(4);
    expect(sent("update_render").filter((c) => !c.args.quick)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    const full = sent("update_render").filter((c) => !c.args.quick);
    expect(full).toHaveLength(1);
    expect((full[0].args.adjustments as Record<string, number>).exposure).toBeCloseTo(0.18, 9);
    expect((document.querySelector("#viewer .after") as HTMLImageElement).src).toBe("data:image/png;base64,full");
  });

  test("after the session is closed a render shows its failure and the slider keeps its value", async () => {
    await openDeepSkyResult();
    fake.handlers.update_render = () => { throw "No open session with that id."; };
    vi.useFakeTimers();
    slide("slider-contrast", 0.4);
    await vi.advanceTimersByTimeAsync(600);
    expect(text("#error")).toBe("No open session with that id.");
    expect(($("#slider-contrast") as HTMLInputElement).value).toBe("0.4");
    expect(text("#value-contrast")).toBe("0.40");
    expect(state.phase).toBe("done");
  });

  test("crop, undo and redo send the frame each time and re-render at full quality", async () => {
    await openDeepSkyResult();
    fake.handlers.set_frame = (a) => ({
      preview: { style: a.style, dataUrl: "data:image/png;base64,framed" }, beforeDataUrl: "data:image/png;base64,b2",
      width: (a.frame as { crop: unknown }).crop ? 960 : 1200, height: (a.frame as { crop: unknown }).crop ? 640 : 800, frame: a.frame,
    });
    vi.useFakeTimers();
    expect(($("#crop") as HTMLButtonElement).disabled).toBe(true);   // split view
    expect(text("#crop-needs-whole")).toBe("Cropping needs the whole picture on screen. Switch the viewer to Processed or Stacked, then crop.");
    $('[data-viewer-mode="after"]')!.click();
    $("#crop")!.click();
    expect($("#crop-draft")!.dataset.crop).toBe("0.1,0.1,0.9,0.9");
    $("#apply-crop")!.click();
    await vi.advanceTimersByTimeAsync(800);
    expect(sent("set_frame").map((c) => (c.args.frame as { crop: unknown }).crop)).toEqual([[0.1, 0.1, 0.9, 0.9]]);
    expect(text("#result-size")).toBe("960 × 640");
    expect(sent("update_render").at(-1)!.args.quick).toBe(false);

    document.dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true }));
    await vi.advanceTimersByTimeAsync(50);
    expect(sent("set_frame").map((c) => (c.args.frame as { crop: unknown }).crop)).toEqual([[0.1, 0.1, 0.9, 0.9], null]);
    expect(text("#result-size")).toBe("1200 × 800");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "y", ctrlKey: true }));
    await vi.advanceTimersByTimeAsync(50);
    expect(sent("set_frame")).toHaveLength(3);
    expect(($("#undo") as HTMLButtonElement).disabled).toBe(false);
    expect(($("#redo") as HTMLButtonElement).disabled).toBe(true);
  });

  test("levels keys keep black below white, and the measured cast reads green above neutral", async () => {
    await openDeepSkyResult();
    vi.useFakeTimers();
    const black = () => $('[data-handle="black"]')!;
    black().dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true }));
    expect(state.phase).toBe("done");
    expect(black().getAttribute("aria-valuenow")).toBe("0.990");
    expect(text("#measured-cast")).toBe("Measured: green 3.8% above neutral.");
  });
});

describe("viewer", () => {
  test("closing Starless gives the focus back to the button that made it", async () => {
    await openDeepSkyResult();
    fake.handlers.generate_starless = () => ({ starless: "data:image/png;base64,AA==", starsOnly: "data:image/png;base64,AA==" });
    const opener = $("#starless")!;
    opener.focus();
    opener.click();
    await flush();
    expect($("#starless-dialog")).not.toBeNull();
    expect($("#starless-dialog")!.contains(document.activeElement)).toBe(true);
    ($("#starless-dialog .close") as HTMLElement).click();
    await flush();
    expect($("#starless-dialog")).toBeNull();
    expect(document.activeElement?.id).toBe("starless");
  });

  test("zoom buttons scale the picture, 1:1 and a wheel turn stay within the limits", async () => {
    await openDeepSkyResult();
    const frame = $("#picture-frame")!;
    expect(frame.classList.contains("zoomable")).toBe(true);
    ($('[data-zoom="in"]') as HTMLElement).click();
    expect(frame.dataset.zoom).toBe("1.5000");
    ($('[data-zoom="out"]') as HTMLElement).click();
    ($('[data-zoom="out"]') as HTMLElement).click();
    expect(frame.dataset.zoom).toBe("1.0000");   // never below the fitted size while the box is unmeasured
    frame.dispatchEvent(new WheelEvent("wheel", { deltaY: -100, cancelable: true }));
    expect(frame.dataset.zoom).toBe("1.1500");
    expect(text("#camera-px")).toBe("1× camera px");
  });

  test("a picture shown reduced is fetched again at its shown edge, kept until either picture changes", async () => {
    await openDeepSkyResult();
    // A 600 × 400 frame shows the 1200 × 800 result at half its size.
    const size = (el: HTMLElement, w: number, hgt: number) => {
      Object.defineProperty(el, "clientWidth", { configurable: true, value: w });
      Object.defineProperty(el, "clientHeight", { configurable: true, value: hgt });
    };
    fake.handlers.get_before = (a) => `data:image/png;base64,before${a.maxEdge}`;
    vi.useFakeTimers();
    size($("#picture-frame")!, 600, 400);
    ($('[data-zoom="in"]') as HTMLElement).click();   // 1.5 × 0.5: 0.75 of the picture's pixels
    await vi.advanceTimersByTimeAsync(249);
    expect(sent("get_before")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(5);
    expect(sent("get_before").map((c) => c.args)).toEqual([{ sessionId: "s1", maxEdge: 900 }]);
    expect(sent("get_render").at(-1)!.args).toEqual({ sessionId: "s1", style: "enhanced", maxEdge: 900 });
    expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,render900");
    expect($("#viewer .before")!.getAttribute("src")).toBe("data:image/png;base64,before900");

    // The same edge again comes from the cache; a new render drops it.
    ($('[data-zoom="out"]') as HTMLElement).click();
    ($('[data-zoom="in"]') as HTMLElement).click();
    await vi.advanceTimersByTimeAsync(300);
    expect(sent("get_before")).toHaveLength(1);
    slide("slider-contrast", 0.3);
    await vi.advanceTimersByTimeAsync(500);
    expect(sent("update_render").at(-1)!.args.quick).toBe(false);
    expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,full");
    await vi.advanceTimersByTimeAsync(300);
    expect(sent("get_before")).toHaveLength(2);
    expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,render900");
  });

  test("full screen fetches the look at 8192 px, zooms by keys and closes with Escape", async () => {
    await openDeepSkyResult();
    $("#full-screen")!.click();
    await flush();
    expect(sent("get_render").at(-1)!.args).toEqual({ sessionId: "s1", style: "enhanced", maxEdge: 8192 });
    expect($("#fs-box img")!.getAttribute("src")).toBe("data:image/png;base64,render8192");
    expect(text("#fs-label")).toBe("M27 · Enhanced");
    const key = (k: string) => document.dispatchEvent(new KeyboardEvent("keydown", { key: k, cancelable: true }));
    key("+");
    expect($("#fs-frame")!.dataset.zoom).toBe("1.3000");
    key("0");
    expect($("#fs-frame")!.dataset.zoom).toBe("1.0000");
    key("Escape");
    expect($("#full-screen-view")).toBeNull();
    expect(state.phase).toBe("done");
  });

  test("full screen shown reduced asks for the look at its shown edge once the zoom settles, kept per edge", async () => {
    await openDeepSkyResult();
    vi.useFakeTimers();
    const img = () => $("#fs-box img")!.getAttribute("src");
    const renders = () => sent("get_render").map((c) => c.args.maxEdge);
    $("#full-screen")!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(img()).toBe("data:image/png;base64,render8192");
    // The 1200 × 800 result fitted into 600 × 400 is shown at half its size.
    const frame = $("#fs-frame")!;
    Object.defineProperty(frame, "clientWidth", { configurable: true, value: 600 });
    Object.defineProperty(frame, "clientHeight", { configurable: true, value: 400 });
    const key = (k: string) => document.dispatchEvent(new KeyboardEvent("keydown", { key: k, cancelable: true }));
    key("+");                                            // 0.5 × 1.3: 780 px
    await vi.advanceTimersByTimeAsync(200);
    key("+");                                            // 1014 px
    key("-");                                            // back to 780 px; the wait starts again
    await vi.advanceTimersByTimeAsync(249);
    expect(renders()).toEqual([8192]);
    await vi.advanceTimersByTimeAsync(5);
    expect(renders()).toEqual([8192, 780]);
    expect(img()).toBe("data:image/png;base64,render780");
    key("+");
    key("+");                                            // 0.5 × 2.197 is past 0.98: the large render
    expect(img()).toBe("data:image/png;base64,render8192");
    await vi.advanceTimersByTimeAsync(300);
    expect(renders()).toEqual([8192, 780]);
    // The same edge again comes from the cache, at once.
    key("-");
    key("-");
    expect(img()).toBe("data:image/png;base64,render780");
    await vi.advanceTimersByTimeAsync(300);
    expect(renders()).toEqual([8192, 780]);
    key("0");                                            // fitted: 600 px
    await vi.advanceTimersByTimeAsync(300);
    expect(renders()).toEqual([8192, 780, 600]);
    expect(img()).toBe("data:image/png;base64,render600");
    key("Escape");
    expect($("#full-screen-view")).toBeNull();
  });

  test("the controls hide 2200 ms after the pointer stops", async () => {
    await openDeepSkyResult();
    vi.useFakeTimers();
    $("#full-screen")!.click();
    await vi.advanceTimersByTimeAsync(2100);
    expect($("#full-screen-view")!.dataset.controls).toBe("shown");
    $("#full-screen-view")!.dispatchEvent(new Event("pointermove"));
    await vi.advanceTimersByTimeAsync(2100);
    expect($("#full-screen-view")!.dataset.controls).toBe("shown");
    await vi.advanceTimersByTimeAsync(150);
    expect($("#full-screen-view")!.dataset.controls).toBe("hidden");
  });
});

describe("bad input", () => {
  test("a 1×1 result without previews or histogram still opens the workspace and the export panel", async () => {
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    fake.handlers.analyze_paths = () => ({ analysis: analysis() });
    fake.handlers.disk_estimate = () => { throw "no"; };
    await openPaths(["/d/M27"], "deepsky");
    await flush();
    fake.handlers.create_image = () => ({ result: { sessionId: "s1", framesStacked: 1, registrationFailures: 0, width: 1, height: 1,
      histogram: [[Number.NaN]], tuning: { effective: { exposure: Number.NaN } }, previews: [] } });
    $("#process")!.click();
    await flush();
    expect(state.phase).toBe("done");
    expect($("#viewer .after")).toBeNull();
    expect(text("#value-exposure")).toBe("0.00");
    expect(($("#open-color-tools") as HTMLButtonElement).disabled).toBe(true);
    $('[data-step="export"]')!.click();
    expect(text("#export-size")).toContain("2 × 2");
  });
});

describe("right to left", () => {
  test.each([
    ["en", "→"],
    ["ar", "←"],
  ])("in %s the split viewer names its pictures left to right and Continue points onwards (%s)", async (code, arrow) => {
    chooseLanguage(code);
    await openDeepSkyResult();
    expect(document.documentElement.dir).toBe(code === "ar" ? "rtl" : "ltr");
    const labels = $("#side-labels")!;
    expect(labels.getAttribute("dir")).toBe("ltr");
    const sides = [...labels.children].map((el) => (el as HTMLElement).dataset.side);
    expect(sides).toEqual(["before", "after"]);
    const order = [...$("#picture-box")!.querySelectorAll("img")].map((img) => img.className);
    expect(order).toEqual(["before", "after"]);
    expect(text("#continue-export")!.endsWith(` ${arrow}`)).toBe(true);
    expect(text("#continue-export")!.includes(code === "ar" ? "→" : "←")).toBe(false);
  });
});

describe("export", () => {
  test("Social media at twice the size sends the preset's edge with the doubling; the shown size follows", async () => {
    await openDeepSkyResult();
    fake.handlers.choose_save = () => "/out/M27_enhanced.jpg";
    fake.handlers.export_image = (a) => (a.request as { path: string }).path;
    $('[data-step="export"]')!.click();
    $('[data-preset="socialMedia"]')!.click();
    expect(text("#export-size")).toContain("2048 × 1365");
    expect(text("#export-size")).toContain("Twice the size");
    $('[data-preset="instagram"]')!.click();
    expect(text("#export-size")).toContain("1080 × 720");
    expect(text("#export-size")).not.toContain("Twice the size");
    $('[data-preset="socialMedia"]')!.click();
    $("#save-picture")!.click();
    await flush();
    expect(sent("choose_save")[0].args).toEqual({ options: { defaultPath: "M27_enhanced.jpg", filters: [{ name: "JPEG", extensions: ["jpg"] }] } });
    const request = sent("export_image")[0].args.request as Record<string, unknown>;
    expect(request).toMatchObject({ sessionId: "s1", style: "enhanced", format: "jpeg", quality: 92, maxEdge: 2048, upscale: 2,
      preset: "custom", source: "processed", report: false, watermark: null, annotations: null });
    expect(text("#export-message")).toBe("Saved to /out/M27_enhanced.jpg");
    expect(state.unsaved).toBe(false);
    expect($("#rating")).not.toBeNull();
  });

  test.each([
    ["tiff", "2400 × 1600", true, { maxEdge: undefined, upscale: 2 }],
    ["fits", "1200 × 800", false, { maxEdge: undefined, upscale: undefined }],
  ])("the size line follows the chosen format: %s reads %s", async (format, size, twice, sizing) => {
    await openDeepSkyResult();
    fake.handlers.choose_save = (a) => (a.options as { defaultPath: string }).defaultPath;
    fake.handlers.export_image = (a) => (a.request as { path: string }).path;
    $('[data-step="export"]')!.click();
    $(`[data-format="${format}"]`)!.click();
    expect(text("#export-size")!.startsWith(`${size} · `)).toBe(true);
    expect(text("#export-size")!.includes("Twice the size")).toBe(twice);
    expect($("#twice") !== null).toBe(twice);
    $("#save-picture")!.click();
    await flush();
    const request = sent("export_image")[0].args.request as Record<string, unknown>;
    expect(request.format).toBe(format);
    expect({ maxEdge: request.maxEdge, upscale: request.upscale }).toEqual(sizing);
  });

  test("after a save the focus is back on the button that saved, not on the rating or the donation", async () => {
    await openDeepSkyResult();
    fake.handlers.choose_save = () => "/out/M27.png";
    fake.handlers.export_image = (a) => (a.request as { path: string }).path;
    $('[data-step="export"]')!.click();
    for (const id of ["save-picture", "save-stacked"]) {
      $(`#${id}`)!.focus();
      $(`#${id}`)!.click();
      await flush();
      expect($("#rating")).not.toBeNull();
      expect(document.activeElement?.id).toBe(id);
    }
    // The stars say what they are.
    expect([...document.querySelectorAll("#rating button")].map((b) => b.getAttribute("aria-label")))
      .toEqual(["1 star", "2 stars", "3 stars", "4 stars", "5 stars"]);
  });

  test("a corrupt stored caption falls back to the defaults; an empty caption with a logo still sends a mark", async () => {
    window.localStorage.setItem("nightloom.signature", "{not json");
    await openDeepSkyResult();
    window.localStorage.setItem("nightloom.signature", JSON.stringify({ text: " ", logo: "/logo.png", corner: "topRight" }));
    fake.handlers.choose_save = () => "/out/a.tif";
    fake.handlers.export_image = () => { throw "Disk full."; };
    $('[data-step="export"]')!.click();
    $("#save-picture")!.click();
    await flush();
    const request = sent("export_image")[0].args.request as Record<string, unknown>;
    expect(request.watermark).toEqual({ text: "", secondLine: null, corner: "topRight", scale: 1, opacity: 0.85, logo: "/logo.png" });
    expect(request.upscale).toBe(2);
    expect(request.maxEdge).toBeUndefined();
    expect(text("#export-message")).toBe("Export failed: Disk full.");
  });
});

describe("annotate", () => {
  test("a field that cannot be solved says why inside the section, where the button was pressed", async () => {
    await openDeepSkyResult();
    const why = "This frame does not record where the telescope was pointing, so it cannot be matched to the sky.";
    fake.handlers.annotate_image = () => { throw why; };
    $("#annotate summary")!.click();
    $("#identify")!.click();
    await flush();
    expect(sent("annotate_image")).toHaveLength(1);
    expect(text("#annotate #annotation-error")).toBe(why);
    expect(($("#annotate") as HTMLDetailsElement).open).toBe(true);
    expect(text("#identify")).toBe("Identify objects");
    expect($("#apply-annotations")).toBeNull();

    // A later try that succeeds takes the sentence away.
    fake.handlers.annotate_image = () => ({ annotations: [{ kind: "deepSky", label: "M27", sublabel: "Dumbbell Nebula", x: 600, y: 400,
      radius: 40, minorRadius: null, angleDeg: null }], note: "Solved", fieldDeg: 1.5, solution: { pixelScale: 4.5 } });
    $("#identify")!.click();
    await flush();
    expect($("#annotation-error")).toBeNull();
    expect(text("#annotation-list")).toBe("• M27 - Dumbbell Nebula");
  });
});

describe("image enhance", () => {
  const enhanced = "data:image/png;base64,ENHANCED";
  test("a ready reply takes the processed side; full screen and the export use it; Undo goes back", async () => {
    await openDeepSkyResult();
    window.localStorage.setItem("nightloom.send-previews", "1");
    window.localStorage.setItem("nightloom.consent-version", "2");
    fake.handlers.ai_enhance = () => ({ status: "ready", why: null, beforeDataUrl: "data:image/png;base64,B", afterDataUrl: enhanced, check: null });
    fake.handlers.ai_enhance_full = () => "data:image/png;base64,ENHANCEDFULL";
    fake.handlers.ai_enhance_undo = () => null;
    fake.handlers.ai_enhance_report = () => null;
    fake.handlers.choose_save = () => "/out/m27.tif";
    fake.handlers.export_ai_enhance = () => "/out/m27.tif";
    expect(text("#enhance")).toBe("Image Enhance");
    $("#enhance")!.click();
    expect(text("#enhance")).toBe("Enhancing, this takes about a minute");
    await flush();
    expect(sent("ai_enhance")[0].args).toEqual({ sessionId: "s1", style: "enhanced", runRef: null, keepPictures: true, auto: null, nightscape: false });
    expect($("#viewer .after")!.getAttribute("src")).toBe(enhanced);
    expect(text("#enhance-note")).toBe("Done. Drag the line to compare. Undo goes back to your picture.");
    expect(text("#enhance")).toBe("Boost again");

    $("#full-screen")!.click();
    await flush();
    expect(sent("ai_enhance_full")[0].args).toEqual({ sessionId: "s1", maxEdge: 8192 });
    expect(sent("get_render").filter((c) => c.args.maxEdge === 8192)).toHaveLength(0);
    expect($("#fs-box img")!.getAttribute("src")).toBe("data:image/png;base64,ENHANCEDFULL");
    $("#fs-close")!.click();

    $('[data-step="export"]')!.click();
    $("#save-picture")!.click();
    await flush();
    expect(sent("export_image")).toHaveLength(0);
    expect((sent("export_ai_enhance")[0].args.request as Record<string, unknown>).source).toBe("processed");
    expect(sent("ai_enhance_report")[0].args).toEqual({ sessionId: "s1", choice: "ai" });

    $('[data-step="edit"]')!.click();
    $("#enhance-undo")!.click();
    await flush();
    expect(sent("ai_enhance_undo")[0].args).toEqual({ sessionId: "s1" });
    expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,enhanced");
    expect(text("#enhance")).toBe("Image Enhance");
  });

  test.each([
    [{ status: "busy" }, "The enhancement service is busy. Try again in a few minutes."],
    [{ status: "refused", why: "shape" }, "The enhanced picture changed the object's shape, size or position, so your picture was kept."],
    [{ status: "ready", afterDataUrl: null }, "The enhancement could not be finished. Your picture is as it was."],
  ])("a reply %j leaves the picture and says so", async (reply, note) => {
    await openDeepSkyResult();
    fake.handlers.ai_enhance = () => reply;
    $("#enhance")!.click();
    await flush();
    expect(text("#enhance-note")).toBe(note);
    expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,enhanced");
    expect($("#enhance-undo")).toBeNull();
  });

  test.each([
    [false, "", false, "No connection to the enhancement service: no enhancement service is configured on this computer, so nothing was sent. Your picture is as it was."],
    [true, "primary", true, "The enhancement service is busy. Try again in a few minutes."],
    [null, "primary", true, "The enhancement service is busy. Try again in a few minutes."],
  ])("with a service configured %s the button is styled %j, and its note", async (configured, cls, sends, note) => {
    state.enhanceService = configured;
    try {
      await openDeepSkyResult();
      fake.handlers.ai_enhance = () => ({ status: "busy" });
      expect($("#enhance")!.className).toBe(cls);
      expect(text("#enhance-sends")).toBe(sends ? "Sends this picture to the enhancement service" : null);
      $("#enhance")!.click();
      await flush();
      expect(sent("ai_enhance")).toHaveLength(sends ? 1 : 0);
      expect(text("#enhance-note")).toBe(note);
      expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,enhanced");
    } finally {
      state.enhanceService = null;
    }
  });

  test("a new result forgets the enhanced picture of the old session", async () => {
    await openDeepSkyResult();
    fake.handlers.ai_enhance = () => ({ status: "ready", beforeDataUrl: "data:,b", afterDataUrl: enhanced });
    fake.handlers.ai_enhance_forget = () => null;
    $("#enhance")!.click();
    await flush();
    await openDeepSkyResult();
    expect(sent("ai_enhance_forget").map((c) => c.args)).toEqual([{ sessionId: "s1" }]);
    expect($("#viewer .after")!.getAttribute("src")).toBe("data:image/png;base64,enhanced");
  });
});

describe("session donation", () => {
  test("the preview says what would be sent; sending remembers the session", async () => {
    await openDeepSkyResult();
    $('[data-step="export"]')!.click();
    fake.handlers.donation_preview = () => ({ width: 1200, height: 800, channels: 3, scaleDivisor: 1, stackMb: 10.98, frames: 8, exposureSec: 480 });
    fake.handlers.donate_session = () => null;
    $("#donate")!.click();
    await flush();
    expect(sent("donation_preview")[0].args).toEqual({ sessionId: "s1" });
    expect(text("#donation-preview")).toMatch(/^What would be sent: the stacked image at 1200 x 800 \(11 MB, reduced when large\), .*, 8 frames and the total exposure\./);
    $("#donate-send")!.click();
    await flush();
    expect(sent("donate_session")[0].args).toEqual({ sessionId: "s1", style: "enhanced", kind: null });
    expect(text("#donation-status")).toBe("Sent. Thank you.");
    expect(JSON.parse(window.localStorage.getItem("nightloom.donated-sessions")!)).toEqual(["s1"]);
  });

  test("a failed send says so and keeps nothing; a failed preview removes the offer", async () => {
    await openDeepSkyResult();
    $('[data-step="export"]')!.click();
    fake.handlers.donation_preview = () => ({ width: 600, height: 400, stackMb: 2.7, frames: 8 });
    fake.handlers.donate_session = () => { throw "offline"; };
    $("#donate")!.click();
    await flush();
    $("#donate-send")!.click();
    await flush();
    expect(text("#donation-status")).toBe("It could not be sent. Nothing was kept; try again later.");
    expect(window.localStorage.getItem("nightloom.donated-sessions")).toBeNull();

    await openDeepSkyResult();
    $('[data-step="export"]')!.click();
    fake.handlers.donation_preview = () => { throw "The online service is not configured."; };
    $("#donate")!.click();
    await flush();
    expect($("#donation")).toBeNull();
  });
});

describe("planets", () => {
  const grades = Array.from({ length: 40 }, (_, i) => ({ index: i, score: 100 - i, sharpness: 1 - i / 40, selected: i < 22 }));
  const planetary = { body: "jupiter", info: { width: 300, height: 300 }, selectedFrames: 22, recommendedKeep: 0.4,
    recommendedWavelets: { layers: [13, 6.75, 2.95, 1.575, 1.1, 1], denoise: [0.95, 0.475, 0.225, 0.065, 0.015, 0] }, grades, warnings: [] };

  async function stackedJupiter(): Promise<void> {
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    state.subject = "planets";
    fake.handlers.analyze_stills = () => ({ analysis: analysis({ sessionId: "p1", name: "Jupiter", target: null }), planetary });
    fake.handlers.disk_estimate = () => { throw "no"; };
    await openPaths(["/d/j1.png", "/d/j2.png"], "planetary");
    await flush();
    expect($("#planetary-session")).not.toBeNull();
    expect([...document.querySelectorAll("#keep-chips button")].map((b) => b.textContent))
      .toEqual(["Best 25%", "Best 40%", "Best 55% (recommended)", "Best 75%", "All frames"]);
    expect(($("#stack") as HTMLButtonElement).disabled).toBe(true);
    ($('#keep-chips [data-share="0.4"]') as HTMLElement).click();
    expect(text("#low-share")).toBe("Keeping 16 of 40 frames, below the recommended share. Fewer frames means more noise in the stack.");
    expect(text("#stack")).toBe("✦ STACK THE BEST 40%");
    fake.handlers.stack_video = () => ({
      result: { sessionId: "p1", framesStacked: 16, registrationFailures: 0, activeStyle: "natural", width: 600, height: 600,
        previews: [{ style: "natural", dataUrl: "data:image/png;base64,jup" }] },
      planetary: { framesStacked: 16, framesGraded: 40, referenceFrame: 0, alignPoints: 12 },
    });
    $("#stack")!.click();
    await flush();
    expect(state.phase).toBe("done");
    expect((sent("stack_video")[0].args.options as Record<string, unknown>).keepFraction).toBe(0.4);
  }

  test("a captured video's session: no integration without exposure times, Selected follows the plan, the browser shows the sharpest frame at once", async () => {
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    state.subject = "planets";
    vi.useFakeTimers();
    fake.handlers.analyze_video = () => ({
      analysis: analysis({ sessionId: "v1", name: "Jupiter", target: null, totalFiles: 40, recommendedFrames: 22,
        totalExposureSec: 0, selectedExposureSec: 0, qualityLabel: "Planetary", lightPollution: "Not applicable" }),
      planetary,
    });
    fake.handlers.disk_estimate = () => { throw "no"; };
    fake.handlers.video_frame = (a) => `data:image/png;base64,frame${a.index}`;
    await openPaths(["/d/jupiter.ser"], "planetary");
    await vi.advanceTimersByTimeAsync(200);
    const cells = Object.fromEntries([...document.querySelectorAll("#values-strip .cell")].map((c) =>
      [c.querySelector("dt")!.textContent, c.querySelector("dd")!.textContent]));
    expect(cells.Integration).toBeUndefined();
    expect(cells["Selected exp."]).toBeUndefined();
    expect(cells.Quality).toBeUndefined();
    // The plan keeps 55% of 40 frames: 22; the strip says the same.
    expect(text("#plan-line")).toContain("(22 of 40 frames)");
    expect(cells.Selected).toBe("22");
    ($('#keep-chips [data-share="0.75"]') as HTMLElement).click();
    expect(text("#plan-line")).toContain("(30 of 40 frames)");
    expect(text('#values-strip .cell:nth-child(2) dd')).toBe("30");
    expect(sent("video_frame")[0]?.args).toEqual({ sessionId: "v1", index: 0, maxEdge: 1400 });
    expect($("#browser-picture")!.getAttribute("src")).toBe("data:image/png;base64,frame0");
  });

  test("the frame browser marks a frame selected when it falls within the share chosen now", async () => {
    state.subject = "planets";
    fake.handlers.analyze_video = () => ({
      analysis: analysis({ sessionId: "v1", name: "Jupiter", target: null, totalFiles: 40 }), planetary,
    });
    fake.handlers.disk_estimate = () => { throw "no"; };
    fake.handlers.video_frame = () => { throw "no"; };
    await openPaths(["/d/jupiter.ser"], "planetary");
    await flush();
    const at = (rank: number) => {
      const slider = $("#browser-rank") as HTMLInputElement;
      slider.value = String(rank);
      slider.dispatchEvent(new Event("input"));
      return text("#browser-label");
    };
    // The plan keeps 55%: 22 of 40, the same as the analysis marked.
    expect(at(21)).toBe("#22 of 40 · frame 21 · Selected · score 79");
    expect(at(22)).toBe("#23 of 40 · frame 22 · Not selected · score 78");
    ($('#keep-chips [data-share="0.75"]') as HTMLElement).click();
    expect(text("#browser-label")).toBe("#23 of 40 · frame 22 · Selected · score 78");
    expect(at(29)).toBe("#30 of 40 · frame 29 · Selected · score 71");
    expect(at(30)).toBe("#31 of 40 · frame 30 · Not selected · score 70");
    ($('#keep-chips [data-share="0.25"]') as HTMLElement).click();
    expect(at(10)).toBe("#11 of 40 · frame 10 · Not selected · score 90");
  });

  test("the plan line names the colour-dispersion step only for a colour capture", async () => {
    state.subject = "planets";
    fake.handlers.disk_estimate = () => { throw "no"; };
    fake.handlers.video_frame = () => { throw "no"; };
    fake.handlers.analyze_video = () => ({ analysis: analysis({ sessionId: "v1", name: "Jupiter", target: null, isColor: false }), planetary });
    await openPaths(["/d/jupiter.ser"], "planetary");
    await flush();
    expect(text("#plan-line")).toBe("One click: keep the sharpest 55% (22 of 40 frames), align the disc in pieces to undo the atmosphere's warp, stack, then sharpen. The share of frames is measured from this capture; pick another below if you want more depth or more sharpness.");
    fake.handlers.analyze_video = () => ({ analysis: analysis({ sessionId: "v2", name: "Jupiter", target: null, isColor: true }), planetary });
    await openPaths(["/d/jupiter-colour.ser"], "planetary");
    await flush();
    expect(text("#plan-line")).toContain("correct atmospheric colour dispersion");
  });

  test("a video chosen on the Home screen grades and stacks under the planetary card's title and stages", async () => {
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    state.subject = "any";
    fake.handlers.disk_estimate = () => { throw "no"; };
    fake.handlers.video_frame = () => { throw "no"; };
    const stages = () => [...document.querySelectorAll("#progress-card .stages li")].map((li) => li.textContent);
    let answer: (v: unknown) => void = () => undefined;
    fake.handlers.analyze_video = () => new Promise((resolve) => { answer = resolve; });
    const opening = openPaths(["/d/jupiter.ser"]);
    await flush();
    expect(text("#progress-title")).toBe("Grading every frame…");
    expect(stages()).toEqual(["Reading", "Analysing", "Stacking", "Finishing"]);
    answer({ analysis: analysis({ sessionId: "v1", name: "Jupiter", target: null, totalFiles: 40 }), planetary });
    await opening;
    await flush();
    ($('#keep-chips [data-share="0.75"]') as HTMLElement).click();
    fake.handlers.stack_video = () => new Promise((resolve) => { answer = resolve; });
    $("#stack")!.click();
    await flush();
    expect(text("#progress-title")).toBe("Processing your image…");
    expect(stages()).toEqual(["Reading", "Analysing", "Stacking", "Finishing"]);
    answer({ result: { sessionId: "v1", framesStacked: 30, registrationFailures: 0, activeStyle: "natural", width: 600, height: 600,
      previews: [{ style: "natural", dataUrl: "data:image/png;base64,jup" }] }, planetary: { framesStacked: 30, framesGraded: 40 } });
    await flush();
    expect(state.phase).toBe("done");
  });

  test("sharpening re-sharpens 300 ms after the last change; a new share offers to stack again", async () => {
    await stackedJupiter();
    fake.handlers.resharpen_video = () => ({ sessionId: "p1", framesStacked: 16, registrationFailures: 0,
      previews: [{ style: "natural", dataUrl: "data:image/png;base64,sharper" }] });
    vi.useFakeTimers();
    slide("strength", 2.5);
    await vi.advanceTimersByTimeAsync(299);
    expect(sent("resharpen_video")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(5);
    expect(sent("resharpen_video")).toHaveLength(1);
    expect((sent("resharpen_video")[0].args.options as { wavelets: { layers: number[] } }).wavelets.layers).toEqual([7.5, 4.5, 2.45, 1.525, 1.1, 1]);
    await vi.advanceTimersByTimeAsync(10);
    expect(state.previews.natural).toBe("data:image/png;base64,sharper");

    ($('.keep-chips [data-share="0.75"]') as HTMLElement).click();
    await vi.advanceTimersByTimeAsync(400);
    expect(sent("resharpen_video")).toHaveLength(1);
    expect(text("#stack-again")).toBe("✦ STACK AGAIN 75%");
  });

  test("the strip reads the graded count and the output at camera size; a failed stack again keeps the last result's panel", async () => {
    await stackedJupiter();
    expect(text('#result-strip [data-stat="from"] dd')).toBe("40");
    expect(text('#result-strip [data-stat="output"] dd')).toBe("300 × 300");
    ($('.keep-chips [data-share="0.75"]') as HTMLElement).click();
    fake.handlers.stack_video = () => { throw "The capture could not be read again."; };
    $("#stack-again")!.click();
    await flush();
    expect(state.phase).toBe("analyzed");
    expect(text("#error")).toBe("The capture could not be read again.");
    const cells = [...document.querySelectorAll("#planetary-result .cell")].map((c) => `${c.querySelector("dt")!.textContent}=${c.querySelector("dd")!.textContent}`);
    expect(cells).toEqual(["Stacked=16", "From=40", "Reference=#0", "Align points=12", "Output=300 × 300"]);
  });

  test("a stack without exposure times offers its frames under the caption, not a made-up minute", async () => {
    await stackedJupiter();
    state.analysis = { ...state.analysis!, totalExposureSec: 0 };
    state.result = { ...state.result!, totalExposureSec: 0 };
    $('[data-step="export"]')!.click();
    const offer = [...document.querySelectorAll(".caption-block label.check")].map((l) => l.textContent);
    expect(offer).toContain("Add the stack's integration under it: Frames: 16");
    state.result = { ...state.result!, totalExposureSec: 125 };
    render();
    expect([...document.querySelectorAll(".caption-block label.check")].map((l) => l.textContent))
      .toContain("Add the stack's integration under it: 16 frames, 2 min");
  });

  test("observer initials are stored cleaned at every keystroke", async () => {
    await stackedJupiter();
    $('[data-step="export"]')!.click();
    const field = $("#observer-initials") as HTMLInputElement;
    field.value = "J.D-x 42";
    field.dispatchEvent(new Event("input"));
    expect(window.localStorage.getItem("nightloom.observer-initials")).toBe("JDx42");
  });

  test("a rebuild while the initials are typed keeps the field's focus and caret", async () => {
    await stackedJupiter();
    $('[data-step="export"]')!.click();
    const field = $("#observer-initials") as HTMLInputElement;
    field.focus();
    field.value = "JD";
    field.dispatchEvent(new Event("input"));
    field.setSelectionRange(1, 1);
    render();
    const rebuilt = $("#observer-initials") as HTMLInputElement;
    expect(rebuilt).not.toBe(field);
    expect(document.activeElement).toBe(rebuilt);
    expect([rebuilt.selectionStart, rebuilt.selectionEnd]).toEqual([1, 1]);
  });

  test("after a GIF export the focus is back on the button that made it", async () => {
    await stackedJupiter();
    $('[data-step="edit"]')!.click();
    fake.handlers.choose_save = () => "/out/rotation.gif";
    let answer: (value: unknown) => void = () => undefined;
    fake.handlers.export_rotation_video = () => new Promise((resolve) => { answer = resolve; });
    $("#rotation-video")!.focus();
    $("#rotation-video")!.click();
    await flush();
    // While the GIF is written its button is rebuilt disabled, and the
    // focus goes to no other control meanwhile.
    expect(($("#rotation-video") as HTMLButtonElement).disabled).toBe(true);
    expect(document.activeElement?.closest("button, input, select, a")).toBeNull();
    answer({ frames: 20, width: 300, height: 300, bytes: 1048576 });
    await flush();
    expect(text("#video-message")).toBe("Saved: 20 frames at 300×300, 1.0 MB");
    expect(($("#rotation-video") as HTMLButtonElement).disabled).toBe(false);
    expect(document.activeElement?.id).toBe("rotation-video");
  });

  test("the export size holds the camera's resolution; a GIF rotation export reports what was saved", async () => {
    await stackedJupiter();
    $('[data-step="export"]')!.click();
    expect(text("#export-size")).toContain("300 × 300");
    expect(text("#export-size")).toContain("Camera resolution");
    expect($("#twice")).toBeNull();
    $('[data-step="edit"]')!.click();
    fake.handlers.choose_save = () => "/out/rotation.gif";
    fake.handlers.export_rotation_video = () => ({ frames: 20, width: 300, height: 300, bytes: 1048576 });
    $("#rotation-video")!.click();
    await flush();
    expect(sent("choose_save")[0].args).toEqual({ options: { defaultPath: "rotation.gif", filters: [{ name: "GIF", extensions: ["gif"] }] } });
    expect(sent("export_rotation_video")[0].args.request).toMatchObject({ sessionId: "p1", path: "/out/rotation.gif", format: "gif", fps: 5 });
    expect(text("#video-message")).toBe("Saved: 20 frames at 300×300, 1.0 MB");
  });
});
