// Benchmark, run by hand (not a test): the page's JavaScript heap over 200
// moves of the Exposure slider on a processed M27 session, measured after a
// forced collection at 20 and at 200 moves. A page that keeps nothing per
// move stays flat.
//
// usage: node workspace_heap.bench.mjs <path to the nightloom program>
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromiumPath, loadChromium } from "./harness.mjs";
import { fitsFrame, startServer } from "./workspace_support.mjs";

const program = process.argv[2];
const chromium = await loadChromium();
const scratch = mkdtempSync(join(tmpdir(), "nl-heap-"));
const folder = join(scratch, "lights");
mkdirSync(folder);
const lights = [];
for (let i = 0; i < 8; i++) {
  lights.push(join(folder, `m27_${i}.fits`));
  fitsFrame(lights[i], 1200, 800, i * 1.25, i * 0.5, 11 + i);
}
const { server, url, stopped } = startServer(program, scratch);
const context = await chromium.launchPersistentContext(join(scratch, "profile"), {
  executablePath: chromiumPath, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu"], viewport: { width: 1500, height: 1000 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(() => {
    localStorage.setItem("nightloom.hide-defaults-popup", "1");
    localStorage.setItem("nightloom:edit-section:advanced", "1");
  });
  await page.goto(await url);
  await page.waitForSelector("body[data-ready=true]");
  await page.evaluate(async (paths) => fetch("invoke/test_drop", { method: "POST", body: JSON.stringify({ paths }) }), lights);
  await page.waitForSelector("#process", { timeout: 180000 });
  await page.click("#process");
  await page.waitForSelector("#workspace", { timeout: 480000 });
  const cdp = await context.newCDPSession(page);
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };
  const move = async (i) => {
    await page.fill("#slider-exposure", String(((i % 50) - 25) / 50));
    await page.waitForTimeout(30);
  };
  for (let i = 0; i < 20; i++) await move(i);
  await page.waitForTimeout(1500);
  const early = await heap();
  for (let i = 20; i < 200; i++) await move(i);
  await page.waitForTimeout(1500);
  const late = await heap();
  console.log(`heap after 20 moves: ${(early / 1048576).toFixed(2)} MB; after 200: ${(late / 1048576).toFixed(2)} MB; ` +
    `growth ${((late - early) / 1024).toFixed(0)} KB`);
} finally {
  await context.close();
  server.kill("SIGTERM");
  await stopped;
  rmSync(scratch, { recursive: true, force: true });
}
