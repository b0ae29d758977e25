import { defineConfig } from "vite";

// Pages are served by the desktop shell from its own scheme; the dev server
// port matches the policy's loopback sources.
export default defineConfig({
  base: "/",
  clearScreen: false,
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    target: "es2021",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: "index.html", "try-live": "try-live.html" },
    },
  },
});
