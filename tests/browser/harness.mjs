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
