// Help, Diagnostics and Updates against the real back end in headless
// Chromium. With no reports or update address configured: the dialogs open
// from the intro card and from menu events (the `test_menu` test command),
// the diagnostic report is shown as text and copied, the update check
// explains the missing address, and the page asks nothing of any host but
// its own server. With a loopback release feed: the automatic check opens
// the dialog on the offer, the release notes are text, and installing from
// a folder that is not a portable install is refused before any download.
//
// usage: node help_reports.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, loadChromium } from "./harness.mjs";
import { startServer } from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}
// Whatever the calling shell has set: this test is about no address at all.
for (const name of ["NIGHTLOOM_REPORTS_URL", "NIGHTLOOM_UPDATE_URL"]) delete process.env[name];

const scratch = mkdtempSync(join(tmpdir(), "nl-help-"));
// One Chromium for the run; each case has a context of its own.
let browser;
before(async () => {
  browser = await launchBrowser(chromium);
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

function launch() {
  return browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 900 } });
}

test("help, diagnostics and updates without any address", async () => {
  const { server, url, stopped } = startServer(program, scratch);
  const context = await launch();
  try {
    const address = await url;
    const origin = new URL(address).origin;
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    const page = await context.newPage();
    const requested = [];
    page.on("request", (r) => requested.push(r.url()));
    const failures = [];
    page.on("pageerror", (e) => failures.push(String(e)));
    await page.goto(address);
    await page.waitForSelector("body[data-ready=true]");
    const invoke = (command, args = {}) =>
      page.evaluate(async ([c, a]) => (await fetch(`invoke/${c}`, { method: "POST", body: JSON.stringify(a) })).json(), [command, args]);

    assert.deepEqual(await invoke("page_settings"), { ok: true, value: { reportsUrl: "" } });

    // Help from the intro card, on its first tab; then another tab.
    await page.click("#intro button.link");
    await page.waitForSelector("#help-panel-start");
    assert.equal(await page.locator("#help-panel-start .help-steps li").count(), 4);
    assert.equal(await page.textContent("#help-tab-start"), "Getting started");
    await page.click("#help-tab-terms");
    await page.waitForSelector("#help-panel-terms");
    assert.equal(await page.locator("#help-panel-terms dt").count(), 9);
    await page.click("#help-close");
    await page.waitForSelector("#help-overlay", { state: "detached" });

    // The menu's shortcuts item opens Help on its tab.
    await invoke("test_menu", { id: "help-shortcuts" });
    await page.waitForSelector("#help-panel-shortcuts");
    assert.equal(await page.locator("#help-panel-shortcuts tr").count(), 7);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#help-overlay", { state: "detached" });

    // Diagnostics: the report as text, copied to the clipboard.
    await invoke("test_menu", { id: "diagnostics" });
    await page.waitForSelector("#diagnostic-report");
    const report = await page.textContent("#diagnostic-report");
    assert.match(report, /^NIGHTLOOM DIAGNOSTIC REPORT\nGenerated \d{4}-\d\d-\d\dT/);
    assert.match(report, /\nVersion    \S+\nPlatform   linux \S+\nThreads    \d+\nupdate: manual\n/);
    assert.match(report, /\nSession\n-------\nNo session is open\.\n/);
    assert.match(await page.textContent("#diagnostics-dialog"), /Nothing is sent\. This is yours to read and to share, or not\./);
    await page.click("#diagnostics-copy");
    await page.waitForFunction(() => document.getElementById("diagnostics-copy")?.textContent === "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), report);
    await page.click("#diagnostics-close");

    // Updates: the check explains that no address is configured.
    await invoke("test_menu", { id: "updates" });
    await page.waitForSelector("#update-check-again");
    assert.equal(await page.textContent("#update-status"),
      "Could not check for updates: No update address is configured (NIGHTLOOM_UPDATE_URL is empty).");
    await page.click("#updates-close");
    await page.waitForSelector("#updates-overlay", { state: "detached" });

    assert.deepEqual(failures, []);
    const elsewhere = requested.filter((u) => !u.startsWith(origin) && !u.startsWith("data:"));
    assert.deepEqual(elsewhere, [], "the page asked another host");
  } finally {
    await context.close();
    server.kill("SIGTERM");
    await stopped;
  }
});

test("a release offered by a loopback feed", async () => {
  const notes = '<img src=x onerror="window.__hacked=1"> <b>Faster stacking</b>';
  const asked = [];
  const feed = createServer((req, res) => {
    asked.push(req.url);
    if (req.url !== "/feed.json") {
      res.writeHead(404).end();
      return;
    }
    const entry = { url: `http://127.0.0.1:${feed.address().port}/package.tar.gz`, signature: "c2lnbmF0dXJl" };
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({
      version: "999.0.0", notes, date: "2026-12-01T10:00:00+01:00",
      platforms: { "linux-x86_64": entry, "linux-aarch64": entry },
    }));
  });
  await new Promise((resolve) => feed.listen(0, "127.0.0.1", resolve));
  process.env.NIGHTLOOM_UPDATE_URL = `http://127.0.0.1:${feed.address().port}/feed.json`;
  const { server, url, stopped } = startServer(program, scratch);
  delete process.env.NIGHTLOOM_UPDATE_URL;
  const context = await launch();
  try {
    const address = await url;
    const page = await context.newPage();
    await page.goto(address);
    // The automatic check opens the dialog on the offer.
    await page.waitForSelector("#update-notes");
    assert.equal(await page.textContent("#update-notes"), notes);
    assert.equal(await page.locator("#updates-dialog img, #updates-dialog b").count(), 0);
    assert.equal(await page.evaluate(() => window.__hacked), undefined);
    assert.equal(await page.textContent("#update-status strong"), "Version 999.0.0");
    assert.match(await page.textContent("#update-status"), /999\.0\.0 is available \(2026-12-01\)\.$/);

    // This program runs from a build folder, not a portable install.
    await page.click("#update-download");
    await page.waitForFunction(() => !document.getElementById("update-download"));
    await page.waitForFunction(() => document.getElementById("update-status")?.textContent?.startsWith("Nightloom was installed by the system"));
    assert.ok(asked.every((u) => u === "/feed.json"), `the package was asked for: ${asked.join(", ")}`);

    // Closing after the failure just closes.
    await page.click("#updates-close");
    await page.waitForSelector("#updates-overlay", { state: "detached" });
  } finally {
    await context.close();
    server.kill("SIGTERM");
    await stopped;
    await new Promise((resolve) => feed.close(resolve));
  }
});
