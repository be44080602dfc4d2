// An update that goes all the way through the page, in headless Chromium
// against the program built with the tests' update key. The program runs
// from a portable install folder; a loopback feed offers a newer version
// whose package is signed with the tests' key, and a loopback report server
// takes the page's reports. The automatic check finds the release and
// downloads it in the background with progress (the package server holds the
// second half back until the page shows a percentage), the download is
// staged, "Restart now" installs it and starts the new program in the old
// one's place. The new program is a script that records its arguments and
// the folder of the replaced install, and ends.
//
// Nothing here waits for a clock: every step waits for a condition.
//
// usage: node update_restart.test.mjs <program with the tests' key> <minisign secret key> <minisign>
// Exit code 77 (skipped) when playwright-core, Chromium, minisign or tar is missing.
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { machine, tmpdir } from "node:os";
import { join } from "node:path";
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { chromiumPath, loadChromium } from "./harness.mjs";
import { startServer } from "./workspace_support.mjs";

const [program, secretKey, minisign] = process.argv.slice(2);
const chromium = await loadChromium();
if (process.env.NIGHTLOOM_FALLBACK_PAGE === "ON") {
  console.log("SKIP: the fallback page is packed");
  process.exit(77);
}
for (const [what, path] of [["minisign", minisign], ["the tests' signing key", secretKey]]) {
  if (!path || !existsSync(path)) {
    console.log(`SKIP: ${what} is missing (${path ?? "not given"})`);
    process.exit(77);
  }
}
if (spawnSync("tar", ["--version"]).status !== 0) {
  console.log("SKIP: tar is missing");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "nl-update-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

const run = (command, args) => {
  const r = spawnSync(command, args, { encoding: "utf8" });
  assert.equal(r.status, 0, `${command} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
};

const platform = `linux-${machine()}`;
const marker = (version) => `nightloom ${version} ${platform}\n`;
const running = run(program, ["--version"]).trim().split(" ")[1];
const NEW_VERSION = "99.1.0";

// The portable install the program runs from: bin/nightloom and its marker.
const install = join(scratch, "portable");
mkdirSync(join(install, "bin"), { recursive: true });
copyFileSync(program, join(install, "bin", "nightloom"));
chmodSync(join(install, "bin", "nightloom"), 0o755);
writeFileSync(join(install, "nightloom-install"), marker(running));
const oldProgram = readFileSync(join(install, "bin", "nightloom"));

// The new release: a script for a program, packed like `./dev.sh package`
// packs a release, and signed with the trusted comment the updater requires.
const record = join(scratch, "restarted.txt");
const script = [
  "#!/bin/sh",
  "{",
  "  printf 'argument %s\\n' \"$@\"",
  "  printf 'replaced %s\\n' \"$NIGHTLOOM_UPDATE_REPLACED\"",
  "} > \"$NIGHTLOOM_TEST_RECORD.part\"",
  "mv \"$NIGHTLOOM_TEST_RECORD.part\" \"$NIGHTLOOM_TEST_RECORD\"",
  "",
].join("\n");
const stage = join(scratch, "stage");
mkdirSync(join(stage, "nightloom", "bin"), { recursive: true });
writeFileSync(join(stage, "nightloom", "bin", "nightloom"), script, { mode: 0o755 });
writeFileSync(join(stage, "nightloom", "nightloom-install"), marker(NEW_VERSION));
const packagePath = join(scratch, "nightloom.tar.gz");
run("tar", ["-C", stage, "--owner=0", "--group=0", "--numeric-owner", "-czf", packagePath, "nightloom"]);
run(minisign, ["-S", "-s", secretKey, "-m", packagePath, "-x", `${packagePath}.minisig`, "-t", `nightloom ${NEW_VERSION} ${platform}`]);
const pkg = readFileSync(packagePath);
const signature = readFileSync(`${packagePath}.minisig`).toString("base64");

/// `promise`, or a failure naming `what` when it has not settled after a
/// few minutes: a guard that turns a hang into a failure, never a pause
/// (generous, for busy machines).
function within(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen`)), 180_000);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

/// A promise with its resolve at hand.
function signal() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

/// The feed, the package (its second half held until `rest` is resolved)
/// and the report endpoint, on one loopback server.
function startServices() {
  const rest = signal();
  const reports = [];
  const reported = new Map();
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === "/feed.json") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({
        version: NEW_VERSION, notes: "<b>Faster stacking</b>", date: "2026-12-10",
        platforms: { [platform]: { url: `${base}/package.tar.gz`, signature } },
      }));
    } else if (req.url === "/package.tar.gz") {
      res.writeHead(200, { "content-type": "application/gzip", "content-length": pkg.length });
      const half = Math.floor(pkg.length / 2);
      res.write(pkg.subarray(0, half));
      void rest.promise.then(() => res.end(pkg.subarray(half)));
    } else if (req.url.startsWith("/api/telemetry/")) {
      // The page posts from its own origin: a preflight comes first.
      const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "content-type", "access-control-allow-methods": "POST" };
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors).end();
        return;
      }
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const parsed = JSON.parse(body);
        reports.push({ path: req.url, body: parsed });
        const event = parsed?.options?.event;
        if (event) (reported.get(event) ?? reported.set(event, signal()).get(event)).resolve(parsed);
        res.writeHead(200, { ...cors, "content-type": "application/json" }).end("{}");
      });
    } else {
      res.writeHead(404).end();
    }
  });
  const listening = new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  /// Resolves with the first report of an update event.
  const reportOf = (event) => (reported.get(event) ?? reported.set(event, signal()).get(event)).promise;
  return { server, listening, rest, reports, reportOf, asked };
}

test("a signed release offered by the feed is downloaded, staged and installed by Restart now", async () => {
  const services = startServices();
  await services.listening;
  const base = `http://127.0.0.1:${services.server.address().port}`;
  const data = join(scratch, "data");
  Object.assign(process.env, {
    NIGHTLOOM_UPDATE_URL: `${base}/feed.json`,
    NIGHTLOOM_REPORTS_URL: base,
    NIGHTLOOM_TEST_RECORD: record,
  });
  const { server, url, stopped } = startServer(join(install, "bin", "nightloom"), scratch);
  for (const name of ["NIGHTLOOM_UPDATE_URL", "NIGHTLOOM_REPORTS_URL", "NIGHTLOOM_TEST_RECORD"]) delete process.env[name];
  let context = null;
  try {
    context = await chromium.launchPersistentContext(join(scratch, "profile"), {
      executablePath: chromiumPath,
      headless: true,
      locale: "en-US",
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run", "--lang=en-US"],
      viewport: { width: 1400, height: 900 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(180_000);
    const failures = [];
    page.on("pageerror", (e) => failures.push(String(e)));
    // Notes, in the page, when the install command's call has settled
    // (either way): the page's own handling of it has run by the time a
    // later task looks.
    await page.addInitScript(() => {
      const fetch = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const answer = fetch(input, init);
        if (String(input).endsWith("invoke/install_downloaded_update")) {
          answer.then(() => (window.__installSettled = "answered"), () => (window.__installSettled = "connection lost"));
        }
        return answer;
      };
    });
    await page.goto(await within(url, "the program's address"));

    // The automatic check offers the release and downloads it in the
    // background: the dialog follows the download while half of it is in.
    await page.waitForFunction(() => /^Downloading… \d+%$/.test(document.getElementById("update-status")?.textContent ?? "")
      && Number(/(\d+)%/.exec(document.getElementById("update-status").textContent)[1]) > 0);
    const percent = Number(/(\d+)%/.exec(await page.textContent("#update-status"))[1]);
    assert.ok(percent > 0 && percent < 100, `downloading at ${percent}%`);
    assert.equal(await page.evaluate(() => document.querySelector("#updates-dialog .bar-fill")?.style.width), `${percent}%`);
    assert.equal((await within(services.reportOf("offered"), "the offered report")).options.offered, NEW_VERSION);
    assert.equal(existsSync(join(data, "update", "pending.json")), false, "staged before the download ended");
    services.rest.resolve();

    // Staged: the archive exactly as served, its record naming the version.
    await page.waitForSelector("#update-restart");
    assert.equal(await page.textContent("#update-status"),
      `Version ${NEW_VERSION} is ready. Restart now to install it, or it installs the next time you open Nightloom.`);
    assert.deepEqual(readFileSync(join(data, "update", "update.bin")), pkg);
    const pending = JSON.parse(readFileSync(join(data, "update", "pending.json"), "utf8"));
    assert.equal(pending.version, NEW_VERSION);
    assert.equal(pending.signature, signature);
    assert.equal(readFileSync(join(install, "nightloom-install"), "utf8"), marker(running));

    // Restart now: the release is installed and the new program takes this
    // process's place with the same arguments.
    await page.click("#update-restart");
    // The program ends (replaced by the script), or the page says why not.
    const ended = await within(Promise.race([
      stopped,
      page.waitForFunction(() => document.getElementById("update-status")?.textContent?.startsWith("Could not install"), null, { timeout: 0 })
        .then(async () => ({ failed: await page.textContent("#update-status") })),
    ]), "the restart");
    assert.deepEqual(ended, { code: 0, signal: null });
    const lines = readFileSync(record, "utf8").trimEnd().split("\n");
    assert.equal(lines[0], "argument --serve");
    assert.equal(lines.length, 2, lines.join("\n"));
    const replaced = lines[1].replace(/^replaced /, "");
    assert.match(replaced, new RegExp(`^${scratch.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}/\\.nightloom-update-\\w+$`));

    // The install is the new release; the old one waits beside it, whole,
    // for the new program to remove; nothing is left staged or failed.
    assert.equal(readFileSync(join(install, "nightloom-install"), "utf8"), marker(NEW_VERSION));
    assert.equal(readFileSync(join(install, "bin", "nightloom"), "utf8"), script);
    assert.equal(readFileSync(join(replaced, "new", "nightloom-install"), "utf8"), marker(running));
    assert.ok(readFileSync(join(replaced, "new", "bin", "nightloom")).equals(oldProgram), "the old program is kept as it was");
    assert.deepEqual(readdirSync(join(data, "update")).sort(), []);

    // The page: installed, not a failure, once the call has come to its end
    // (the connection goes with the old program).
    await page.waitForFunction(() => window.__installSettled !== undefined);
    assert.equal(await page.evaluate(() => window.__installSettled), "connection lost");
    assert.equal(await page.textContent("#update-status"),
      "Installed. Nightloom will restart to finish. Anything you have not exported will be lost, so export first if a session is open.");
    assert.equal((await within(services.reportOf("installed"), "the installed report")).options.offered, NEW_VERSION);
    assert.deepEqual(services.reports.filter((r) => r.body?.options?.event === "failed"), []);
    assert.deepEqual(failures, []);
    // The package was fetched once, by the background download.
    assert.equal(services.asked.filter((a) => a === "GET /package.tar.gz").length, 1);
  } finally {
    services.rest.resolve();
    await context?.close();
    if (server.exitCode === null && server.signalCode === null) server.kill("SIGKILL");
    await stopped;
    services.server.closeAllConnections();
    await new Promise((resolve) => services.server.close(resolve));
  }
});
