// The page in headless Chromium against `nightloom --serve`: it loads from
// the packed assets below the token path, reaches the dispatcher, and an
// invoked job's progress arrives through the event stream.
//
// usage: node page.test.mjs <path to the nightloom program>
// Exit code 77 (skipped) when playwright-core or Chromium is not installed.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, loadChromium } from "./harness.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
if (!program || !existsSync(program)) {
  console.error("usage: node page.test.mjs <nightloom program>");
  process.exit(2);
}

const scratch = mkdtempSync(join(tmpdir(), "nl-browser-"));
// One Chromium for the run; each case has a context of its own.
let browser;
before(async () => {
  browser = await launchBrowser(chromium, ["--disable-component-update", "--disable-sync"]);
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

function startServer(extraEnv, removed = []) {
  const env = {
    ...process.env,
    NIGHTLOOM_DATA_DIR: join(scratch, "data"),
    NIGHTLOOM_CACHE_DIR: join(scratch, "cache"),
    NIGHTLOOM_TMP_DIR: join(scratch, "tmp"),
    ...extraEnv,
  };
  for (const name of removed) delete env[name];
  const server = spawn(program, ["--serve"], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 15000);
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/serving on (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    server.on("exit", (code) => reject(new Error(`server ended early (${code}): ${out}`)));
  });
  const stopped = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));
  return { server, url, stopped };
}

async function withPage(fn) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    return await fn(await context.newPage());
  } finally {
    await context.close();
  }
}

const version = execFileSync(program, ["--version"]).toString().trim().split(" ")[1];

test("the page invokes a job and receives its progress events", { timeout: 60000 }, async () => {
  const { server, url, stopped } = startServer({ NIGHTLOOM_TEST_COMMANDS: "1" });
  try {
    const address = await url;
    await withPage(async (page) => {
      const failures = [];
      page.on("pageerror", (e) => failures.push(String(e)));
      await page.goto(address + "smoke.html");
      await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
      assert.equal(await page.textContent("#version"), version);
      assert.equal(await page.textContent("#status"), "ready");
      assert.equal(await page.textContent("#door"), "http");

      await page.click("#run-job");
      await page.waitForSelector("#job[data-done]", { timeout: 20000 });
      const jobId = await page.getAttribute("#job", "data-done");
      assert.match(jobId, /^[0-9a-f-]{36}$/);
      assert.equal(await page.getAttribute("#job", "data-progress"), "100");
      const lines = await page.$$eval("#events li", (items) => items.map((i) => i.textContent));
      const progress = lines.filter((l) => l.startsWith(`job-progress ${jobId} stacking`));
      assert.ok(progress.length >= 2, `progress events: ${lines.join(" | ")}`);
      if (process.env.NIGHTLOOM_SCREENSHOT) await page.screenshot({ path: process.env.NIGHTLOOM_SCREENSHOT });

      // No CORS: a page of another origin cannot read an answer.
      const crossOrigin = await page.evaluate(async (target) => {
        try {
          const r = await fetch(target + "invoke/system_info", {
            method: "POST",
            body: "{}",
            headers: { "Content-Type": "application/json" },
          });
          return `answered ${r.status}`;
        } catch {
          return "blocked";
        }
      }, address.replace("127.0.0.1", "localhost"));
      assert.equal(crossOrigin, "blocked");
      assert.deepEqual(failures, []);
    });
  } finally {
    server.kill("SIGTERM");
    const end = await stopped;
    assert.equal(end.code, 0, `server exit ${JSON.stringify(end)}`);
  }
});

test("without a home folder or test commands the page still works", { timeout: 60000 }, async () => {
  const { server, url, stopped } = startServer({ NIGHTLOOM_TEST_COMMANDS: "" }, [
    "HOME",
    "XDG_DATA_HOME",
    "NIGHTLOOM_DATA_DIR",
  ]);
  try {
    const address = await url;
    await withPage(async (page) => {
      await page.goto(address + "smoke.html");
      await page.waitForSelector("body[data-ready=true]", { timeout: 15000 });
      await page.click("#run-job");
      await page.waitForFunction(() => document.querySelector("#job").textContent.includes("not found"));
      assert.equal(await page.textContent("#job"), "Command test_job not found");
      assert.equal(await page.textContent("#status"), "ready");
      // No application-data folder: no install key, so no digest.
      const hash = await page.evaluate(async () => {
        const r = await fetch("invoke/uninstall_key_hash", { method: "POST", body: "{}" });
        return r.json();
      });
      assert.deepEqual(hash, { ok: true, value: null });
    });
  } finally {
    server.kill("SIGTERM");
    await stopped;
  }
});
