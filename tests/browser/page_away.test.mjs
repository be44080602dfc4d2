// A page whose event stream goes away, a plain client beside a page, and a
// server stopped under an open page, against `nightloom --serve` started as
// a user starts it (no test commands) on 2 processing threads. The page is
// reached through a relay that can hold its event stream away while its
// commands and drops go on passing, as a flaky proxy or network would:
//   - a colour stack whose page lost its stream for 15 s is ended by the
//     server; when the stream is back the page says so, goes Home, and the
//     next drop in the same tab stacks to its picture;
//   - the page's Cancel beside a plain client's video stack ends the page's
//     own stack and leaves the client's to finish;
//   - a server stopped with SIGTERM while the page is open leaves no copy
//     of a drop behind.
//
// usage: node page_away.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { loadChromium } from "./harness.mjs";
import { EventLog, startRelay } from "./relay.mjs";
import { backHome as backHomePage, dragFilesOnto as dragFilesOntoPage, openPersistentPage, fitsFrame, jupiterFrame, startServer, writeSer } from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}

const RUN_ENDED = "The processing that was going on in this page was stopped because the page lost its connection to Nightloom for too long.";
const STREAM_AWAY = "This page is not receiving progress from Nightloom right now. It keeps trying to reconnect.";
// How long the relay keeps the page's event stream away: longer than the
// server's grace for a page without a stream (10 s).
const AWAY_MS = 15000;

const scratch = mkdtempSync(join(tmpdir(), "nl-away-"));
const tmp = join(scratch, "tmp");
const lights = (name, n, width, height, seed, options) => {
  const dir = join(scratch, name);
  mkdirSync(dir);
  for (let i = 0; i < n; i++) fitsFrame(join(dir, `light_${i + 1}.fits`), width, height, i * 1.5, i * 0.75, seed + i, options);
  return dir;
};
// Large enough that the stack is still going when the server gives the
// page up; it is cancelled then, so its size costs little time.
const colour = lights("colour night", 12, 2400, 1800, 11, { bayer: true });
const small = lights("small night", 4, 256, 192, 41);
const mono = lights("mono night", 16, 1600, 1200, 61);
const ser = join(scratch, "jupiter.ser");
const disc = Array.from({ length: 6 }, (_, k) => jupiterFrame(240, 200, 120 + (k % 3), 100 + (k % 2), 1 + (k % 2), 7 + k));
writeSer(ser, 240, 200, Array.from({ length: 24 }, (_, k) => disc[k % disc.length]), Date.UTC(2026, 2, 1, 20, 15, 0), 50);

const { server, url, stopped } = startServer(program, scratch, {
  testCommands: false, home: scratch, env: { NIGHTLOOM_THREADS: "2" },
});
const address = await url;
const relay = await startRelay(address);

let context;
let page;
const failures = [];
before(async () => {
  ({ context, page } = await openPersistentPage(chromium, join(scratch, "profile"), relay.url, { width: 1280, height: 860 }, failures));
});
after(async () => {
  await context?.close();
  await relay.close();
  if (server.exitCode === null && server.signalCode === null) server.kill("SIGTERM");
  await stopped;
  rmSync(scratch, { recursive: true, force: true });
});

// The drop copies' folders (beside each, while its server lives, the mark
// that says so).
const dropFolders = () => (existsSync(tmp)
  ? readdirSync(tmp, { withFileTypes: true }).filter((e) => e.isDirectory() && e.name.startsWith("session_drop_")).map((e) => e.name)
  : []);
const dialogListed = () => page.waitForFunction(() => document.querySelector("#folder-browser")?.getAttribute("aria-busy") === "false" &&
  document.querySelector("#folder-browser-entries")?.getAttribute("aria-label"), null, { timeout: 30000 });
const delay = (ms) => new Promise((r) => setTimeout(r, ms));

/// Opens `folder` through the page's own folder browser.
async function pick(folder) {
  await page.locator("[data-card=deepsky] .card-face").click();
  await dialogListed();
  await page.locator("#folder-browser-path").fill(folder);
  await page.locator("#folder-browser-ok").click();
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 240000 });
}

// A drop as a desktop drag makes it.
const drop = (paths) => dragFilesOntoPage(context, page, "[data-card=deepsky]", paths);
const backHome = () => backHomePage(page);

const stageShown = () => page.waitForFunction(() => (document.querySelector("#progress-stage")?.textContent ?? "") !== "", null, { timeout: 240000 });
const pageOf = (u) => new URL(u, "http://relay").searchParams;

test("a stack whose page lost its event stream for 15 s is ended; back, the page says so, goes Home, and its next drop stacks", { timeout: 600000 }, async () => {
  await pick(colour);
  const answered = page.waitForResponse((r) => r.url().includes("/invoke/create_image"), { timeout: 300000 });
  await page.locator("#process").click();
  await stageShown();

  // The stream goes away; the page says so over its progress card.
  const away = Date.now();
  const before = relay.streamUrls.length;
  relay.hold();
  await page.waitForSelector("#events-away", { timeout: 30000 });
  assert.equal(await page.locator("#events-away").textContent(), STREAM_AWAY);
  // The server gives the page up after its grace: the stack it started
  // ends, and its answer still reaches the page.
  assert.deepEqual(await (await answered).json(), { ok: false, value: "Cancelled." });
  const left = AWAY_MS - (Date.now() - away);
  if (left > 0) await delay(left);  // the scenario: 15 s away, not a wait for a state
  if (process.env.NIGHTLOOM_ARTEFACTS) {
    mkdirSync(process.env.NIGHTLOOM_ARTEFACTS, { recursive: true });
    await page.screenshot({ path: join(process.env.NIGHTLOOM_ARTEFACTS, "stream-away.png") });
  }
  relay.release();

  // Back: the server tells the page what it ended, and the page says so.
  await page.waitForFunction((t) => document.querySelector("#error")?.textContent === t && document.body.dataset.phase === "idle",
    RUN_ENDED, { timeout: 60000 });
  await page.waitForFunction(() => !document.querySelector("#events-away"), null, { timeout: 30000 });
  assert.equal(await page.locator(".error-note").count(), 1, "no other note beside it");
  if (process.env.NIGHTLOOM_ARTEFACTS) await page.screenshot({ path: join(process.env.NIGHTLOOM_ARTEFACTS, "given-up.png") });
  const givenUp = relay.events.filter((e) => e.event === "nightloom://page-given-up");
  assert.equal(givenUp.length, 1, "told once");
  assert.equal(givenUp[0].payload.reason, "away");

  // The page opened its stream again, tried more than once while it was
  // held away, and always as itself: the same page, naming no other.
  const first = pageOf(relay.streamUrls[0]).get("page");
  const again = relay.streamUrls.slice(before);
  assert.ok(again.length >= 2, `opened again ${again.length} times`);
  for (const u of relay.streamUrls) assert.equal(pageOf(u).get("page"), first);
  for (const u of again) assert.equal(pageOf(u).get("replaces"), null, u);

  // The next drop in the same tab runs to its picture.
  const files = [1, 2, 3, 4].map((i) => join(small, `light_${i}.fits`));
  await drop(files);
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  assert.equal(await page.locator("#error").count(), 0);
  await page.locator("#process").click();
  await page.waitForSelector("#defaults-dialog", { timeout: 240000 });
  assert.equal(await page.evaluate(() => document.body.dataset.phase), "done");
  assert.equal(await page.locator("#error").count(), 0);
  assert.deepEqual(failures, []);
});

/// The server's events as a plain client hears them: a stream that names
/// no page.
function plainStream() {
  const log = new EventLog();
  const request = http.get(`${address}events`, (answer) => log.read(answer));
  request.on("error", () => undefined);
  return { events: log.events, waitFor: (test) => log.waitFor(test), close: () => request.destroy() };
}

// A plain client: commands sent with the server's token and no page's name.
const plain = async (command, args) =>
  (await fetch(`${address}invoke/${command}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) })).json();

test("the page's Cancel beside a plain client's video stack ends only the page's stack", { timeout: 600000 }, async () => {
  await backHome();
  const heard = plainStream();
  await pick(mono);
  await page.locator("#process").click();
  await stageShown();

  const opened = await plain("analyze_video", { path: ser });
  assert.equal(opened.ok, true, JSON.stringify(opened).slice(0, 300));
  const sessionId = opened.value.analysis.sessionId;
  const jobsIn = (events) => new Set(events.filter((e) => e.event === "nightloom://job-progress").map((e) => e.payload.jobId));
  const pageJobs = () => jobsIn(relay.events);
  // Every job that reported so far, and the client's analysis (whose last
  // events may still be on their way).
  const known = new Set([...pageJobs(), ...jobsIn(heard.events), opened.value.jobId]);
  const stacking = plain("stack_video", { sessionId });
  // The client's stack is under way: its progress reached a stream of no
  // page (a job reports at once when it starts).
  const clientEvent = await heard.waitFor((e) => e.event === "nightloom://job-progress" && !known.has(e.payload.jobId));
  const clientJob = clientEvent.payload.jobId;

  const cancelled = page.waitForRequest((r) => r.url().includes("/invoke/cancel_job"), { timeout: 30000 });
  await page.locator("#progress-cancel").click({ timeout: 30000 });
  const asked = JSON.parse((await cancelled).postData());
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 60000 });

  const stacked = await stacking;
  assert.equal(stacked.ok, true, `the client's stack finished: ${JSON.stringify(stacked).slice(0, 300)}`);
  assert.equal(stacked.value.jobId, clientJob);
  assert.notEqual(asked.jobId, clientJob, "the page cancelled its own job");
  assert.ok(!pageJobs().has(clientJob), "the client's progress never reached the page");
  heard.close();
  assert.deepEqual(failures, []);
});

test("a server stopped with SIGTERM while the page is open leaves no drop behind", { timeout: 300000 }, async () => {
  await backHome();
  await drop([1, 2].map((i) => join(small, `light_${i}.fits`)));
  await page.waitForSelector("body[data-phase=analyzed]", { timeout: 120000 });
  assert.equal(dropFolders().length, 1, "the drop's copy is there while its session is open");
  server.kill("SIGTERM");
  assert.deepEqual(await stopped, { code: 0, signal: null });
  assert.deepEqual(dropFolders(), [], "the stopped server took its drop copies with it");
  await page.waitForSelector("#events-away", { timeout: 30000 });
  assert.deepEqual(failures, []);
});
