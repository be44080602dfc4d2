// Focus and keyboard across the page's rebuilds: dialogs take the focus,
// keep Tab inside and give the focus back; a new screen focuses its heading;
// controls that only show a word or nothing carry a name that says what they do.
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

import type { Handler } from "./scripted_bridge";
const fake = vi.hoisted(() => ({
  calls: [] as Array<{ command: string; args: Record<string, unknown> }>,
  handlers: {} as Record<string, Handler>,
}));

vi.mock("../src/bridge", async () => (await import("./scripted_bridge")).scriptedBridge(fake));

import { openPaths, render, start, stop } from "../src/app";
import { resetSession, state, type SessionAnalysis } from "../src/state";
import { chooseLanguage, t } from "../src/i18n_runtime";
import { leaveWorkspace } from "../src/workspace/view";
import { focusables, giveBackFocus, takeFocus } from "../src/focus";
import { showHelp } from "../src/help";
import { openDiagnostics } from "../src/page_reports";
import { showUpdates } from "../src/updates";
import { bridge } from "../src/bridge";

const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const flush = async () => { for (let i = 0; i < 6; i++) await Promise.resolve(); };
const active = () => document.activeElement as HTMLElement | null;

function analysis(extra: Partial<SessionAnalysis> = {}): SessionAnalysis {
  return {
    sessionId: "s1", name: "M27 night", frames: [], target: null,
    totalFiles: 8, usableFiles: 8, recommendedFrames: 8, totalExposureSec: 480, selectedExposureSec: 480, width: 1200, height: 800,
    isColor: true, bitDepth: 16, telescope: null, camera: null, gain: null, sensorTempC: null, filter: null, dateObs: null, site: null,
    pixelScaleArcsec: null, isPlate: false, qualityLabel: "Good", lightPollution: "Low", calibration: "", lightCount: 8,
    darkCount: 0, flatCount: 0, biasCount: 0, warnings: [], scopeStacksExcluded: 0, palettes: [], dualBand: false,
    planetLike: false, alreadyProcessed: null, ...extra,
  };
}

const result = {
  sessionId: "s1", framesStacked: 8, registrationFailures: 0, activeStyle: "enhanced", width: 1200, height: 800,
  totalExposureSec: 480, beforeDataUrl: "data:image/png;base64,QkVGT1JF",
  tuning: { effective: {}, notes: [] }, target: null,
  previews: (["natural", "enhanced", "dramatic"] as const).map((style) => ({ style, dataUrl: `data:image/png;base64,${style}`, thumbDataUrl: "" })),
};

function press(key: string, shiftKey = false): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  (active() ?? document.body).dispatchEvent(e);
  return e;
}

async function openSession(): Promise<void> {
  fake.handlers.analyze_paths = () => ({ analysis: analysis() });
  fake.handlers.disk_estimate = () => { throw "no"; };
  await openPaths(["/d/M27"], "deepsky");
  await flush();
}

async function processIt(): Promise<void> {
  fake.handlers.create_image = () => ({ result: structuredClone(result) });
  $("#process")!.focus();
  $("#process")!.click();
  await flush();
}

beforeAll(async () => {
  document.body.innerHTML = '<div id="app"></div>';
  await start();
});
afterAll(() => stop());

beforeEach(() => {
  fake.calls.length = 0;
  fake.handlers = {
    update_render: (a) => ({ style: a.style, dataUrl: "data:image/png;base64,full" }),
    get_render: () => "data:image/png;base64,render",
  };
  window.localStorage.clear();
  chooseLanguage("en");
  leaveWorkspace();
  resetSession();
  Object.assign(state, { phase: "idle", subject: "any", dialog: null, error: null, progress: null, unsaved: false });
  render();
});

describe("screens", () => {
  test("a new screen puts the focus on its main action, else its first heading; a rebuild keeps the control in focus", async () => {
    render();
    // Nothing focused on the home screen: its heading takes the focus, not the document.
    expect(active()).toBe($("main h1, main h2, main h3"));
    await openSession();
    expect(state.phase).toBe("analyzed");
    expect(active()?.id).toBe("process");
    // A rebuild of the same screen keeps the focused control.
    const reset = $("#deepsky-folder") ?? document.querySelector<HTMLElement>("main button:not([disabled])")!;
    reset.focus();
    const focusedText = reset.textContent;
    render();
    expect(active()?.textContent).toBe(focusedText);
  });
});

describe("dialogs", () => {
  test("the after-processing popup takes the focus on OK, keeps Tab inside, and the page behind it cannot be reached", async () => {
    await openSession();
    await processIt();
    expect(state.phase).toBe("done");
    const dialog = $("#defaults-dialog")!;
    expect(active()?.id).toBe("defaults-ok");
    const inside = focusables(dialog);
    expect(inside.length).toBeGreaterThan(1);
    // Tab from the last control wraps to the first, Shift+Tab from the first to the last.
    inside[inside.length - 1].focus();
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(active()).toBe(inside[0]);
    expect(press("Tab", true).defaultPrevented).toBe(true);
    expect(active()).toBe(inside[inside.length - 1]);
    $("#defaults-ok")!.click();
    expect($("#defaults-dialog")).toBeNull();
    // What opened it is gone with the run: the result screen takes the focus.
    expect($("main")!.contains(active())).toBe(true);
  });

  test("the discard guard takes the focus on Go back and gives it back to New session", async () => {
    await openSession();
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    await processIt();
    expect(state.unsaved).toBe(true);
    $("#new-session")!.focus();
    $("#new-session")!.click();
    await flush();
    expect($("#discard-dialog")).not.toBeNull();
    expect(active()?.textContent).toBe(t("decisions.discard.back"));
    active()!.click();
    await flush();
    expect($("#discard-dialog")).toBeNull();
    expect(active()?.id).toBe("new-session");
  });

  test("the frame preview takes the focus and Escape gives it back to the frame's button", async () => {
    const frames = [0, 1].map((index) => ({
      index, fileName: `light_${index}.fits`, path: `/d/light_${index}.fits`, meta: null, error: null, selected: true, userOverride: false,
      metrics: null, quality: { score: 80, sharpness: 0.8, roundness: 0.9, snr: 0.7, background: 0.8, trailingPenalty: 0, artifactPenalty: 0, autoRejected: false, issues: [] },
    }));
    fake.handlers.analyze_paths = () => ({ analysis: analysis({ frames: frames as never, totalFiles: 2, usableFiles: 2, recommendedFrames: 2 }) });
    fake.handlers.disk_estimate = () => { throw "no"; };
    fake.handlers.frame_preview = () => ({ dataUrl: "data:image/png;base64,AA==" });
    await openPaths(["/d/M27"], "deepsky");
    await flush();
    const plus = document.querySelector<HTMLElement>('td.name button[aria-label="light_1.fits"]')!;
    plus.focus();
    plus.click();
    await flush();
    expect($("#preview-dialog")).not.toBeNull();
    expect($("#preview-dialog")!.contains(active())).toBe(true);
    press("Escape");
    await flush();
    expect($("#preview-dialog")).toBeNull();
    expect(active()?.getAttribute("aria-label")).toBe("light_1.fits");
  });

  test("Tab cannot leave the progress card while a run is under way", async () => {
    await openSession();
    fake.handlers.create_image = () => new Promise(() => undefined);
    $("#process")!.click();
    await flush();
    const card = $("#progress-card")!;
    expect(card.contains(active())).toBe(true);
    press("Tab");
    expect(card.contains(active())).toBe(true);
    press("Tab", true);
    expect(card.contains(active())).toBe(true);
  });
});

test("Help takes the focus on its tab row, keeps it across tabs and gives it back when closed", async () => {
  await openSession();
  $("#process")!.focus();
  showHelp("start", t);
  expect(active()?.id).toBe("help-tab-start");
  $("#help-tab-terms")!.click();
  expect(active()?.id).toBe("help-tab-terms");
  press("Escape");
  expect($("#help-dialog")).toBeNull();
  expect(active()?.id).toBe("process");
});

test("Diagnostics takes the focus, keeps Tab inside and gives the focus back when closed by Esc or Close", async () => {
  await openSession();
  for (const closeBy of ["Escape", "#diagnostics-close"]) {
    $("#process")!.focus();
    openDiagnostics(t);
    const dialog = $("#diagnostics-dialog")!;
    expect(dialog.contains(active())).toBe(true);
    const inside = focusables(dialog);
    inside[inside.length - 1].focus();
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(active()).toBe(inside[0]);
    if (closeBy === "Escape") press("Escape");
    else $(closeBy)!.click();
    expect($("#diagnostics-dialog")).toBeNull();
    expect(active()?.id, closeBy).toBe("process");
  }
});

test("Updates takes the focus, keeps it inside as its content changes and gives it back when closed", async () => {
  await openSession();
  $("#process")!.focus();
  let answer: (release: unknown) => void = () => undefined;
  fake.handlers.check_update = () => new Promise((resolve) => { answer = resolve; });
  showUpdates(bridge, t);
  const inDialog = () => $("#updates-dialog")?.contains(active()) ?? false;
  expect(inDialog()).toBe(true);
  // The check answers: the offer is drawn in place of "checking", and its
  // main action takes the focus the old content had.
  answer({ version: "9.9.9", notes: "faster", date: "2026-12-01" });
  await flush();
  expect($("#update-download")).not.toBeNull();
  expect(inDialog()).toBe(true);
  press("Tab");
  expect(inDialog()).toBe(true);
  // Closing with an update on offer first warns, then "remind me tomorrow" closes.
  $("#updates-close")!.focus();
  $("#updates-close")!.click();
  await flush();
  expect($("#update-remind")).not.toBeNull();
  expect(inDialog()).toBe(true);
  $("#update-remind")!.click();
  await flush();
  expect($("#updates-dialog")).toBeNull();
  expect(active()?.id).toBe("process");
});

// A dialog outside the views (the page's file dialog) closes after the view
// behind it was rebuilt: the focus goes to the rebuilt control of the same
// id, and to one disabled by its running work once that work is done.
test("a dialog outside the views gives the focus back to the rebuilt control of the same id", () => {
  const host = document.createElement("div");
  document.body.appendChild(host);
  host.innerHTML = '<button id="maker">Make</button><button id="other">Other</button>';
  (document.getElementById("maker") as HTMLButtonElement).focus();
  takeFocus();
  host.innerHTML = '<button id="other">Other</button><button id="maker">Make</button>';
  giveBackFocus();
  expect(document.activeElement?.id).toBe("maker");

  (document.getElementById("maker") as HTMLButtonElement).focus();
  takeFocus();
  host.innerHTML = '<button id="other">Other</button><button id="maker" disabled>Make</button>';
  giveBackFocus();
  expect(document.activeElement?.id).not.toBe("other");
  host.innerHTML = '<button id="other">Other</button><button id="maker">Make</button>';
  render();
  expect(document.activeElement?.id).toBe("maker");
  host.remove();
});

describe("names", () => {
  test("every AUTO button says which control it sets back to automatic", async () => {
    for (const s of ["advanced", "frame", "style", "cast", "sharpening", "finishing"]) window.localStorage.setItem(`nightloom:edit-section:${s}`, "1");
    window.localStorage.setItem("nightloom.hide-defaults-popup", "1");
    await openSession();
    await processIt();
    const chips = [...document.querySelectorAll<HTMLElement>("[data-auto]")];
    expect(chips.length).toBeGreaterThanOrEqual(10);
    const labels = chips.map((c) => c.getAttribute("aria-label"));
    expect(new Set(labels).size).toBe(chips.length);
    for (const chip of chips) {
      const key = chip.dataset.auto!;
      expect(chip.getAttribute("aria-label")).toBe(`Set ${t(`advanced.${key}`)} back to automatic`);
      expect(chip.textContent).toBe("AUTO");
    }
  });

  test("the planetary frame slider has a name", async () => {
    const grades = Array.from({ length: 6 }, (_, i) => ({ index: i, score: 100 - i, sharpness: 1 - i / 6, selected: i < 3 }));
    const planetary = { body: "jupiter", info: { width: 300, height: 300 }, selectedFrames: 3, recommendedKeep: 0.5,
      recommendedWavelets: { layers: [13, 6.75, 2.95, 1.575, 1.1, 1], denoise: [0.95, 0.475, 0.225, 0.065, 0.015, 0] }, grades, warnings: [] };
    state.subject = "planets";
    fake.handlers.analyze_stills = () => ({ analysis: analysis({ sessionId: "p1", name: "Jupiter" }), planetary });
    fake.handlers.disk_estimate = () => { throw "no"; };
    fake.handlers.video_frame = () => "data:image/png;base64,AA==";
    await openPaths(["/d/j1.png", "/d/j2.png"], "planetary");
    await flush();
    const slider = $("#browser-rank")!;
    expect(slider.getAttribute("aria-label")).toBe("Frame, from the sharpest to the softest");
  });
});
