// The main window's behaviour in one object: the actions of both screens and the dialog, the
// start sequence and the reactions to changes of state.
import * as platform from "../platform.js";
import { fire, invoke } from "../platform.js";
import { feedOverlay, placeOverlay } from "../lib/overlay.js";
import { writeFlag, writePref } from "../lib/prefs.js";
import { checkRelease } from "../lib/release.js";
import { duckingActive } from "./initial.js";
import { sessionActions } from "./session-actions.js";
import { settingsActions } from "./settings-actions.js";

export function createController(store) {
    const { get, set } = store;
    const timers = new Set();
    const unlisteners = [];
    let alive = true;
    const guarded = (fn) => (...a) => alive && fn(...a);
    const ctx = { get, set: (p) => alive && set(p), timers };
    const session = sessionActions(ctx);
    const settings = settingsActions(ctx);

    function listen(event, handler) {
        platform
            .listen(event, guarded(handler))
            .then((un) => (alive ? unlisteners.push(un) : un?.()))
            .catch(() => {});
    }

    function runSelftest() {
        ctx.set({ selftestRunning: true, selftest: null });
        invoke("net_selfcheck", { server: platform.settings().signalingUrl }).then(
            (r) => ctx.set({ selftest: r && typeof r === "object" ? r : null, selftestRunning: false }),
            () => ctx.set({ selftest: null, selftestRunning: false }),
        );
    }

    async function releaseCheck() {
        if (get().storeBuild) return;
        let current;
        try {
            current = await platform.version();
        } catch {
            return;
        }
        const cfg = platform.settings();
        const update = await checkRelease({
            current,
            apiBase: cfg.releasesApiBase,
            rawBase: cfg.rawBase,
            repo: cfg.repo,
        });
        if (update && !get().storeBuild) ctx.set({ update, updateVisible: true });
    }

    function overlayChanged() {
        const s = get();
        placeOverlay({ on: s.ovlOn, pos: s.ovlPos, size: s.ovlSize });
        writeFlag("wk.ovl", s.ovlOn);
        writePref("wk.ovlpos", s.ovlPos);
        writePref("wk.ovlsize", s.ovlSize);
        if (s.ovlOn) feedOverlay(s.currentChannel, s.ovlSize, s.ovlPos);
    }

    function channelChanged() {
        const s = get();
        writePref("wk.channel", s.currentChannel);
        if (s.ovlOn) feedOverlay(s.currentChannel, s.ovlSize, s.ovlPos);
    }

    function duckingChanged() {
        const s = get();
        const active = duckingActive(s);
        if (active === s.duckingSent) return;
        ctx.set({ duckingSent: active });
        fire("set_ducking", { active });
    }

    // Each step is started without waiting for the one before.
    function start() {
        invoke("list_audio_devices").then(
            (r) => {
                const list = (v) => (Array.isArray(v) ? v.filter((n) => typeof n === "string") : []);
                if (Array.isArray(r)) ctx.set({ devices: { inputs: list(r[0]), outputs: list(r[1]) } });
            },
            () => {},
        );
        listen("ui", session.onUi);
        const s = get();
        fire("set_ptt_binding", { slot: 0, code: s.ptt });
        fire("set_ptt_binding", { slot: 1, code: s.ptt2 || null });
        listen("ptt", session.onPtt);
        listen("ptt-bound", settings.onPttBound);
        platform.version().then((v) => ctx.set({ version: String(v ?? "") }), () => {});
        invoke("is_store_build").then((r) => ctx.set({ storeBuild: r === true }), () => {});
        releaseCheck();
        writePref("wk.channel", s.currentChannel);
        overlayChanged();
        fire("set_chan_binding", { slot: 0, code: s.chanPrev || null });
        fire("set_chan_binding", { slot: 1, code: s.chanNext || null });
        listen("chan-cycle", session.onChanCycle);
        listen("chan-bound", settings.onChanBound);
        listen("overlay-ready", () => feedOverlay(get().currentChannel, get().ovlSize, get().ovlPos));
        fire("set_duck_amount", { percent: Math.round(s.duckAmount) });
        listen("deeplink", session.directLink);
        invoke("take_pending_deeplink").then(
            (r) => {
                if (typeof r === "string" && r !== "") session.directLink(r);
            },
            () => {},
        );
    }

    function stop() {
        alive = false;
        timers.forEach(clearTimeout);
        timers.clear();
        unlisteners.splice(0).forEach((un) => {
            try {
                un();
            } catch {
                // the bridge may be gone already
            }
        });
    }

    return {
        ...session,
        ...settings,
        runSelftest,
        releaseCheck,
        overlayChanged,
        channelChanged,
        duckingChanged,
        start,
        stop,
        setField: (field, value) => ctx.set({ [field]: value }),
        dismissUpdate: () => ctx.set({ updateVisible: false }),
        download: () => fire("open_download"),
    };
}
