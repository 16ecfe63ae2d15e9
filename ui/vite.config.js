import { resolve } from "node:path";
import { defineConfig } from "vite";

const here = import.meta.dirname;

// The shell's page-interface modules and the config module are modules of their
// own in dist, whole and named as the pages and the embedded table know them,
// whatever the pages use of them today. The process module ships as "index".
const shared_modules = {
  core: "src/shell/core.js",
  image: "src/shell/image.js",
  window: "src/shell/window.js",
  webviewWindow: "src/shell/webviewWindow.js",
  app: "src/shell/app.js",
  index: "src/shell/process.js",
  config: "src/config.js",
};

const pages = { main: "index.html", hud: "hud.html", mic: "mic.html", settings: "settings.html" };

const inputs = Object.fromEntries(
  Object.entries({ ...pages, ...shared_modules }).map(([name, path]) => [name, resolve(here, path)]),
);

export default defineConfig({
  root: here,
  base: "/",
  publicDir: resolve(here, "public"),
  build: {
    // The CMake build writes into its own tree; a plain `npm run build` fills ../dist.
    outDir: process.env.TAVRINE_DIST_OUT
      ? resolve(process.env.TAVRINE_DIST_OUT)
      : resolve(here, "../dist"),
    emptyOutDir: true,
    // The webview has module preloading; the polyfill would be one more shared module.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: inputs,
      // Shared modules keep every export, so no page's use decides their shape.
      preserveEntrySignatures: "strict",
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["test/**/*.test.js"],
    // A test waits on events, not on the clock: these bounds are reached
    // only by a hang, never by a busy machine (the first page import of a
    // file alone can take seconds there).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
