// What every browser test needs before it starts: playwright-core and a
// Chromium to drive. Either missing ends the test as skipped (exit code 77).
import { existsSync } from "node:fs";

export const chromiumPath = process.env.NIGHTLOOM_CHROMIUM ?? "/usr/bin/chromium";

export async function loadChromium() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    console.log("SKIP: playwright-core is not installed (run tools/deps.d/ui.sh)");
    process.exit(77);
  }
  if (!existsSync(chromiumPath)) {
    console.log(`SKIP: no Chromium at ${chromiumPath}`);
    process.exit(77);
  }
  return chromium;
}

/// One headless Chromium for a whole test file: each case opens its own
/// context in it (locale, viewport, storage), so it starts from a known
/// state without paying for another browser.
export function launchBrowser(chromium, extraArgs = []) {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run", ...extraArgs],
  });
}

/// The text of the first element matching `selector`, or null when there is
/// none, looked up at once: for checking that something is *not* shown once
/// the page has settled, where waiting for it to appear would only run out
/// the locator's timeout.
export function textNow(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}
