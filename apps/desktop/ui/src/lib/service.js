// The session service: a host creates a session, players join it with code and PIN.
import { joinTarget } from "./links.js";

const JOIN_ERRORS = {
    403: "Falsche PIN",
    429: "Zu viele Versuche — Session gesperrt",
    404: "Session nicht gefunden / abgelaufen",
};

function fail(status) {
    throw new Error(JOIN_ERRORS[status] ?? `Server ${status}`);
}

export async function createSession(serviceBase) {
    const res = await globalThis.fetch(`${serviceBase}/session`, { method: "POST" });
    if (!res.ok) throw new Error(`Server ${res.status}`);
    return res.json();
}

function origin(base) {
    try {
        return new URL(base).origin;
    } catch {
        return String(base ?? "");
    }
}

const hostOf = (base) => origin(base).replace(/^[a-z]+:\/\//, "");

// The program's page may reach its own session service only: a link from any other server fails
// in the web view with a bare "Load failed", which says nothing about why.
function foreignHost(base, serviceBase) {
    return new Error(
        `Der Link gehört zu ${hostOf(base)}, dieses Programm kann aber nur Sessions seines eigenen Dienstes (${hostOf(serviceBase)}) beitreten.`,
    );
}

// Resolves with the service's reply and the session to show: {ws, room, token, session}.
export async function joinSession(linkOrCode, pinText, serviceBase) {
    const { base, code } = joinTarget(linkOrCode, serviceBase);
    const pin = String(pinText ?? "").trim();
    let res;
    try {
        res = await globalThis.fetch(`${base}/session/${encodeURIComponent(code)}/join`, {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify({ pin }),
        });
    } catch (e) {
        if (e instanceof TypeError && origin(base) !== origin(serviceBase)) throw foreignHost(base, serviceBase);
        throw e;
    }
    if (!res.ok) fail(res.status);
    const reply = await res.json();
    return { ...reply, session: { link: `${base}/j/${code}`, pin, code } };
}
