import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The native side embeds exactly four files (the entry document, one script, one stylesheet and
// the logo), so the bundle is kept to a single script chunk and a single stylesheet, and nothing
// is inlined or split off into further files.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/[name]-[hash].js",
        // The single stylesheet is named after the entry, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["src/test/setup.ts"],
    // Rendering the themed screens is slow on a loaded machine; no test waits on a clock.
    testTimeout: 30_000,
  },
});
