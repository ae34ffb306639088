// Preferences in local storage ("wk." keys): read once at start, written on every change. Storage
// may be unusable; reads then give the defaults and writes are dropped.

export const DSP_DEFAULTS = Object.freeze({
    gate: true,
    gate_threshold: 0.015,
    compressor: true,
    comp_threshold: 0.15,
    comp_ratio: 3,
    comp_makeup: 1.4,
    limiter: true,
    limiter_ceiling: 0.97,
});

const POSITIONS = ["tl", "tc", "tr", "bl", "bc", "br"];
const SIZES = ["s", "m", "l"];

function storage() {
    return globalThis.localStorage;
}

export function readRaw(key) {
    try {
        return storage().getItem(key);
    } catch {
        return null;
    }
}

export function writePref(key, value) {
    try {
        storage().setItem(key, String(value));
    } catch {
        // ignored: the preference lives on in the page
    }
}

export function removePref(key) {
    try {
        storage().removeItem(key);
    } catch {
        // ignored
    }
}

export const writeFlag = (key, on) => writePref(key, on ? "1" : "0");
export const writeJson = (key, value) => writePref(key, JSON.stringify(value));

function readObject(key) {
    const raw = readRaw(key);
    if (raw == null) return null;
    try {
        const v = JSON.parse(raw);
        return v && typeof v === "object" && !Array.isArray(v) ? v : null;
    } catch {
        return null;
    }
}

const text = (v) => (typeof v === "string" ? v : "");

function readAmount(raw) {
    if (raw == null || raw.trim() === "") return 75;
    const n = Number(raw);
    return Number.isFinite(n) && n >= 0 && n <= 100 ? n : 75;
}

function readClickVolume(raw) {
    const n = parseInt(raw ?? "100", 10);
    if (Number.isNaN(n)) return 100;
    return Math.min(200, Math.max(0, n));
}

export function readPrefs() {
    const on = (key) => readRaw(key) === "1";
    const onUnlessOff = (key) => readRaw(key) !== "0";
    const form = readObject("wk.form");
    const audio = readObject("wk.audio");
    const dsp = readObject("wk.dsp");
    const pos = readRaw("wk.ovlpos");
    const size = readRaw("wk.ovlsize");
    return {
        currentChannel: readRaw("wk.channel") || "Funk 1",
        streamer: on("wk.streamer"),
        form: { name: text(form?.name) },
        audio: { input: text(audio?.input), output: text(audio?.output) },
        dsp: { ...DSP_DEFAULTS, ...(dsp || {}) },
        ovlOn: on("wk.ovl"),
        ovlPos: POSITIONS.includes(pos) ? pos : "tc",
        ovlSize: SIZES.includes(size) ? size : "m",
        chanPrev: readRaw("wk.chanprev") || null,
        chanNext: readRaw("wk.channext") || null,
        showKbps: onUnlessOff("wk.showkbps"),
        showRekey: onUnlessOff("wk.showrekey"),
        lowBw: on("wk.lowbw"),
        relayFallback: on("wk.relayFallback"),
        kvMode: on("wk.kvmode"),
        ptt: readRaw("wk.ptt") || "F8",
        ptt2: readRaw("wk.ptt2") || null,
        duckOn: onUnlessOff("wk.duck"),
        duckAmount: readAmount(readRaw("wk.duckAmount")),
        clickOn: onUnlessOff("wk.earcon"),
        clickVolume: readClickVolume(readRaw("wk.earconvol")),
    };
}
