// The result workspace against the real back end in headless Chromium: eight
// synthetic 1200×800 FITS lights pointed at M27 are dropped, processed, and
// edited (looks, a slider drag, crop with undo and redo, the colour tools,
// object identification), then exported for social media, saved as a
// folder of everything, and made into a gift card. The page's requests are
// counted as it sends them. Screenshots of the edit side, the export panel,
// the overlay and the gift card in English, German, Japanese and Arabic go
// to $NIGHTLOOM_ARTEFACTS (a scratch folder, removed, when run by hand).
// Further paths: a JPEG turned by its EXIF orientation opened as it is and
// saved as PNG; Jupiter stills shared, stacked, sharpened again and saved
// as a rotation GIF; a Jupiter SER video whose capture time and the
// observer's initials name the export.
//
// One server and one Chromium for the run, and the M27 lights stacked once:
// the cases that need a finished session (the edits, the three other
// languages, closing it) take that session in turn on the same page, each
// from the edit side with no dialog open; the others open pages of their own.
//
// usage: node workspace.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, loadChromium, textNow } from "./harness.mjs";
import {
  fitsFrame, jupiterFrame, pictureSize, startServer, withExifOrientation, writePng, writeSer,
} from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "nl-workspace-"));
const artefacts = process.env.NIGHTLOOM_ARTEFACTS ?? join(scratch, "shots");
mkdirSync(artefacts, { recursive: true });
const out = join(scratch, "out");
mkdirSync(out);

const folder = join(scratch, "M27 lights");
mkdirSync(folder);
const lights = [];
for (let i = 0; i < 8; i++) {
  const p = join(folder, `m27_${String(i + 1).padStart(3, "0")}.fits`);
  fitsFrame(p, 1200, 800, i * 1.25, i * 0.5, 11 + i);
  lights.push(p);
}

const { server, url, stopped } = startServer(program, scratch);
const address = await url;
let browser;
const contexts = [];
before(async () => {
  browser = await launchBrowser(chromium);
});
after(async () => {
  for (const context of contexts) await context.close().catch(() => undefined);
  await browser?.close();
  server.kill("SIGTERM");
  await stopped;
  rmSync(scratch, { recursive: true, force: true });
});

/// A page in a context of its own (storage, locale) on the run's server,
/// ready, with the requests it sends counted from its load on.
async function openPage(locale) {
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 1000 } });
  contexts.push(context);
  const page = await context.newPage();
  const failures = [];
  page.on("pageerror", (e) => failures.push(String(e)));
  page.on("dialog", async (d) => { failures.push(`dialog: ${d.message()}`); await d.dismiss(); });
  const sent = [];
  await page.route("**/invoke/**", async (route) => {
    const name = decodeURIComponent(route.request().url().split("/invoke/")[1]);
    sent.push({ name, args: JSON.parse(route.request().postData() || "{}"), at: Date.now() });
    await route.continue();
  });
  await page.addInitScript(() => {
    localStorage.setItem("nightloom.hide-defaults-popup", "1");
    for (const s of ["style", "advanced", "cast", "frame", "sharpening", "finishing", "video"]) localStorage.setItem(`nightloom:edit-section:${s}`, "1");
  });
  await page.goto(address);
  await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
  const invoke = (command, args = {}) =>
    page.evaluate(async ([c, a]) => (await fetch(`invoke/${c}`, { method: "POST", body: JSON.stringify(a) })).json(), [command, args]);
  const close = async () => {
    contexts.splice(contexts.indexOf(context), 1);
    await context.close();
  };
  return { page, invoke, sent, failures, close };
}

/// `fn` on a page of its own, closed after.
async function withPage(locale, fn) {
  const opened = await openPage(locale);
  try {
    await fn(opened);
  } finally {
    await opened.close();
  }
}

async function processLights(page, invoke) {
  await invoke("test_drop", { paths: lights });
  await page.waitForSelector("#process", { timeout: 180000 });
  await page.click("#process");
  await page.waitForFunction(() => document.body.dataset.phase === "done" || document.querySelector("#error"), null, { timeout: 480000 });
  assert.equal(await textNow(page, "#error"), null);
  await page.waitForSelector("#workspace");
}

const count = (sent, name, pred = () => true) => sent.filter((s) => s.name === name && pred(s.args)).length;
// Polls the requests the page has sent until `ready` holds; no fixed waits.
async function until(ready, what) {
  for (let i = 0; i < 2400; i++) {
    if (ready()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`gave up waiting: ${what}`);
}
const idle = (page) => page.waitForFunction(() => document.querySelector("#rerendering")?.hidden !== false, null, { timeout: 120000 });

// The M27 lights stacked once, on an English page, for every case that
// needs a finished session; its requests and failures are counted from the
// page's load on, across those cases.
let stacked = null;
function deepSky() {
  stacked ??= (async () => {
    const opened = await openPage("en-US");
    await processLights(opened.page, opened.invoke);
    return opened;
  })();
  return stacked;
}

async function setLanguage(page, code) {
  await page.click("#language-button");
  await page.click(`.language-menu [data-code="${code}"]`);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

/// Where each later case on the stacked session starts: no dialog or
/// full-screen view open, the edit side shown, no render on its way.
async function backToEdit(page) {
  const open = () => page.locator(".overlay, #full-screen-view").count();
  for (let i = 0; i < 10 && (await open()); i++) await page.keyboard.press("Escape");
  assert.equal(await open(), 0, "Escape closes what was left open");
  await page.click("[data-step=edit]");
  await page.waitForSelector("#open-gift");
  await idle(page);
}

test("deep sky: process, edit, export, save everything and a gift card", { timeout: 900000 }, async () => {
  const { page, invoke, sent, failures } = await deepSky();
  assert.match(await page.textContent("#result-size"), /^\d+ × \d+$/);

  // The three looks: everything automatic, so each is fetched at 3840 px.
  for (const [i, look] of ["natural", "dramatic", "enhanced"].entries()) {
    await page.click(`[data-look=${look}]`);
    await page.waitForFunction((l) => document.querySelector(`[data-look=${l}]`).classList.contains("active"), look);
    // The fetch is seen once the page has sent it.
    await until(() => count(sent, "get_render", (a) => a.maxEdge === 3840) > i, `the ${look} look's fetch`);
    await idle(page);
  }
  assert.equal(count(sent, "get_render", (a) => a.maxEdge === 3840), 3);
  assert.equal(count(sent, "update_render"), 0);

  // Dragging Exposure: quick renders while moving, exactly one full one after.
  const box = await page.locator("#slider-exposure").boundingBox();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 25; i++) {
    await page.mouse.move(box.x + box.width * (0.5 + i * 0.01), box.y + box.height / 2);
  }
  await page.mouse.up();
  await until(() => count(sent, "update_render", (a) => a.quick === false) >= 1, "the settling full render");
  await idle(page);
  const quick = count(sent, "update_render", (a) => a.quick === true);
  const full = count(sent, "update_render", (a) => a.quick === false);
  assert.ok(quick >= 1, `quick renders: ${quick}`);
  // One full render after the last move; a stalled machine may settle
  // between moves too, so the count is checked by the scheduler's own
  // tests and here only that the drag ends on a full render.
  assert.ok(full >= 1, `full renders: ${full}`);
  const renders = sent.filter((s) => s.name === "update_render");
  assert.equal(renders.at(-1).args.quick, false);
  const lastFull = sent.filter((s) => s.name === "update_render" && !s.args.quick).at(-1);
  assert.ok(lastFull.args.adjustments.exposure > 0.2, JSON.stringify(lastFull.args.adjustments));
  await page.screenshot({ path: join(artefacts, "edit-en.png"), fullPage: true });

  // With an adjustment set, a look switch renders instead of fetching.
  const fetched = count(sent, "get_render", (a) => a.maxEdge === 3840);
  await page.click("[data-look=natural]");
  await until(() => count(sent, "update_render", (a) => a.style === "natural" && a.quick === false) >= 1,
              "the natural look's render");
  await idle(page);
  assert.equal(count(sent, "get_render", (a) => a.maxEdge === 3840), fetched);
  assert.ok(count(sent, "update_render", (a) => a.style === "natural" && a.quick === false) >= 1);

  // Crop, undo, redo.
  assert.ok(await page.isDisabled("#crop"));
  await page.click("[data-viewer-mode=after]");
  await page.click("#crop");
  assert.equal(await page.getAttribute("#crop-draft", "data-crop"), "0.1,0.1,0.9,0.9");
  const settled = () => page.waitForFunction(() => document.querySelector("#undo")?.dataset.pending !== "1");
  await settled();
  const steps = Number(await page.getAttribute("#undo", "data-steps") ?? "0");
  await page.click("#apply-crop");
  await page.waitForSelector("#remove-crop:not([disabled])");      // the frame is back from the back end
  const cropped = await page.textContent("#result-size");
  // the history takes its snapshot of the crop
  await page.waitForFunction((n) => {
    const u = document.querySelector("#undo");
    return u?.dataset.pending !== "1" && Number(u?.dataset.steps) > n;
  }, steps);
  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => !document.querySelector("#remove-crop") && !document.querySelector("#crop").disabled);
  const whole = await page.textContent("#result-size");
  assert.notEqual(whole, cropped);
  await page.keyboard.press("Control+y");
  await page.waitForSelector("#remove-crop:not([disabled])");
  await idle(page);
  assert.equal(await page.textContent("#result-size"), cropped);
  const frames = sent.filter((s) => s.name === "set_frame").map((s) => s.args.frame.crop);
  assert.deepEqual(frames, [[0.1, 0.1, 0.9, 0.9], null, [0.1, 0.1, 0.9, 0.9]]);
  assert.equal(count(sent, "update_render", (a) => a.quick === false) >= full + 3, true);
  // The export below is of the whole picture.
  await page.click("#remove-crop");
  await page.waitForSelector("#crop:not([disabled])");
  await idle(page);

  // The viewer zooms by its buttons, 1:1 and the wheel, and pans by keys
  // only while zoomed in; full screen fetches the look at 8192 px.
  const zoom = () => page.getAttribute("#picture-frame", "data-zoom");
  assert.equal(await zoom(), "1.0000");
  // Shown reduced, the pair is fetched again at the shown edge.
  await until(() => count(sent, "get_before") >= 1, "a sharper pair");
  const sharper = sent.find((s) => s.name === "get_before").args.maxEdge;
  assert.ok(sharper >= 256 && sharper < 1200, String(sharper));
  await until(() => count(sent, "get_render", (a) => a.maxEdge === sharper) >= 1, "the sharper render");
  await page.click("[data-zoom=in]");
  assert.equal(await zoom(), "1.5000");
  await page.click("[data-zoom=actual]");
  assert.equal(await page.textContent("#zoom-percent"), "100%");
  assert.equal(await page.textContent("#camera-px"), "1× camera px");
  await page.focus("#picture-frame");
  const panned = await page.getAttribute("#picture-frame", "data-pan");
  await page.keyboard.press("ArrowLeft");
  assert.notEqual(await page.getAttribute("#picture-frame", "data-pan"), panned);
  const frameBox = await page.locator("#picture-frame").boundingBox();
  await page.mouse.move(frameBox.x + frameBox.width / 2, frameBox.y + frameBox.height / 2);
  await page.mouse.wheel(0, 400);
  await page.waitForFunction(() => Number(document.querySelector("#picture-frame").dataset.zoom) < 1.5);
  for (let i = 0; i < 6; i++) await page.click("[data-zoom=out]");
  assert.equal(await zoom(), "1.0000");
  assert.equal(await page.getAttribute("#picture-frame", "data-pan"), "0,0");
  const large = count(sent, "get_render", (a) => a.maxEdge === 8192);
  await page.click("#full-screen");
  await page.waitForSelector("#full-screen-view[data-loading='0']", { timeout: 120000 });
  assert.equal(count(sent, "get_render", (a) => a.maxEdge === 8192), large + 1);
  await page.keyboard.press("+");
  assert.equal(await page.getAttribute("#fs-frame", "data-zoom"), "1.3000");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector("#full-screen-view"));

  // Colour tools: a saturation change applied at full resolution.
  await page.click("#open-color-tools");
  await page.waitForSelector("#color-tools canvas");
  await page.click("[data-tab=colour]");
  await page.fill("[data-ct=saturation] input", "0.5");
  await page.click("#ct-apply");
  await page.waitForFunction(() => !document.querySelector("#color-tools"));
  await idle(page);
  const colourRender = sent.filter((s) => s.name === "update_render" && !s.args.quick).at(-1);
  assert.equal(colourRender.args.color.saturation.amount, 0.5);

  // Identify objects: the field is pointed at M27.
  await page.click("#annotate summary");
  await page.click("#identify");
  await page.waitForSelector("#annotation-list, #annotation-error", { timeout: 120000 });
  const identified = await textNow(page, "#annotation-list");
  let labels = false;
  if (identified !== null) {
    assert.match(identified, /M27/);
    await page.click("#apply-annotations");
    await page.waitForSelector("#annotation-overlay");
    await page.screenshot({ path: join(artefacts, "overlay-en.png"), fullPage: true });
    labels = true;
  } else {
    // A synthetic star field may not solve; the section then shows why, under its button.
    assert.ok((await page.textContent("#annotate #annotation-error")).length > 0);
    console.log(`# identify: ${await page.textContent("#annotation-error")}`);
  }

  // Export for social media to a scripted path, with the quality report.
  await page.click("[data-step=export]");
  await page.click("[data-preset=socialMedia]");
  assert.match(await page.textContent("#export-size"), /^\d+ × \d+ · 8-bit, lossy/);
  await page.check("#quality-report");
  await page.screenshot({ path: join(artefacts, "export-en.png"), fullPage: true });
  // A night's folder named the way capture programs name them: one long word.
  const night = join(out, "20260814_NGC6853_Dumbbell_Nebula_LeXtreme_120s_gain100_cooled_to_minus10C");
  mkdirSync(night);
  const jpeg = join(night, "m27-social.jpg");
  await invoke("test_script_dialogs", { answers: [[jpeg]] });
  await page.click("#save-picture");
  await page.waitForSelector("#export-message", { timeout: 120000 });
  assert.equal(await page.textContent("#export-message"), `Saved to ${jpeg}`);
  // The whole path can be read: it wraps within the note rather than running out of it.
  const message = await page.evaluate(() => {
    const e = document.querySelector("#export-message");
    const box = e.getBoundingClientRect();
    return { scroll: e.scrollWidth, client: e.clientWidth, right: box.right, page: document.documentElement.clientWidth };
  });
  assert.ok(message.scroll <= message.client && message.right <= message.page, JSON.stringify(message));
  const request = sent.find((s) => s.name === "export_image").args.request;
  assert.equal(request.format, "jpeg");
  assert.equal(request.report, true);
  assert.equal(request.annotations !== null, labels);
  const [w, h] = pictureSize(jpeg);
  assert.equal(Math.max(w, h), 2048, `${w}×${h}`);
  assert.ok(existsSync(join(night, "m27-social.report.json")), readdirSync(night).join(", "));

  // Save everything: five files, a starless TIFF among them.
  const all = join(out, "everything");
  mkdirSync(all);
  await invoke("test_script_dialogs", { answers: [[all]] });
  await page.click("#save-everything");
  await page.waitForFunction(() => /^Saved 5 files to|^Export failed/.test(document.querySelector("#export-message")?.textContent ?? ""), null, { timeout: 300000 });
  assert.match(await page.textContent("#export-message"), /^Saved 5 files to /);
  const written = readdirSync(all);
  assert.equal(written.length, 5, written.join(", "));
  assert.ok(written.some((f) => f.endsWith("_starless.tif")), written.join(", "));

  // The gift card: 1400 × 1900 PNG.
  await page.click("[data-step=edit]");
  await page.click("#open-gift");
  await page.waitForSelector("#gift-canvas");
  await page.fill("[data-gift=recipient]", "Ada");
  await page.screenshot({ path: join(artefacts, "gift-en.png"), fullPage: true });
  const gift = join(out, "Ada_nightloom_print.png");
  await invoke("test_script_dialogs", { answers: [[gift]] });
  await page.click("#gift-save");
  await page.waitForSelector("#gift-status", { timeout: 60000 });
  assert.equal(await page.textContent("#gift-status"), `Saved to ${gift}`);
  assert.deepEqual(pictureSize(gift), [1400, 1900]);
  assert.deepEqual(failures, []);
});

for (const code of ["de", "ja", "ar"]) {
  test(`the workspace in ${code}`, { timeout: 600000 }, async () => {
    const { page, failures } = await deepSky();
    await backToEdit(page);
    await setLanguage(page, code);
    assert.equal(await page.getAttribute("html", "dir"), code === "ar" ? "rtl" : "ltr");
    assert.notEqual(await page.textContent("#undo"), "Undo");
    await page.screenshot({ path: join(artefacts, `edit-${code}.png`), fullPage: true });
    await page.click("[data-step=export]");
    await page.screenshot({ path: join(artefacts, `export-${code}.png`), fullPage: true });
    await page.click("[data-step=edit]");
    await page.click("#open-gift");
    await page.waitForSelector("#gift-canvas[data-drawn=picture]");
    await page.screenshot({ path: join(artefacts, `gift-${code}.png`), fullPage: true });
    assert.deepEqual(failures, []);
  });
}

test("after close_session a render shows its failure and the sliders stay", { timeout: 600000 }, async () => {
  // The last case on the stacked session: closing it ends its use.
  const { page, invoke, sent, failures, close } = await deepSky();
  await backToEdit(page);
  await setLanguage(page, "en");
  // An error note left by an earlier case (an unsolved field) is told
  // apart from the render's by its text.
  const earlier = await textNow(page, "#error");
  const sessionId = sent.find((s) => s.name === "create_image").args.sessionId;
  await invoke("close_session", { sessionId });
  await page.fill("#slider-contrast", "0.4");
  await page.waitForFunction((e) => (document.querySelector("#error")?.textContent ?? e) !== e, earlier, { timeout: 30000 });
  assert.ok((await page.textContent("#error")).length > 0);
  assert.equal(await page.inputValue("#slider-contrast"), "0.4");
  assert.equal(await page.textContent("#value-contrast"), "0.40");
  assert.equal(await page.evaluate(() => document.body.dataset.phase), "done");
  assert.deepEqual(failures, []);
  await close();
});

test("an EXIF-6 JPEG opens as it is, turned, and is exported as PNG", { timeout: 300000 }, async () => {
  await withPage("en-US", async ({ page, invoke, sent, failures }) => {
    // A 300 × 200 star field drawn by the browser, stored turned a quarter
    // clockwise by its EXIF orientation.
    const b64 = await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 300;
      c.height = 200;
      const g = c.getContext("2d");
      g.fillStyle = "#05070c";
      g.fillRect(0, 0, 300, 200);
      for (let i = 0; i < 90; i++) {
        g.fillStyle = `rgba(255,255,255,${0.4 + (i % 5) * 0.12})`;
        g.beginPath();
        g.arc((i * 97) % 300, (i * 61) % 200, 1 + (i % 3) * 0.6, 0, Math.PI * 2);
        g.fill();
      }
      return c.toDataURL("image/jpeg", 0.95).split(",")[1];
    });
    const jpeg = join(scratch, "turned.jpg");
    writeFileSync(jpeg, withExifOrientation(Buffer.from(b64, "base64"), 6));
    await invoke("test_drop", { paths: [jpeg] });
    await page.waitForFunction(() => document.body.dataset.phase === "done" || document.querySelector("#error"), null, { timeout: 120000 });
    assert.equal(await textNow(page, "#error"), null);
    assert.equal(await page.textContent("#result-size"), "200 × 300");
    assert.equal(count(sent, "open_as_is"), 1);

    await page.click("[data-step=export]");
    await page.click("[data-format=png]");
    const png = join(out, "turned.png");
    await invoke("test_script_dialogs", { answers: [[png]] });
    await page.click("#save-picture");
    await page.waitForSelector("#export-message", { timeout: 120000 });
    assert.equal(await page.textContent("#export-message"), `Saved to ${png}`);
    assert.equal(sent.find((s) => s.name === "export_image").args.request.format, "png");
    const [w, h] = pictureSize(png);
    // Twice the size is on by default below 2000 px.
    assert.deepEqual([w, h], [400, 600]);
    assert.deepEqual(failures, []);
  });
});

// Twelve stills of a banded Jupiter under changing seeing: every third is sharp.
const jupiter = join(scratch, "Jupiter stills");
mkdirSync(jupiter);
const stills = [];
const jupiterFrames = [];
for (let i = 0; i < 12; i++) {
  const rgb = jupiterFrame(240, 200, 120 + (i % 4) * 1.5, 100 - (i % 3), i % 3 === 0 ? 0 : 1 + (i % 3), 101 + i);
  jupiterFrames.push(rgb);
  const p = join(jupiter, `jupiter_${String(i + 1).padStart(2, "0")}.png`);
  writePng(p, 240, 200, rgb);
  stills.push(p);
}

// Opens a planetary capture from the Planets card (its chooser answered by
// the script) and stacks it with the share picked on the quality graph.
async function stackPlanet(page, invoke, paths) {
  await invoke("test_script_dialogs", { answers: [paths] });
  await page.click("[data-card=planets] .card-face");
  await page.waitForSelector("#planetary-session", { timeout: 180000 });
  assert.ok(await page.isDisabled("#stack"));
  const chips = await page.$$eval("#keep-chips button", (bs) => bs.map((b) => b.textContent));
  assert.ok(chips.includes("All frames"), chips.join(", "));
  // The graph's cut dragged to half the width: 6 of 12 frames.
  const graph = await page.locator("#quality-graph").boundingBox();
  await page.mouse.move(graph.x + graph.width * 0.9, graph.y + graph.height / 2);
  await page.mouse.down();
  await page.mouse.move(graph.x + graph.width * 0.7, graph.y + graph.height / 2);
  await page.mouse.move(graph.x + graph.width * 0.5, graph.y + graph.height / 2);
  await page.mouse.up();
  await page.waitForSelector("#stack:not([disabled])");
  assert.equal(await page.textContent("#stack"), "✦ STACK THE BEST 50%");
  await page.click("#stack");
  await page.waitForFunction(() => document.body.dataset.phase === "done" || document.querySelector("#error"), null, { timeout: 300000 });
  assert.equal(await textNow(page, "#error"), null);
  await page.waitForSelector("#workspace");
}

test("Jupiter stills: share, stack, sharpen again and the stack-again offer", { timeout: 600000 }, async () => {
  await withPage("en-US", async ({ page, invoke, sent, failures }) => {
    await stackPlanet(page, invoke, stills);
    assert.equal(count(sent, "analyze_stills"), 1);
    const stacked = sent.find((s) => s.name === "stack_video").args;
    assert.equal(stacked.options.keepFraction, 0.5);
    assert.match(await page.textContent('#result-strip [data-stat="from"] dd'), /^12$/);

    // A sharpening stop re-sharpens 300 ms after the change, without stacking.
    const answered = page.waitForResponse((r) => r.url().endsWith("/invoke/resharpen_video"), { timeout: 120000 });
    const pressed = Date.now();
    await page.click('[data-strength="2"]');
    await answered;
    const resharpen = sent.filter((s) => s.name === "resharpen_video");
    assert.equal(resharpen.length, 1);
    assert.ok(resharpen[0].at - pressed >= 300, `${resharpen[0].at - pressed} ms`);
    assert.deepEqual(resharpen[0].args.options.wavelets.layers, [5, 3.5, 2.2, 1.5, 1.1, 1]);
    assert.equal(count(sent, "stack_video"), 1);
    await page.waitForSelector('[data-strength="2"].active');
    await page.screenshot({ path: join(artefacts, "sharpening-en.png"), fullPage: true });

    // The rotation animation as a GIF (the default format): written where
    // the chooser's scripted answer says, and the panel says what was saved.
    const gif = join(out, "jupiter rotation.gif");
    await invoke("test_script_dialogs", { answers: [[gif]] });
    await page.click("#rotation-video");
    await page.waitForSelector("#video-message", { timeout: 300000 });
    const saved = await page.textContent("#video-message");
    assert.match(saved, /^Saved: \d+ frames at \d+×\d+, \d+(\.\d)? MB$/);
    assert.ok(await page.$("#video-message.good"), saved);
    const exported = sent.find((s) => s.name === "export_rotation_video").args.request;
    assert.equal(exported.path, gif);
    assert.equal(exported.format, "gif");
    assert.equal(readFileSync(gif).subarray(0, 6).toString("latin1"), "GIF89a");

    // A new share changes the stack itself: the page offers to stack again.
    await page.click('.keep-chips [data-share="1"]');
    await page.waitForSelector("#stack-again");
    assert.equal(await page.textContent("#stack-again"), "✦ STACK ALL FRAMES AGAIN");
    assert.deepEqual(failures, []);
  });
});

test("a Jupiter video: the observer's initials give the WinJUPOS file name", { timeout: 600000 }, async () => {
  const ser = join(scratch, "jupiter.ser");
  const frames = Array.from({ length: 24 }, (_, k) => jupiterFrames[k % 12]);
  writeSer(ser, 240, 200, frames, Date.UTC(2026, 2, 1, 20, 15, 0), 50);
  await withPage("en-US", async ({ page, invoke, sent, failures }) => {
    await stackPlanet(page, invoke, [ser]);
    assert.equal(count(sent, "analyze_video"), 1);
    await page.click("[data-step=export]");
    await page.fill("#observer-initials", "J.D-x");
    const target = join(out, "jupiter-video.tif");
    await invoke("test_script_dialogs", { answers: [[target]] });
    await page.click("#save-picture");
    await page.waitForSelector("#export-message", { timeout: 120000 });
    assert.equal(await page.textContent("#export-message"), `Saved to ${target}`);
    assert.equal(sent.find((s) => s.name === "winjupos_name").args.initials, "JDx");
    const proposed = sent.find((s) => s.name === "choose_save").args.options.defaultPath;
    // The middle of the capture: 20:15:00.6 UTC is 20:15.0 in tenths of a minute.
    assert.match(proposed, /^2026-03-01-2015_0-JDx(-\w+)?\.tif$/);
    assert.deepEqual(failures, []);
  });
});
