import { afterEach, describe, expect, it, vi } from "vitest";
import { DSP_DEFAULTS, readPrefs, writePref } from "../../src/lib/prefs.js";

function withStorage(entries) {
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    return readPrefs();
}

afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
});

describe("preferences", () => {
    it("empty storage gives every default", () => {
        expect(withStorage({})).toEqual({
            currentChannel: "Funk 1",
            streamer: false,
            form: { name: "" },
            audio: { input: "", output: "" },
            dsp: { ...DSP_DEFAULTS },
            ovlOn: false,
            ovlPos: "tc",
            ovlSize: "m",
            chanPrev: null,
            chanNext: null,
            showKbps: true,
            showRekey: true,
            lowBw: false,
            relayFallback: false,
            kvMode: false,
            ptt: "F8",
            ptt2: null,
            duckOn: true,
            duckAmount: 75,
            clickOn: true,
            clickVolume: 100,
        });
    });

    // [key, stored text, field, value read]
    const table = [
        ["wk.channel", "", "currentChannel", "Funk 1"],
        ["wk.channel", "Raid", "currentChannel", "Raid"],
        ["wk.streamer", "1", "streamer", true],
        ["wk.streamer", "true", "streamer", false],
        ["wk.form", '{"name":"Ada"}', "form", { name: "Ada" }],
        ["wk.form", "{not json", "form", { name: "" }],
        ["wk.form", '["Ada"]', "form", { name: "" }],
        ["wk.audio", '{"input":"Mic","output":"Out"}', "audio", { input: "Mic", output: "Out" }],
        ["wk.audio", "null", "audio", { input: "", output: "" }],
        ["wk.ovl", "1", "ovlOn", true],
        ["wk.ovlpos", "br", "ovlPos", "br"],
        ["wk.ovlpos", "middle", "ovlPos", "tc"],
        ["wk.ovlsize", "l", "ovlSize", "l"],
        ["wk.ovlsize", "xl", "ovlSize", "m"],
        ["wk.chanprev", "Mouse:WheelUp", "chanPrev", "Mouse:WheelUp"],
        ["wk.channext", "", "chanNext", null],
        ["wk.showkbps", "0", "showKbps", false],
        ["wk.showkbps", "no", "showKbps", true],
        ["wk.showrekey", "0", "showRekey", false],
        ["wk.lowbw", "1", "lowBw", true],
        ["wk.relayFallback", "1", "relayFallback", true],
        ["wk.kvmode", "1", "kvMode", true],
        ["wk.ptt", "", "ptt", "F8"],
        ["wk.ptt", "Shift+KeyT", "ptt", "Shift+KeyT"],
        ["wk.ptt2", "Pad:3", "ptt2", "Pad:3"],
        ["wk.duck", "0", "duckOn", false],
        ["wk.duckAmount", "150", "duckAmount", 75],
        ["wk.duckAmount", "abc", "duckAmount", 75],
        ["wk.duckAmount", "", "duckAmount", 75],
        ["wk.duckAmount", "-1", "duckAmount", 75],
        ["wk.duckAmount", "40", "duckAmount", 40],
        ["wk.duckAmount", "0", "duckAmount", 0],
        ["wk.earcon", "0", "clickOn", false],
        ["wk.earconvol", "250", "clickVolume", 200],
        ["wk.earconvol", "-5", "clickVolume", 0],
        ["wk.earconvol", "letters", "clickVolume", 100],
        ["wk.earconvol", "12.7", "clickVolume", 12],
        ["wk.earconvol", "80%", "clickVolume", 80],
    ];
    it.each(table)("%s = %j reads %s as %j", (key, stored, field, value) => {
        expect(withStorage({ [key]: stored })[field]).toEqual(value);
    });

    it("a stored DSP object is laid over the defaults and keeps unknown keys", () => {
        expect(withStorage({ "wk.dsp": '{"gate":false}' }).dsp).toEqual({ ...DSP_DEFAULTS, gate: false });
        expect(withStorage({ "wk.dsp": '{"comp_ratio":5,"extra":1}' }).dsp).toEqual({
            ...DSP_DEFAULTS,
            comp_ratio: 5,
            extra: 1,
        });
        expect(withStorage({ "wk.dsp": "not json" }).dsp).toEqual(DSP_DEFAULTS);
    });

    it("unusable storage gives the defaults and drops writes", () => {
        vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
            throw new Error("denied");
        });
        vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
            throw new Error("denied");
        });
        const p = readPrefs();
        expect(p.ptt).toBe("F8");
        expect(p.duckAmount).toBe(75);
        expect(() => writePref("wk.ptt", "F9")).not.toThrow();
    });
});
