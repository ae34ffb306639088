// The start sequence, creating and joining sessions, direct links and the self-test verdict.
import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MainView } from "../../src/views/MainView.jsx";
import { connected, flush, mountMain, teardown } from "./helpers.jsx";

afterEach(teardown);

const SERVICE = "http://service.invalid";
const created = { link: `${SERVICE}/j/abc23`, pin: "123456", code: "abc23", ws: "ws://127.0.0.1:9/ws", room: "s-1", token: "ff00" };
const type = (label, value) => fireEvent.input(screen.getByLabelText(label), { target: { value } });
const click = async (text) => {
    fireEvent.click(screen.getByText(text));
    await flush();
};

describe("start of the main window", () => {
    it("asks for devices, pushes bindings and ducking, listens and takes the pending direct link", async () => {
        const { stub } = await mountMain({ storage: { "wk.ptt2": "Pad:1", "wk.chanprev": "KeyQ", "wk.duckAmount": "40" } });
        expect(stub.calls.map((c) => c.name)).toEqual([
            "list_audio_devices",
            "set_ptt_binding",
            "set_ptt_binding",
            "is_store_build",
            "set_chan_binding",
            "set_chan_binding",
            "set_duck_amount",
            "take_pending_deeplink",
        ]);
        expect(stub.named("set_ptt_binding")).toEqual([{ slot: 0, code: "F8" }, { slot: 1, code: "Pad:1" }]);
        expect(stub.named("set_chan_binding")).toEqual([{ slot: 0, code: "KeyQ" }, { slot: 1, code: null }]);
        expect(stub.named("set_duck_amount")).toEqual([{ percent: 40 }]);
        for (const ev of ["ui", "ptt", "ptt-bound", "chan-cycle", "chan-bound", "overlay-ready", "deeplink"])
            expect(stub.listenerCount(ev), ev).toBe(1);
        expect(localStorage.getItem("wk.channel")).toBe("Funk 1");
        expect(localStorage.getItem("wk.ovl")).toBe("0");
        expect(screen.getByText("encrypted communication · v0.2.0")).toBeTruthy();
    });

    it("without the shell's bridge the connect screen still comes up", async () => {
        delete window.__TANDREL__;
        render(<MainView />);
        await flush();
        expect(document.querySelector(".card.connect")).not.toBeNull();
    });

    it("stops listening when it goes away", async () => {
        const { stub, unmount } = await mountMain();
        unmount();
        await vi.waitFor(() => expect(stub.listenerCount("ui")).toBe(0));
        expect(stub.listenerCount("deeplink")).toBe(0);
    });
});

describe("create", () => {
    it("shows link and PIN, connects with the service's room and stores the form", async () => {
        const { stub } = await mountMain({
            routes: { [`${SERVICE}/session`]: (url, init) => (init.method === "POST" && !init.body ? { body: created } : { status: 400 }) },
            storage: { "wk.audio": '{"input":"Headset","output":""}', "wk.relayFallback": "1" },
        });
        type("Name", "  Ada  ");
        await click("SESSION ERSTELLEN (HOST)");
        expect(document.querySelector(".linkfield").value).toBe(created.link);
        expect(document.querySelector(".pin").textContent).toBe("123456");
        const [args] = stub.named("connect");
        expect(args).toMatchObject({
            server: created.ws,
            room: "s-1",
            name: "Ada",
            token: "ff00",
            certSha256: null,
            inputDevice: "Headset",
            outputDevice: null,
            relayEnabled: true,
        });
        expect(args.userId).toMatch(/^[0-9a-f]{8}$/);
        expect(JSON.parse(localStorage.getItem("wk.form"))).toEqual({ name: "Ada" });
        expect(screen.getByText("…").disabled).toBe(true);
        fireEvent.click(screen.getByText("LINK + PIN KOPIEREN"));
        expect(stub.clipboard).toEqual([`${created.link}\nPIN: 123456`]);
    });

    it("a new user id every session, Commander without a name", async () => {
        const { stub, ui } = await mountMain({ routes: { [`${SERVICE}/session`]: { body: created } } });
        await click("SESSION ERSTELLEN (HOST)");
        await ui({ type: "status", connected: false, transmitting: false });
        stub.setReply("connect", { error: "invalid room" });
        await flush();
        await ui(connected);
        await ui({ type: "status", connected: false, transmitting: false });
        await click("SESSION ERSTELLEN (HOST)");
        const [a, b] = stub.named("connect");
        expect(a.name).toBe("Commander");
        expect(a.userId).not.toBe(b.userId);
        expect(document.querySelector(".err").textContent).toBe("invalid room");
    });

    it.each([
        [{ status: 503 }, "Error: Server 503"],
        [null, "TypeError: Failed to fetch"],
        [{ body: "<html>" }, /^SyntaxError/],
    ])("a failed request (%j) shows %s and ends busy", async (reply, shown) => {
        await mountMain({ routes: reply ? { [`${SERVICE}/session`]: reply } : {} });
        await click("SESSION ERSTELLEN (HOST)");
        expect(document.querySelector(".err").textContent).toMatch(shown);
        expect(screen.getByText("SESSION ERSTELLEN (HOST)").disabled).toBe(false);
    });
});

describe("join", () => {
    const joinRoute = (status, body = { ws: "ws://127.0.0.1:9/ws", room: "s-2", token: "aa" }) => (url, init) => ({
        status,
        body: status === 200 ? body : { error: "x" },
        seen: { url, init },
    });

    it("joins at a pasted link's own host", async () => {
        const { stub, fetch } = await mountMain({ routes: { "https://other.host:8443/session/Abc9/join": joinRoute(200) } });
        type("Link oder Code", " https://other.host:8443/j/Abc9?x=1 ");
        type("PIN (6-stellig)", "654321");
        await click("BEITRETEN");
        const [url, init] = fetch.mock.calls.find(([u]) => u.endsWith("/join"));
        expect(url).toBe("https://other.host:8443/session/Abc9/join");
        expect(init.headers).toEqual({ "content-type": "application/json" });
        expect(JSON.parse(init.body)).toEqual({ pin: "654321" });
        expect(stub.named("connect")[0]).toMatchObject({ room: "s-2", token: "aa" });
        expect(document.querySelector(".linkfield").value).toBe("https://other.host:8443/j/Abc9");
        expect(document.querySelector(".pin").textContent).toBe("654321");
    });

    it.each([
        ["a link of another server", "http://127.0.0.1:41234/j/abcdefgh", "Error: Der Link gehört zu 127.0.0.1:41234, dieses Programm kann aber nur Sessions seines eigenen Dienstes (service.invalid) beitreten."],
        ["the own service down", `${SERVICE}/j/abcdefgh`, "TypeError: Failed to fetch"],
    ])("a join that cannot reach %s says so", async (_name, link, shown) => {
        await mountMain();
        type("Link oder Code", link);
        type("PIN (6-stellig)", "123456");
        await click("BEITRETEN");
        expect(document.querySelector(".err").textContent).toBe(shown);
        expect(screen.getByText("BEITRETEN").disabled).toBe(false);
    });

    it("a bare code is joined at the configured service, URI-encoded", async () => {
        const { fetch } = await mountMain({ routes: { [`${SERVICE}/session/a%20b/join`]: joinRoute(200) } });
        type("Link oder Code", "a b");
        type("PIN (6-stellig)", "111111");
        await click("BEITRETEN");
        expect(fetch.mock.calls.some(([u]) => u === `${SERVICE}/session/a%20b/join`)).toBe(true);
        expect(document.querySelector(".linkfield").value).toBe(`${SERVICE}/j/a b`);
    });

    it.each([
        [403, "Error: Falsche PIN"],
        [429, "Error: Zu viele Versuche — Session gesperrt"],
        [404, "Error: Session nicht gefunden / abgelaufen"],
        [500, "Error: Server 500"],
    ])("status %d shows %s and the screen stays", async (status, shown) => {
        const { stub } = await mountMain({ routes: { [`${SERVICE}/session/abc/join`]: joinRoute(status) } });
        type("Link oder Code", "abc");
        type("PIN (6-stellig)", "000000");
        await click("BEITRETEN");
        expect(document.querySelector(".err").textContent).toBe(shown);
        expect(screen.getByText("BEITRETEN").disabled).toBe(false);
        expect(stub.named("connect")).toEqual([]);
        expect(document.querySelector(".sessbox")).toBeNull();
    });

    it.each(["create", "join"])("a connect that fails on %s shows the shell's text and no session box", async (how) => {
        const { stub } = await mountMain({
            routes: {
                [`${SERVICE}/session`]: { body: created },
                [`${SERVICE}/session/abc/join`]: joinRoute(200),
            },
        });
        stub.setReply("connect", { error: "Input-Device: kein Default-Input" });
        if (how === "create") {
            await click("SESSION ERSTELLEN (HOST)");
        } else {
            type("Link oder Code", "abc");
            type("PIN (6-stellig)", "000000");
            await click("BEITRETEN");
        }
        expect(stub.named("connect")).toHaveLength(1);
        expect(document.querySelector(".err").textContent).toBe("Input-Device: kein Default-Input");
        expect(document.querySelector(".sessbox")).toBeNull();
        expect(screen.getByText(how === "create" ? "SESSION ERSTELLEN (HOST)" : "BEITRETEN").disabled).toBe(false);
    });

    it("is enabled only with a code and six characters of PIN", async () => {
        await mountMain();
        const button = () => screen.getByText("BEITRETEN");
        expect(button().disabled).toBe(true);
        type("Link oder Code", "abc");
        type("PIN (6-stellig)", "      ");
        expect(button().disabled).toBe(true);
        type("PIN (6-stellig)", "ab cd!");
        expect(button().disabled).toBe(false);
        type("Link oder Code", "   ");
        expect(button().disabled).toBe(true);
    });
});

describe("direct links", () => {
    it("connects with the link's values, cleans the uid and writes the name", async () => {
        const { stub, fire } = await mountMain();
        await fire("deeplink", "tandrel://connect?ws=wss://h.example/ws&room=r1&token=beef&name=%20%20&uid=a/b%20c!d");
        expect(stub.named("connect")[0]).toMatchObject({
            server: "wss://h.example/ws",
            room: "r1",
            token: "beef",
            userId: "abcd",
            name: "Commander",
        });
        expect(screen.getByLabelText("Name").value).toBe("Commander");
        expect(document.querySelector(".card.connect")).not.toBeNull();
        expect(screen.getByText("…").disabled).toBe(true);
    });

    it("a failed connect with a megabyte error text shows only its start", async () => {
        await mountMain({
            replies: { take_pending_deeplink: "tandrel://x?ws=wss://h/ws&room=r9", connect: { error: "E".repeat(1100 * 1000) } },
        });
        await flush();
        expect(document.querySelector(".err")?.textContent).toBe("E".repeat(400) + "…");
    });

    it("takes the pending link at start", async () => {
        const { stub } = await mountMain({ replies: { take_pending_deeplink: "vorlantix://x?ws=wss://h/ws&room=r9" } });
        expect(stub.named("connect")[0]).toMatchObject({ server: "wss://h/ws", room: "r9", token: null });
    });

    it.each([
        "tandrel://connect?ws=wss://h/ws",
        "tandrel://connect?ws=&room=r",
        "http://connect?ws=wss://h/ws&room=r",
    ])("%s is refused and changes nothing else", async (link) => {
        const { stub, fire } = await mountMain({ routes: { [`${SERVICE}/session`]: { body: created } } });
        await click("SESSION ERSTELLEN (HOST)");
        await fire("deeplink", link);
        expect(document.querySelector(".err").textContent).toBe("Ungültiger tandrel-Direktlink");
        expect(stub.named("connect").length).toBe(1);
        expect(document.querySelector(".sessbox")).not.toBeNull();
    });

    it("the direct-link box connects and clears the shown session", async () => {
        const { stub, ui } = await mountMain({
            storage: { "wk.kvmode": "1" },
            routes: { [`${SERVICE}/session`]: { body: created } },
        });
        await click("SESSION ERSTELLEN (HOST)");
        // In the session, then out of it again: its box stays to be shared.
        await ui({ type: "status", connected: true, transmitting: false });
        await ui({ type: "status", connected: false, transmitting: false });
        expect(document.querySelector(".sessbox")).not.toBeNull();
        stub.setReply("connect", { error: "invalid server URL — use wss:// or loopback ws://" });
        const button = () => screen.getByText("DIREKT VERBINDEN");
        expect(button().disabled).toBe(true);
        type("tandrel-Direktlink", "tandrel://c?ws=ws://example.org/ws&room=r");
        await click("DIREKT VERBINDEN");
        expect(document.querySelector(".sessbox")).toBeNull();
        expect(document.querySelector(".err").textContent).toBe("invalid server URL — use wss:// or loopback ws://");
        expect(button().disabled).toBe(false);
    });

    it("the corner button switches the mode and stores it", async () => {
        await mountMain();
        const corner = () => document.querySelector(".kvcorner");
        expect(corner().title).toBe("Kestrival-Modus");
        fireEvent.click(corner());
        await flush();
        expect(corner().title).toBe("Kestrival-Modus: an");
        expect(localStorage.getItem("wk.kvmode")).toBe("1");
        expect(document.querySelector(".kvbox")).not.toBeNull();
    });
});

describe("self-test verdict", () => {
    it.each([
        [{ signaling: true, can_send: true, can_receive: true, stun: true }, "ok", "✅ Alles funktioniert", null],
        [{ signaling: false, can_send: true, can_receive: true, stun: false }, "warn", "⚠️ P2P läuft — mit Einschränkung", "Kein STUN — hinter striktem NAT evtl. Relay nötig."],
        [{ signaling: true, can_send: true, can_receive: true, stun: true, x: 1 }, "ok", "✅ Alles funktioniert", null],
        [{ signaling: true, can_send: false, can_receive: true, stun: true }, "bad", "❌ Grundfunktion gestört", "P2P-Datenpfad blockiert — Firewall/VPN prüfen."],
    ])("%j is %s", async (result, kind, title, hint) => {
        const { stub } = await mountMain({ replies: { net_selfcheck: result } });
        await click("🧪 Testmode — Verbindung prüfen");
        expect(stub.named("net_selfcheck")).toEqual([{ server: "wss://service.invalid/ws" }]);
        const v = document.querySelector(".testverdict");
        expect(v.className).toBe(`testverdict ${kind}`);
        expect(v.querySelector(".vtitle").textContent).toBe(title);
        expect(v.querySelector(".vhint")?.textContent ?? null).toBe(hint);
    });

    it("rows mark each check, a failure leaves no verdict", async () => {
        const { stub } = await mountMain({ replies: { net_selfcheck: { signaling: false, can_send: true, can_receive: false, stun: true } } });
        await click("🧪 Testmode — Verbindung prüfen");
        const rows = [...document.querySelectorAll(".testverdict > div")].map((d) => d.textContent);
        expect(rows.slice(1, 3)).toEqual(["✅ Senden · ❌ Empfangen", "✅ Internet/STUN · ❌ Signaling-Server"]);
        stub.setReply("net_selfcheck", { error: "invalid server URL" });
        await click("🧪 Testmode — Verbindung prüfen");
        expect(document.querySelector(".testverdict")).toBeNull();
        expect(screen.getByText("🧪 Testmode — Verbindung prüfen").disabled).toBe(false);
    });
});
