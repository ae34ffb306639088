// A stand-in page until the web interface is built: it shows that the shell, its bridge and the
// session service work (create a session, connect to it) and lists the events that arrive.
const shell = window.__TANDREL__;
const root = document.getElementById("root");

function el(tag, props = {}, ...children) {
    const e = Object.assign(document.createElement(tag), props);
    e.append(...children);
    return e;
}

const log = el("div", { className: "log" });
const line = (text, cls = "") => log.prepend(el("div", { className: cls }, text));
const name = el("input", { value: "Commander", id: "name" });
const create = el("button", { id: "create" }, "SESSION ERSTELLEN (HOST)");
const version = el("span");
root.append(
    el(
        "div",
        { className: "card" },
        el("div", { className: "brand" }, el("img", { src: "/assets/logo.png", alt: "" }), "tandrel"),
        el("div", { className: "sub" }, "encrypted communication", version),
        el("label", {}, "Name"),
        name,
        create,
        log
    )
);

async function createSession() {
    try {
        const r = await fetch(shell.settings.serviceBase + "/session", { method: "POST" });
        if (!r.ok) throw new Error("Server " + r.status);
        const s = await r.json();
        line("Session " + s.code + " · PIN " + s.pin);
        const userId = crypto.randomUUID().slice(0, 8);
        await shell.invoke("connect", { server: s.ws, room: s.room, userId, name: name.value, token: s.token });
    } catch (e) {
        line(String(e.message || e), "err");
    }
}

if (shell) {
    create.addEventListener("click", createSession);
    shell.version().then((v) => (version.textContent = " · v" + v));
    shell.listen("ui", (ev) => line("ui " + JSON.stringify(ev)));
    shell.listen("deeplink", (url) => line("deeplink " + url));
    shell.invoke("list_audio_devices").then(([inputs, outputs]) => line("Geräte: " + inputs.length + " Eingänge, " + outputs.length + " Ausgänge"));
    shell.invoke("take_pending_deeplink").then((url) => url && line("deeplink " + url));
} else {
    line("no shell bridge", "err");
}
