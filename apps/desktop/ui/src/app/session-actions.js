// What the user and the shell's events do to a voice session: starting it (service, direct link),
// channels, push-to-talk, chat, keys, reconnection and leaving.
import * as platform from "../platform.js";
import { fire, invoke } from "../platform.js";
import { addKnown, canon, canRemove, chipLabels, cutName, cycleTarget, removeKnown, sameChannel } from "../lib/channels.js";
import { displayName, parseDirectLink, userIdFrom } from "../lib/links.js";
import { writeJson } from "../lib/prefs.js";
import { createSession, joinSession } from "../lib/service.js";
import { freshRoom, logLine, uiEventPatch } from "../lib/events.js";

const BUSY_MS = 8000;

export function sessionActions({ get, set, timers }) {
    const later = (fn, ms) => timers.add(setTimeout(fn, ms));

    async function startSession({ ws, room, token, name, uid }) {
        const s = get();
        const given = name != null;
        const used = displayName(given ? name : s.form.name);
        const form = { ...s.form, name: used };
        if (given) set({ form });
        writeJson("wk.form", form);
        await invoke("connect", {
            server: ws,
            room,
            userId: userIdFrom(uid),
            name: used,
            token: token ? token : null,
            certSha256: null,
            inputDevice: s.audio.input || null,
            outputDevice: s.audio.output || null,
            relayEnabled: !!s.relayFallback,
        });
    }

    const failed = (e) => set({ logLine: logLine(e), busy: false });

    // A session the user could not enter (no sound card, say) is not shown as if they were in it.
    async function enter(session, args) {
        set({ session });
        try {
            await startSession(args);
        } catch (e) {
            set({ session: null });
            throw e;
        }
    }

    async function create() {
        if (get().busy) return;
        set({ busy: true, logLine: "", chatLog: [], ...freshRoom() });
        try {
            const r = await createSession(platform.settings().serviceBase);
            await enter({ link: r.link, pin: r.pin, code: r.code }, { ws: r.ws, room: r.room, token: r.token });
        } catch (e) {
            failed(e);
        }
    }

    const canJoin = (s) => !s.busy && s.linkOrCode.trim() !== "" && s.pinText.trim().length >= 6;

    async function join() {
        const s = get();
        if (!canJoin(s)) return;
        set({ busy: true, logLine: "", chatLog: [], ...freshRoom() });
        try {
            const r = await joinSession(s.linkOrCode, s.pinText, platform.settings().serviceBase);
            await enter(r.session, { ws: r.ws, room: r.room, token: r.token });
        } catch (e) {
            failed(e);
        }
    }

    async function directLink(text) {
        const d = parseDirectLink(text);
        if (!d) {
            set({ logLine: "Ungültiger tandrel-Direktlink" });
            return;
        }
        set({ busy: true, logLine: "", chatLog: [], session: null, ...freshRoom() });
        try {
            await startSession(d);
        } catch (e) {
            failed(e);
        }
    }

    const masterArg = (s) => (s.soundOff ? 0 : s.masterVolume / 100);

    function becameConnected() {
        const s = get();
        fire("set_dsp", { cfg: s.dsp });
        fire("set_low_bandwidth", { on: !!s.lowBw });
        fire("set_earcon", { on: !!s.clickOn });
        fire("set_earcon_volume", { volume: s.clickVolume / 100 });
        // A new engine starts at its own defaults: it gets what the page shows.
        fire("set_master_volume", { volume: masterArg(s) });
        for (const [userId, v] of Object.entries(s.peerVolumes)) fire("set_peer_volume", { userId, volume: v / 100 });
        fire("set_monitor", { on: !!s.monitor });
        set({ knownChannels: addKnown([], s.currentChannel) });
        if (!sameChannel(s.currentChannel, "Funk 1")) fire("set_channel", { name: s.currentChannel });
    }

    function switchChannel(name) {
        const n = cutName(name);
        if (!n) return;
        const s = get();
        const knownChannels = addKnown(s.knownChannels, n);
        if (sameChannel(n, s.currentChannel)) {
            set({ knownChannels });
            return;
        }
        set({ knownChannels, currentChannel: n });
        fire("set_channel", { name: n });
    }

    function removeChannel(name) {
        const s = get();
        if (!canRemove(name, s.roster)) return;
        set({ knownChannels: removeKnown(s.knownChannels, name) });
        fire("remove_channel", { name: canon(name) });
    }

    function cycle(direction) {
        const s = get();
        const target = cycleTarget(chipLabels(s.knownChannels, s.currentChannel, s.roster), s.currentChannel, direction);
        if (target != null) switchChannel(target);
    }

    function submitNewChannel() {
        const text = get().newChannelText;
        if (!text.trim()) return;
        switchChannel(text);
        set({ newChannelText: "" });
    }

    function rotateKey() {
        set({ rekeyBusy: true });
        invoke("rotate_key").catch(() => set({ rekeyBusy: false }));
        later(() => set({ rekeyBusy: false }), BUSY_MS);
    }

    function reconnect() {
        set({ reconnectBusy: true });
        invoke("reconnect_session").catch(() => set({ reconnectBusy: false }));
        later(() => set({ reconnectBusy: false }), BUSY_MS);
    }

    function leave() {
        fire("disconnect");
        set({ monitor: false, muted: false, soundOff: false, settingsOpen: false, logLine: "", notice: "" });
    }

    function sendChat(text) {
        const t = String(text ?? "").trim();
        if (!t) return false;
        fire("send_chat", { text: t });
        return true;
    }

    function setMasterVolume(v) {
        set({ masterVolume: v });
        fire("set_master_volume", { volume: masterArg(get()) });
    }

    function toggleSound() {
        set({ soundOff: !get().soundOff });
        fire("set_master_volume", { volume: masterArg(get()) });
    }

    function toggleMute() {
        const muted = !get().muted;
        set({ muted });
        if (muted) fire("set_transmit", { on: false });
    }

    function toggleTransmit() {
        if (!get().muted) fire("toggle_transmit");
    }

    function setPeerVolume(userId, v) {
        set({ peerVolumes: { ...get().peerVolumes, [userId]: v } });
        fire("set_peer_volume", { userId, volume: v / 100 });
    }

    function copySession() {
        const { session } = get();
        if (session) platform.clipboardWrite(`${session.link}\nPIN: ${session.pin}`).catch(() => {});
    }

    return {
        create,
        canJoin,
        join,
        directLink,
        becameConnected,
        switchChannel,
        removeChannel,
        cycle,
        submitNewChannel,
        rotateKey,
        reconnect,
        leave,
        sendChat,
        setMasterVolume,
        toggleSound,
        toggleMute,
        toggleTransmit,
        setPeerVolume,
        copySession,
        // Events come in batches: the steps of connecting run at once, before the next event of the
        // batch (say the engine's first channel notification) is applied.
        onUi: (ev) => {
            const was = get().connected;
            set((s) => uiEventPatch(s, ev));
            // What is in use is what the next session starts with, not a choice that was refused.
            if (ev?.type === "device") writeJson("wk.audio", get().audio);
            if (!was && get().connected) becameConnected();
        },
        onPtt: (on) => {
            if (!get().muted) fire("set_transmit", { on: !!on });
        },
        onChanCycle: (d) => cycle(Number(d)),
    };
}
