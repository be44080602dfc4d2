import { defineConfig } from "vite";

// Relative asset addresses: the page is served below the development
// server's token path as well as from the window's nightloom:// scheme.
// Two entries: the page, and the shell's smoke-test page (smoke.html).
export default defineConfig({
  base: "./",
  build: {
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    assetsInlineLimit: 0,
    rollupOptions: { input: { main: "index.html", smoke: "smoke.html" } },
  },
});
