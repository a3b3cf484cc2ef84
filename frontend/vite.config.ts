import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The launcher's build embeds what lands in dist/; the shell serves it from the executable.
// The tools stay on majors that run on Node.js 18 (vite 6, vitest 3, plugin-react 4, jsdom 26),
// since the install step brings Debian's own nodejs and npm, and Debian 12 ships Node.js 18.
export default defineConfig({
  plugins: [react()],
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 1024 },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    restoreMocks: true,
    // Role queries over MUI trees are slow in jsdom, more so on a busy machine.
    testTimeout: 30_000,
  },
});
