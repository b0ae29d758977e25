import { fileURLToPath } from "node:url";
import preact from "@preact/preset-vite";
import { defineConfig } from "vitest/config";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Pages are served by the desktop shell from its own scheme; the dev server
// port matches the policy's loopback sources.
export default defineConfig({
  base: "/",
  clearScreen: false,
  plugins: [preact({ devToolsEnabled: false, prefreshEnabled: false })],
  resolve: {
    alias: {
      "@fonts/pretendard": here("./node_modules/pretendard/dist/web/variable/woff2"),
      "@fonts/geist": here("./node_modules/@fontsource/geist/files"),
    },
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    target: "es2021",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: "index.html", "try-live": "try-live.html" },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // A hang-stopper, past the waits' own (src/test/setup.ts).
    testTimeout: 120000,
    // The token sheet is read as text by the contrast test.
    css: { include: [/tokens\.css/] },
  },
});
