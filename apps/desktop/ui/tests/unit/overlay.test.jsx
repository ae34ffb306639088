// The overlay window: where it goes, how it is made and fed, and the pill it shows.
import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { overlayPosition, placeOverlay } from "../../src/lib/overlay.js";
import { OverlayView } from "../../src/views/OverlayView.jsx";
import { installBridge } from "../support/bridge-stub.js";
import { flush, mountMain, teardown } from "./helpers.jsx";

afterEach(teardown);

describe("overlay position", () => {
    const hidpi = { x: 0, y: 0, width: 2560, height: 1440, scaleFactor: 2 };
    it.each([
        ["br", "m", hidpi, { x: 856, y: 644 }],
        ["tc", "m", hidpi, { x: 440, y: 24 }],
        ["tl", "l", null, { x: 24, y: 24 }],
        ["br", "l", null, { x: 1396, y: 992 }],
        ["bc", "s", null, { x: 800, y: 1016 }],
        ["tr", "s", { x: 1920, y: 0, width: 2560, height: 1440, scaleFactor: 1 }, { x: 4136, y: 24 }],
        ["bl", "m", { x: 0, y: 0, width: 1366, height: 768, scaleFactor: 1.25 }, { x: 24, y: 538 }],
        ["tc", "m", { x: 0, y: 0, width: 1367, height: 768, scaleFactor: 0 }, { x: 484, y: 24 }],
    ])("%s in size %s on %j is at %j", (pos, size, monitor, at) => {
        expect(overlayPosition(pos, size, monitor)).toEqual(at);
    });
});

describe("overlay placement", () => {
    it("creates the window hidden, then sizes, moves, pins, passes clicks and shows it", async () => {
        const stub = installBridge(window, { monitor: { x: 0, y: 0, width: 2560, height: 1440, scaleFactor: 2 } });
        await placeOverlay({ on: true, pos: "br", size: "m" });
        expect(stub.windowCalls.map((c) => [c.op, c.label, ...c.args])).toEqual([
            ["exists", "overlay"],
            [
                "create",
                "overlay",
                {
                    url: "index.html",
                    title: "tandrel Overlay",
                    width: 400,
                    height: 52,
                    transparent: true,
                    decorations: false,
                    alwaysOnTop: true,
                    skipTaskbar: true,
                    resizable: false,
                    focus: false,
                    shadow: false,
                    visible: false,
                },
            ],
            ["setSize", "overlay", 400, 52],
            ["setPosition", "overlay", 856, 644],
            ["setAlwaysOnTop", "overlay", true],
            ["setIgnoreCursorEvents", "overlay", true],
            ["show", "overlay"],
        ]);
    });

    it("goes on past failing steps and re-places an existing window", async () => {
        const stub = installBridge(window, {
            windows: ["overlay"],
            windowReplies: { setSize: { error: "gone" }, setPosition: { error: "gone" } },
        });
        await placeOverlay({ on: true, pos: "tl", size: "s" });
        expect(stub.windowCalls.map((c) => c.op)).toEqual([
            "exists",
            "setSize",
            "setPosition",
            "setAlwaysOnTop",
            "setIgnoreCursorEvents",
            "show",
        ]);
    });

    it("turning it on and at once off again leaves no window", async () => {
        const stub = installBridge(window, {});
        placeOverlay({ on: true, pos: "tc", size: "m" });
        await placeOverlay({ on: false, pos: "tc", size: "m" });
        expect(stub.windows.has("overlay")).toBe(false);
        expect(stub.windowCalls.at(-1).op).toBe("close");
    });

    it("off closes an existing window and does nothing else", async () => {
        const stub = installBridge(window, { windows: ["overlay"] });
        await placeOverlay({ on: false, pos: "tc", size: "m" });
        expect(stub.windowCalls.map((c) => c.op)).toEqual(["exists", "close"]);
        stub.windowCalls.length = 0;
        await placeOverlay({ on: false, pos: "tc", size: "m" });
        expect(stub.windowCalls.map((c) => c.op)).toEqual(["exists"]);
    });
});

describe("feeding the overlay from the main window", () => {
    it("places it at start, stores the settings and sends the channel on every change", async () => {
        const { stub, ui, fire } = await mountMain({ storage: { "wk.ovl": "1", "wk.ovlpos": "bl", "wk.ovlsize": "l" } });
        await vi.waitFor(() => expect(stub.windowCalls.some((c) => c.op === "show")).toBe(true));
        const updates = () => stub.emitted.filter((e) => e.event === "overlay-update").map((e) => [e.to, e.payload]);
        expect(updates()).toEqual([["overlay", { channel: "Funk 1", size: "l", pos: "bl" }]]);
        await ui({ type: "channel", mine: "Raid" });
        await fire("overlay-ready", null);
        expect(updates().slice(1)).toEqual([
            ["overlay", { channel: "Raid", size: "l", pos: "bl" }],
            ["overlay", { channel: "Raid", size: "l", pos: "bl" }],
        ]);
        fireEvent.click(document.querySelector(".gear"));
        await flush();
        fireEvent.click(screen.getByText("Experte"));
        await flush();
        fireEvent.click(screen.getByTitle("oben rechts"));
        await flush();
        expect(localStorage.getItem("wk.ovlpos")).toBe("tr");
        fireEvent.click(screen.getByText("Klein"));
        await flush();
        expect(localStorage.getItem("wk.ovlsize")).toBe("s");
        expect(updates().at(-1)).toEqual(["overlay", { channel: "Raid", size: "s", pos: "tr" }]);
        fireEvent.click(screen.getByText("An — Overlay sichtbar"));
        await flush();
        expect(localStorage.getItem("wk.ovl")).toBe("0");
        await vi.waitFor(() => expect(stub.windowCalls.at(-1).op).toBe("close"));
        expect(screen.getByTitle("oben links").disabled).toBe(true);
        const n = updates().length;
        await ui({ type: "channel", mine: "Lobby" });
        expect(updates().length).toBe(n);
    });
});

describe("overlay view", () => {
    it("passes clicks through, says it is ready, shows the first update without flashing and flashes 1.5 s later", async () => {
        vi.useFakeTimers();
        const stub = installBridge(window, { label: "overlay" });
        render(<OverlayView />);
        await act(async () => {
            await vi.advanceTimersByTimeAsync(1);
        });
        expect(stub.windowCalls[0]).toMatchObject({ op: "setIgnoreCursorEvents", label: "overlay", args: [true] });
        expect(stub.emitted).toEqual([{ to: "*", event: "overlay-ready", payload: null }]);
        const pill = () => document.querySelector(".ovl");
        expect(pill().textContent).toBe("📻—");
        expect(pill().className).toBe("ovl ovl-m");
        await act(() => stub.fire("overlay-update", { channel: "Funk 1", size: "l" }));
        expect(pill().className).toBe("ovl ovl-l");
        expect(pill().textContent).toBe("📻Funk 1");
        await act(() => stub.fire("overlay-update", { channel: "Raid", size: "l" }));
        expect(pill().className).toBe("ovl ovl-l ovl-flash");
        await act(() => vi.advanceTimersByTime(1000));
        await act(() => stub.fire("overlay-update", { channel: "Lobby", size: "s" }));
        await act(() => vi.advanceTimersByTime(1400));
        expect(pill().className).toBe("ovl ovl-s ovl-flash");
        await act(() => vi.advanceTimersByTime(200));
        expect(pill().className).toBe("ovl ovl-s");
    });
});
