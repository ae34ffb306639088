// Nothing sticks out sideways at the window's smallest and default sizes, with long content.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fire, horizontalOverflow, launchBrowser, openPage, shot, startPageServer } from "./fixture.js";

let browser, pages;

beforeAll(async () => {
    pages = await startPageServer({
        releases: [{ tag_name: "v1.0.0", body: "## 1.0.0\n- " + "Sehr lange Zeile ohne Umbruch ".repeat(12) + "\n- kurz" }],
    });
    browser = await launchBrowser();
});

afterAll(async () => {
    await browser?.close();
    await pages?.close();
});

const long = "Donaudampfschifffahrtsgesellschaftskapitänsmütze";
const channel = "Kanal mit zweiunddreißig Zeichen";

function crowd(n) {
    const rows = [{ user_id: "me", name: `Ich ${long}`, you: true, badge: null, speaking: true, channel, secure: true }];
    for (let i = 1; i < n; i++)
        rows.push({
            user_id: `u${i}`,
            name: i % 7 === 0 ? `${long}${i}` : `Spieler ${i}`,
            you: false,
            badge: i % 3 ? "DIREKT" : "RELAY (TURN)",
            speaking: i % 5 === 0,
            channel: i % 4 ? channel : `Kanal ${i % 9}`,
            secure: true,
        });
    return rows;
}

const SIZES = [
    { width: 720, height: 600 },
    { width: 960, height: 800 },
];

describe.each(SIZES)("at $width × $height", (size) => {
    const tag = `${size.width}x${size.height}`;

    it("the connect screen with everything on it", async () => {
        const page = await openPage(
            browser.context,
            pages.base,
            {
                replies: { net_selfcheck: { signaling: true, can_send: true, can_receive: true, stun: false } },
                settings: { serviceBase: "http://127.0.0.1:9" },
            },
            size,
        );
        await shot(page, `connect-${tag}`);
        await page.waitForSelector(".updbar");
        await page.click(".kvcorner");
        await page.click("text=🧪 Testmode — Verbindung prüfen");
        await page.fill("#joinlink", `https://${long}.example/j/${long}`);
        await page.click("text=SESSION ERSTELLEN (HOST)");
        await page.waitForSelector(".err");
        await fire(page, "deeplink", `tandrel://connect?ws=${long}`);
        await shot(page, `connect-full-${tag}`);
        expect(await horizontalOverflow(page)).toEqual([]);
    });

    it("the session screen with 64 members and long lines", async () => {
        const page = await openPage(browser.context, pages.base, {}, size);
        await page.waitForSelector(".updbar");
        await page.evaluate(
            ({ rows, long, channel }) => {
                const ui = (e) => window.__stub.fire("ui", e);
                ui({ type: "status", connected: true, transmitting: true });
                ui({ type: "channel", mine: channel });
                ui({ type: "roster", participants: rows });
                ui({ type: "channels", names: [channel, "Lobby", "Raid", `${long}`.slice(0, 32)] });
                for (let i = 0; i < 60; i++) ui({ type: "chat", from: i % 2 ? long : "Bo", text: `${long}${long} ${i}` });
                ui({ type: "signaling", up: false });
                ui({ type: "log", text: `Verbindung zu ${long}${long} verloren` });
                ui({ type: "room_audio", gen: 4294967295, authority: true });
                ui({ type: "rekeyed", generation: 4294967295, by: long });
                ui({ type: "net", peers: 63, up_kbps: 4294967295, down_kbps: 4294967295 });
            },
            { rows: crowd(64), long, channel },
        );
        await page.waitForSelector(".sigbanner");
        await shot(page, `session-${tag}`);
        expect(await horizontalOverflow(page)).toEqual([]);
        await page.click(".hdr .gear");
        await shot(page, `settings-${tag}`);
        expect(await horizontalOverflow(page)).toEqual([]);
        await page.click("text=Experte");
        expect(await horizontalOverflow(page)).toEqual([]);
        expect(page.problems).toEqual([]);
    });
});
