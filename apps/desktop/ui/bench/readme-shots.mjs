// The README's pictures of the page: the connect screen, the session screen and the settings
// dialog's expert tab, at the window's default size, with a small made-up room.
//
//   npm run build && node bench/readme-shots.mjs ../../../docs     (TANDREL_UI_DIST picks another build)
import { join, resolve } from "node:path";
import { launchBrowser, openPage, startPageServer } from "../tests/e2e/fixture.js";

const out = resolve(process.argv[2] || ".");
const size = { width: 960, height: 800 };
const row = (user_id, name, extra = {}) => ({ user_id, name, you: false, badge: "DIREKT", speaking: false, channel: "Funk 1", secure: true, ...extra });
const ROOM = [
    { type: "status", connected: true, transmitting: true },
    { type: "channel", mine: "Funk 1" },
    {
        type: "roster",
        participants: [
            { ...row("a1", "Ada"), you: true, badge: null, speaking: true },
            row("b2", "Bo"),
            row("c3", "Cy", { badge: "RELAY (TURN)", speaking: true }),
            row("d4", "Di", { channel: "Raid" }),
            row("e5", "Ed", { channel: "Raid" }),
        ],
    },
    { type: "channels", names: ["Funk 1", "Raid", "Lobby"] },
    { type: "chat", from: "Bo", text: "Bin drin, hört ihr mich?" },
    { type: "chat", from: "Cy", text: "Laut und deutlich." },
    { type: "chat", from: "Di", text: "Wir gehen kurz auf Raid, bis gleich." },
    { type: "chat", from: "Ada", text: "Alles klar, ich bleibe auf Funk 1." },
    { type: "net", peers: 4, up_kbps: 36, down_kbps: 68 },
    { type: "rekeyed", generation: 3, by: "b2" },
    { type: "room_audio", gen: 3, authority: true },
];

const pages = await startPageServer({ releases: [] });
const browser = await launchBrowser();
try {
    const connect = await openPage(
        browser.context,
        pages.base,
        { replies: { net_selfcheck: { signaling: true, can_send: true, can_receive: true, stun: true } } },
        size,
    );
    await connect.fill("#name", "Ada");
    await connect.click("text=🧪 Testmode — Verbindung prüfen");
    await connect.waitForSelector(".testverdict");
    await connect.mouse.move(0, 0);
    await connect.screenshot({ path: join(out, "connect.png") });

    const session = await openPage(browser.context, pages.base, {}, size);
    await session.evaluate((events) => events.forEach((e) => window.__stub.fire("ui", e)), ROOM);
    await session.waitForSelector(".screen.app .footlog.notice");
    // The chat scrolls smoothly to its end: wait until it stands still.
    await session.waitForFunction(() => {
        const c = document.querySelector(".chatlog");
        return c.scrollHeight - c.scrollTop - c.clientHeight <= 1;
    });
    await session.mouse.move(0, 0);
    await session.screenshot({ path: join(out, "session.png") });
    await session.click(".hdr .gear");
    await session.click("text=Experte");
    await session.mouse.move(0, 0);
    await session.screenshot({ path: join(out, "settings.png") });
    for (const p of [connect, session]) if (p.problems.length) throw new Error(p.problems.join("\n"));
    console.log(`connect.png, session.png, settings.png in ${out}`);
} finally {
    await browser.close();
    await pages.close();
}
