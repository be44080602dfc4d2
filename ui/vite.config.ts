import { defineConfig } from "vite";

// Relative asset addresses: the page is served below the development
// server's token path as well as from the window's nightloom:// scheme.
export default defineConfig({
  base: "./",
  build: {
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
  },
});
