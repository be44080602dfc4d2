// The page's reports wired into the page: with a reports address from the
// shell, finished runs and openings post their outcomes, a partial deep-sky
// run says so, and the menu opens Diagnostics with the session's report.
// The back end is scripted and the network is a recording stand-in.
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

import type { Handler } from "./scripted_bridge";
const fake = vi.hoisted(() => ({
  calls: [] as Array<{ command: string; args: Record<string, unknown> }>,
  handlers: {} as Record<string, Handler>,
  listeners: new Map<string, Set<(payload: unknown) => void>>(),
  posts: [] as Array<{ url: string; body: Record<string, unknown> }>,
}));

vi.mock("../src/bridge", async () => (await import("./scripted_bridge")).scriptedBridge(fake));

import { openPaths, render, start, stop } from "../src/app";
import { resetSession, state, type SessionAnalysis, type SessionFrame } from "../src/state";
import { chooseLanguage } from "../src/i18n_runtime";

const emit = (event: string, payload: unknown) => fake.listeners.get(event)?.forEach((h) => h(payload));
const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const outcomes = () => fake.posts.filter((p) => p.url.endsWith("/api/telemetry/outcome")).map((p) => p.body);

/// Lets every queued promise and post finish (no clock involved).
async function drain(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

function frame(index: number): SessionFrame {
  return {
    index, fileName: `light_${index}.fits`, path: `/home/ada/M42/light_${index}.fits`, meta: null, error: null,
    selected: true, userOverride: false, metrics: null, quality: null,
  };
}

function analysis(frames: SessionFrame[]): SessionAnalysis {
  return {
    sessionId: "s1", name: "M42 night", frames, target: { id: "m42", name: "M 42", kind: "nebula", confidence: 1, source: "x" },
    totalFiles: frames.length, usableFiles: frames.length, recommendedFrames: frames.length,
    totalExposureSec: 60 * frames.length, selectedExposureSec: 60 * frames.length, width: 192, height: 192, isColor: false,
    bitDepth: 16, telescope: null, camera: null, gain: null, sensorTempC: null, filter: null, dateObs: null, site: null,
    pixelScaleArcsec: null, isPlate: false, qualityLabel: "Good", lightPollution: "Low", calibration: "", lightCount: frames.length,
    darkCount: 0, flatCount: 0, biasCount: 0, warnings: [], scopeStacksExcluded: 0, palettes: [], dualBand: false,
    planetLike: false, alreadyProcessed: null,
  };
}

beforeAll(async () => {
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    fake.posts.push({ url, body: JSON.parse(String(init.body)) as Record<string, unknown> });
    return new Response("{}", { status: 200, headers: { "content-type": "application/json" } });
  });
  fake.handlers = {
    page_settings: () => ({ reportsUrl: "http://127.0.0.1:9/base/" }),
    system_info: () => ({ version: "1.4.0", threads: 8, platform: "linux", arch: "x86_64" }),
    telemetry_opted_out: () => false,
    take_crash_report: () => null,
  };
  document.body.innerHTML = '<div id="app"></div>';
  await start();
  await drain();
});
afterAll(() => stop());


beforeEach(() => {
  fake.calls.length = 0;
  fake.posts.length = 0;
  fake.handlers = { telemetry_opted_out: () => false, unsupported_types: () => [] };
  window.localStorage.clear();
  chooseLanguage("en");
  resetSession();
  Object.assign(state, { phase: "idle", subject: "any", dialog: null, error: null, progress: null });
  render();
});

describe("outcomes on the page", () => {
  test("an opening and a partial deep-sky run are reported, paths scrubbed", async () => {
    fake.handlers.analyze_paths = () => ({ analysis: analysis([0, 1, 2, 3, 4, 5, 6].map(frame)) });
    await openPaths(["/home/ada/M42 night"], "deepsky");
    await drain();
    expect(outcomes()).toHaveLength(1);
    expect(outcomes()[0]).toMatchObject({
      kind: "deepsky", outcome: "ok", frames: 7, duration_ms: 0,
      options: { stage: "opened", files: 1, types: ["folder"], unsupported: [] }, platform: "linux", version: "1.4.0",
    });
    expect(fake.posts[0].url).toBe("http://127.0.0.1:9/base/api/telemetry/outcome");

    fake.posts.length = 0;
    fake.handlers.create_image = () => ({ result: { sessionId: "s1", framesStacked: 2, registrationFailures: 5, activeStyle: "enhanced", previews: [] } });
    $("#process")!.click();
    await drain();
    const run = outcomes()[0];
    expect(run).toMatchObject({
      kind: "deepsky", outcome: "partial", frames: 7, error: "stacked 2 of 7 frames; 5 could not be aligned",
      options: { pictures: "unanswered", donations: { sent: 0, failed: 0, skipped: 0, last: null } },
    });
    expect(String(run.report)).toContain("Target            M 42");
    expect(String(run.report)).not.toContain("/home/ada");
  });

  test("a failed run is reported as failed with its text; an opted-out user sends nothing", async () => {
    fake.handlers.analyze_paths = () => ({ analysis: analysis([frame(0), frame(1)]) });
    await openPaths(["/d/x"], "deepsky");
    await drain();
    fake.posts.length = 0;
    fake.handlers.create_image = () => { throw 'Could not read file "/home/ada/M42/light_1.fits".'; };
    $("#process")!.click();
    await drain();
    expect(outcomes()).toHaveLength(1);
    expect(outcomes()[0]).toMatchObject({ kind: "deepsky", outcome: "failed", error: "Could not read file <file>." });

    fake.posts.length = 0;
    fake.handlers.telemetry_opted_out = () => true;
    $("#process")!.click();
    await drain();
    expect(fake.posts).toEqual([]);
  });
});

describe("the outcome's picture", () => {
  const picture = () => fake.calls.filter((c) => c.command === "telemetry_picture").map((c) => c.args);
  const preview = [{ style: "natural", dataUrl: "data:image/png;base64,cGljdHVyZQ==" }];
  beforeEach(() => {
    window.localStorage.setItem("nightloom.send-previews", "1");
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    fake.handlers.telemetry_picture = () => ({ id: "p", mime: "image/png", bytes: 10 });
    fake.handlers.telemetry_picture_discard = () => null;
    // The automatic donation the consent also allows goes through at once.
    fake.handlers.donate_session = () => true;
  });

  test("a planetary stack drizzled past the camera is pictured at the camera's long side", async () => {
    const grades = Array.from({ length: 8 }, (_, i) => ({ index: i, score: 90 - i, sharpness: 1 - i / 8, selected: true }));
    fake.handlers.analyze_stills = () => ({
      analysis: { ...analysis([]), sessionId: "p1", name: "Jupiter", target: null },
      planetary: { body: "jupiter", info: { width: 300, height: 200 }, selectedFrames: 8, recommendedKeep: 1, grades, warnings: [],
        recommendedWavelets: { layers: [13, 6.75, 2.95, 1.575, 1.1, 1], denoise: [0.95, 0.475, 0.225, 0.065, 0.015, 0] } },
    });
    state.subject = "planets";
    await openPaths(["/d/j1.png", "/d/j2.png"], "planetary");
    await drain();
    fake.handlers.stack_video = () => ({
      result: { sessionId: "p1", framesStacked: 8, registrationFailures: 0, activeStyle: "natural", width: 600, height: 400, previews: preview },
      planetary: { framesStacked: 8, framesGraded: 8, referenceFrame: 0, alignPoints: 4 },
    });
    ($('#keep-chips [data-share="1"]') as HTMLElement).click();
    $("#stack")!.click();
    await drain();
    expect(state.phase).toBe("done");
    expect(picture()).toEqual([{ sessionId: "p1", style: "natural", maxEdge: 300 }]);
  });

  test("a deep-sky result is pictured at its own size", async () => {
    fake.handlers.analyze_paths = () => ({ analysis: analysis([0, 1, 2].map(frame)) });
    await openPaths(["/d/m42"], "deepsky");
    await drain();
    fake.handlers.create_image = () => ({ result: { sessionId: "s1", framesStacked: 3, registrationFailures: 0, activeStyle: "natural",
      width: 192, height: 192, previews: preview } });
    $("#process")!.click();
    await drain();
    expect(picture()).toEqual([{ sessionId: "s1", style: "natural", maxEdge: null }]);
  });
});

test("a failed mosaic is reported with its options and no paths", async () => {
  fake.handlers.choose_open = () => ["/home/ada/p/a.tif", "/home/ada/p/b.tif"];
  fake.handlers.stitch_mosaic = () => { throw "The panels do not overlap."; };
  $("[data-nav=mosaic]")!.click();
  $("#mosaic-choose")!.click();
  await drain();
  $("#mosaic-run")!.click();
  await drain();
  expect(outcomes()).toHaveLength(1);
  expect(outcomes()[0]).toMatchObject({
    kind: "mosaic", outcome: "failed", frames: 2, error: "The panels do not overlap.",
    options: { panels: 2, minOverlapStars: 10, matchLevels: true, maxMegapixels: 220 },
  });
  expect(JSON.stringify(outcomes()[0].options)).not.toContain("/home");
  state.dialog = null;
  state.mosaic = null;
});

test("the diagnostics menu item shows the session's report as text", async () => {
  fake.handlers.analyze_paths = () => ({ analysis: analysis([frame(0)]) });
  await openPaths(["/d/x"], "deepsky");
  await drain();
  emit("nightloom://menu", "diagnostics");
  const report = $("#diagnostic-report")!.textContent!;
  expect(report).toContain("Version    1.4.0\nPlatform   linux x86_64\nThreads    8\nupdate: manual");
  expect(report).toContain("Frames imported   1\nFrames selected   1\nFrames unreadable 0\nTarget            M 42");
  $("#diagnostics-close")!.click();
  expect($("#diagnostics-overlay")).toBeNull();
  emit("nightloom://menu", "help-terms");
  expect($("#help-panel-terms")).not.toBeNull();
  $("#help-close")!.click();
});
