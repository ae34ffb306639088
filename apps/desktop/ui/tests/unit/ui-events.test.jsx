// Each engine notification, as the page shows it.
import { screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { connected, engineEvent, me, mountMain, peer, teardown } from "./helpers.jsx";

afterEach(teardown);

const text = (sel) => document.querySelector(sel)?.textContent ?? null;

// [name, events after connecting, check of the visible result]; the events are the engine's own,
// written by its notification writer (see engineEvent).
const table = [
    ["status connected shows the session screen", [], () => {
        expect(text(".hdr .state")).toBe("VERBUNDEN");
        expect(document.querySelector(".dot.ok")).not.toBeNull();
        expect(document.querySelector(".card.connect")).toBeNull();
    }],
    ["status transmitting lights the header and the button", [engineEvent("transmitting")], () => {
        expect(text(".hdr .state")).toBe("SENDEN");
        expect(document.querySelector(".dot.tx")).not.toBeNull();
        expect(text(".ptt.live")).toBe("● SENDEN AKTIV");
        expect(screen.getByText("🟢 Sendet (Toggle)")).toBeTruthy();
    }],
    ["status disconnected returns to the connect screen", [engineEvent("disconnected")], () => {
        expect(document.querySelector(".card.connect")).not.toBeNull();
    }],
    ["roster lists every row with channel and link badges", [engineEvent("roster")], () => {
        expect(screen.getByText("Teilnehmer · 3")).toBeTruthy();
        const rows = [...document.querySelectorAll(".peer")];
        expect(rows.map((r) => r.querySelector(".pname").textContent)).toEqual(["Ada", "BOB", "CY"]);
        expect(rows[0].querySelector(".you").textContent).toBe(" (du)");
        expect(rows[0].querySelector(".pvol")).toBeNull();
        expect(rows[1].querySelector(".badge.relay").textContent).toBe("RELAY (TURN)");
        expect(rows[1].classList.contains("offchannel")).toBe(true);
        expect(rows[1].querySelector(".chanbadge").title).toBe("Kanal: Raid");
        expect(rows[2].querySelector(".badge.direct").textContent).toBe("DIREKT");
        expect(rows[2].classList.contains("speaking")).toBe(true);
        expect([...document.querySelectorAll(".chanchip")].map((c) => c.textContent)).toEqual(["Funk 1 · 2", "Raid · 1"]);
    }],
    ["chat appends a line, markup as text", [engineEvent("chat_markup")], () => {
        const line = document.querySelector(".chatline");
        expect(line.querySelector(".from").textContent).toBe("Bob");
        expect(line.querySelector(".text").textContent).toBe('<img src=x onerror="alert(1)">');
        expect(document.querySelector(".chatlog img")).toBeNull();
    }],
    ["log sets the log line", [engineEvent("log")], () => {
        expect(text(".footlog")).toBe("Raum voll");
    }],
    ["a megabyte log text shows only its start", [{ type: "log", text: "ü".repeat(1100 * 1000) }], () => {
        expect(text(".footlog")).toBe("ü".repeat(400) + "…");
    }],
    ["net shows measured figures", [engineEvent("net")], () => {
        const bar = text(".netbar");
        expect(bar).toContain("P2P: 3");
        expect(bar).toContain("↑ 41 kbps");
        expect(bar).toContain("↓ 77 kbps");
        expect(text(".netest")).toBe("(gemessen)");
    }],
    ["rekeyed names generation and user", [engineEvent("rekeyed")], () => {
        expect(text(".footlog")).toBe("🔑 Schlüssel rotiert (Generation #5, durch bob)");
        expect(text(".keygen")).toMatch(/^· Schlüssel-Generation #5 \(rotiert \d\d:\d\d\)$/);
        expect(text(".rekey")).toBe("🔑 Session neu verschlüsseln · #5");
    }],
    ["rekeyed with an empty by leaves out the user", [engineEvent("rekeyed_by_nobody")], () => {
        expect(text(".footlog")).toBe("🔑 Schlüssel rotiert (Generation #2)");
    }],
    ["rekeyed names the user as the roster does, as a notice, not an error", [
        { type: "roster", participants: [me(), peer("3f9a0c1e", { name: "Bob" })] },
        { type: "rekeyed", generation: 3, by: "3f9a0c1e" },
    ], () => {
        expect(text(".footlog")).toBe("🔑 Schlüssel rotiert (Generation #3, durch Bob)");
        expect(document.querySelector(".footlog").classList.contains("notice")).toBe(true);
    }],
    ["a log line after a rekey notice is an error again", [{ type: "rekeyed", generation: 2, by: "me1" }, { type: "log", text: "Room voll @ 8" }], () => {
        expect(text(".footlog")).toBe("Room voll @ 8");
        expect(document.querySelector(".footlog").classList.contains("notice")).toBe(false);
    }],
    ["signaling down shows the banner", [engineEvent("signaling_down")], () => {
        expect(text(".sigbanner")).toContain("⚠ Signaling verloren — automatischer Reconnect läuft… (P2P-Audio läuft weiter)");
        expect(screen.getByText("Jetzt wiederverbinden")).toBeTruthy();
    }],
    ["signaling up again hides it", [engineEvent("signaling_down"), engineEvent("signaling_up")], () => {
        expect(document.querySelector(".sigbanner")).toBeNull();
    }],
    ["channel sets the own channel", [engineEvent("channel")], () => {
        expect(screen.getByText("📻 Kanal · Raid")).toBeTruthy();
        expect(text(".chanchip.active")).toBe("Raid · 0");
    }],
    ["channels adds chips in order", [engineEvent("channels")], () => {
        expect([...document.querySelectorAll(".chanchip")].map((c) => c.textContent)).toEqual(["Funk 1 · 0", "Alpha · 0", "Beta · 0"]);
        expect(document.querySelectorAll(".chandel").length).toBe(2);
        expect(screen.getByLabelText("Kanal Alpha entfernen").title).toBe('Kanal "Alpha" entfernen');
    }],
    ["channel_removed drops the chip", [engineEvent("channels_alpha_beta"), engineEvent("channel_removed")], () => {
        expect([...document.querySelectorAll(".chanchip")].map((c) => c.textContent)).toEqual(["Funk 1 · 0", "Beta · 0"]);
    }],
    ["room_audio with a key marks the voice post-quantum", [engineEvent("room_audio_authority")], () => {
        expect(text(".pqcvoice.on")).toBe(" · 🛡️ Voice quantensicher #3 ★");
        expect(text(".encfoot b")).toBe("DTLS-SRTP + PQC");
    }],
    ["room_audio generation 0 is a key", [engineEvent("room_audio_zero")], () => {
        expect(text(".pqcvoice.on")).toBe(" · 🛡️ Voice quantensicher #0");
    }],
    ["room_audio without a key is still negotiating", [engineEvent("room_audio_none")], () => {
        expect(text(".pqcvoice.neg")).toBe(" · 🛡️ Voice-Verschlüsselung: aushandeln…");
        expect(text(".encfoot b")).toBe("DTLS-SRTP");
    }],
    ["a refused device switch says why and what stays in use", [{ type: "device", direction: "output", name: "Headset", error: "Output-Format i32 nicht unterstützt" }], () => {
        expect(text(".footlog")).toBe("Ausgabe nicht gewechselt: Output-Format i32 nicht unterstützt — weiter mit Headset");
    }],
    ["a device event without a direction changes nothing", [{ type: "device", name: "x", error: "y" }], () => {
        expect(text(".footlog")).toBe("");
    }],
    ["an unknown type changes nothing", [{ type: "mystery", text: "x" }, { nope: 1 }, null], () => {
        expect(text(".footlog")).toBe("");
        expect(text(".hdr .state")).toBe("VERBUNDEN");
    }],
];

describe("UiEvent reactions", () => {
    it.each(table)("%s", async (_name, events, check) => {
        const { ui } = await mountMain();
        await ui(connected);
        for (const ev of events) await ui(ev);
        check();
    });
});

describe("chat log", () => {
    it("keeps the last 500 lines", async () => {
        const { ui } = await mountMain();
        await ui(connected);
        for (let i = 1; i <= 501; i++) await ui({ type: "chat", from: "p", text: `line ${i}` });
        const lines = [...document.querySelectorAll(".chatline .text")].map((e) => e.textContent);
        expect(lines.length).toBe(500);
        expect(lines[0]).toBe("line 2");
        expect(lines[499]).toBe("line 501");
        // 501 renders of a log that grows to 500 lines take seconds on a busy machine: the time this
        // work needs, not a speed limit.
    }, 60_000);
});

describe("net bar without measurements", () => {
    it("estimates from the peers that have a link", async () => {
        const { ui } = await mountMain();
        await ui(connected);
        await ui({ type: "roster", participants: [me(), peer("b1"), peer("b2"), peer("b3", { badge: null })] });
        const bar = text(".netbar");
        expect(bar).toContain("P2P: 2");
        expect(bar).toContain("↑ ~64 kbps");
        expect(bar).toContain("↓ ~64 kbps");
        expect(text(".netest")).toBe("(geschätzt)");
    });

    it.each([
        [{ type: "net", peers: 1, up_kbps: 0, down_kbps: 4 }, true, ""],
        [{ type: "net", peers: 1, up_kbps: 0, down_kbps: 5 }, false, "recv"],
        [null, true, "recv"],
        [null, false, ""],
    ])("with the light: net %j, peer speaking %s gives %j", async (net, speaking, light) => {
        const { ui } = await mountMain({ storage: { "wk.showkbps": "0" } });
        await ui(connected);
        await ui({ type: "roster", participants: [me(), peer("b1", { speaking })] });
        if (net) await ui(net);
        const el = document.querySelector(".txlight");
        expect(el.className.trim()).toBe(`txlight ${light}`.trim());
        expect(el.parentElement.title).toBe("Funk: rot = Senden, grün = Empfangen");
    });

    it("transmitting and receiving light both halves", async () => {
        const { ui } = await mountMain({ storage: { "wk.showkbps": "0", "wk.lowbw": "1" } });
        await ui({ type: "status", connected: true, transmitting: true });
        await ui({ type: "roster", participants: [me({ speaking: true }), peer("b1", { speaking: true })] });
        expect(document.querySelector(".txlight").classList.contains("both")).toBe(true);
        expect(text(".lowbw")).toBe("🐢 Low-BW");
    });
});
