// The settings dialog: what each control stores and sends.
import { fireEvent, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { DSP_DEFAULTS } from "../../src/lib/prefs.js";
import { connected, flush, mountMain, teardown } from "./helpers.jsx";

afterEach(teardown);

async function openSettings(opts, tab) {
    const m = await mountMain(opts);
    fireEvent.click(document.querySelector(".gear"));
    await flush();
    if (tab) {
        fireEvent.click(screen.getByText(tab));
        await flush();
    }
    return m;
}
const click = async (el) => {
    fireEvent.click(typeof el === "string" ? screen.getByText(el) : el);
    await flush();
};
const slide = async (label, value, nth = 0) => {
    fireEvent.input(screen.getAllByLabelText(label)[nth], { target: { value: String(value) } });
    await flush();
};
const last = (stub, name) => stub.named(name).at(-1);

describe("dialog", () => {
    it("opens over the connect screen with the simple tab; Escape, × and the backdrop close it", async () => {
        await openSettings();
        const dialog = document.querySelector(".settings");
        expect(document.querySelector(".settings-overlay")).not.toBeNull();
        expect(document.activeElement).toBe(dialog);
        expect(document.querySelector(".tab.on").textContent).toBe("Einfach");
        fireEvent.click(dialog);
        await flush();
        expect(document.querySelector(".settings")).not.toBeNull();
        fireEvent.keyDown(document, { key: "Escape" });
        await flush();
        expect(document.querySelector(".settings")).toBeNull();
        await click(document.querySelector(".gear"));
        await click(screen.getByTitle("Schließen"));
        expect(document.querySelector(".settings")).toBeNull();
        await click(document.querySelector(".gear"));
        await click(document.querySelector(".settings-overlay"));
        expect(document.querySelector(".settings")).toBeNull();
    });

    it("keeps the chosen tab for the page's life", async () => {
        await openSettings({}, "Experte");
        await click(screen.getByTitle("Schließen"));
        await click(document.querySelector(".gear"));
        expect(document.querySelector(".tab.on").textContent).toBe("Experte");
    });
});

describe("simple tab", () => {
    it("lists devices and stores and sends each choice", async () => {
        const { stub } = await openSettings();
        const mic = screen.getByLabelText("🎤 Mikrofon");
        expect([...mic.options].map((o) => o.textContent)).toEqual(["Standard-Gerät", "Mikro A", "Headset"]);
        fireEvent.change(mic, { target: { value: "Headset" } });
        await flush();
        fireEvent.change(screen.getByLabelText("🔊 Ausgabe"), { target: { value: "Lautsprecher" } });
        fireEvent.change(mic, { target: { value: "" } });
        await flush();
        expect(stub.named("set_input_device")).toEqual([{ name: "Headset" }, { name: null }]);
        expect(stub.named("set_output_device")).toEqual([{ name: "Lautsprecher" }]);
        expect(JSON.parse(localStorage.getItem("wk.audio"))).toEqual({ input: "", output: "Lautsprecher" });
    });

    it("shows the device the engine has in use and stores it, with the reason of a refused switch", async () => {
        const { stub, ui } = await openSettings({ storage: { "wk.audio": JSON.stringify({ input: "Headset", output: "" }) } });
        await ui(connected);
        const mic = screen.getByLabelText("🎤 Mikrofon");
        const out = screen.getByLabelText("🔊 Ausgabe");
        const log = () => document.querySelector(".footlog")?.textContent ?? null;
        // [chosen in the dialog, the engine's answer, what the dialog then shows, the log line]
        const steps = [
            [mic, "Mikro A", { direction: "input", name: "Headset", error: "Input-Device 'Mikro A' nicht gefunden" },
                "Headset", "Mikrofon nicht gewechselt: Input-Device 'Mikro A' nicht gefunden — weiter mit Headset"],
            [out, "Lautsprecher", { direction: "output", name: null, error: "cannot open device 'Lautsprecher': Connection refused" },
                "", "Ausgabe nicht gewechselt: cannot open device 'Lautsprecher': Connection refused — weiter mit Standard-Gerät"],
            // An accepted switch changes no log line.
            [mic, "Mikro A", { direction: "input", name: "Mikro A", error: null }, "Mikro A",
                "Ausgabe nicht gewechselt: cannot open device 'Lautsprecher': Connection refused — weiter mit Standard-Gerät"],
        ];
        for (const [select, chosen, answer, shown, line] of steps) {
            fireEvent.change(select, { target: { value: chosen } });
            await flush();
            await ui({ type: "device", ...answer });
            expect(select.value).toBe(shown);
            expect(log()).toBe(line);
            // The next session starts on what is in use, not on a refused choice.
            expect(JSON.parse(localStorage.getItem("wk.audio"))[answer.direction]).toBe(shown);
        }
        expect(stub.named("set_input_device")).toEqual([{ name: "Mikro A" }, { name: "Mikro A" }]);
        expect(stub.named("set_output_device")).toEqual([{ name: "Lautsprecher" }]);
    });

    it("captures push-to-talk keys and clears the second", async () => {
        const { stub, fire } = await openSettings();
        const fields = () => [...document.querySelectorAll(".keyfield")].map((f) => f.textContent);
        expect(fields()).toEqual(["F8", "— (optionale 2. Taste)"]);
        await click("2. Taste");
        expect(stub.named("start_ptt_capture")).toEqual([{ slot: 1 }]);
        expect(fields()[1]).toBe("Drücke Taste / Maus / Gamepad…");
        expect(screen.getAllByText("Neu belegen")[0].disabled).toBe(true);
        await fire("ptt-bound", { slot: 1, code: "Shift+KeyT" });
        expect(fields()).toEqual(["F8", "Shift + T"]);
        expect(localStorage.getItem("wk.ptt2")).toBe("Shift+KeyT");
        await click(screen.getAllByText("Neu belegen")[0]);
        await fire("ptt-bound", { slot: 0, code: "Mouse:WheelUp" });
        expect(localStorage.getItem("wk.ptt")).toBe("Mouse:WheelUp");
        expect(fields()[0]).toBe("Mausrad ▲");
        await click(screen.getByTitle("Zweite Taste entfernen"));
        expect(last(stub, "set_ptt_binding")).toEqual({ slot: 1, code: null });
        expect(localStorage.getItem("wk.ptt2")).toBeNull();
        expect(fields()[1]).toBe("— (optionale 2. Taste)");
        // The bound events bring codes that are bound already.
        expect(stub.named("set_ptt_binding").length).toBe(3);
    });

    // [how the capture ends] — the field and every button come back, and the dialog stays usable.
    it.each([
        ["Escape", async () => fireEvent.keyDown(document, { key: "Escape", code: "Escape" })],
        ["a second click", async () => fireEvent.click(screen.getByText("Abbrechen"))],
        ["closing the dialog", async () => {
            fireEvent.click(screen.getByTitle("Schließen"));
            await flush();
            fireEvent.click(document.querySelector(".gear"));
        }],
    ])("a key capture ends with %s", async (_, end) => {
        for (const [tab, start, prompt, untouched] of [
            [null, "Neu belegen", "Drücke Taste / Maus / Gamepad…", ["F8", "— (optionale 2. Taste)"]],
            ["Experte", "Belegen", "Drücke Taste…", ["— (nicht belegt)", "— (nicht belegt)"]],
        ]) {
            await openSettings({}, tab);
            const fields = () => [...document.querySelectorAll(".keyfield")].map((f) => f.textContent);
            await click(screen.getAllByText(start)[0]);
            expect(fields()[0]).toBe(prompt);
            await end();
            await flush();
            expect(document.querySelector(".settings")).not.toBeNull();
            expect(fields()).toEqual(untouched);
            expect([...document.querySelectorAll(".keyrow button")].every((b) => !b.disabled)).toBe(true);
            teardown();
        }
    });

    it("a key pressed during a capture is bound and stored", async () => {
        const { stub } = await openSettings();
        await click("2. Taste");
        fireEvent.keyDown(document, { key: "Shift", code: "ShiftLeft", shiftKey: true });
        await flush();
        expect(document.querySelectorAll(".keyfield")[1].textContent).toBe("Drücke Taste / Maus / Gamepad…");
        fireEvent.keyDown(document, { key: "T", code: "KeyT", shiftKey: true, ctrlKey: true });
        await flush();
        expect(document.querySelectorAll(".keyfield")[1].textContent).toBe("Ctrl + Shift + T");
        expect(last(stub, "set_ptt_binding")).toEqual({ slot: 1, code: "Ctrl+Shift+KeyT" });
        expect(localStorage.getItem("wk.ptt2")).toBe("Ctrl+Shift+KeyT");
        expect(document.querySelector(".settings")).not.toBeNull();
        await click(screen.getByText("Experte"));
        await click(screen.getAllByText("Belegen")[0]);
        fireEvent.keyDown(document, { key: "F9", code: "F9" });
        await flush();
        expect(last(stub, "set_chan_binding")).toEqual({ slot: 0, code: "F9" });
        expect(localStorage.getItem("wk.chanprev")).toBe("F9");
        expect(document.querySelectorAll(".keyfield")[0].textContent).toBe("F9");
    });

    it("ducking, its amount, the click and its volume, the monitor", async () => {
        const { stub } = await openSettings();
        await slide("🔉 Um wie viel leiser", 30);
        expect(localStorage.getItem("wk.duckAmount")).toBe("30");
        expect(last(stub, "set_duck_amount")).toEqual({ percent: 30 });
        await click(screen.getByText(/Andere Apps automatisch leiser/));
        expect(localStorage.getItem("wk.duck")).toBe("0");
        expect(stub.named("set_ducking")).toEqual([{ active: false }]);
        expect(screen.getByLabelText("🔉 Um wie viel leiser").disabled).toBe(true);
        expect(document.querySelector(".amount.dim")).not.toBeNull();
        await slide("🔔 Klick-Lautstärke", 180);
        expect(localStorage.getItem("wk.earconvol")).toBe("180");
        expect(last(stub, "set_earcon_volume")).toEqual({ volume: 1.8 });
        await click(screen.getByText(/Funk-Klick abspielen/));
        expect(localStorage.getItem("wk.earcon")).toBe("0");
        expect(last(stub, "set_earcon")).toEqual({ on: false });
        expect(screen.getByLabelText("🔔 Klick-Lautstärke").disabled).toBe(true);
        await click("▶ Eigenwiedergabe");
        expect(screen.getByText("■ Test stoppen").classList.contains("on")).toBe(true);
        await click("■ Test stoppen");
        expect(stub.named("set_monitor")).toEqual([{ on: true }, { on: false }]);
    });
});

describe("expert tab", () => {
    // [button text, storage key, stored value, command and arguments or null]
    it.each([
        ["Aus (nur direkt/STUN)", "wk.relayFallback", "1", null],
        ["Anzeigen", "wk.showkbps", "0", null],
        ["Button in der Leiste: sichtbar", "wk.showrekey", "0", null],
        ["Aus", "wk.lowbw", "1", ["set_low_bandwidth", { on: true }]],
    ])("%s stores %s = %s", async (text, key, value, command) => {
        const { stub } = await openSettings({ storage: { "wk.ovl": "1" } }, "Experte");
        await click(screen.getAllByText(text).at(-1));
        expect(localStorage.getItem(key)).toBe(value);
        if (command) expect(last(stub, command[0])).toEqual(command[1]);
    });

    it("the relay choice goes with the next connect", async () => {
        const { stub } = await openSettings({ replies: { take_pending_deeplink: null } }, "Experte");
        await click("Aus (nur direkt/STUN)");
        await stub.fire("deeplink", "tandrel://c?ws=wss://h/ws&room=r");
        await flush();
        expect(stub.named("connect")[0].relayEnabled).toBe(true);
    });

    it("channel hotkeys capture, bind and clear", async () => {
        const { stub, fire } = await openSettings({}, "Experte");
        const fields = () => [...document.querySelectorAll(".keyfield")].map((f) => f.textContent);
        expect(fields()).toEqual(["— (nicht belegt)", "— (nicht belegt)"]);
        await click(screen.getAllByText("Belegen")[1]);
        expect(stub.named("start_chan_capture")).toEqual([{ slot: 1 }]);
        expect(fields()[1]).toBe("Drücke Taste…");
        expect(screen.getAllByText("Belegen")[0].disabled).toBe(true);
        await fire("chan-bound", { slot: 1, code: "Mouse:WheelDown" });
        expect(fields()).toEqual(["— (nicht belegt)", "Mausrad ▼"]);
        expect(localStorage.getItem("wk.channext")).toBe("Mouse:WheelDown");
        await click(screen.getByTitle("Entfernen"));
        expect(localStorage.getItem("wk.channext")).toBeNull();
        expect(last(stub, "set_chan_binding")).toEqual({ slot: 1, code: null });
    });

    it("the rekey button works only in a session", async () => {
        const { stub, ui } = await openSettings({}, "Experte");
        expect(screen.getByText("Session neu verschlüsseln · #1").disabled).toBe(true);
        await ui(connected);
        // The dialog stays open when the screen changes.
        await click(screen.getByText("Session neu verschlüsseln · #1"));
        expect(stub.named("rotate_key").length).toBe(1);
        expect(screen.getAllByText("⏳ Verschlüssele neu…").length).toBe(2);
    });

    it("the self-test box shows each check", async () => {
        await openSettings({ replies: { net_selfcheck: { signaling: true, can_send: false, can_receive: true, stun: false } } }, "Experte");
        await click("Test starten");
        expect([...document.querySelectorAll(".netcheck div")].map((d) => d.textContent)).toEqual([
            "Signaling-Server: ✅ ja",
            "Kann senden: ❌ nein",
            "Kann empfangen: ✅ ja",
            "Internet / STUN: ❌ nein",
        ]);
    });

    // [slider, index among same labels, slider value, shown, field, value sent]
    it.each([
        ["Schwelle", 0, 40, "40", "gate_threshold", 0.04],
        ["Schwelle", 1, 20, "20", "comp_threshold", 0.2],
        ["Ratio", 0, 100, "10.0:1", "comp_ratio", 10],
        ["Ratio", 0, 25, "2.5:1", "comp_ratio", 2.5],
        ["Makeup", 0, 18, "1.8×", "comp_makeup", 1.8],
        ["Ceiling", 0, 90, "90%", "limiter_ceiling", 0.9],
    ])("DSP %s #%d at %d shows %s and sends %s = %d", async (label, nth, value, shown, field, sent) => {
        const { stub } = await openSettings({}, "Experte");
        await slide(label, value, nth);
        expect(last(stub, "set_dsp")).toEqual({ cfg: { ...DSP_DEFAULTS, [field]: sent } });
        expect(JSON.parse(localStorage.getItem("wk.dsp"))[field]).toBe(sent);
        const ctl = screen.getAllByLabelText(label)[nth].closest(".dspctl");
        expect(ctl.querySelector(".val").textContent).toBe(shown);
    });

    it("DSP sliders start from the stored values and follow their switches", async () => {
        const { stub } = await openSettings({ storage: { "wk.dsp": '{"comp_ratio":4.5,"compressor":false}' } }, "Experte");
        expect(screen.getByLabelText("Ratio").value).toBe("45");
        expect(screen.getByLabelText("Ratio").disabled).toBe(true);
        expect(screen.getAllByLabelText("Schwelle")[0].value).toBe("15");
        await click(screen.getByText("Noise Gate"));
        expect(last(stub, "set_dsp").cfg).toEqual({ ...DSP_DEFAULTS, comp_ratio: 4.5, compressor: false, gate: false });
        expect(screen.getAllByLabelText("Schwelle")[0].disabled).toBe(true);
    });
});
