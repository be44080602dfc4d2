// The viewer's zoom and pan arithmetic: the fitted size, the 1:1 factor with
// a camera upscale, the limits, zooming about the pointer, the pan bounds,
// the keys, and the size of a sharper render.
import { describe, expect, test } from "vitest";
import {
  actualPixels, cameraFactor, clampPan, displayScale, fitSize, fitView, fullScreenKey, oneToOne, overMagnified, panKey,
  sharperEdge, shownPercent, toggleOneToOne, viewerHeight, wheel, zoomBy, zoomLimits, zoomTo, type Geometry,
} from "../src/workspace/zoom";

// A 2400 × 1600 result in a 1200 × 600 box on a screen of device pixel ratio 2.
const g: Geometry = { boxW: 1200, boxH: 600, picW: 2400, picH: 1600, dpr: 2, camera: 1, maxFit: 3 };

describe("fit and 1:1", () => {
  test("the fitted size is contained in the box", () => {
    expect(fitSize(g)).toEqual({ w: 900, h: 600 });
  });
  test.each([
    // [picW, picH, maxFit, fitted w, fitted h]
    [200, 100, 3, 600, 300],     // a small picture grows at most to 3 times its size
    [200, 100, 1, 200, 100],     // full screen never enlarges
    [4000, 1000, 3, 1200, 300],  // a wide one meets the sides
  ])("%i × %i with at most %i× gives %i × %i", (picW, picH, maxFit, w, h) => {
    expect(fitSize({ ...g, picW, picH, maxFit })).toEqual({ w, h });
  });
  test("1:1 shows one image pixel per device pixel", () => {
    // 900 CSS px × 2 device px = 1800 device px for 2400 image px.
    expect(oneToOne(g)).toBeCloseTo(2400 / 1800, 12);
    const v = actualPixels(fitView(), g);
    expect(displayScale(v, g)).toBeCloseTo(1, 12);
    expect(shownPercent(v, g)).toBeCloseTo(100, 9);
  });
  test("a result drizzled to twice the camera's width shows one camera pixel per device pixel at 1:1", () => {
    const d = { ...g, camera: cameraFactor(2400, 1200) };
    expect(d.camera).toBe(2);
    const v = actualPixels(fitView(), d);
    expect(displayScale(v, d)).toBeCloseTo(0.5, 12);
    expect(shownPercent(v, d)).toBeCloseTo(100, 9);
  });
  test.each([[2400, undefined, 1], [1000, 2000, 1], [3000, 1000, 3], [NaN, 1000, 1]])(
    "camera factor of %s over %s is %s", (r, c, f) => expect(cameraFactor(r, c)).toBe(f));
});

describe("limits", () => {
  test("from min(1, 1:1) to twice 1:1", () => {
    const o = oneToOne(g)!;
    expect(zoomLimits(g)).toEqual({ lower: 1, upper: 2 * o });
    // A small picture, enlarged to fit, may zoom out to its 1:1 size.
    const small = { ...g, picW: 300, picH: 200 };
    const os = oneToOne(small)!;
    expect(os).toBeLessThan(1);
    expect(zoomLimits(small)).toEqual({ lower: os, upper: 2 * os });
  });
  test("14 before the picture's size is known", () => {
    expect(zoomLimits({ ...g, picW: 0, picH: 0 })).toEqual({ lower: 1, upper: 14 });
  });
  test("the wheel stops at the limits", () => {
    let v = fitView();
    for (let i = 0; i < 40; i++) v = wheel(v, -1, 0, 0, g);
    expect(v.zoom).toBeCloseTo(zoomLimits(g).upper, 12);
    for (let i = 0; i < 80; i++) v = wheel(v, 1, 0, 0, g);
    expect(v).toEqual(fitView());
  });
  test("full screen's own limits 1 to 16", () => {
    const f = { ...g, maxFit: 1, limits: { lower: 1, upper: 16 } };
    expect(zoomBy(fitView(), 100, 0, 0, f).zoom).toBe(16);
    expect(zoomBy(fitView(), 0.01, 0, 0, f).zoom).toBe(1);
  });
});

describe("zooming and panning", () => {
  test("one wheel step is 1.15 and keeps the point under the pointer", () => {
    const x = 300, y = -100;
    const start = zoomTo(fitView(), 2, 0, 0, g);
    const v = wheel(start, -120, x, y, g);
    expect(v.zoom).toBeCloseTo(2.3, 12);
    // The picture point under the pointer, (x − pan) / zoom, is the same before and after.
    expect((x - v.panX) / v.zoom).toBeCloseTo(x / 2, 9);
    expect((y - v.panY) / v.zoom).toBeCloseTo(y / 2, 9);
    expect(wheel(v, 120, x, y, g).zoom).toBeCloseTo(2, 12);
  });
  test("panning stays within the zoomed picture", () => {
    const v = zoomTo(fitView(), 2, 0, 0, g);   // 1800 × 1200 in a 1200 × 600 box
    expect(clampPan({ ...v, panX: 5000, panY: -5000 }, g)).toEqual({ zoom: 2, panX: 300, panY: -300 });
    // At fit the picture is narrower than the box: it stays centred.
    expect(clampPan({ zoom: 1, panX: 50, panY: 50 }, g)).toEqual({ zoom: 1, panX: 0, panY: 0 });
  });
  test.each([
    ["ArrowLeft", false, 40, 0], ["ArrowRight", false, -40, 0], ["ArrowUp", true, 0, 120], ["ArrowDown", false, 0, -40],
  ])("%s (Shift %s) moves the picture by %i, %i", (key, shift, dx, dy) => {
    const v = zoomTo(fitView(), 2, 0, 0, g);
    expect(panKey(v, key as string, shift as boolean, g)).toEqual({ zoom: 2, panX: dx, panY: dy });
  });
  test("other keys are not taken", () => expect(panKey(fitView(), "a", false, g)).toBeNull());
  test("a double-click toggles between 1:1 and the upper limit", () => {
    const o = oneToOne(g)!;
    const a = toggleOneToOne(fitView(), 0, 0, g);
    expect(a.zoom).toBeCloseTo(o, 12);
    const b = toggleOneToOne(a, 0, 0, g);
    expect(b.zoom).toBeCloseTo(2 * o, 12);
    expect(toggleOneToOne(b, 0, 0, g).zoom).toBeCloseTo(o, 12);
  });
  test.each([["+", 1.3], ["=", 1.3], ["-", 1 / 1.3], ["−", 1 / 1.3]])("full screen key %s zooms by %d", (key, k) => {
    const f = { ...g, maxFit: 1, limits: { lower: 1, upper: 16 } };
    const start = zoomTo(fitView(), 4, 0, 0, f);
    expect(fullScreenKey(start, key, f)!.zoom).toBeCloseTo(4 * k, 12);
  });
  test("0 and F fit again", () => {
    for (const k of ["0", "f", "F"]) expect(fullScreenKey({ zoom: 5, panX: 10, panY: 3 }, k, g)).toEqual(fitView());
    expect(fullScreenKey(fitView(), "x", g)).toBeNull();
  });
});

describe("the toolbar and sharper renders", () => {
  test("above 102 % reads as over-magnified", () => {
    expect(overMagnified(102)).toBe(false);
    expect(overMagnified(102.5)).toBe(true);
  });
  test("a picture shown reduced asks for its shown edge, at least 256", () => {
    // At fit 1800 device px show 2400: scale 0.75, edge 0.75 × 2400.
    expect(sharperEdge(fitView(), g)).toBe(1800);
    expect(sharperEdge(fitView(), { ...g, picW: 24000, picH: 16000, boxW: 12, boxH: 8 })).toBe(256);
    expect(sharperEdge(actualPixels(fitView(), g), g)).toBeNull();
    expect(sharperEdge(fitView(), { ...g, picW: 0, picH: 0 })).toBeNull();
  });
  test.each([[1000, 1200, 800, 644], [1000, 800, 1200, 844], [300, 10, 10, 240]])(
    "window %i, picture %i × %i: viewer %i px high", (wh, w, hh, v) => expect(viewerHeight(wh, w, hh)).toBe(v));
});
