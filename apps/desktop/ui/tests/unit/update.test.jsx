// The release check as the page shows it: the update bar.
import { fireEvent, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { connected, flush, mountMain, teardown } from "./helpers.jsx";

afterEach(teardown);

const API = "http://api.invalid/repos/owner/tandrel/releases?per_page=30";
const RAW = "http://raw.invalid/owner/tandrel/main/CHANGELOG.md";

describe("update bar", () => {
    it("shows a newer release with its change-log notes on both screens until closed", async () => {
        const { stub, ui, fetch } = await mountMain({
            routes: {
                [API]: { body: [{ tag_name: "v0.3.0", body: "release body", draft: false }] },
                [RAW]: { status: 404, body: "# Changelog\n\n## 0.3.0\n- **Overlay** fixed\n\n## 0.2.0\n- first" },
            },
        });
        await vi.waitFor(() => expect(document.querySelector(".updbar")).not.toBeNull());
        expect(document.querySelector(".updhead b").textContent).toBe("⬆ Neue Version 0.3.0 verfügbar");
        expect(document.querySelector(".updnotes").textContent).toBe("0.3.0\n• Overlay fixed");
        expect(fetch.mock.calls[0][1].headers).toEqual({ Accept: "application/vnd.github+json" });
        await ui(connected);
        expect(document.querySelector(".screen.app .updbar")).not.toBeNull();
        fireEvent.click(screen.getByText("Herunterladen"));
        await flush();
        expect(stub.named("open_download")).toEqual([{}]);
        fireEvent.click(screen.getByText("Später"));
        await flush();
        expect(document.querySelector(".updbar")).toBeNull();
    });

    it("× closes it too", async () => {
        await mountMain({ routes: { [API]: { body: [{ tag_name: "1.0.0", body: "x" }] } } });
        await vi.waitFor(() => expect(document.querySelector(".updbar")).not.toBeNull());
        fireEvent.click(document.querySelector(".updbar .xbtn"));
        await flush();
        expect(document.querySelector(".updbar")).toBeNull();
    });

    it("stays away for the same version, a store build, or drafts only", async () => {
        for (const [routes, replies] of [
            [{ [API]: { body: [{ tag_name: "v0.2.0", body: "same" }] } }, {}],
            [{ [API]: { body: [{ tag_name: "v9.0.0", body: "draft", draft: true }] } }, {}],
            [{ [API]: { body: [{ tag_name: "v9.0.0", body: "store" }] } }, { is_store_build: true }],
        ]) {
            await mountMain({ routes, replies });
            await new Promise((r) => setTimeout(r, 20));
            await flush();
            expect(document.querySelector(".updbar"), JSON.stringify(routes)).toBeNull();
            teardown();
        }
    });
});
