import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Relative base: the same files are served from the app's own scheme and from the loopback bridge.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    emptyOutDir: true,
    sourcemap: false,
  },
});
