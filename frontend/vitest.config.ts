import { defineConfig } from "vitest/config";

// The tests need only the TSX transform, which the runner's own bundler does; the build's plugins stay
// in vite.config.ts.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "party/**/*.test.js", "scripts/**/*.test.mjs"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A guard against a hung test, not a measurement: a loaded two-core runner renders jsdom slowly.
    testTimeout: 30_000,
  },
});
