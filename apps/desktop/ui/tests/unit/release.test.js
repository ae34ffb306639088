import { afterEach, describe, expect, it, vi } from "vitest";
import { bestRelease, checkRelease, firstSection, isNewer, simplifyNotes } from "../../src/lib/release.js";

describe("version comparison", () => {
    it.each([
        ["0.10.0", "0.9.9", true],
        ["0.9.9", "0.10.0", false],
        ["0.2", "0.2.0", false],
        ["0.2.0", "0.2", false],
        ["1.0.0", "0.99.99", true],
        ["0.2.1", "0.2.0", true],
        ["0.2.0.5", "0.2.0", false],
        ["x.3.0", "0.2.0", true],
        ["", "0.0.1", false],
    ])("%s newer than %s: %s", (a, b, newer) => {
        expect(isNewer(a, b)).toBe(newer);
    });
});

describe("best release", () => {
    it("compares tags by their three numbers and never takes a draft", () => {
        const list = [
            { tag_name: "v0.3.0-beta", body: "b3", draft: false },
            { tag_name: "release-0.9.0", body: "draft", draft: true },
            { tag_name: "v0.10.0-rc1", body: "b10" },
            { tag_name: "nightly", body: "none" },
            { tag_name: "tandrel-0.10.0", body: "later tie" },
        ];
        expect(bestRelease(list)).toEqual({ version: "0.10.0", notes: "b10" });
        expect(bestRelease([{ tag_name: "1.2", body: "x" }])).toBeNull();
        expect(bestRelease([{ tag_name: "1.2.3" }])).toEqual({ version: "1.2.3", notes: "" });
    });
});

describe("change-log section", () => {
    it("takes the text between the first two headings", () => {
        const log = "# Changelog\n\n## 0.3.0\n- new\n- more\n\n## 0.2.0\n- old\n";
        expect(firstSection(log)).toBe("## 0.3.0\n- new\n- more");
    });

    it("runs to the end without a second heading and is empty without any", () => {
        expect(firstSection("intro\n## 1.0.0\ntext\n")).toBe("## 1.0.0\ntext");
        expect(firstSection("# Title\nno sections")).toBe("");
        expect(firstSection("a\r\n## 1\r\nx\r\n## 2\r\ny")).toBe("## 1\nx");
    });
});

describe("note simplification", () => {
    it("drops heading marks, makes bullets, unwraps bold, drops backticks and squeezes blank lines", () => {
        const notes = "## 0.3.0\n\n\n\n### Added\n- **Overlay** for `games`\n  * nested **a** and **b**\n*not a bullet*\n";
        expect(simplifyNotes(notes)).toBe(
            "0.3.0\n\nAdded\n• Overlay for games\n• nested a and b\n*not a bullet*",
        );
    });
});

describe("release check", () => {
    afterEach(() => vi.unstubAllGlobals());

    function serve(routes) {
        const fetch = vi.fn(async (url, init) => {
            const r = routes[url];
            if (r === undefined) throw new TypeError("Failed to fetch");
            return new Response(typeof r === "string" ? r : JSON.stringify(r), { status: 200 });
        });
        vi.stubGlobal("fetch", fetch);
        return fetch;
    }
    const cfg = { current: "0.2.0", apiBase: "https://api", rawBase: "https://raw", repo: "o/t" };
    const api = "https://api/repos/o/t/releases?per_page=30";
    const raw = "https://raw/o/t/main/CHANGELOG.md";

    it("asks the releases list with the right header and takes the change log's first section", async () => {
        const fetch = serve({
            [api]: [{ tag_name: "v0.3.0", body: "**body**" }],
            [raw]: "# Log\n## 0.3.0\n- `fast` start\n## 0.2.0\n- old",
        });
        expect(await checkRelease(cfg)).toEqual({ version: "0.3.0", notes: "0.3.0\n• fast start" });
        expect(fetch.mock.calls[0][1].headers).toEqual({ Accept: "application/vnd.github+json" });
    });

    it("keeps the release body when the change log has no section or cannot be fetched", async () => {
        serve({ [api]: [{ tag_name: "v0.3.0", body: "**body** text" }], [raw]: "nothing here" });
        expect(await checkRelease(cfg)).toEqual({ version: "0.3.0", notes: "body text" });
        serve({ [api]: [{ tag_name: "v0.3.0", body: "plain" }] });
        expect(await checkRelease(cfg)).toEqual({ version: "0.3.0", notes: "plain" });
    });

    it("finds nothing for the same version, a non-array reply or a network failure", async () => {
        serve({ [api]: [{ tag_name: "v0.2.0", body: "same" }] });
        expect(await checkRelease(cfg)).toBeNull();
        serve({ [api]: { message: "rate limited" } });
        expect(await checkRelease(cfg)).toBeNull();
        serve({ [api]: "not json" });
        expect(await checkRelease(cfg)).toBeNull();
        serve({});
        expect(await checkRelease(cfg)).toBeNull();
    });
});
