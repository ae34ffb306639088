import { defineConfig } from "vitest/config";

// The built page in Chromium; the tests start their own servers (see tests/e2e/fixture.js).
export default defineConfig({
    test: {
        environment: "node",
        include: ["tests/e2e/**/*.test.js"],
        testTimeout: 60000,
        hookTimeout: 60000,
        fileParallelism: false,
    },
});
