// The session screen in Chromium, fed the way the engine feeds it; the settings dialog's effects.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, fire, launchBrowser, openPage, shot, startPageServer, storage } from "./fixture.js";

let browser, pages;

beforeAll(async () => {
    pages = await startPageServer({
        releases: [{ tag_name: "v0.3.0", body: "body", draft: false }],
        changelog: "# Changelog\n\n## 0.3.0\n- **Kanal-Overlay** blinkt beim Wechsel\n- `Low-BW` spart Daten\n\n## 0.2.0\n- erste Version\n",
    });
    browser = await launchBrowser();
});

afterAll(async () => {
    await browser?.close();
    await pages?.close();
});

const row = (user_id, name, extra = {}) => ({ user_id, name, you: false, badge: "DIREKT", speaking: false, channel: "Funk 1", secure: true, ...extra });

export const SESSION = [
    { type: "status", connected: true, transmitting: false },
    { type: "channel", mine: "Funk 1" },
    { type: "room_audio", gen: null, authority: false },
    {
        type: "roster",
        participants: [
            { ...row("ada", "Ada"), you: true, badge: null },
            row("bo", "Bo", { speaking: true }),
            row("cy", "Cy", { badge: "RELAY (TURN)" }),
            row("di", "Di", { channel: "Raid", badge: null }),
        ],
    },
    { type: "channels", names: ["Funk 1", "Raid", "Lobby"] },
    { type: "chat", from: "Bo", text: "Hallo zusammen!" },
    { type: "chat", from: "Cy", text: '<img src=x onerror="alert(document.domain)"><b>fett</b>' },
    { type: "net", peers: 3, up_kbps: 38, down_kbps: 71 },
    { type: "rekeyed", generation: 2, by: "ada" },
    { type: "room_audio", gen: 2, authority: true },
];

async function inSession(bridge = {}) {
    const page = await openPage(browser.context, pages.base, bridge);
    await page.evaluate((events) => events.forEach((e) => window.__stub.fire("ui", e)), SESSION);
    await page.waitForSelector(".screen.app");
    return page;
}

describe("session screen", () => {
    it("renders roster, channels, chat, figures and keys from the event sequence", async () => {
        const page = await inSession();
        await page.waitForSelector(".updbar");
        expect(await page.textContent(".hdr .state")).toBe("VERBUNDEN");
        expect(await page.locator(".peer .pname").allTextContents()).toEqual(["Ada", "Bo", "Cy", "Di"]);
        expect(await page.locator(".chanchip").allTextContents()).toEqual(["Funk 1 · 3", "Raid · 1", "Lobby · 0"]);
        expect(await page.locator(".chandel").count()).toBe(1);
        expect(await page.textContent(".netbar")).toContain("P2P: 3↑ 38 kbps↓ 71 kbps(gemessen)");
        expect(await page.textContent(".footlog.notice")).toBe("🔑 Schlüssel rotiert (Generation #2, durch Ada)");
        expect(await page.textContent(".pqcvoice.on")).toBe(" · 🛡️ Voice quantensicher #2 ★");
        expect(await page.textContent(".updnotes")).toBe("0.3.0\n• Kanal-Overlay blinkt beim Wechsel\n• Low-BW spart Daten");
        expect(await page.locator(".peer.offchannel .pname").allTextContents()).toEqual(["Di"]);
        await shot(page, "session");
        expect(page.problems).toEqual([]);
    });

    it("shows a chat line with markup as text and runs none of it", async () => {
        const page = await inSession();
        const lines = await page.locator(".chatline .text").allTextContents();
        expect(lines[1]).toBe('<img src=x onerror="alert(document.domain)"><b>fett</b>');
        expect(await page.locator(".chatlog img, .chatlog b").count()).toBe(0);
        await page.waitForTimeout(100);
        expect(page.problems).toEqual([]);
    });

    it("keyboard: Enter sends chat and switches channel", async () => {
        const page = await inSession();
        await page.fill("input[placeholder='Nachricht an alle…']", "  gg  ");
        await page.press("input[placeholder='Nachricht an alle…']", "Enter");
        expect(await calls(page, "send_chat")).toEqual([{ text: "gg" }]);
        await page.fill(".channew input", "Lobby");
        await page.press(".channew input", "Enter");
        expect((await calls(page, "set_channel")).at(-1)).toEqual({ name: "Lobby" });
        expect(await page.textContent(".chanchip.active")).toBe("Lobby · 0");
        await expect.poll(() => storage(page, "wk.channel")).toBe("Lobby");
    });

    it("keyboard: the connect screen is walked in reading order", async () => {
        const page = await openPage(browser.context, pages.base, { settings: { serviceBase: "http://127.0.0.1:9" } });
        await page.focus(".gear");
        const order = [];
        for (let i = 0; i < 6; i++) {
            await page.keyboard.press("Tab");
            order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent));
        }
        expect(order).toEqual(["🧪 Testmode — Verbindung prüfen", "name", "SESSION ERSTELLEN (HOST)", "joinlink", "joinpin", "⛴"]);
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Enter");
        await page.waitForSelector(".err");
        expect(await page.textContent(".err")).toMatch(/^TypeError/);
    });

    it("leaving goes back to the connect screen once the engine says so, without the room's keys and notice", async () => {
        const page = await inSession();
        await page.click("text=Verlassen");
        expect(await calls(page, "disconnect")).toEqual([{}]);
        await fire(page, "ui", { type: "status", connected: false, transmitting: false });
        await page.waitForSelector(".card.connect");
        expect(await page.textContent(".encfoot .keygen")).toBe("· Schlüssel-Generation #1");
        expect(await page.locator(".err").count()).toBe(0);
    });
});

describe("settings dialog", () => {
    it("changes land in local storage and in the commands, and survive a reload", async () => {
        const page = await inSession();
        await page.click(".hdr .gear");
        await page.waitForSelector(".settings");
        await page.selectOption("#mic", "Headset");
        await page.locator(".amount input").first().fill("40");
        await page.click("text=Funk-Klick abspielen");
        await shot(page, "settings-simple");
        await page.click("text=Experte");
        await page.click("text=🐢 Low-Bandwidth-Modus >> xpath=.. >> button");
        await page.click("text=Aus (nur direkt/STUN)");
        await page.locator(".dspctl input").nth(2).fill("60");
        await shot(page, "settings-expert");
        expect(await calls(page, "set_input_device")).toEqual([{ name: "Headset" }]);
        expect((await calls(page, "set_duck_amount")).at(-1)).toEqual({ percent: 40 });
        expect(await calls(page, "set_earcon")).toEqual([{ on: true }, { on: false }]);
        expect((await calls(page, "set_low_bandwidth")).at(-1)).toEqual({ on: true });
        expect((await calls(page, "set_dsp")).at(-1).cfg.comp_ratio).toBe(6);
        const stored = await page.evaluate(() => ({ ...localStorage }));
        expect(stored).toMatchObject({
            "wk.audio": '{"input":"Headset","output":""}',
            "wk.duckAmount": "40",
            "wk.earcon": "0",
            "wk.lowbw": "1",
            "wk.relayFallback": "1",
        });
        expect(JSON.parse(stored["wk.dsp"]).comp_ratio).toBe(6);
        await page.keyboard.press("Escape");
        expect(await page.locator(".settings").count()).toBe(0);
        await page.waitForFunction(() => document.activeElement?.classList.contains("gear"));

        await page.reload();
        await page.waitForSelector(".card.connect");
        await page.click(".gear");
        expect(await page.inputValue("#mic")).toBe("Headset");
        expect(await page.isDisabled("text=🔔 Klick-Lautstärke >> xpath=.. >> input")).toBe(true);
        await page.click("text=Experte");
        expect(await page.inputValue(".dspctl >> nth=2 >> input")).toBe("60");
        await fire(page, "deeplink", "tandrel://connect?ws=wss://h.example/ws&room=r1");
        expect((await calls(page, "connect"))[0]).toMatchObject({ relayEnabled: true, inputDevice: "Headset" });
        expect(page.problems).toEqual([]);
    });
});

describe("key capture", () => {
    it("ends with Escape or a second click, and a key from the keyboard is bound", async () => {
        const page = await inSession();
        await page.click(".hdr .gear");
        const fields = () => page.locator(".keyfield").allTextContents();
        const disabled = () => page.locator(".keyrow button:disabled").count();
        await page.click('button:text-is("Neu belegen")');
        expect((await fields())[0]).toBe("Drücke Taste / Maus / Gamepad…");
        expect(await disabled()).toBe(1);
        await shot(page, "key-capture");
        await page.keyboard.press("Escape");
        expect(await fields()).toEqual(["F8", "— (optionale 2. Taste)"]);
        expect(await disabled()).toBe(0);
        expect(await page.locator(".settings").count()).toBe(1);
        await page.click('button:text-is("2. Taste")');
        await page.click('button:text-is("Abbrechen")');
        expect(await fields()).toEqual(["F8", "— (optionale 2. Taste)"]);
        await page.click("text=Experte");
        await page.click('button:text-is("Belegen") >> nth=1');
        await page.keyboard.press("Control+Shift+KeyK");
        expect((await fields())[1]).toBe("Ctrl + Shift + K");
        expect((await calls(page, "set_chan_binding")).at(-1)).toEqual({ slot: 1, code: "Ctrl+Shift+KeyK" });
        expect(await storage(page, "wk.channext")).toBe("Ctrl+Shift+KeyK");
        expect(await disabled()).toBe(0);
        await page.keyboard.press("Escape");
        expect(await page.locator(".settings").count()).toBe(0);
        expect(page.problems).toEqual([]);
    });
});

describe("overlay window", () => {
    it("renders the transparent pill and flashes on the second update", async () => {
        const page = await openPage(browser.context, pages.base, { label: "overlay" }, { width: 224, height: 52 });
        expect(await page.evaluate(() => document.documentElement.className)).toBe("overlay-mode");
        expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgba(0, 0, 0, 0)");
        await page.waitForFunction(() => window.__stub.emitted.some((e) => e.event === "overlay-ready"));
        await fire(page, "overlay-update", { channel: "Funk 1", size: "m" });
        expect(await page.getAttribute(".ovl", "class")).toBe("ovl ovl-m");
        await fire(page, "overlay-update", { channel: "Raid", size: "m" });
        expect(await page.getAttribute(".ovl", "class")).toBe("ovl ovl-m ovl-flash");
        await page.waitForTimeout(300);
        await shot(page, "overlay");
        await page.waitForFunction(() => !document.querySelector(".ovl-flash"), null, { timeout: 3000 });
        expect(page.problems).toEqual([]);
    });
});
