import { defineConfig, mergeConfig } from "vitest/config";
import base from "./vite.config.js";

export default mergeConfig(
    base,
    defineConfig({
        test: {
            environment: "happy-dom",
            include: ["tests/unit/**/*.test.{js,jsx}"],
            // A case that renders for a few hundred milliseconds alone takes several seconds on a
            // loaded machine; a case that hangs still fails.
            testTimeout: 30_000,
        },
    }),
);
