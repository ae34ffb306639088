// What the settings dialog changes: devices, keys, ducking, click, monitor, overlay, switches and
// voice processing. Each change is stored at once and, where the engine needs it, sent.
import { fire } from "../platform.js";
import { keyCode } from "../lib/keys.js";
import { removePref, writeFlag, writeJson, writePref } from "../lib/prefs.js";

export function settingsActions({ get, set }) {
    const flip = (field, key, then) => () => {
        const on = !get()[field];
        set({ [field]: on });
        writeFlag(key, on);
        if (then) then(on);
    };

    function chooseDevice(which, name) {
        const audio = { ...get().audio, [which]: name };
        set({ audio });
        writeJson("wk.audio", audio);
        fire(which === "input" ? "set_input_device" : "set_output_device", { name: name || null });
    }

    // A capture ends with a key, Escape, a second click on its button or the dialog closing: no part
    // of this program sends the bound events, so the page must never wait for them alone.
    const cancelCapture = () => set({ pttCapture: null, chanCapture: null });

    function capturePtt(slot) {
        if (get().pttCapture === slot) return cancelCapture();
        set({ pttCapture: slot });
        fire("start_ptt_capture", { slot });
    }

    function clearPtt2() {
        set({ ptt2: null, pttCapture: null });
        fire("set_ptt_binding", { slot: 1, code: null });
        removePref("wk.ptt2");
    }

    function onPttBound(p) {
        const code = p?.code ?? null;
        if (p?.slot === 1) {
            set({ pttCapture: null, ptt2: code || null });
            if (code) writePref("wk.ptt2", code);
            else removePref("wk.ptt2");
        } else {
            set({ pttCapture: null, ptt: code });
            writePref("wk.ptt", code ?? "");
        }
    }

    const chanField = (slot) => (slot === 0 ? ["chanPrev", "wk.chanprev"] : ["chanNext", "wk.channext"]);

    function captureChan(slot) {
        if (get().chanCapture === slot) return cancelCapture();
        set({ chanCapture: slot });
        fire("start_chan_capture", { slot });
    }

    function clearChan(slot) {
        const [field, key] = chanField(slot);
        set({ [field]: null, chanCapture: null });
        removePref(key);
        fire("set_chan_binding", { slot, code: null });
    }

    function onChanBound(p) {
        const [field, key] = chanField(p?.slot === 0 ? 0 : 1);
        const code = p?.code || null;
        set({ [field]: code, chanCapture: null });
        if (code) writePref(key, code);
        else removePref(key);
    }

    // A key pressed while the dialog has the focus: during a capture it is the new key, bound as if
    // the shell had sent it; Escape ends a capture, else closes the dialog. True when it was used.
    function settingsKey(e) {
        const s = get();
        const capturing = s.pttCapture != null || s.chanCapture != null;
        if (e.key === "Escape") {
            if (capturing) cancelCapture();
            else closeSettings();
            return true;
        }
        if (!capturing) return false;
        const code = keyCode(e);
        if (!code) return true;
        if (s.pttCapture != null) {
            onPttBound({ slot: s.pttCapture, code });
            fire("set_ptt_binding", { slot: s.pttCapture, code });
        } else {
            onChanBound({ slot: s.chanCapture, code });
            fire("set_chan_binding", { slot: s.chanCapture, code });
        }
        return true;
    }

    const closeSettings = () => set({ settingsOpen: false, pttCapture: null, chanCapture: null });

    function setDuckAmount(v) {
        set({ duckAmount: v });
        writePref("wk.duckAmount", String(v));
        fire("set_duck_amount", { percent: Math.round(v) });
    }

    function setClickVolume(v) {
        set({ clickVolume: v });
        writePref("wk.earconvol", String(v));
        fire("set_earcon_volume", { volume: v / 100 });
    }

    function toggleMonitor() {
        const on = !get().monitor;
        set({ monitor: on });
        fire("set_monitor", { on });
    }

    function setDsp(key, value) {
        const dsp = { ...get().dsp, [key]: value };
        set({ dsp });
        writeJson("wk.dsp", dsp);
        fire("set_dsp", { cfg: dsp });
    }

    return {
        chooseInput: (name) => chooseDevice("input", name),
        chooseOutput: (name) => chooseDevice("output", name),
        capturePtt,
        clearPtt2,
        onPttBound,
        captureChan,
        clearChan,
        onChanBound,
        toggleDuck: flip("duckOn", "wk.duck", (on) => {
            if (!on) fire("set_ducking", { active: false });
        }),
        setDuckAmount,
        toggleClick: flip("clickOn", "wk.earcon", (on) => fire("set_earcon", { on })),
        setClickVolume,
        toggleMonitor,
        toggleOverlay: () => set({ ovlOn: !get().ovlOn }),
        setOvlPos: (ovlPos) => set({ ovlPos }),
        setOvlSize: (ovlSize) => set({ ovlSize }),
        toggleShowRekey: flip("showRekey", "wk.showrekey"),
        toggleRelay: flip("relayFallback", "wk.relayFallback"),
        toggleShowKbps: flip("showKbps", "wk.showkbps"),
        toggleLowBw: flip("lowBw", "wk.lowbw", (on) => fire("set_low_bandwidth", { on })),
        toggleStreamer: flip("streamer", "wk.streamer"),
        toggleKvMode: flip("kvMode", "wk.kvmode"),
        setDsp,
        toggleSettings: () => (get().settingsOpen ? closeSettings() : set({ settingsOpen: true })),
        closeSettings,
        cancelCapture,
        settingsKey,
        setTab: (settingsTab) => set({ settingsTab }),
    };
}
