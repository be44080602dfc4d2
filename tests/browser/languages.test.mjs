// The page's layout in English, German, Japanese and Arabic against the real
// back end in headless Chromium: the home screen, the session screen with
// its role tiles and the result workspace (one stacked session for the whole
// run, its Session details opened) must keep every element inside its box
// (the side column, the navigation, the role tiles); in Arabic each of the
// split viewer's names must stand over its own picture; the page asks for
// nothing outside its token path (its icon included).
//
// usage: node languages.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { chromiumPath, loadChromium, textNow } from "./harness.mjs";
import { calibrationFrame, fitsFrame, startServer } from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "nl-languages-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Six small lights with darks, a flat and a bias frame: a stack whose role
// tiles all carry their buttons.
const frames = [];
for (let i = 0; i < 6; i++) {
  const p = join(scratch, `light_${i + 1}.fits`);
  fitsFrame(p, 480, 320, i * 1.5, i * 0.75, 31 + i);
  frames.push(p);
}
for (const [i, kind] of ["dark", "dark", "flat", "bias"].entries()) {
  const p = join(scratch, `${kind}_${i + 1}.fits`);
  calibrationFrame(p, 480, 320, kind, 71 + i);
  frames.push(p);
}

const LANGUAGES = ["en", "de", "ja", "ar"];

async function setLanguage(page, code) {
  await page.click("#language-button");
  await page.click(`.language-menu [data-code="${code}"]`);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

/// Every element of each container that sticks out of it sideways (more
/// than a pixel), described for the failure message; containers that are
/// not on the screen are passed over.
function overflowing(page, containers) {
  return page.evaluate((selectors) => {
    const out = [];
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
    for (const selector of selectors) {
      for (const box of document.querySelectorAll(selector)) {
        const outer = box.getBoundingClientRect();
        if (outer.width === 0) continue;
        if (box.scrollWidth > box.clientWidth + 1) out.push(`${selector}: scrolls sideways (${box.scrollWidth} > ${box.clientWidth})`);
        for (const el of box.querySelectorAll("*")) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          if (r.left < outer.left - 1 || r.right > outer.right + 1) {
            out.push(`${selector} > ${name(el)} "${(el.textContent ?? "").trim().slice(0, 40)}": ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(outer.left)}..${Math.round(outer.right)}`);
          }
        }
      }
    }
    return out;
  }, containers);
}

test("home, session and result in four languages keep inside their boxes; Arabic names each picture over itself", { timeout: 600000 }, async () => {
  const { server, url, stopped } = startServer(program, scratch);
  const context = await chromium.launchPersistentContext(join(scratch, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
    viewport: { width: 1280, height: 900 },
  });
  try {
    const address = await url;
    const page = context.pages()[0] ?? (await context.newPage());
    const failures = [];
    const outside = [];
    page.on("pageerror", (e) => failures.push(String(e)));
    page.on("dialog", async (d) => { failures.push(`dialog: ${d.message()}`); await d.dismiss(); });
    page.on("request", (r) => { if (!r.url().startsWith(address)) outside.push(r.url()); });
    await page.addInitScript(() => localStorage.setItem("nightloom.hide-defaults-popup", "1"));
    await page.goto(address);
    await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
    const invoke = (command, args = {}) =>
      page.evaluate(async ([c, a]) => (await fetch(`invoke/${c}`, { method: "POST", body: JSON.stringify(a) })).json(), [command, args]);

    const home = ["nav.sidebar", ".cards", ".subject-card"];
    for (const code of LANGUAGES) {
      await setLanguage(page, code);
      assert.deepEqual(await overflowing(page, home), [], `home screen in ${code}`);
    }
    const icon = await page.evaluate(() => document.querySelector('link[rel="icon"]')?.href ?? null);
    assert.ok(icon?.startsWith(address), `the icon is asked for under the token path: ${icon}`);

    // One session for the whole run.
    await setLanguage(page, "en");
    await invoke("test_drop", { paths: frames });
    await page.waitForSelector(".role-tiles", { timeout: 180000 });
    for (const code of LANGUAGES) {
      await setLanguage(page, code);
      assert.deepEqual(await overflowing(page, ["nav.sidebar", ".role-tiles", ".role-tile"]), [], `session screen in ${code}`);
    }
    await page.click("#process");
    await page.waitForFunction(() => document.body.dataset.phase === "done" || document.querySelector("#error"), null, { timeout: 480000 });
    assert.equal(await textNow(page, "#error"), null);

    for (const code of LANGUAGES) {
      await setLanguage(page, code);
      await page.evaluate(() => { document.querySelector(".session-details").open = true; });
      await page.waitForSelector(".ws-side .role-tiles");
      assert.deepEqual(await overflowing(page, ["nav.sidebar", ".ws-side", ".role-tiles", ".role-tile"]), [], `result workspace in ${code}`);
      const sides = await page.evaluate(() => {
        const box = document.querySelector("#picture-box").getBoundingClientRect();
        const split = box.left + box.width * 0.5;
        const centre = (el) => { const r = el.getBoundingClientRect(); return (r.left + r.right) / 2; };
        return [...document.querySelectorAll("#side-labels [data-side]")].map((el) => ({
          side: el.dataset.side, overOwn: el.dataset.side === "before" ? centre(el) < split : centre(el) > split,
        }));
      });
      assert.deepEqual(sides, [{ side: "before", overOwn: true }, { side: "after", overOwn: true }], `split labels in ${code}`);
    }
    assert.deepEqual(outside, [], "requests outside the token path");
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
    server.kill("SIGTERM");
    await stopped;
  }
});
