import { defineConfig } from "vitest/config";

// Generous limits: the page's tests wait for no clock of their own, and a
// machine shared by many builds can take seconds over one jsdom test.
export default defineConfig({
  test: {
    environment: "jsdom", include: ["test/**/*.test.ts"], testTimeout: 60000, hookTimeout: 60000,
    // Every test fails when a text key reaches the screen.
    setupFiles: ["test/no_raw_keys.ts"],
  },
});
