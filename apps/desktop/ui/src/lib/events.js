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

export function rekeyNotice(generation, by) {
    return `🔑 Schlüssel rotiert (Generation #${generation}${by ? `, durch ${by}` : ""})`;
}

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
            return p;
        }
        case "log":
            return { logLine: logLine(ev.text) };
        case "net":
            return { net: { peers: ev.peers, up: ev.up_kbps, down: ev.down_kbps } };
        case "rekeyed":
            return {
                keyGen: { gen: ev.generation, at: now },
                rekeyBusy: false,
                logLine: rekeyNotice(ev.generation, ev.by),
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
        default:
            return null;
    }
}
