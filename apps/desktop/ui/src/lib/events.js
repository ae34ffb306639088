// How the page's state follows each engine notification (the payload of the event "ui").
import { addKnown, removeKnown } from "./channels.js";

export const CHAT_LIMIT = 500;

let chatSeq = 0;

export function appendChat(log, from, text) {
    const next = [...log, { id: ++chatSeq, from: String(from ?? ""), text: String(text ?? "") }];
    return next.length > CHAT_LIMIT ? next.slice(next.length - CHAT_LIMIT) : next;
}

// What the log line shows at most: a server's or an engine's text may be megabytes long.
export const LOG_LINE_LIMIT = 400;

export function logLine(text) {
    const chars = Array.from(String(text ?? ""));
    return chars.length > LOG_LINE_LIMIT ? chars.slice(0, LOG_LINE_LIMIT).join("") + "…" : chars.join("");
}

const addAll = (known, names) => names.reduce((k, n) => addKnown(k, n), known);

// The notice names whoever asked for the rekey as the roster shows them, else by the id the server gave.
export function rekeyNotice(generation, by, roster = []) {
    const row = by ? roster.find((r) => r.user_id === by) : null;
    const who = typeof row?.name === "string" && row.name.trim() ? row.name : by;
    return `🔑 Schlüssel rotiert (Generation #${generation}${who ? `, durch ${who}` : ""})`;
}

// What belongs to one room: the next room starts without the keys, figures and notice of the last.
export const freshRoom = () => ({
    keyGen: { gen: 1, at: 0 },
    roomAudio: { gen: null, authority: false },
    net: null,
    notice: "",
});

// The part of the state that changes for one event, or null for an event the page ignores.
export function uiEventPatch(s, ev, now = Date.now()) {
    if (!ev || typeof ev !== "object") return null;
    switch (ev.type) {
        case "roster": {
            const list = Array.isArray(ev.participants) ? ev.participants : [];
            const roster = list.filter((r) => r && typeof r === "object");
            return { roster, knownChannels: addAll(s.knownChannels, roster.map((r) => r?.channel)) };
        }
        case "chat":
            return { chatLog: appendChat(s.chatLog, ev.from, ev.text) };
        case "status": {
            const p = { connected: !!ev.connected, transmitting: !!ev.transmitting };
            if (p.connected) Object.assign(p, { busy: false, signalingUp: true });
            else if (s.connected) Object.assign(p, freshRoom());
            return p;
        }
        case "log":
            return { logLine: logLine(ev.text), notice: "" };
        case "net":
            return { net: { peers: ev.peers, up: ev.up_kbps, down: ev.down_kbps } };
        case "rekeyed":
            return {
                keyGen: { gen: ev.generation, at: now },
                rekeyBusy: false,
                logLine: "",
                notice: rekeyNotice(ev.generation, ev.by, s.roster),
            };
        case "signaling":
            return ev.up ? { signalingUp: true, reconnectBusy: false } : { signalingUp: false };
        case "channel": {
            const mine = String(ev.mine ?? "");
            return { currentChannel: mine, knownChannels: addKnown(s.knownChannels, mine) };
        }
        case "channels":
            return { knownChannels: addAll(s.knownChannels, Array.isArray(ev.names) ? ev.names : []) };
        case "channel_removed":
            return { knownChannels: removeKnown(s.knownChannels, ev.name) };
        case "room_audio":
            return { roomAudio: { gen: ev.gen ?? null, authority: !!ev.authority } };
        case "device": {
            // The dialog shows the device really in use, also after a refused switch.
            const which = ev.direction === "input" || ev.direction === "output" ? ev.direction : null;
            if (!which) return null;
            const name = typeof ev.name === "string" ? ev.name : "";
            const p = { audio: { ...s.audio, [which]: name } };
            if (typeof ev.error === "string" && ev.error !== "") p.logLine = deviceNotice(which, name, ev.error);
            return p;
        }
        default:
            return null;
    }
}

const DEVICE_WORD = { input: "Mikrofon", output: "Ausgabe" };

// The log line of a refused device switch: why, and which device goes on.
export function deviceNotice(direction, name, error) {
    return `${DEVICE_WORD[direction]} nicht gewechselt: ${error} — weiter mit ${name || "Standard-Gerät"}`;
}
