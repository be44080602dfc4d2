// The diagnostic report's text, the Diagnostics dialog, the Help dialog and
// the texts they read in every table.
import { describe, expect, test } from "vitest";
import { COPIED_FOR_MS, diagnosticReport, diagnosticsBody } from "../src/diagnostics";
import { HELP_TABS, helpBody, helpKeys, type HelpTab } from "../src/help";
import { LOCALES } from "../src/i18n";
import { en } from "../src/locales/en";
import { tableFor } from "../src/locales";

const generated = new Date(Date.UTC(2026, 11, 14, 10, 0, 0));
const system = { version: "1.4.0", platform: "linux", arch: "x86_64", threads: 8 };

describe("diagnostic report", () => {
  test("nothing open", () => {
    expect(diagnosticReport({ generated, system: null, automaticUpdates: false, analysis: null, result: null, adjustments: null }))
      .toBe([
        "NIGHTLOOM DIAGNOSTIC REPORT", "Generated 2026-12-14T10:00:00.000Z",
        "", "Application", "-----------", "Version    unavailable (the backend did not answer)", "update: manual",
        "", "Session", "-------", "No session is open.",
        "", "Result", "------", "Nothing has been processed yet.",
        "", "Manual adjustments", "------------------", "All controls are on AUTO.",
      ].join("\n"));
  });

  test("a processed session, homes shortened", () => {
    const frames = Array.from({ length: 30 }, (_, i) => ({
      index: i, fileName: `L${i}.fits`, path: `/home/ada/m31/L${i}.fits`, selected: i < 10,
      error: i < 2 ? "bad header" : i >= 10 ? "truncated" : null,
    }));
    const text = diagnosticReport({
      generated, system, automaticUpdates: true,
      analysis: {
        totalFiles: 24, frames, target: { name: "M 31", kind: "galaxy" }, selectedExposureSec: 1199.6,
        capture: { summary: "DSLR raw", rule: "raw-bayer", evidence: ["CR2 header", "bayer RGGB"], restoration: null },
      },
      result: {
        width: 6000, height: 4000, framesStacked: 8, framesRejected: 2, registrationFailures: 0, stackMethod: "sigma",
        stackReason: "enough frames", rejectedPixelFraction: 0.01234, backgroundModel: "poly2", gradientAmplitude: 0.0123456,
        colorMethod: "stars", drizzled: false, scene: "galaxy", photometric: null,
        leftOutGroups: [{ group: "blur", summary: "2 frames were blurred" }],
        leftOut: [{ index: 3, fileName: "L3.fits", group: "blur", reason: "FWHM 6.1 px" }, { index: 7, fileName: "L7.fits", group: "blur", reason: "FWHM 5.9 px" }],
        tuning: {
          measurement: { skyFraction: 0.81234, objectFraction: 0.1, objectSnr: 12.345, brightSnr: 80, dynamicRange: 3.14159, relativeNoise: 0.012345, starDensity: 45.67 },
          notes: [{ parameter: "stretch", from: 0.2, to: 0.25, reason: "faint object" }],
        },
        warnings: ["Few stars were found."], log: ["stacked in /home/ada/tmp"],
      },
      adjustments: { exposure: 0.3, contrast: null, curve: [0, 1] },
    });
    expect(text.split("\n").slice(2, 45)).toEqual([
      "", "Application", "-----------", "Version    1.4.0", "Platform   linux x86_64", "Threads    8", "update: auto",
      "", "Session", "-------",
      "Frames imported   24", "Frames selected   10", "Frames unreadable 22", "Target            M 31", "Kind              galaxy",
      "Integration       1200 s", "Capture           DSLR raw", "Capture rule      raw-bayer: CR2 header; bayer RGGB",
      "Restoration       not wanted",
      "", "Unreadable frames:",
      "  …/m31/L0.fits - bad header", "  …/m31/L1.fits - bad header",
      ...Array.from({ length: 18 }, (_, i) => `  …/m31/L${i + 10}.fits - truncated`),
      "  … and 2 more",
      "",
    ]);
    expect(text).toContain([
      "Result", "------", "Output        6000 x 4000", "Stacked       8", "Rejected      2", "Reg failures  0",
      "Method        sigma (enough frames)", "Pixels clipped 1.23%", "Background    poly2, amplitude 0.0123",
      "Colour        stars", "Drizzle       not applied", "Scene         galaxy",
      "", "Frames left out:", "  2 frames were blurred.", '    frame 4 file "L3.fits": FWHM 6.1 px', '    frame 8 file "L7.fits": FWHM 5.9 px',
      "", "Manual adjustments", "------------------", "exposure             0.3", "curve                [0,1]",
      "", "Automatic tuning", "----------------",
      "sky fraction 0.812   object fraction 0.100",
      "object SNR 12.35 (median) 80.00 (brightest)   dynamic range 3.14",
      "relative noise 0.0123   stars/Mpx 45.7", "",
      "stretch: 0.200 -> 0.250 - faint object",
      "", "Warnings", "--------", "- Few stars were found.",
      "", "Processing log", "--------------", "stacked in ~/tmp",
    ].join("\n"));
    expect(text).not.toContain("/home/ada");
  });
});

describe("Diagnostics dialog", () => {
  test("copies the report and reads Copied until the pause ends; the report is text", async () => {
    const copied: string[] = [];
    let restore: (() => void) | null = null;
    let pause = 0;
    const report = "<b>not bold</b>";
    const body = diagnosticsBody(report, (k) => k, async (text) => { copied.push(text); }, (f, ms) => { restore = f; pause = ms; });
    expect(body.querySelector("#diagnostic-report")!.textContent).toBe(report);
    expect(body.querySelector("b")).toBeNull();
    const button = body.querySelector<HTMLButtonElement>("#diagnostics-copy")!;
    button.click();
    await Promise.resolve();
    await Promise.resolve();
    expect(copied).toEqual([report]);
    expect(button.textContent).toBe("diagnostics.copied");
    expect(pause).toBe(COPIED_FOR_MS);
    restore!();
    expect(button.textContent).toBe("diagnostics.copy");
    expect(body.textContent).toContain("diagnostics.nothingSent");
  });
});

describe("Help dialog", () => {
  test.each(HELP_TABS.map((tab) => [tab]))("tab %s shows its panel and marks its tab", (tab) => {
    let chosen: HelpTab | null = null;
    const body = helpBody(tab as HelpTab, (k) => (en as Record<string, string>)[k] ?? `MISSING ${k}`, (x) => { chosen = x; });
    expect(body.querySelector(`#help-panel-${tab}`)).not.toBeNull();
    expect(body.querySelectorAll(".help-panel")).toHaveLength(1);
    expect(body.querySelector(`#help-tab-${tab}`)!.getAttribute("aria-selected")).toBe("true");
    expect(body.textContent).not.toContain("MISSING");
    body.querySelector<HTMLButtonElement>("#help-tab-shortcuts")!.click();
    expect(chosen).toBe("shortcuts");
  });

  test("the panels' counts", () => {
    const t = (k: string) => k;
    const panel = (tab: HelpTab) => helpBody(tab, t, () => undefined);
    expect(panel("start").querySelectorAll(".help-steps li")).toHaveLength(4);
    expect(panel("stages").querySelectorAll(".help-stages li")).toHaveLength(7);
    expect(panel("terms").querySelectorAll(".help-terms dt")).toHaveLength(9);
    expect([...panel("shortcuts").querySelectorAll("kbd")].map((k) => k.textContent)).toEqual([
      "help.keys.scroll", "help.keys.drag", "help.keys.doubleClick", "help.keys.arrows", "Esc", "help.keys.fit", "+ / −",
    ]);
  });
});

// Help and Diagnostics texts are in every table in its own words (names
// such as FWHM may stay as they are).
test.each(LOCALES.filter((c) => c !== "en"))("%s carries the help and diagnostics texts", (code) => {
  const keys = [...helpKeys(), "diagnostics.title", "diagnostics.copy", "diagnostics.copied", "diagnostics.nothingSent"];
  const table = tableFor(code);
  expect(keys.filter((k) => (en as Record<string, string>)[k] === undefined)).toEqual([]);
  expect(keys.filter((k) => table[k] === undefined), code).toEqual([]);
  const same = keys.filter((k) => table[k] === (en as Record<string, string>)[k]);
  expect(same.length / keys.length, `${code}: ${same.join(", ")}`).toBeLessThan(0.1);
});
