// The page against the real back end in headless Chromium: a synthetic FITS
// folder chosen through the scripted chooser of `nightloom --serve` (test
// commands on) shows the progress card and then the session screen; frame
// selection, the preview dialog, calibration notes, Process with its
// options, the compose and mosaic dialogs, and file names shown as text.
// Screenshots in English, German, Japanese and Arabic go to
// $NIGHTLOOM_ARTEFACTS (CTest sets a folder in the build tree; run by hand
// without it they go to the scratch folder, removed at the end).
// One server and one Chromium for the run; each case has a page in a
// context of its own, in its locale.
//
// usage: node session.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, loadChromium, textNow } from "./harness.mjs";
import { startServer as startServeProcess } from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "nl-session-"));
const artefacts = process.env.NIGHTLOOM_ARTEFACTS ?? join(scratch, "shots");
mkdirSync(artefacts, { recursive: true });

// A 16-bit FITS frame of `size`² pixels: a sky level with noise and a few
// Gaussian stars, shifted by (dx, dy).
function fitsFrame(path, size, dx, dy, seed) {
  const cards = [
    "SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
    `NAXIS1  = ${String(size).padStart(20)}`, `NAXIS2  = ${String(size).padStart(20)}`,
    "BZERO   =                32768", "EXPTIME =                 60.0", "IMAGETYP= 'Light Frame'", "END",
  ];
  let header = cards.map((c) => c.padEnd(80)).join("");
  header = header.padEnd(Math.ceil(header.length / 2880) * 2880);
  const data = Buffer.alloc(Math.ceil((size * size * 2) / 2880) * 2880);
  let state = seed;
  const rand = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
  const stars = [];
  for (let i = 0; i < 40; i++) stars.push([8 + ((i * 37) % (size - 16)), 8 + ((i * 61) % (size - 16)), 3000 + ((i * 997) % 20000)]);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let v = 1000 + (rand() - 0.5) * 60;
      for (const [sx, sy, peak] of stars) {
        const r2 = (x - sx - dx) ** 2 + (y - sy - dy) ** 2;
        if (r2 < 64) v += peak * Math.exp(-r2 / 4.5);
      }
      data.writeInt16BE(Math.max(0, Math.min(65535, Math.round(v))) - 32768, (y * size + x) * 2);
    }
  }
  writeFileSync(path, Buffer.concat([Buffer.from(header, "latin1"), data]));
}

const folder = join(scratch, "M42 night");
mkdirSync(folder);
for (let i = 0; i < 6; i++) fitsFrame(join(folder, `light_${String(i + 1).padStart(3, "0")}.fits`), 192, i * 1.5, i * 0.75, 7 + i);
const hostileName = "<img src=x onerror=alert(1)>.fits";
fitsFrame(join(folder, hostileName), 192, 0.5, 0.5, 99);
const darks = join(scratch, "darks");
mkdirSync(darks);

const { server, url, stopped } = startServeProcess(program, scratch);
const address = await url;
let browser;
before(async () => {
  browser = await launchBrowser(chromium);
});
after(async () => {
  await browser?.close();
  server.kill("SIGTERM");
  await stopped;
  rmSync(scratch, { recursive: true, force: true });
});

async function withPage(locale, fn) {
  const context = await browser.newContext({ locale, viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const failures = [];
    const dialogs = [];
    page.on("pageerror", (e) => failures.push(String(e)));
    page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    const sent = [];
    await page.route("**/invoke/**", async (route) => {
      const name = decodeURIComponent(route.request().url().split("/invoke/")[1]);
      sent.push({ name, args: JSON.parse(route.request().postData() || "{}") });
      await route.continue();
    });
    await page.goto(address);
    await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
    const invoke = (command, args = {}) =>
      page.evaluate(async ([c, a]) => (await fetch(`invoke/${c}`, { method: "POST", body: JSON.stringify(a) })).json(), [command, args]);
    await fn({ page, invoke, sent, failures, dialogs });
  } finally {
    await context.close();
  }
}

test("a FITS folder opens into the session screen and is processed", { timeout: 360000 }, async () => {
  await withPage("en-US", async ({ page, invoke, sent, failures, dialogs }) => {
    assert.ok(sent.some((s) => s.name === "set_menu_labels" && s.args.labels.help === "Nightloom Help"));
    await page.screenshot({ path: join(artefacts, "home-en.png") });

    // Every state of the progress card is recorded as the page renders it,
    // so the check does not depend on how often a poll would look.
    await page.evaluate(() => {
      window.__cardStates = [];
      const look = () => {
        const pct = document.querySelector("#progress-percent");
        if (!pct) return;
        const cancel = document.querySelector("#progress-cancel");
        const last = window.__cardStates.at(-1);
        const now = { value: Number(pct.dataset.value), cancel: !!cancel && !cancel.disabled };
        if (!last || last.value !== now.value || last.cancel !== now.cancel) window.__cardStates.push(now);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await invoke("test_script_dialogs", { answers: [[folder]] });
    await page.click("#deepsky-folder");
    await page.waitForSelector("#frames, #error", { timeout: 120000 });
    const states = await page.evaluate(() => window.__cardStates);
    assert.ok(states.length > 0, "the progress card never showed");
    for (let i = 1; i < states.length; i++)
      assert.ok(states[i].value >= states[i - 1].value, `bar moved back: ${JSON.stringify(states)}`);
    // Cancel is enabled once the job is known, and stays so while the bar moves.
    const firstEnabled = states.findIndex((s) => s.cancel);
    assert.ok(firstEnabled >= 0, `Cancel never enabled: ${JSON.stringify(states)}`);
    assert.ok(states.slice(firstEnabled).every((s) => s.cancel), JSON.stringify(states));
    assert.ok(states.filter((s) => s.value > 0).every((s) => s.cancel), JSON.stringify(states));
    const log = await invoke("test_dialog_log");
    assert.equal(log.value[0].title, "Select Folder");
    assert.equal(log.value[0].action, "openFolder");

    await page.waitForSelector("#frames");
    assert.equal(await textNow(page, "#error"), null);
    assert.match(await page.textContent("#values-strip"), /Frames\s*7/);
    // The file name is shown as it is, never parsed.
    const names = await page.$$eval("#frames td.name a", (as) => as.map((a) => a.textContent));
    assert.ok(names.includes(hostileName), names.join(" | "));
    assert.equal(await page.$("#frames img"), null);
    assert.deepEqual(dialogs, []);

    // Include / leave out updates the counts.
    const before = await page.textContent("#frames-heading");
    await page.click("#frames tbody tr.in button.toggle");
    await page.waitForFunction((b) => document.querySelector("#frames-heading").textContent !== b, before);
    const after = await page.textContent("#frames-heading");
    assert.match(after, /^\d+ of 7 light frames selected/);
    assert.equal(Number(after.split(" ")[0]), Number(before.split(" ")[0]) - 1);
    assert.match(await page.textContent("#frames tbody"), /\(manual\)/);

    // The preview dialog follows the arrow keys.
    await page.click("#frames tbody tr:first-child td.name a");
    await page.waitForSelector("#preview-dialog");
    assert.equal(await page.textContent("#preview-position"), "Frame 1 of 7");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.textContent("#preview-position"), "Frame 2 of 7");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.textContent("#preview-position"), "Frame 7 of 7");
    await page.waitForSelector("#preview-dialog img.frame-picture, #preview-dialog .note.bad");
    await page.keyboard.press("Escape");
    assert.equal(await page.$("#preview-dialog"), null);

    // Calibration: an empty folder gives the "no frames" note.
    await invoke("test_script_dialogs", { answers: [[darks]] });
    await page.click("#cal-folder");
    await page.waitForSelector("#calibration .cal-note");
    assert.match(await page.textContent("#calibration .cal-note"),
      /No frames were found in what you chose|The frames could not be added/);

    // Process sends create_image with the options the page builds.
    await page.click("#process");
    await page.waitForFunction(() => (document.body.dataset.phase === "analyzed" && document.querySelector("#error")) ||
      document.body.dataset.phase === "done", null, { timeout: 240000 });
    if (await page.evaluate(() => document.body.dataset.phase === "done")) {
      // A finished run is followed by the note about the default settings.
      await page.waitForSelector("#defaults-dialog");
      assert.equal(await page.textContent("#defaults-dialog h2"), "Your image is ready");
      await page.screenshot({ path: join(artefacts, "done-en.png"), fullPage: true });
      await page.check("#defaults-dont-show");
      await page.click("#defaults-ok");
      assert.equal(await page.evaluate(() => localStorage.getItem("nightloom.hide-defaults-popup")), "1");
    }
    const call = sent.find((s) => s.name === "create_image");
    assert.deepEqual(Object.keys(call.args), ["sessionId", "options"]);
    assert.deepEqual(call.args.options, {
      style: "enhanced", drizzle: null, photometric: true, solarPalette: null, protectForeground: null,
      targetKind: null, palette: null, dualBandPalette: null,
    });
    await page.screenshot({ path: join(artefacts, "session-en.png"), fullPage: true });
    assert.deepEqual(failures, []);
  });
});

test("a dropped file name is shown literally, and compose and mosaic answer as built", { timeout: 90000 }, async () => {
  await withPage("en-US", async ({ page, invoke, sent, failures, dialogs }) => {
    await invoke("test_drop", { paths: [join(folder, hostileName)] });
    await page.waitForFunction(() => ["analyzed", "idle"].includes(document.body.dataset.phase) && document.querySelector("#frames, #error"), null, { timeout: 60000 });
    assert.deepEqual(dialogs, []);

    await page.click("[data-nav=mosaic]");
    await invoke("test_script_dialogs", { answers: [["/p/light_001.fits", "/p/light_002.fits", "/p/pane.tif"]] });
    await page.click("#mosaic-choose");
    await page.waitForSelector("#mosaic-raw");
    assert.match(await page.textContent("#mosaic-raw"), /\(2 files\)/);
    assert.equal(await page.$("#mosaic-panels"), null);
    await invoke("test_script_dialogs", { answers: [["/p/a.tif", "/p/b.tif"], ["/p/a.tif"]] });
    await page.click("#mosaic-choose");
    await page.waitForSelector("#mosaic-panels");
    await page.click("#mosaic-choose");
    await page.waitForFunction(() => document.querySelectorAll("#mosaic-panels li").length === 2);
    assert.equal(await page.textContent("#mosaic-footer"), "2 panels");

    // The order of the rows: dragged, made reference, removed.
    await invoke("test_script_dialogs", { answers: [["/p/c.tif"]] });
    await page.click("#mosaic-choose");
    await page.waitForFunction(() => document.querySelectorAll("#mosaic-panels li").length === 3);
    const order = () => page.$$eval("#mosaic-panels li > span", (spans) => spans.map((x) => x.textContent));
    assert.deepEqual(await order(), ["a.tif", "b.tif", "c.tif"]);
    assert.equal(await page.textContent("#mosaic-footer"), "3 panels");
    await page.dragAndDrop("#mosaic-panels li:nth-child(3) > span", "#mosaic-panels li:nth-child(1) > span");
    assert.deepEqual(await order(), ["c.tif", "a.tif", "b.tif"]);
    assert.equal(await page.textContent("#mosaic-panels li:nth-child(1) small"),
      "Reference: every other panel is matched to this one. Drag your best panel here.");
    await page.dragAndDrop("#mosaic-panels li:nth-child(1) > span", "#mosaic-panels li:nth-child(2) > span");
    assert.deepEqual(await order(), ["a.tif", "c.tif", "b.tif"]);
    await page.click("#mosaic-panels li:nth-child(3) button:text-is('Make reference')");
    assert.deepEqual(await order(), ["b.tif", "a.tif", "c.tif"]);
    await page.click("#mosaic-panels li:nth-child(2) button:text-is('Remove')");
    assert.deepEqual(await order(), ["b.tif", "c.tif"]);
    assert.equal(await page.textContent("#mosaic-footer"), "2 panels");
    assert.equal(await page.inputValue("#mosaic-dialog input[type=range]"), "0.12");
    assert.equal(await page.textContent("#mosaic-dialog output"), "0.12");
    await page.click("#mosaic-run");
    await page.waitForSelector("#mosaic-message");
    // These panels do not exist: the stitcher's failure stays in the dialog.
    const why = await page.textContent("#mosaic-message");
    assert.ok(why.length > 0 && why !== "Cancelled.", why);
    assert.doesNotMatch(why, /not available/);
    const stitch = sent.filter((s) => s.name === "stitch_mosaic").at(-1);
    assert.deepEqual(stitch.args, { paths: ["/p/b.tif", "/p/c.tif"],
      options: { minOverlapStars: 10, feather: 0.12, matchLevels: true, maxMegapixels: 220 } });
    // The list stays after a failure; Clear empties it.
    assert.deepEqual(await order(), ["b.tif", "c.tif"]);
    await page.click("#mosaic-dialog button:text-is('Clear')");
    assert.equal(await page.$("#mosaic-panels"), null);
    assert.equal(await page.textContent("#mosaic-footer"), "Choose the stacked panels");
    await page.keyboard.press("Escape");

    await page.click("[data-nav=compose]");
    await invoke("test_script_dialogs", { answers: [[join(folder, "light_001.fits"), join(folder, "light_002.fits")]] });
    await page.click("#compose-choose");
    await page.waitForSelector("#compose-message, #compose-dialog tbody tr");
    const said = await textNow(page, "#compose-message");
    if (said !== null) assert.doesNotMatch(said, /not available/);
    assert.ok(said === null ? await page.$$eval("#compose-dialog tbody tr", (r) => r.length) === 2 : said.length > 0, String(said));
    assert.deepEqual(failures, []);
  });
});

for (const [locale, code] of [["de-DE", "de"], ["ja-JP", "ja"], ["ar-EG", "ar"]]) {
  test(`the page in ${code}`, { timeout: 90000 }, async () => {
    await withPage(locale, async ({ page, invoke, sent }) => {
      assert.equal(await page.getAttribute("html", "lang"), code);
      assert.equal(await page.getAttribute("html", "dir"), code === "ar" ? "rtl" : "ltr");
      const labels = sent.find((s) => s.name === "set_menu_labels").args.labels;
      assert.notEqual(labels.help, "Nightloom Help");
      await page.screenshot({ path: join(artefacts, `home-${code}.png`) });
      await invoke("test_script_dialogs", { answers: [[folder]] });
      await page.click("#deepsky-folder");
      await page.waitForSelector("#frames", { timeout: 60000 });
      await page.screenshot({ path: join(artefacts, `session-${code}.png`), fullPage: true });
      // Changing the language sends the menu texts again.
      const count = sent.filter((s) => s.name === "set_menu_labels").length;
      await page.click("#language-button");
      await page.click("[data-code=en]");
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(sent.filter((s) => s.name === "set_menu_labels").length, count + 1);
      assert.equal(sent.at(-1).args.labels.help, "Nightloom Help");
    });
  });
}
