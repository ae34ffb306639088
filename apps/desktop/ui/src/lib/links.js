// Invitation links, join codes and direct links.

// Where to join and with which code: a pasted http(s) link is joined at its own scheme and host.
export function joinTarget(text, serviceBase) {
    const t = String(text ?? "").trim();
    let base = serviceBase;
    if (t.startsWith("http://") || t.startsWith("https://")) {
        try {
            const u = new URL(t);
            base = `${u.protocol}//${u.host}`;
        } catch {
            // not a URL after all: the configured service
        }
    }
    const m = /\/j\/([A-Za-z0-9]+)/.exec(t);
    return { base, code: m ? m[1] : t };
}

// tandrel://…?ws=…&room=…[&token=…][&name=…][&uid=…]; null when it is not such a link.
export function parseDirectLink(text) {
    if (typeof text !== "string") return null;
    let u;
    try {
        u = new URL(text.trim());
    } catch {
        return null;
    }
    if (u.protocol !== "tandrel:" && u.protocol !== "vorlantix:") return null;
    const q = u.searchParams;
    const ws = q.get("ws");
    const room = q.get("room");
    if (!ws || !room) return null;
    return {
        ws,
        room,
        token: q.has("token") ? q.get("token") : null,
        name: q.get("name") || null,
        uid: q.get("uid") || null,
    };
}

function randomId() {
    const c = globalThis.crypto;
    if (typeof c?.randomUUID === "function") return c.randomUUID();
    const bytes = c.getRandomValues(new Uint8Array(4));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The user id a session starts with: the given one cleaned, else a fresh random one.
export function userIdFrom(given) {
    const clean = String(given ?? "")
        .replace(/[^A-Za-z0-9_.-]/g, "")
        .slice(0, 64);
    return clean || randomId().slice(0, 8);
}

export const displayName = (name) => String(name ?? "").trim() || "Commander";
