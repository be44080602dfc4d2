// Captures reach the page in an ordinary browser: `nightloom --serve` with
// the test commands off, so nothing is scripted. A synthetic session folder
// is picked through the page's own folder browser with the keyboard alone,
// stacked, and saved as a TIFF through the same browser's save dialog, in
// fewer than 25 key presses (the characters of typed paths not counted),
// and as a PNG under a name that gets the type's extension; then two FITS
// files dropped on the page are copied to the server and open a session,
// and their copy goes when that session is closed; reloaded and duplicated
// tabs, a typed path, type-ahead in a folder just opened and an empty
// folder dropped; a reload in the middle of a stack, and one with a file
// dialog open. One stacked session per run, and one stack stopped by a
// reload.
//
// usage: node captures.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { loadChromium } from "./harness.mjs";
import { backHome as backHomePage, dragFilesOnto as dragFilesOntoPage, openPersistentPage, fitsFrame, startServer } from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "nl-captures-"));
const folder = join(scratch, "M27 night");
const out = join(scratch, "out");
mkdirSync(folder);
mkdirSync(out);
for (let i = 0; i < 5; i++) fitsFrame(join(folder, `light_${i + 1}.fits`), 256, 192, i * 1.5, i * 0.75, 11 + i);
const tmp = join(scratch, "tmp");

// The server as a user starts it: no test commands.
const { server, url, stopped } = startServer(program, scratch, { testCommands: false, home: scratch });
const address = await url;

let context;
let page;
const failures = [];
before(async () => {
  ({ context, page } = await openPersistentPage(chromium, join(scratch, "profile"), address, { width: 1400, height: 900 }, failures));
});
after(async () => {
  await context?.close();
  server.kill("SIGTERM");
  await stopped;
  rmSync(scratch, { recursive: true, force: true });
});

const invoke = (command, args = {}) =>
  page.evaluate(async ([c, a]) => (await fetch(`invoke/${c}`, { method: "POST", body: JSON.stringify(a) })).json(), [command, args]);
// The drop copies' folders (beside each, while its server lives, the mark
// that says so).
const dropFolders = () => (existsSync(tmp)
  ? readdirSync(tmp, { withFileTypes: true }).filter((e) => e.isDirectory() && e.name.startsWith("session_drop_")).map((e) => e.name)
  : []);
// The page's file dialog has its first listing: until then it takes no answer.
const dialogListed = (tab) => tab.waitForFunction(() => document.querySelector("#folder-browser")?.getAttribute("aria-busy") === "false" &&
  document.querySelector("#folder-browser-entries")?.getAttribute("aria-label"), null, { timeout: 30000 });

test("the intro's buttons keep a gap between them", async () => {
  const gap = await page.evaluate(() => {
    const [help, ok] = [...document.querySelectorAll("#intro > button")].map((b) => b.getBoundingClientRect());
    return ok.left - help.right;
  });
  assert.ok(gap >= 4, `the buttons touch (gap ${gap} px)`);
});

test("a folder picked and a TIFF saved through the page's folder browser, with the keyboard alone", { timeout: 300000 }, async () => {
  assert.deepEqual(await invoke("test_script_dialogs", { answers: [] }),
    { ok: false, value: "Command test_script_dialogs not found" }, "the test commands are off");
  let presses = 0;
  const key = async (k) => { presses++; await page.keyboard.press(k); };
  const focusedMatches = (selector) => page.evaluate((s) => !!document.activeElement?.matches(s), selector);
  const focusedName = () => page.evaluate(() => {
    const e = document.activeElement;
    return e ? `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""} "${(e.textContent ?? "").trim().slice(0, 30)}"` : "none";
  });
  const tabTo = async (selector) => {
    const seen = [];
    for (let i = 0; i < 30 && !(await focusedMatches(selector)); i++) {
      seen.push(await focusedName());
      await key("Tab");
    }
    assert.ok(await focusedMatches(selector), `Tab reaches ${selector} (went through ${seen.join(", ")})`);
  };

  // Pressing the Deep Sky card asks for a folder, as its "Choose folder" does.
  await tabTo("[data-card=deepsky] .card-face");
  await key("Enter");
  await page.waitForSelector("#folder-browser-entries li");
  assert.equal(await page.locator("#folder-browser-title").textContent(), "Select Folder");
  assert.ok(await focusedMatches("#folder-browser-path"), "the folder browser takes the focus");
  // The path field's text is selected: typing replaces it.
  await page.keyboard.type(folder);
  await key("Enter");
  // The listing of the folder typed has arrived.
  await page.waitForFunction((f) => document.querySelector("#folder-browser-entries")?.getAttribute("aria-label") === f &&
    document.querySelector("#folder-browser")?.getAttribute("aria-busy") === "false", folder);
  const names = await page.locator("#folder-browser-entries li").evaluateAll((lis) => lis.map((li) => li.dataset.name));
  assert.deepEqual(names, ["light_1.fits", "light_2.fits", "light_3.fits", "light_4.fits", "light_5.fits"]);
  await key("Enter");  // on the folder shown: choose it

  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  await tabTo("#process");
  await key("Enter");
  await page.waitForSelector("#defaults-dialog", { timeout: 240000 });
  assert.ok(await focusedMatches("#defaults-ok"), "the popup takes the focus");
  await key("Enter");
  await tabTo("[data-step=export]");
  await key("Enter");
  // The export side is a new screen: its Save takes the focus.
  assert.ok(await focusedMatches("#save-picture"), `the export side focuses Save, not ${await focusedName()}`);
  assert.match(await page.locator("#save-picture").textContent(), /TIFF/);
  await key("Enter");
  await page.waitForSelector("#folder-browser-name");
  assert.ok(await focusedMatches("#folder-browser-name"), "the save dialog focuses the file name");
  const target = join(out, "M27 keyboard.tif");
  await page.keyboard.type(target);
  await key("Enter");
  await page.waitForSelector("#export-message", { timeout: 120000 });
  console.log(`# ${presses} key presses from the home screen to the saved TIFF`);
  assert.ok(presses < 25, `${presses} key presses`);

  const tiff = readFileSync(target);
  const magic = tiff.toString("latin1", 0, 4);
  assert.ok(magic === "II*\0" || magic === "MM\0*", `a TIFF: ${JSON.stringify(magic)}`);
  assert.ok(tiff.length > 256 * 192, "holds the picture");
  assert.deepEqual(readdirSync(out).filter((n) => n.endsWith(".part")), [], "nothing half-written is left");
  assert.deepEqual(failures, []);
});

test("a save names the file its contents are: x.fits with PNG chosen is written as x.fits.png", { timeout: 120000 }, async () => {
  // The picture the keyboard test stacked is still open on its export side.
  assert.ok(await page.locator("#save-picture").count(), "the stacked picture is open");
  await page.locator('[data-format="png"]').click();
  await page.locator("#save-picture").click();
  await dialogListed(page);
  await page.locator("#folder-browser-name").fill(join(out, "x.fits"));
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#export-message")?.textContent?.includes("x.fits.png"), null, { timeout: 120000 });
  const written = join(out, "x.fits.png");
  assert.ok(existsSync(written), "the name gets the PNG extension");
  assert.ok(!existsSync(join(out, "x.fits")), "nothing is written under a name its contents do not match");
  assert.equal(readFileSync(written).toString("latin1", 1, 4), "PNG");
  assert.deepEqual(failures, []);
});

// A drop as a desktop drag makes it: Chromium's own drag events through the
const dragFilesOnto = (selector, paths) => dragFilesOntoPage(context, page, selector, paths);
const backHome = () => backHomePage(page);

test("the session's light files dragged onto the page are copied in and open a session; closing it removes the copy", { timeout: 180000 }, async () => {
  await backHome();
  const lights = [1, 2, 3, 4, 5].map((i) => join(folder, `light_${i}.fits`));
  await dragFilesOnto("[data-card=deepsky]", lights);
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  assert.equal(await page.locator("td.name").count(), 5);

  const copies = dropFolders();
  assert.equal(copies.length, 1, "one copy in the processing-cache folder");
  for (const f of lights) {
    const name = f.slice(f.lastIndexOf("/") + 1);
    assert.ok(readFileSync(join(tmp, copies[0], name)).equals(readFileSync(f)), `${name} copied whole`);
  }
  await page.locator("#new-session").click();
  await page.waitForSelector("body[data-phase=idle]");
  for (let i = 0; i < 100 && dropFolders().length; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(dropFolders(), [], "the copy goes with its session");
  assert.deepEqual(failures, []);
});

test("a drop is taken after four reloads that abandoned their copies", { timeout: 240000 }, async () => {
  await backHome();
  const lights = [1, 2].map((i) => join(folder, `light_${i}.fits`));
  // Each copy stalls on its first chunk; the page is then reloaded.
  await page.route("**/drop/**", () => undefined);
  for (let i = 0; i < 4; i++) {
    await dragFilesOnto("[data-card=deepsky]", lights);
    await page.waitForSelector("#drop-copy", { timeout: 30000 });
    // The reloaded page gives the abandoned copy up: its answer is awaited.
    const discarded = page.waitForResponse((r) => r.url().includes("/invoke/drop_discard"), { timeout: 30000 });
    await page.reload();
    await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
    assert.equal((await discarded).status(), 200);
  }
  await page.unroute("**/drop/**");
  await dragFilesOnto("[data-card=deepsky]", lights);
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  assert.equal(await page.locator("td.name").count(), 2);
  assert.equal(dropFolders().length, 1, "the abandoned copies are gone, the new one is kept");
  await page.locator("#new-session").click();
  await page.waitForSelector("body[data-phase=idle]");
  assert.deepEqual(failures, []);
});

test("a duplicated tab leaves the copy its original tab is still making", { timeout: 240000 }, async () => {
  await backHome();
  const lights = [1, 2].map((i) => join(folder, `light_${i}.fits`));
  // The original's copy waits on its first chunk until the duplicate is up.
  let letGo;
  const stalled = new Promise((r) => { letGo = r; });
  await page.route("**/drop/**", async (route) => { await stalled; await route.continue(); });
  await dragFilesOnto("[data-card=deepsky]", lights);
  await page.waitForSelector("#drop-copy", { timeout: 30000 });
  const copying = await page.evaluate(() => sessionStorage.getItem("nightloom.drop-copying"));
  assert.ok(copying, "the original notes the copy it makes");

  // A duplicated tab starts with a copy of the original's session storage.
  const duplicate = await context.newPage();
  const discards = [];
  duplicate.on("request", (r) => { if (r.url().includes("/invoke/drop_discard")) discards.push(r.postData()); });
  await duplicate.addInitScript((id) => sessionStorage.setItem("nightloom.drop-copying", id), copying);
  await duplicate.goto(address);
  await duplicate.waitForSelector("body[data-ready=true]", { timeout: 15000 });
  // It has looked at the note and let the copy be.
  await duplicate.waitForFunction(() => sessionStorage.getItem("nightloom.drop-copying") === null, null, { timeout: 30000 });
  assert.deepEqual(discards, []);
  await duplicate.close();

  letGo();
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  await page.unroute("**/drop/**");
  assert.equal(await page.locator("td.name").count(), 2, "the original's copy was finished and opened");
  await page.locator("#new-session").click();
  await page.waitForSelector("body[data-phase=idle]");
  assert.deepEqual(failures, []);
});

test("the folder browser chooses the folder typed, and typing after opening a folder moves in the folder opened", { timeout: 180000 }, async () => {
  await backHome();
  const base = join(scratch, "browse");
  for (const sub of ["sub/alpha", "sub/luna", "lights"]) mkdirSync(join(base, sub), { recursive: true });
  for (let i = 0; i < 2; i++) fitsFrame(join(base, "lights", `light_${i + 1}.fits`), 256, 192, i * 1.5, i * 0.75, 31 + i);
  await page.locator("[data-card=deepsky] .card-face").click();
  await dialogListed(page);
  const listedFolder = (f) => page.waitForFunction((x) => document.querySelector("#folder-browser-entries")?.getAttribute("aria-label") === x &&
    document.querySelector("#folder-browser")?.getAttribute("aria-busy") === "false", f);
  await page.locator("#folder-browser-path").fill(base);
  await page.keyboard.press("Enter");
  await listedFolder(base);

  // Enter on a folder of the list opens it; a letter then moves in it.
  await page.locator('#folder-browser-entries li[data-name="sub"] button').focus();
  await page.keyboard.press("Enter");
  await listedFolder(join(base, "sub"));
  await page.keyboard.press("l");
  assert.equal(await page.evaluate(() => document.activeElement?.closest("li")?.dataset.name), "luna");
  assert.equal(await page.locator("#folder-browser-path").inputValue(), join(base, "sub"), "the path is not typed over");

  // A path pasted over the one listed is the folder chosen.
  await page.locator("#folder-browser-path").fill(join(base, "lights"));
  await page.locator("#folder-browser-ok").click();
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  assert.equal(await page.locator("td.name").count(), 2, "the two lights of the folder pasted");
  await page.locator("#new-session").click();
  await page.waitForSelector("body[data-phase=idle]");
  assert.deepEqual(failures, []);
});

test("an empty folder dropped on the page says that it holds no files", { timeout: 60000 }, async () => {
  await backHome();
  const empty = join(scratch, "nothing here");
  mkdirSync(empty);
  await dragFilesOnto("[data-card=deepsky]", [empty]);
  await page.waitForFunction(() => document.body.textContent.includes("Nightloom found no files in that folder."), null, { timeout: 30000 });
  assert.deepEqual(dropFolders(), [], "nothing was copied");
  assert.deepEqual(failures, []);
});

test("two tabs on one server each see, show and cancel only their own jobs and file dialogs", { timeout: 420000 }, async () => {
  await backHome();
  const other = await context.newPage();
  other.on("pageerror", (e) => failures.push(String(e)));
  await other.goto(address);
  await other.waitForSelector("body[data-ready=true]", { timeout: 15000 });

  // A file dialog asked for by one tab is that tab's: the other, even
  // reloaded while it waits, does not show it.
  await page.locator("[data-card=deepsky] .card-face").click();
  await dialogListed(page);
  const asked = other.waitForResponse((r) => r.url().includes("/invoke/pending_file_dialog"), { timeout: 30000 });
  await other.reload();
  await other.waitForSelector("body[data-ready=true]", { timeout: 15000 });
  assert.deepEqual(await (await asked).json(), { ok: true, value: null });
  assert.equal(await other.locator("#folder-browser").count(), 0);

  const open = async (tab) => {
    await tab.locator("#folder-browser-path").fill(folder);
    await tab.locator("#folder-browser-ok").click();
    await tab.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  };
  await open(page);
  await other.locator("[data-card=deepsky] .card-face").click();
  await dialogListed(other);
  assert.equal(await page.locator("#folder-browser").count(), 0, "the other tab's dialog is not shown here");
  await open(other);

  // Both stack; each card follows its own job; the first tab cancels.
  // A tab in the background is drawn only when it comes to the front.
  const running = async (tab) => {
    await tab.bringToFront();
    await tab.locator("#process").click();
    await tab.waitForFunction(() => (document.querySelector("#progress-stage")?.textContent ?? "") !== "", null, { timeout: 120000 });
  };
  await running(page);
  await running(other);
  await page.bringToFront();
  // A small stack may end before the click reaches it; either way the first
  // tab's card goes, and only its own job could have been cancelled.
  await page.locator("#progress-cancel").click({ timeout: 5000 }).catch(() => undefined);
  await page.waitForFunction(() => !document.querySelector("#progress-card"), null, { timeout: 120000 });
  // The other tab's job was not the one cancelled: it runs to its end.
  await other.bringToFront();
  await other.waitForSelector("#defaults-dialog", { timeout: 300000 });
  await other.close();
  assert.deepEqual(failures, []);
});

test("a reload in the middle of a stack ends its job and closes its session, and the reloaded page says so", { timeout: 300000 }, async () => {
  await backHome();
  // Frames large enough that the stack is still going when the page reloads.
  const long = join(scratch, "M27 long night");
  mkdirSync(long);
  for (let i = 0; i < 8; i++) fitsFrame(join(long, `light_${i + 1}.fits`), 1600, 1200, i * 1.5, i * 0.75, 31 + i);
  await page.locator("[data-card=deepsky] .card-face").click();
  await dialogListed(page);
  const analysed = page.waitForResponse((r) => r.url().includes("/invoke/analyze_paths"), { timeout: 120000 });
  await page.locator("#folder-browser-path").fill(long);
  await page.locator("#folder-browser-ok").click();
  const sessionId = (await (await analysed).json()).value?.analysis?.sessionId;
  assert.ok(sessionId);
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });

  // The page's stack is sent on its behalf, so that its answer is still
  // heard once the page has gone.
  let stacked;
  await page.route("**/invoke/create_image", async (route) => {
    stacked = route.fetch({ timeout: 0 });
    await route.fulfill({ response: await stacked }).catch(() => undefined);
  });
  try {
    await page.locator("#process").click();
    await page.waitForFunction(() => (document.querySelector("#progress-stage")?.textContent ?? "") !== "", null, { timeout: 120000 });
    await page.reload();
    await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
    assert.deepEqual(await (await stacked).json(), { ok: false, value: "Cancelled." });
    assert.deepEqual(await invoke("assess_dither", { sessionId }), { ok: false, value: "Unknown session." });
    await page.waitForSelector("#error", { timeout: 15000 });
    assert.equal(await page.locator("#error").textContent(), "The processing that was going on in this page was stopped when the page was reloaded.");
    assert.equal(await page.evaluate(() => document.body.dataset.phase), "idle");
  } finally {
    await page.unroute("**/invoke/create_image");
  }
  assert.deepEqual(failures, []);
});

test("a tab reloaded with its file dialog open shows it again, and the dialog after it opens", { timeout: 120000 }, async () => {
  await backHome();
  await page.locator("[data-card=deepsky] .card-face").click();
  await dialogListed(page);
  await page.reload();
  await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
  // The dialog the page had open is the reloaded page's now.
  await dialogListed(page);
  await page.locator("#folder-browser-path").press("Escape");
  await page.waitForFunction(() => !document.querySelector("#folder-browser"), null, { timeout: 30000 });
  // Answered: the next one opens.
  await page.locator("[data-card=deepsky] .card-face").click();
  await dialogListed(page);
  await page.locator("#folder-browser-path").press("Escape");
  await page.waitForFunction(() => !document.querySelector("#folder-browser"), null, { timeout: 30000 });
  assert.deepEqual(failures, []);
});
