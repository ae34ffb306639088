import { defineConfig } from "vite";

// One module script, one stylesheet and the logo under /assets/, served by the shell from memory.
export default defineConfig({
    base: "/",
    oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
    build: {
        outDir: "dist",
        emptyOutDir: true,
        target: "es2022",
        modulePreload: { polyfill: false },
        cssCodeSplit: false,
        assetsInlineLimit: 0,
        reportCompressedSize: false,
    },
});
