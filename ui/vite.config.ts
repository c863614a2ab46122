import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The interface is served from the executable; one file per chunk keeps the embedded table small.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Suites that mount the code editor need more than the default on a busy machine.
    testTimeout: 20000,
    // The code-block themes are read as text; the rest of the CSS stays out of tests.
    css: { include: [/highlight\.js\/styles\//] },
  },
});
