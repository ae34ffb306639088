// The session screen: connecting, channels, push-to-talk, volumes, keys, reconnection, leaving.
import { act, fireEvent, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DSP_DEFAULTS } from "../../src/lib/prefs.js";
import { connected, flush, me, mountMain, peer, teardown } from "./helpers.jsx";

afterEach(teardown);

const chipTexts = () => [...document.querySelectorAll(".chanchip")].map((c) => c.textContent);
const click = async (el) => {
    fireEvent.click(typeof el === "string" ? screen.getByText(el) : el);
    await flush();
};
const since = (stub, n) => stub.calls.slice(n).map((c) => [c.name, c.args]);

describe("becoming connected", () => {
    it("sends the stored audio settings and asks for the saved channel", async () => {
        const { stub, ui } = await mountMain({
            storage: { "wk.channel": "Raid", "wk.lowbw": "1", "wk.earconvol": "150", "wk.dsp": '{"gate":false}' },
        });
        const n = stub.calls.length;
        await ui(connected);
        expect(since(stub, n)).toEqual([
            ["set_dsp", { cfg: { ...DSP_DEFAULTS, gate: false } }],
            ["set_low_bandwidth", { on: true }],
            ["set_earcon", { on: true }],
            ["set_earcon_volume", { volume: 1.5 }],
            ["set_master_volume", { volume: 1 }],
            ["set_monitor", { on: false }],
            ["set_channel", { name: "Raid" }],
        ]);
    });

    // A new engine plays at its defaults: what the page shows from before goes to it.
    it("a new session gets the volumes and the monitor the page shows", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "roster", participants: [me(), peer("bob")] });
        fireEvent.input(screen.getByLabelText("Gesamtlautstärke"), { target: { value: "40" } });
        fireEvent.input(screen.getByLabelText("Lautstärke BOB"), { target: { value: "150" } });
        await flush();
        await click("Verlassen");
        await ui({ type: "status", connected: false, transmitting: false });
        await click(document.querySelector(".gear"));
        await click("▶ Eigenwiedergabe");
        const n = stub.calls.length;
        await ui(connected);
        const sent = since(stub, n);
        expect(sent).toContainEqual(["set_master_volume", { volume: 0.4 }]);
        expect(sent).toContainEqual(["set_peer_volume", { userId: "bob", volume: 1.5 }]);
        expect(sent).toContainEqual(["set_monitor", { on: true }]);
    });

    it("works the same when the first notifications come in one batch", async () => {
        const { stub } = await mountMain({ storage: { "wk.channel": "Raid" } });
        await act(() => {
            for (const ev of [connected, { type: "channel", mine: "Funk 1" }, { type: "channels", names: ["Lobby"] }])
                stub.fire("ui", ev);
        });
        await flush();
        expect(stub.named("set_channel")).toEqual([{ name: "Raid" }]);
        expect(chipTexts()).toEqual(["Raid · 0", "Funk 1 · 0", "Lobby · 0"]);
    });

    it("in Funk 1 no channel is asked for; a new session restarts the known channels", async () => {
        const { stub, ui } = await mountMain({ storage: { "wk.channel": " funk 1" } });
        await ui(connected);
        expect(stub.named("set_channel")).toEqual([]);
        await ui({ type: "channels", names: ["Alpha", "Beta"] });
        await ui({ type: "channel", mine: "Beta" });
        expect(localStorage.getItem("wk.channel")).toBe("Beta");
        await click("Verlassen");
        await ui({ type: "status", connected: false, transmitting: false });
        await ui(connected);
        expect(stub.named("set_channel")).toEqual([{ name: "Beta" }]);
        expect(chipTexts()).toEqual(["Beta · 0"]);
    });

    it("ends busy and marks signalling up", async () => {
        const { ui } = await mountMain();
        await ui({ type: "signaling", up: false });
        await ui(connected);
        expect(document.querySelector(".sigbanner")).toBeNull();
    });
});

describe("channels", () => {
    it("a chip click switches and tells the engine; the same channel does nothing", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "channels", names: ["Alpha"] });
        await click(screen.getByTitle('Auf Kanal "Alpha" wechseln'));
        expect(stub.named("set_channel")).toEqual([{ name: "Alpha" }]);
        expect(document.querySelector(".chanchip.active").textContent).toBe("Alpha · 0");
        expect(localStorage.getItem("wk.channel")).toBe("Alpha");
        await click(screen.getByTitle('Auf Kanal "Alpha" wechseln'));
        expect(stub.named("set_channel").length).toBe(1);
    });

    it("the new-channel form switches on Enter, cut to 32 and emptied", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        const field = screen.getByPlaceholderText("Neuer Kanal…");
        expect(screen.getByText("Wechseln").disabled).toBe(true);
        fireEvent.input(field, { target: { value: "   " } });
        await flush();
        expect(screen.getByText("Wechseln").disabled).toBe(true);
        fireEvent.input(field, { target: { value: "  Team Blau  " } });
        await flush();
        fireEvent.submit(field.form);
        await flush();
        expect(stub.named("set_channel")).toEqual([{ name: "Team Blau" }]);
        expect(field.value).toBe("");
        expect(screen.getByText("📻 Kanal · Team Blau")).toBeTruthy();
    });

    it("removes an empty channel by its canonical name; a used one keeps no remove button", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "channels", names: ["Alpha", "Beta"] });
        await ui({ type: "roster", participants: [me(), peer("bob", { channel: "BETA " })] });
        expect(screen.queryByLabelText("Kanal Beta entfernen")).toBeNull();
        expect(screen.queryByLabelText("Kanal Funk 1 entfernen")).toBeNull();
        await click(screen.getByLabelText("Kanal Alpha entfernen"));
        expect(stub.named("remove_channel")).toEqual([{ name: "alpha" }]);
        expect(chipTexts()).toEqual(["Funk 1 · 1", "Beta · 1"]);
    });

    it("a remove click racing with a peer joining the channel does nothing", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "channels", names: ["Alpha"] });
        const remove = screen.getByLabelText("Kanal Alpha entfernen");
        // The roster arrives in the same turn as the click, before the page has rendered it.
        stub.fire("ui", { type: "roster", participants: [me(), peer("bob", { channel: "alpha" })] });
        expect(remove.isConnected).toBe(true);
        fireEvent.click(remove);
        await flush();
        expect(stub.named("remove_channel")).toEqual([]);
        expect(chipTexts()).toEqual(["Funk 1 · 1", "Alpha · 1"]);
    });

    it.each([
        [["B"], "B", -1, "B", 0],
        [["A", "B", "C"], "B", -1, "A", 1],
        [["A", "B", "C"], "B", 1, "C", 1],
        [["A", "B", "C"], "C", 1, "A", 1],
    ])("chan-cycle through %j from %s by %d lands on %s", async (names, from, d, to, sent) => {
        const { stub, ui, fire } = await mountMain({ storage: { "wk.channel": names[0] } });
        await ui(connected);
        await ui({ type: "channels", names });
        await ui({ type: "channel", mine: from });
        const before = stub.named("set_channel").length;
        await fire("chan-cycle", d);
        expect(screen.getByText(`📻 Kanal · ${to}`)).toBeTruthy();
        expect(stub.named("set_channel").length - before).toBe(sent);
    });
});

describe("push-to-talk and switches", () => {
    it("the ptt event sets transmit unless muted; muting stops sending once", async () => {
        const { stub, ui, fire } = await mountMain({ storage: { "wk.ptt2": "Mouse:Unknown(2)" } });
        await ui(connected);
        expect(document.querySelector(".ptthint").textContent).toBe("F8 / Maustaste 5 halten · oder klick zum Umschalten");
        await fire("ptt", true);
        expect(stub.named("set_transmit")).toEqual([{ on: true }]);
        await click("🎙️ Mikro an");
        expect(stub.named("set_transmit")).toEqual([{ on: true }, { on: false }]);
        expect(document.querySelector(".ptt").textContent).toBe("🔇 MIKRO STUMM");
        expect(document.querySelector(".ptt").disabled).toBe(true);
        expect(screen.getByText("🔘 Toggle senden").disabled).toBe(true);
        await fire("ptt", true);
        expect(stub.named("set_transmit").length).toBe(2);
        await click("🔇 Mikro stumm");
        await click("PUSH TO TALK");
        await click("🔘 Toggle senden");
        expect(stub.named("toggle_transmit").length).toBe(2);
    });

    it("sound off sends volume 0 and back the slider's value", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        fireEvent.input(screen.getByLabelText("Gesamtlautstärke"), { target: { value: "150" } });
        await flush();
        expect(document.querySelector(".master .val").textContent).toBe("150%");
        await click("🔊 Ton an");
        fireEvent.input(screen.getByLabelText("Gesamtlautstärke"), { target: { value: "120" } });
        await flush();
        await click("🔕 Ton aus");
        expect(stub.named("set_master_volume")).toEqual([{ volume: 1 }, { volume: 1.5 }, { volume: 0 }, { volume: 0 }, { volume: 1.2 }]);
    });

    it("a peer's slider sets that peer's volume only", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "roster", participants: [me(), peer("bob"), peer("cy")] });
        fireEvent.input(screen.getByLabelText("Lautstärke BOB"), { target: { value: "40" } });
        await flush();
        expect(stub.named("set_peer_volume")).toEqual([{ userId: "bob", volume: 0.4 }]);
        const vals = [...document.querySelectorAll(".pvol .val")].map((v) => v.textContent);
        expect(vals).toEqual(["40%", "100%"]);
    });

    it("ducking is sent when someone else speaks or we send, and once when it ends", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "roster", participants: [me(), peer("bob", { speaking: true })] });
        await ui({ type: "status", connected: true, transmitting: true });
        await ui({ type: "roster", participants: [me({ speaking: true }), peer("bob")] });
        await ui({ type: "status", connected: true, transmitting: false });
        expect(stub.named("set_ducking")).toEqual([{ active: true }, { active: false }]);
    });

    it("no ducking while it is switched off", async () => {
        const { stub, ui } = await mountMain({ storage: { "wk.duck": "0" } });
        await ui(connected);
        await ui({ type: "status", connected: true, transmitting: true });
        expect(stub.named("set_ducking")).toEqual([]);
    });
});

describe("keys and reconnection", () => {
    it("rekey busy ends after 8 s, or earlier with the rekeyed event; a failure ends it at once", async () => {
        vi.useFakeTimers();
        const { stub, ui } = await mountMain();
        await ui(connected);
        await click(document.querySelector(".rekey"));
        expect(document.querySelector(".rekey").textContent).toBe("⏳ Verschlüssele neu…");
        expect(document.querySelector(".rekey").disabled).toBe(true);
        await act(() => vi.advanceTimersByTime(7900));
        expect(document.querySelector(".rekey").disabled).toBe(true);
        await act(() => vi.advanceTimersByTime(200));
        expect(document.querySelector(".rekey").textContent).toBe("🔑 Session neu verschlüsseln · #1");
        await click(document.querySelector(".rekey"));
        await ui({ type: "rekeyed", generation: 2, by: "me1" });
        expect(document.querySelector(".rekey").disabled).toBe(false);
        stub.setReply("rotate_key", { error: "x" });
        await click(document.querySelector(".rekey"));
        expect(document.querySelector(".rekey").disabled).toBe(false);
        expect(stub.named("rotate_key").length).toBe(3);
    });

    it("reconnect busy ends with signalling up or after 8 s", async () => {
        vi.useFakeTimers();
        const { stub, ui } = await mountMain();
        await ui(connected);
        await ui({ type: "signaling", up: false });
        await click("Jetzt wiederverbinden");
        expect(stub.named("reconnect_session").length).toBe(1);
        expect(screen.getByText("Verbinde…").disabled).toBe(true);
        await act(() => vi.advanceTimersByTime(8000));
        expect(screen.getByText("Jetzt wiederverbinden").disabled).toBe(false);
        await click("Jetzt wiederverbinden");
        await ui({ type: "signaling", up: true });
        await ui({ type: "signaling", up: false });
        expect(screen.getByText("Jetzt wiederverbinden").disabled).toBe(false);
    });

    it("hides the rekey button when show rekey is off", async () => {
        const { ui } = await mountMain({ storage: { "wk.showrekey": "0" } });
        await ui(connected);
        expect(document.querySelector(".rekey")).toBeNull();
    });
});

describe("chat and leaving", () => {
    it("sends the trimmed text and empties the field; blanks send nothing", async () => {
        const { stub, ui } = await mountMain();
        await ui(connected);
        const field = screen.getByPlaceholderText("Nachricht an alle…");
        fireEvent.input(field, { target: { value: "   " } });
        fireEvent.submit(field.form);
        fireEvent.input(field, { target: { value: "  hallo  " } });
        fireEvent.submit(field.form);
        await flush();
        expect(stub.named("send_chat")).toEqual([{ text: "hallo" }]);
        expect(field.value).toBe("");
        expect(document.querySelector(".chatline")).toBeNull();
    });

    it("leaving disconnects, resets the local switches and keeps session, chat and channels", async () => {
        const { stub, ui } = await mountMain({
            routes: { "http://service.invalid/session": { body: { link: "L", pin: "P", code: "c", ws: "ws://127.0.0.1:1/ws", room: "r", token: "" } } },
        });
        await click("SESSION ERSTELLEN (HOST)");
        expect(stub.named("connect")[0].token).toBeNull();
        await ui(connected);
        expect(document.querySelector(".sessbox-live .linkfield").value).toBe("L");
        await ui({ type: "chat", from: "a", text: "b" });
        await click("🎙️ Mikro an");
        await click("🔊 Ton an");
        await click(document.querySelector(".gear"));
        await click("Verlassen");
        expect(stub.named("disconnect")).toEqual([{}]);
        expect(document.querySelector(".settings")).toBeNull();
        expect(document.querySelector(".hdr")).not.toBeNull();
        await ui({ type: "status", connected: false, transmitting: false });
        expect(document.querySelector(".sessbox .linkfield").value).toBe("L");
        await ui(connected);
        expect(screen.getByText("🎙️ Mikro an")).toBeTruthy();
        expect(screen.getByText("🔊 Ton an")).toBeTruthy();
        expect(document.querySelectorAll(".chatline").length).toBe(1);
    });

    it.each([
        ["leaving", async ({ ui }) => {
            await click("Verlassen");
            await ui({ type: "status", connected: false, transmitting: false });
        }],
        ["the room ending by itself", async ({ ui }) => ui({ type: "status", connected: false, transmitting: false })],
    ])("after %s, neither the connect screen nor the next room shows the last room's keys", async (_name, end) => {
        const view = await mountMain();
        const { ui, fire } = view;
        await ui(connected);
        await ui({ type: "roster", participants: [me(), peer("bob")] });
        await ui({ type: "net", peers: 1, up_kbps: 40, down_kbps: 70 });
        await ui({ type: "room_audio", gen: 2, authority: true });
        await ui({ type: "rekeyed", generation: 2, by: "bob" });
        expect(document.querySelector(".footlog").textContent).toBe("🔑 Schlüssel rotiert (Generation #2, durch BOB)");
        await end(view);
        expect(document.querySelector(".card.connect")).not.toBeNull();
        expect(document.querySelector(".err")).toBeNull();
        expect(document.querySelector(".keygen").textContent).toBe("· Schlüssel-Generation #1");
        await fire("deeplink", "tandrel://connect?ws=ws://127.0.0.1:1/ws&room=next");
        await ui(connected);
        expect(document.querySelector(".footlog").textContent).toBe("");
        expect(document.querySelector(".keygen").textContent).toBe("· Schlüssel-Generation #1");
        expect(document.querySelector(".rekey").textContent).toBe("🔑 Session neu verschlüsseln · #1");
        expect(document.querySelector(".pqcvoice.neg")).not.toBeNull();
        expect(document.querySelector(".netest").textContent).toBe("(geschätzt)");
    });

    it("a direct link that replaces the running room starts the keys afresh", async () => {
        const { ui, fire } = await mountMain();
        await ui(connected);
        await ui({ type: "rekeyed", generation: 4, by: "" });
        await fire("deeplink", "tandrel://connect?ws=ws://127.0.0.1:1/ws&room=other");
        expect(document.querySelector(".keygen").textContent).toBe("· Schlüssel-Generation #1");
        expect(document.querySelector(".footlog").textContent).toBe("");
    });

    it("streamer mode blurs link and PIN and is stored", async () => {
        const { ui } = await mountMain({
            routes: { "http://service.invalid/session": { body: { link: "L", pin: "P", code: "c", ws: "w", room: "r", token: "t" } } },
        });
        await click("SESSION ERSTELLEN (HOST)");
        await ui(connected);
        await click("👁 Sichtbar");
        expect(localStorage.getItem("wk.streamer")).toBe("1");
        expect(document.querySelector(".sessbox-live .linkfield").classList.contains("redacted")).toBe(true);
        expect(document.querySelector(".pinsmall").classList.contains("redacted")).toBe(true);
        expect(screen.getByText("🕶 Verborgen").title).toBe("Streamer-Modus: Link + PIN verbergen");
    });
});
