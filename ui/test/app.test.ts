// The page in a simulated document, against a scripted back end: what the
// user sees after each answer, and what the page sends.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

import type { Handler } from "./scripted_bridge";
const fake = vi.hoisted(() => ({
  calls: [] as Array<{ command: string; args: Record<string, unknown> }>,
  handlers: {} as Record<string, Handler>,
  listeners: new Map<string, Set<(payload: unknown) => void>>(),
  closeRequested: null as null | (() => boolean | Promise<boolean>),
  streamWatchers: new Set<(live: boolean) => void>(),
}));

vi.mock("../src/bridge", async () => (await import("./scripted_bridge")).scriptedBridge(fake));

import { openPaths, render, start, stop } from "../src/app";
import { resetSession, state, type SessionAnalysis, type SessionFrame } from "../src/state";
import { chooseLanguage } from "../src/i18n_runtime";
import { collapsibleSection, hintCard, sectionOn, SECTIONS, setSectionOn } from "../src/sections";

const emit = (event: string, payload: unknown) => fake.listeners.get(event)?.forEach((h) => h(payload));
const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent ?? null;
const sent = (command: string) => fake.calls.filter((c) => c.command === command);
const settle = () => new Promise((r) => setTimeout(r, 0));

function frame(index: number, extra: Partial<SessionFrame> = {}): SessionFrame {
  return {
    index, fileName: `light_${index}.fits`, path: `/d/light_${index}.fits`, meta: null, error: null,
    selected: true, userOverride: false,
    metrics: { starCount: 50, fwhm: 2.5, eccentricity: 0.3, backgroundLevel: 0.1, backgroundGradient: 0.01, snr: 20,
      saturatedFraction: 0, streakCount: 0, longestStreak: 0 },
    quality: { score: 80, sharpness: 0.8, roundness: 0.9, snr: 0.7, background: 0.8, trailingPenalty: 0, artifactPenalty: 0,
      autoRejected: false, issues: [] },
    ...extra,
  };
}

function analysis(frames: SessionFrame[], extra: Partial<SessionAnalysis> = {}): SessionAnalysis {
  return {
    sessionId: "s1", name: "M42 night", frames, target: null, totalFiles: frames.length, usableFiles: frames.length,
    recommendedFrames: frames.filter((f) => f.selected).length, totalExposureSec: 60 * frames.length,
    selectedExposureSec: 60 * frames.filter((f) => f.selected).length, width: 192, height: 192, isColor: false,
    bitDepth: 16, telescope: null, camera: null, gain: null, sensorTempC: null, filter: null, dateObs: null, site: null,
    pixelScaleArcsec: null, isPlate: false, qualityLabel: "Good", lightPollution: "Low", calibration: "", lightCount: frames.length,
    darkCount: 0, flatCount: 0, biasCount: 0, warnings: [], scopeStacksExcluded: 0, palettes: [], dualBand: false,
    planetLike: false, alreadyProcessed: null, ...extra,
  };
}

const result = (framesStacked: number) => ({
  result: { sessionId: "s1", framesStacked, registrationFailures: 0, activeStyle: "enhanced",
    previews: [{ style: "enhanced", dataUrl: "data:image/png;base64,AA==" }] },
});

beforeAll(async () => {
  document.body.innerHTML = '<div id="app"></div>';
  await start();
});
afterAll(() => stop());


beforeEach(() => {
  fake.calls.length = 0;
  fake.handlers = {};
  window.localStorage.clear();
  chooseLanguage("en");
  resetSession();
  Object.assign(state, { phase: "idle", subject: "any", dialog: null, error: null, progress: null, compose: null, mosaic: null });
  render();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openSession(a: SessionAnalysis): Promise<void> {
  fake.handlers.analyze_paths = () => ({ analysis: a });
  await openPaths(["/d/M42 night"], "deepsky");
  await settle();
}

async function processWith(framesStacked: number): Promise<void> {
  fake.handlers.create_image = () => result(framesStacked);
  $("#process")!.click();
  await settle();
}

describe("the defaults popup after processing", () => {
  test("shows the stacking wording, with the tab name in bold, and OK with the box checked hides it for good", async () => {
    await openSession(analysis([frame(0), frame(1), frame(2)]));
    await processWith(3);
    expect(state.phase).toBe("done");
    expect(text("#defaults-dialog h2")).toBe("Your image is ready");
    expect(text("#defaults-dialog .dialog-body")).toBe(
      "Nightloom has applied its default stacking, sharpening and colour settings." +
      "Want to fine-tune the result? You can adjust sharpening, colour and finishing in the Edit step without stacking your images again.");
    expect(text("#defaults-dialog .dialog-body strong")).toBe("Edit");
    expect(text("#defaults-dialog .dialog-foot label")).toBe("Don’t show this again");

    const box = $("#defaults-dont-show") as HTMLInputElement;
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    $("#defaults-ok")!.click();
    expect($("#defaults-dialog")).toBeNull();
    expect(window.localStorage.getItem("nightloom.hide-defaults-popup")).toBe("1");

    await openSession(analysis([frame(0), frame(1), frame(2)]));
    await processWith(3);
    expect(state.phase).toBe("done");
    expect($("#defaults-dialog")).toBeNull();
  });

  test("OK without the box only closes it; a single stacked frame gets its own wording", async () => {
    await openSession(analysis([frame(0)]));
    await processWith(1);
    expect(text("#defaults-dialog .dialog-body")).toBe(
      "Nightloom has applied its default sharpening and colour settings." +
      "Want to fine-tune the result? You can adjust sharpening, colour and finishing in the Edit step.");
    $("#defaults-ok")!.click();
    expect($("#defaults-dialog")).toBeNull();
    expect(window.localStorage.getItem("nightloom.hide-defaults-popup")).toBeNull();
  });

  test("a failed run shows its text and no popup", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    fake.handlers.create_image = () => { throw "The create_image command is not available in this build."; };
    $("#process")!.click();
    await settle();
    expect(state.phase).toBe("analyzed");
    expect(text("#error")).toBe("The create_image command is not available in this build.");
    expect($("#defaults-dialog")).toBeNull();
  });

  test("in German, the bold tab name is the German one", async () => {
    chooseLanguage("de");
    await openSession(analysis([frame(0), frame(1)]));
    await processWith(2);
    expect(text("#defaults-dialog .dialog-body strong")).toBe("Bearbeiten");
    expect(text("#defaults-ok")).toBe("OK");
  });
});

describe("the already-processed warning in the summary", () => {
  test("stands among the notes when a mark counts, after the smart-telescope note and before the tip", async () => {
    await openSession(analysis([frame(0), frame(1)], { scopeStacksExcluded: 1, alreadyProcessed: { blotch: 0.4, blocks: 0.6, framePx: 3 } }));
    expect(text("#already-processed")).toBe(
      "This picture looks processed already: compression blocks and a coloured frame of 3 px. " +
      "Stacking and finishing work best on the original captures.");
    const notes = [...document.querySelectorAll(".summary .note")].map((n) => n.id || n.className);
    expect(notes).toEqual(["note", "note", "already-processed", "note tip"]);
  });

  test("is absent without marks or below the levels", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    expect($("#already-processed")).toBeNull();
    await openSession(analysis([frame(0), frame(1)], { alreadyProcessed: { blotch: 0.9, blocks: 0.1, framePx: 1 } }));
    expect($("#already-processed")).toBeNull();
  });
});

describe("hint cards and collapsible sections", () => {
  test("the frame-table hint is dismissed once and for all", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    const card = $("[data-hint=frame-table]")!;
    expect(card.querySelector("strong")!.textContent).toBe("Your frames, graded");
    card.querySelector("button")!.click();
    expect($("[data-hint=frame-table]")).toBeNull();
    expect(window.localStorage.getItem("nightloom.hint.frame-table")).toBe("1");
    render();
    expect($("[data-hint=frame-table]")).toBeNull();
  });

  test("every section starts off except ai-enhance; a stored 1 or 0 wins", () => {
    expect(SECTIONS.filter((id) => sectionOn(id))).toEqual(["ai-enhance"]);
    setSectionOn("ai-enhance", false);
    setSectionOn("sharpening", true);
    expect(window.localStorage.getItem("nightloom:edit-section:ai-enhance")).toBe("0");
    expect(window.localStorage.getItem("nightloom:edit-section:sharpening")).toBe("1");
    expect(SECTIONS.filter((id) => sectionOn(id))).toEqual(["sharpening"]);
    window.localStorage.setItem("nightloom:edit-section:style", "yes");
    expect(sectionOn("style")).toBe(false);
  });

  test("storage that throws gives the defaults and drops the write", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => { throw new Error("denied"); });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => { throw new Error("denied"); });
    expect(sectionOn("ai-enhance")).toBe(true);
    expect(sectionOn("frame")).toBe(false);
    expect(() => setSectionOn("frame", true)).not.toThrow();
    const changed = vi.fn();
    expect(hintCard("compare-slider", "Compare", "Drag the line", changed)).not.toBeNull();
  });

  test("a section builds its body only while its switch is on, and the switch is remembered", () => {
    let built = 0;
    const changed = vi.fn();
    const body = () => { built++; return "body"; };
    const off = collapsibleSection("finishing", "Finishing", body, changed);
    expect(off.querySelector(".section-body")).toBeNull();
    expect(built).toBe(0);
    const input = off.querySelector("input")!;
    input.checked = true;
    input.dispatchEvent(new Event("change"));
    expect(changed).toHaveBeenCalledTimes(1);
    const on = collapsibleSection("finishing", "Finishing", body, changed);
    expect(on.querySelector(".section-body")!.textContent).toBe("body");
    expect(on.querySelector(".title")!.textContent).toBe("Finishing");
    expect(built).toBe(1);
  });
});

describe("opening", () => {
  test("a planet-like analysis under Home continues as planetary stills", async () => {
    fake.handlers.analyze_paths = () => ({ analysis: analysis([frame(0)], { planetLike: true }) });
    fake.handlers.analyze_stills = () => ({ analysis: analysis([frame(0), frame(1)]), planetary: { starField: false } });
    await openPaths(["/d/jupiter"]);
    await settle();
    expect(sent("analyze_stills").map((c) => c.args)).toEqual([{ paths: ["/d/jupiter"] }]);
    expect(state.phase).toBe("analyzed");
  });

  test("a planet-like analysis opened as deep sky asks the planet question instead", async () => {
    fake.handlers.analyze_paths = () => ({ analysis: analysis([frame(0)], { planetLike: true }) });
    await openPaths(["/d/jupiter"], "deepsky");
    await settle();
    expect(sent("analyze_stills")).toEqual([]);
    expect(state.phase).toBe("idle");
    expect(text("#mode-dialog h2")).toBe("Process these under Planets & Moon");
    expect([...document.querySelectorAll("#mode-dialog .dialog-foot button")].map((b) => b.textContent)).toEqual(["Open in Planets & Moon"]);
  });

  test("stills that turn out to be a star field open nothing and ask the star-field question", async () => {
    fake.handlers.analyze_stills = () => ({ analysis: analysis([frame(0), frame(1)]), planetary: { starField: true } });
    state.subject = "planets";
    await openPaths(["/d/a.png", "/d/b.png"]);
    await settle();
    expect(state.phase).toBe("idle");
    expect(state.analysis).toBeNull();
    expect(text("#mode-dialog h2")).toBe("Process these under Deep Sky");
    expect([...document.querySelectorAll("#mode-dialog .dialog-foot button")].map((b) => b.textContent)).toEqual(["Open in Deep Sky"]);
  });

  test("after Cancel, the analysis that still arrives is dropped, and so is its Cancelled. failure", async () => {
    for (const late of [{ ok: true }, { ok: false }]) {
      let answer!: (v: unknown) => void;
      let refuse!: (e: unknown) => void;
      fake.handlers.analyze_paths = () => new Promise((resolve, reject) => { answer = resolve; refuse = reject; });
      fake.handlers.cancel_job = () => null;
      const opening = openPaths(["/d/M42 night"], "deepsky");
      await settle();
      expect(($("#progress-cancel") as HTMLButtonElement).disabled).toBe(true);
      emit("nightloom://job-progress", { jobId: "j1", status: "processing", stage: "reading", stageLabel: "Reading", progress: 10,
        filesProcessed: 1, totalFiles: 7, message: null });
      expect(text("#progress-sub")).toBe("Reading: frame 1 of 7");
      $("#progress-cancel")!.click();
      await settle();
      expect(sent("cancel_job").at(-1)!.args).toEqual({ jobId: "j1" });
      expect(state.phase).toBe("idle");
      if (late.ok) answer({ analysis: analysis([frame(0), frame(1)]) });
      else refuse("Cancelled.");
      await opening;
      expect(state.phase).toBe("idle");
      expect(state.analysis).toBeNull();
      expect($("#error")).toBeNull();
    }
  });
});

describe("the session screen", () => {
  test("the below-the-cut note counts the frames the automatic choice left out, not the user's", async () => {
    const rejected = { ...frame(2).quality!, autoRejected: true, issues: ["Trailed stars"] };
    await openSession(analysis([frame(0), frame(1, { selected: false, userOverride: true }), frame(2, { selected: false, quality: rejected }),
      frame(3, { selected: false, quality: rejected })]));
    expect(text("#stack-all")).toBe("Stack all 4 lights");
    expect(text(".process .second .note")).toMatch(/^2 frames scored below this session's own quality cut/);
  });

  test("a session whose every frame passed its quality cut offers no way back to the best frames", async () => {
    await openSession(analysis([frame(0), frame(1), frame(2)]));
    expect(text("#process")).toBe("✦ STACK 3 LIGHTS");
    expect($("#back-to-best")).toBeNull();
    expect($("#stack-all")).toBeNull();
    expect($(".process .second")).toBeNull();
  });

  test("frames below the cut that the user let in can be sent back out", async () => {
    const rejected = { ...frame(2).quality!, autoRejected: true, issues: ["Trailed stars"] };
    await openSession(analysis([frame(0), frame(1), frame(2, { userOverride: true, quality: rejected })]));
    expect(text("#back-to-best")).toBe("Back to the best frames");
    expect(text(".process .second .note")).toMatch(/^All 3 frames are in\. The ones below the session's quality cut/);
    fake.handlers.reset_frame_selection = () => ({ selectedFrames: 2, selectedExposureSec: 120 });
    $("#back-to-best")!.click();
    await settle();
    expect(sent("reset_frame_selection")).toHaveLength(1);
    expect(text("#process")).toBe("✦ STACK THE BEST 2 OF 3 LIGHTS");
    expect(text("#stack-all")).toBe("Stack all 3 lights");
  });

  test("added calibration frames flash their role's tile for 1600 ms", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    vi.useFakeTimers();
    fake.handlers.pick_session_folder = () => "/d/darks";
    fake.handlers.add_calibration_frames = () => ({
      analysis: analysis([frame(0), frame(1)], { darkCount: 2 }), found: 2, added: 2, total: 2, alreadyInSession: 0, refused: [],
    });
    $("#cal-folder")!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(text("#calibration .cal-note")).toBe("Added 2 darks, 2 in this session now.");
    expect($("[data-role=darks]")!.classList.contains("flash")).toBe(true);
    await vi.advanceTimersByTimeAsync(1599);
    expect($("[data-role=darks]")!.classList.contains("flash")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect($("[data-role=darks]")!.classList.contains("flash")).toBe(false);
  });

  test("an add whose folder walk was cut shows the back end's sentence before the counts", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    const cut = "Nightloom stopped looking through /d after 100000 entries. Choose the folder that holds the frames rather than a whole disk.";
    fake.handlers.pick_session_folder = () => "/d";
    fake.handlers.add_calibration_frames = () => ({
      analysis: analysis([frame(0), frame(1)], { darkCount: 2 }), found: 2, added: 2, total: 2, alreadyInSession: 0, refused: [],
      warning: cut,
    });
    $("#cal-folder")!.click();
    await settle();
    await settle();
    expect([...document.querySelectorAll("#calibration .cal-note")].map((n) => [n.className, n.textContent])).toEqual([
      ["cal-note warn", cut], ["cal-note good", "Added 2 darks, 2 in this session now."]]);
  });
});

describe("the dialogs' progress line", () => {
  test.each([
    ["en", "Registering · 1 of 3", "40%"],
    ["de", "Registering · 1 von 3", "40 %"],
  ])("in %s it reads %s", async (code, line, percent) => {
    chooseLanguage(code);
    fake.handlers.stitch_mosaic = () => new Promise(() => undefined);
    fake.handlers.choose_open = () => ["/p/a.tif", "/p/b.tif"];
    $("[data-nav=mosaic]")!.click();
    $("#mosaic-choose")!.click();
    await settle();
    $("#mosaic-run")!.click();
    await settle();
    expect(($(".small-progress button") as HTMLButtonElement).disabled).toBe(true);
    emit("nightloom://job-progress", { jobId: "m1", status: "processing", stage: "registering", stageLabel: "Registering",
      progress: 40, filesProcessed: 1, totalFiles: 3, message: null });
    expect(text(".small-progress .stage")).toBe(line);
    expect(text(".small-progress .percent")!.replace(/\s/g, " ")).toBe(percent);
    expect(($(".small-progress button") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the progress card", () => {
  test("names a known stage in the page's words and an unknown one by the back end's label; the bar never moves back", async () => {
    fake.handlers.analyze_paths = () => new Promise(() => undefined);
    void openPaths(["/d/M42 night"], "deepsky");
    await settle();
    expect(text("#progress-sub")).toBe("Starting…");
    const event = (stage: string, stageLabel: string, progress: number) =>
      emit("nightloom://job-progress", { jobId: "j2", status: "processing", stage, stageLabel, progress, filesProcessed: 0, totalFiles: 0, message: null });
    event("registering", "Aligning stars", 50);
    expect(text("#progress-stage")).toBe("Aligning");
    expect(text("#progress-percent")).toBe("35%");
    event("reading", "Reading", 100);
    expect(text("#progress-percent")).toBe("35%");
    event("warming", "Warming up", 80);
    expect(text("#progress-stage")).toBe("Warming up");
    expect(text("#progress-sub")).toBe("Warming up");
    expect(text("#progress-percent")).toBe("80%");
    expect($("#progress-fill")!.style.width).toBe("80%");
  });
});

describe("openings that find nothing to stack", () => {
  test.each([
    ["a folder of darks says what it found and that the lights are missing",
      analysis([], { totalFiles: 0, lightCount: 0, darkCount: 8, calibration: "8 darks, 60 s each." }),
      "That folder holds calibration frames (8 darks) but no light frames, so there is nothing to stack yet. Choose the folder with your lights; the calibration frames can then be added to that session under Calibration frames."],
    ["darks and one flat are both named",
      analysis([], { totalFiles: 0, lightCount: 0, darkCount: 2, flatCount: 1 }),
      "That folder holds calibration frames (2 darks and 1 flat) but no light frames, so there is nothing to stack yet. Choose the folder with your lights; the calibration frames can then be added to that session under Calibration frames."],
    ["one unreadable file gives the reader's own sentence",
      analysis([frame(0, { fileName: "notes.fits", error: "The file is not a FITS file: its first card is not SIMPLE.", metrics: null, quality: null, selected: false })],
        { qualityLabel: "Unknown", lightPollution: "Unknown" }),
      "notes.fits: The file is not a FITS file: its first card is not SIMPLE."],
    ["several unreadable files give the analysis's sentence about them",
      analysis([0, 1].map((i) => frame(i, { error: "truncated", metrics: null, quality: null, selected: false })),
        { warnings: ["2 files could not be read and were skipped: light_0.fits; light_1.fits"] }),
      "2 files could not be read and were skipped: light_0.fits; light_1.fits"],
  ])("%s, and the page stays home", async (_, reply, sentence) => {
    fake.handlers.unsupported_types = () => [];
    fake.handlers.folder_access_refused = () => false;
    await openSession(reply);
    expect(state.phase).toBe("idle");
    expect(state.analysis).toBeNull();
    expect(text("#error")).toBe(sentence);
    expect($(".session")).toBeNull();
    expect(sent("close_session").at(-1)?.args).toEqual({ sessionId: "s1" });
  });
});

describe("the analysis strip's words", () => {
  test.each([
    ["Unknown", "Unknown", null, null],
    ["Planetary", "Not applicable", null, null],
    ["Composed", "Unknown", null, null],
    ["Good", "Severe", "Good", "Severe"],
    ["Splendid", "Low", null, "Low"],
  ])("quality %s and light pollution %s", async (quality, pollution, shownQuality, shownPollution) => {
    await openSession(analysis([frame(0), frame(1)], { qualityLabel: quality, lightPollution: pollution }));
    const cells = Object.fromEntries([...document.querySelectorAll("#values-strip .cell")].map((c) =>
      [c.querySelector("dt")!.textContent, c.querySelector("dd")!.textContent]));
    expect(cells.Quality ?? null).toBe(shownQuality);
    expect(cells["Light pollution"] ?? null).toBe(shownPollution);
  });
});

describe("the progress card during a deep-sky run", () => {
  const event = (stage: string, stageLabel: string, progress: number, extra: Record<string, unknown> = {}) =>
    emit("nightloom://job-progress", { jobId: "j3", status: "processing", stage, stageLabel, progress, filesProcessed: 0,
      totalFiles: 0, message: null, ...extra });

  async function processing(): Promise<void> {
    await openSession(analysis([frame(0), frame(1), frame(2)]));
    fake.handlers.create_image = () => new Promise(() => undefined);
    $("#process")!.click();
    await settle();
  }

  test("progress events change the card in place: the same elements, the preview picture set once", async () => {
    await processing();
    const card = $("#progress-card");
    const cancel = $("#progress-cancel");
    event("stacking", "Stacking", 10, { filesProcessed: 2, totalFiles: 3, preview: "data:image/png;base64,AA==", previewFrames: 2 });
    const img = $("#progress-preview img") as HTMLImageElement;
    event("stacking", "Stacking", 60, { filesProcessed: 3, totalFiles: 3, preview: "data:image/png;base64,AA==", previewFrames: 3 });
    expect($("#progress-card")).toBe(card);
    expect($("#progress-cancel")).toBe(cancel);
    expect($("#progress-preview img")).toBe(img);
    expect(text("#progress-sub")).toBe("Stacking: frame 3 of 3");
    expect(text("#progress-preview figcaption")).toBe("Frames stacked so far: 3");
    expect(($("#progress-cancel") as HTMLButtonElement).disabled).toBe(false);
    // Cancel stays outside the part of the card that scrolls.
    expect($("#progress-cancel")!.parentElement).toBe(card);
    expect($(".progress-body")!.contains($("#progress-preview"))).toBe(true);
    render();
    expect($("#progress-card")).toBe(card);
  });

  test("sharpening, the looks and the finishing touches follow one another on the bar, with the chain's step named in words", async () => {
    await processing();
    const percents: number[] = [];
    const steps: Array<[string, string, number, string | null]> = [
      ["color", "Calibrating colour", 100, null], ["finishing", "Finishing", 0, null], ["stretching", "Bringing out the faint detail", 0, "the stretch"],
      ["stretching", "Bringing out the faint detail", 0, "finishing"], ["denoising", "Reducing noise", 33, "star halos"],
      ["finishing", "Finishing", 90, null],
    ];
    const words: string[] = [];
    for (const [stage, label, progress, message] of steps) {
      event(stage, label, progress, { message });
      percents.push(Number($("#progress-percent")!.dataset.value));
      words.push(`${text("#progress-stage")}|${text("#progress-message")}`);
    }
    for (let i = 1; i < percents.length; i++) expect(percents[i]).toBeGreaterThan(percents[i - 1] - 1e-9);
    expect(percents[2]).toBeGreaterThan(percents[1]);
    expect(percents[5]).toBeGreaterThan(percents[4]);
    expect(words).toEqual(["Colour|", "Sharpening|", "Stretching|Now: stretching the picture", "Stretching|Now: completing this look",
      "Noise reduction|Now: shrinking star halos", "Finishing|"]);
    expect($(".stages li.current")!.textContent).toBe("Finishing");
    expect([...document.querySelectorAll(".stages li.done")].map((li) => li.textContent)).toContain("Sharpening");
  });

  test("the card's marks are drawn, not taken from an emoji font", async () => {
    await processing();
    const emoji = /[\u{1F300}-\u{1FAFF}\u{2600}-\u{27BF}]/u;
    expect($("#progress-card")!.textContent).not.toMatch(emoji);
    expect(document.querySelectorAll("#progress-card svg.icon").length).toBe(2);
  });
});

describe("edge cases of the session and result screens", () => {
  test("45 readable frames list 40 until Show all, and unreadable ones only on request", async () => {
    const frames = Array.from({ length: 45 }, (_, i) => frame(i));
    frames.push(frame(45, { error: "the file could not be read", metrics: null, quality: null, selected: false }));
    await openSession(analysis(frames));
    expect(document.querySelectorAll("#frames tbody tr").length).toBe(40);
    expect(text("#show-all")).toBe("Show all 45 frames");
    $("#show-all")!.click();
    expect(document.querySelectorAll("#frames tbody tr").length).toBe(45);
    expect(text("#show-all")).toBe("Show fewer");
    expect(text("#show-unreadable")).toBe("Show 1 file that could not be read");
    $("#show-unreadable")!.click();
    const last = document.querySelector("#frames tbody tr.unreadable .pill")!;
    expect(last.textContent).toBe("Unreadable");
    expect(last.getAttribute("title")).toBe("the file could not be read");
  });

  test.each([
    [2, 1, null],
    [2, 2, "Only 2 of 4 frames could be aligned"],
  ])("%d stacked frames and %d registration failures: thin-stack note %s", async (stacked, failures, note) => {
    await openSession(analysis([frame(0), frame(1), frame(2), frame(3)]));
    fake.handlers.create_image = () => ({ result: { ...result(stacked).result, registrationFailures: failures } });
    $("#process")!.click();
    await settle();
    expect(state.phase).toBe("done");
    expect(text("#thin-stack strong")).toBe(note);
  });

  test("trailed stars in the selected frames explain a thin stack by their length", async () => {
    const trailed = (i: number) => frame(i, { metrics: { ...frame(i).metrics!, eccentricity: 0.96 } });
    await openSession(analysis([trailed(0), trailed(1), trailed(2), trailed(3)]));
    fake.handlers.create_image = () => ({ result: { ...result(1).result, registrationFailures: 3 } });
    $("#process")!.click();
    await settle();
    expect(text("#thin-stack p")).toMatch(/^The stars are trailed in every frame, about 3\.6 times longer than they are wide/);
  });
});

describe("the target line", () => {
  const target = (kind: string, confidence: number) => ({ id: "M42", name: "Orion Nebula", kind, confidence, source: "header OBJECT" });
  test.each([
    ["en", "nebula", 0.95, "Orion Nebula", "M42 · Nebula · header OBJECT", "95% confidence"],
    ["en", "unknown", 0.5, "Possible: Orion Nebula", "M42 · header OBJECT", "50% confidence"],
    ["en", "quasar", 0.9, "Orion Nebula", "M42 · quasar · header OBJECT", "90% confidence"],
    ["de", "globularCluster", 0.9, "Orion Nebula", "M42 · Kugelsternhaufen · header OBJECT", "90 % Sicherheit"],
  ])("%s, kind %s, confidence %d", async (code, kind, confidence, title, sub, badge) => {
    chooseLanguage(code);
    await openSession(analysis([frame(0)], { target: target(kind, confidence) }));
    expect(text(".summary .target h2")).toBe(title);
    expect(text("#target-sub")).toBe(sub);
    expect(text(".summary .target .badge")!.replace(/\s/g, " ")).toBe(badge);
    expect($(".summary .target .badge")!.classList.contains("good")).toBe(confidence > 0.9);
  });
});

describe("the compose dialog", () => {
  const input = (fileName: string, slot: string, filter: string | null, wavelengthNm: number | null = null) => ({
    path: `/c/${fileName}`, slot, fileName, filter, wavelengthNm, assignedByWavelength: false, width: 100, height: 80, weight: 1, plane: null,
  });

  async function chooseChannels(rows: unknown[]): Promise<void> {
    fake.handlers.choose_open = () => rows.map((r) => (r as { path: string }).path);
    fake.handlers.inspect_channels = (args) => (args.palette === "hoo" ? rows.map((r) => ({ ...(r as object), slot: "red" })) : rows);
    $("[data-nav=compose]")!.click();
    expect(text("#compose-choose")).toBe("Choose file");
    $("#compose-choose")!.click();
    await settle();
  }

  test("red and green with an OIII green file show the HOO note, and Compose sends the list as it stands", async () => {
    await chooseChannels([input("ha.fits", "red", "Ha", 656.3), input("oiii.fits", "green", "OIII", 500.7)]);
    expect(sent("choose_open").at(-1)!.args).toEqual({ options: { multiple: true,
      filters: [{ name: "FITS, XISF and TIFF frames", extensions: ["fits", "fit", "fts", "xisf", "tif", "tiff", "png"] }] } });
    expect(sent("inspect_channels").at(-1)!.args).toEqual({ paths: ["/c/ha.fits", "/c/oiii.fits"], palette: "lrgb", jobId: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(text("#compose-choose")).toBe("Choose different files");
    expect([...document.querySelectorAll("#compose-dialog tbody tr td:nth-child(2)")].map((td) => td.textContent)).toEqual(["Ha 656nm", "OIII 501nm"]);
    expect([...document.querySelectorAll("#compose-dialog .note")].map((n) => n.textContent)).toEqual([
      "OIII fills green and blue, so the composite is Hα against OIII in cyan: the HOO palette, not a missing channel."]);
    expect(text("#compose-footer")).toBe("2 of 3 colour channels assigned");

    // The green row moved to luminance leaves one band: no Compose.
    ($("#compose-dialog tbody tr:nth-child(2) button.slot.luminance") as HTMLButtonElement).click();
    expect(text("#compose-footer")).toBe("One measured band is not a colour; add a second filter");
    expect(($("#compose-run") as HTMLButtonElement).disabled).toBe(true);
    ($("#compose-dialog tbody tr:nth-child(2) button.slot.blue") as HTMLButtonElement).click();
    expect(($("#compose-run") as HTMLButtonElement).disabled).toBe(false);
    expect(text("#compose-dialog .note")).toBe(
      "1 colour channel unassigned. A missing channel is filled from the ones you have, so the picture still comes out in colour.");

    let refuse!: (e: unknown) => void;
    fake.handlers.compose_channels = () => new Promise((_, reject) => { refuse = reject; });
    $("#compose-run")!.click();
    await settle();
    expect(text("#compose-run")).toBe("Composing…");
    expect(sent("compose_channels").at(-1)!.args).toEqual({ align: "stars", inputs: [
      input("ha.fits", "red", "Ha", 656.3), input("oiii.fits", "blue", "OIII", 500.7)] });
    refuse("Cancelled.");
    await settle();
    expect($("#compose-message")).toBeNull();
    expect(text("#compose-run")).toBe("Compose");

    fake.handlers.compose_channels = () => { throw "The channels do not overlap."; };
    $("#compose-run")!.click();
    await settle();
    expect(text("#compose-message")).toBe("The channels do not overlap.");
    expect(document.querySelectorAll("#compose-dialog tbody tr").length).toBe(2);
  });

  test("another palette asks again with the same files", async () => {
    await chooseChannels([input("a.fits", "red", "Ha"), input("b.fits", "green", "OIII")]);
    [...document.querySelectorAll<HTMLButtonElement>("#compose-dialog .chips button")].find((b) => b.textContent === "HOO")!.click();
    await settle();
    expect(sent("inspect_channels").at(-1)!.args).toEqual({ paths: ["/c/a.fits", "/c/b.fits"], palette: "hoo", jobId: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(text("#compose-footer")).toBe("One measured band is not a colour; add a second filter");
  });

  test("a running inspection is stopped under its id when a newer one starts or the dialog closes", async () => {
    const answers: Array<(rows: unknown[]) => void> = [];
    fake.handlers.choose_open = () => ["/c/ha.fits"];
    fake.handlers.inspect_channels = () => new Promise((resolve) => answers.push(resolve));
    fake.handlers.cancel_job = () => true;
    $("[data-nav=compose]")!.click();
    $("#compose-choose")!.click();
    await settle();
    const first = sent("inspect_channels").at(-1)!.args.jobId as string;
    expect(first).toMatch(/^[0-9a-f]{32}$/);
    expect(sent("cancel_job")).toEqual([]);

    // Choosing again replaces the first inspection, which is cancelled;
    // its late answer changes nothing.
    $("#compose-choose")!.click();
    await settle();
    const second = sent("inspect_channels").at(-1)!.args.jobId as string;
    expect(second).toMatch(/^[0-9a-f]{32}$/);
    expect(second).not.toBe(first);
    expect(sent("cancel_job").map((c) => c.args)).toEqual([{ jobId: first }]);
    answers[0]([input("ha.fits", "red", "Ha", 656.3)]);
    await settle();
    expect(document.querySelectorAll("#compose-dialog tbody tr").length).toBe(0);

    // Closing the dialog stops the second; an answered inspection is not cancelled.
    ($("#compose-dialog .close") as HTMLButtonElement).click();
    expect(sent("cancel_job").map((c) => c.args)).toEqual([{ jobId: first }, { jobId: second }]);
    $("[data-nav=compose]")!.click();
    $("#compose-choose")!.click();
    await settle();
    answers[2]([input("ha.fits", "red", "Ha", 656.3)]);
    await settle();
    expect(document.querySelectorAll("#compose-dialog tbody tr").length).toBe(1);
    ($("#compose-dialog .close") as HTMLButtonElement).click();
    expect(sent("cancel_job").length).toBe(2);
  });

  test("a composed result replaces an unsaved one only after the discard guard", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    await processWith(2);
    $("#defaults-ok")!.click();
    await chooseChannels([input("r.fits", "red", "R"), input("g.fits", "green", "G"), input("b.fits", "blue", "B")]);
    const composed = analysis([], { sessionId: "s2", name: "Composed", qualityLabel: "Composed", recommendedFrames: 3, selectedExposureSec: 900 });
    fake.handlers.compose_channels = () => ({ analysis: composed, result: { ...result(3).result, sessionId: "s2" } });
    $("#compose-run")!.click();
    await settle();
    expect(text("#discard-dialog p")).toBe("This session has a finished image that has not been exported. It exists only in memory, " +
      "so it will be lost if you replace this session with the composed image now, and reproducing it means stacking the frames again.");
    $("#discard")!.click();
    await settle();
    expect(state.analysis?.sessionId).toBe("s2");
    expect(state.phase).toBe("done");
    expect(state.selectedFrames).toBe(3);
    expect(state.selectedExposureSec).toBe(900);
    expect($("#compose-dialog")).toBeNull();
  });
});

describe("a drag over Home", () => {
  // The browser delivers a drop to the element under the pointer: the drag's
  // moves must mark the card without replacing what lies under it.
  test("marks the card under the pointer in place and unmarks it on leaving", () => {
    state.dropHighlight = null;
    render();
    const deepsky = $("[data-card=deepsky]")!;
    const planets = $("[data-card=planets]")!;
    const main = $("main");
    expect(deepsky).not.toBeNull();
    emit("nightloom://drag-drop", { kind: "over", position: { x: 0, y: 0 }, paths: [] });
    expect($("[data-card=deepsky]")).toBe(deepsky);
    expect($("main")).toBe(main);
    expect(deepsky.classList.contains("highlight")).toBe(true);
    emit("nightloom://drag-drop", { kind: "over", position: { x: 10 * window.innerWidth * window.devicePixelRatio, y: 0 }, paths: [] });
    expect($("[data-card=planets]")).toBe(planets);
    expect(planets.classList.contains("highlight")).toBe(true);
    expect(deepsky.classList.contains("highlight")).toBe(false);
    emit("nightloom://drag-drop", { kind: "leave", position: null, paths: [] });
    expect($("[data-card=planets]")).toBe(planets);
    expect(planets.classList.contains("highlight")).toBe(false);
    // A later render keeps the state it shows.
    render();
    expect($("[data-card=planets]")!.classList.contains("highlight")).toBe(false);
  });
});

describe("routing what is opened", () => {
  const openedAsIs = { analysis: analysis([]), result: result(1).result };

  test.each([
    [["/x/m31.fits"], "analyze_paths"],
    [["/x/moon.png"], "open_as_is"],
    [["/x/night", "/x/jupiter.ser"], "analyze_video"],
  ])("a drop of %j under Home goes to %s", async (paths, command) => {
    fake.handlers.still_is_solar_system = () => false;
    fake.handlers.analyze_paths = () => ({ analysis: analysis([frame(0)]) });
    fake.handlers.open_as_is = () => openedAsIs;
    fake.handlers.analyze_video = () => ({ analysis: analysis([frame(0)]) });
    emit("nightloom://drag-drop", { kind: "drop", position: { x: 0, y: 0 }, paths });
    await settle();
    await settle();
    const opening = ["analyze_paths", "open_as_is", "analyze_video", "analyze_stills"];
    expect(fake.calls.filter((c) => opening.includes(c.command)).map((c) => c.command)).toEqual([command]);
    if (command === "open_as_is") {
      expect(sent("still_is_solar_system").map((c) => c.args)).toEqual([{ path: "/x/moon.png" }]);
      expect(sent("open_as_is")[0].args).toEqual({ path: "/x/moon.png", nightscape: false, page: null });
    }
    if (command === "analyze_video") expect(sent("analyze_video")[0].args).toEqual({ path: "/x/jupiter.ser" });
  });

  test("Keep it here opens the same picture without asking again", async () => {
    state.subject = "planets";
    fake.handlers.still_is_star_field = () => true;
    fake.handlers.open_as_is = () => openedAsIs;
    await openPaths(["/x/m42.png"], "planetary");
    expect(text("#mode-dialog h2")).toBe("Process these under Deep Sky");
    const keep = [...document.querySelectorAll<HTMLButtonElement>("#mode-dialog .dialog-foot button")].find((b) => b.textContent === "Keep it here")!;
    keep.click();
    await settle();
    await settle();
    expect(sent("still_is_star_field")).toHaveLength(1);
    expect(sent("open_as_is").map((c) => c.args)).toEqual([{ path: "/x/m42.png", nightscape: false, page: "planets" }]);
    expect(state.phase).toBe("done");
  });
});

describe("the window's close request and the language menu", () => {
  test("closes at once without an unexported result, and asks first with one", async () => {
    expect(await fake.closeRequested!()).toBe(true);
    await openSession(analysis([frame(0), frame(1)]));
    await processWith(2);
    $("#defaults-ok")!.click();
    const answer = fake.closeRequested!();
    await settle();
    expect(text("#discard-dialog h2")).toBe("Save your work first?");
    expect(text("#discard-dialog p")).toMatch(/lost if you close Nightloom now/);
    [...document.querySelectorAll<HTMLButtonElement>("#discard-dialog button")].find((b) => b.textContent === "Go back")!.click();
    expect(await answer).toBe(false);
    const again = fake.closeRequested!();
    await settle();
    $("#discard")!.click();
    expect(await again).toBe(true);
  });

  test("a chosen language is stored and sent to the menu; Follow system forgets it; Escape closes the list", async () => {
    $("#language-button")!.click();
    const items = document.querySelectorAll(".language-menu li");
    expect(items.length).toBe(39);
    expect(items[0].textContent).toBe("Follow system");
    expect(items[2].textContent).toBe("English");
    expect(items[38].textContent).toBe("Bahasa Melayu");
    ($(".language-menu [data-code=ja]") as HTMLButtonElement).click();
    expect(document.documentElement.lang).toBe("ja");
    expect(text("#language-button")).toBe("JA");
    expect(window.localStorage.getItem("nightloom.locale")).toBe("ja");
    expect(sent("set_menu_labels").at(-1)!.args).toEqual({ labels: {
      helpMenu: "ヘルプ", help: expect.any(String), helpTerms: expect.any(String), helpShortcuts: expect.any(String),
      updates: expect.any(String), diagnostics: expect.any(String), uninstall: expect.any(String) } });
    $("#language-button")!.click();
    ($(".language-menu [data-code=system]") as HTMLButtonElement).click();
    expect(window.localStorage.getItem("nightloom.locale")).toBeNull();
    $("#language-button")!.click();
    expect($(".language-menu")).not.toBeNull();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect($(".language-menu")).toBeNull();
  });
});

describe("the Updates dialog from the menu", () => {
  test("checks, shows the offer with its notes as text, and closes through the warning", async () => {
    fake.handlers.check_update = () => ({ version: "9.9.0", notes: "<b>bold?</b>", date: "2026-12-01" });
    emit("nightloom://menu", "updates");
    await settle();
    expect(text("#updates-dialog h2")).toBe("Updates");
    expect(text("#update-status")).toBe("Version 9.9.0 9.9.0 is available (2026-12-01).");
    expect(text("#update-notes")).toBe("<b>bold?</b>");
    expect($("#update-notes b")).toBeNull();
    $("#updates-close")!.click();
    expect(text("#update-status")).toBe(
      "Without this update, some fixes and features will not work, and Image Enhance may stop working. Update now?");
    $("#update-remind")!.click();
    expect($("#updates-dialog")).toBeNull();
    expect(window.localStorage.getItem("nightloom.update-later")?.startsWith("9.9.0|")).toBe(true);
  });
});

describe("a page the server gave up while its event stream was away", () => {
  const RUN_ENDED = "The processing that was going on in this page was stopped because the page lost its connection to Nightloom for too long.";
  const SESSION_CLOSED = "The session open in this page was closed because the page lost its connection to Nightloom for too long.";
  const givenUp = (jobIds: string[], sessionIds: string[]) =>
    emit("nightloom://page-given-up", { reason: "away", jobIds, sessionIds });

  test.each([["the answer first"], ["the event first"]])(
    "a stack ended by the server, %s, ends Home with the page's sentence, and the next drop runs",
    async (order) => {
      await openSession(analysis([frame(0), frame(1), frame(2)]));
      let refuse!: (e: unknown) => void;
      fake.handlers.create_image = () => new Promise((_, reject) => { refuse = reject; });
      $("#process")!.click();
      await settle();
      emit("nightloom://job-progress", { jobId: "j7", status: "processing", stage: "registering", stageLabel: "Aligning stars",
        progress: 33, filesProcessed: 1, totalFiles: 3, message: null });
      expect(state.phase).toBe("processing");
      if (order === "the answer first") {
        refuse("Cancelled.");
        await settle();
        givenUp(["j7"], ["s1"]);
      } else {
        givenUp(["j7"], ["s1"]);
        refuse("Cancelled.");
        await settle();
      }
      await settle();
      expect(state.phase).toBe("idle");
      expect(state.analysis).toBeNull();
      expect($("#progress-card")).toBeNull();
      expect(document.querySelectorAll(".error-note").length).toBe(1);
      expect(text("#error")).toBe(RUN_ENDED);
      expect(document.body.textContent).not.toContain("Cancelled.");
      expect(window.localStorage.getItem("nightloom.run-in-flight")).toBeNull();

      // The next drop in the same page opens and stacks as any other.
      await openSession(analysis([frame(0), frame(1)], { sessionId: "s2" }));
      expect(state.phase).toBe("analyzed");
      expect($("#error")).toBeNull();
      await processWith(2);
      expect(state.phase).toBe("done");
    });

  test("an opening ended by the server, its answer first, ends Home with the sentence", async () => {
    let refuse!: (e: unknown) => void;
    fake.handlers.analyze_paths = () => new Promise((_, reject) => { refuse = reject; });
    const opening = openPaths(["/d/M42 night"], "deepsky");
    await settle();
    refuse("Cancelled.");
    await opening;
    expect(text("#error")).toBe("Cancelled.");
    givenUp(["j8"], []);
    await settle();
    expect(state.phase).toBe("idle");
    expect(text("#error")).toBe(RUN_ENDED);
  });

  test("a session open without a run is closed: Home, with its own sentence", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    givenUp([], ["s1"]);
    await settle();
    expect(state.phase).toBe("idle");
    expect(state.analysis).toBeNull();
    expect(text("#error")).toBe(SESSION_CLOSED);
  });

  test.each([
    ["nothing ended", [], []],
    ["only another session", [], ["s-other"]],
  ])("a page whose own session goes on is left as it is: %s", async (_, jobs, sessions) => {
    await openSession(analysis([frame(0), frame(1)]));
    givenUp(jobs, sessions);
    await settle();
    expect(state.phase).toBe("analyzed");
    expect(state.analysis?.sessionId).toBe("s1");
    expect($("#error")).toBeNull();
  });

  test("a page without its event stream says so, over the progress card, until the stream is back", async () => {
    await openSession(analysis([frame(0), frame(1)]));
    fake.handlers.create_image = () => new Promise(() => undefined);
    $("#process")!.click();
    await settle();
    expect($("#events-away")).toBeNull();
    fake.streamWatchers.forEach((f) => f(false));
    expect(text("#events-away")).toBe("This page is not receiving progress from Nightloom right now. It keeps trying to reconnect.");
    expect($("#events-away")!.getAttribute("role")).toBe("status");
    expect($("#progress-card")).not.toBeNull();
    fake.streamWatchers.forEach((f) => f(true));
    expect($("#events-away")).toBeNull();
  });
});
