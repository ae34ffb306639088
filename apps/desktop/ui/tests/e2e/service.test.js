// Creating and joining sessions against the real development server.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, launchBrowser, openPage, shot, startDevserver, startPageServer, storage } from "./fixture.js";

let browser, pages, dev, shortLived, foreign;
const connect = [];

beforeAll(async () => {
    pages = await startPageServer({ connect });
    dev = await startDevserver(["--allow-origin", pages.base, "--max-pin-failures", "3"]);
    shortLived = await startDevserver(["--allow-origin", pages.base, "--session-ttl", "1"]);
    // A server the page's policy does not name, as a second program's server is for the first.
    foreign = await startDevserver(["--allow-origin", pages.base]);
    connect.push(dev.base, shortLived.base);
    browser = await launchBrowser();
});

afterAll(async () => {
    await browser?.close();
    await dev?.stop();
    await shortLived?.stop();
    await foreign?.stop();
    await pages?.close();
});

const open = (opts = {}) => openPage(browser.context, pages.base, { settings: { serviceBase: dev.base }, ...opts });

async function createFromNode(server) {
    const res = await fetch(`${server.base}/session`, { method: "POST" });
    return res.json();
}

async function join(page, linkOrCode, pin) {
    await page.fill("#joinlink", linkOrCode);
    await page.fill("#joinpin", pin);
    await page.press("#joinpin", "Enter");
}

const logLine = (page) => page.locator(".err").textContent();

// Joins and waits until the service has answered and the page is no longer busy.
async function joinAndWait(page, linkOrCode, pin) {
    const answered = page.waitForResponse((r) => r.url().endsWith("/join") && r.request().method() === "POST");
    await join(page, linkOrCode, pin);
    await answered;
    await page.waitForSelector("button:has-text('BEITRETEN'):enabled");
}

describe("session service", () => {
    it("create shows the link and the PIN and connects with the session's room and token", async () => {
        const page = await open();
        await page.fill("#name", "Ada");
        await page.click("text=SESSION ERSTELLEN (HOST)");
        await page.waitForSelector(".sessbox .pin");
        const link = await page.inputValue(".sessbox .linkfield");
        const pin = await page.textContent(".sessbox .pin");
        expect(link).toMatch(new RegExp(`^${dev.base}/j/[a-z2-9]{8}$`));
        expect(pin).toMatch(/^\d{6}$/);
        await page.waitForFunction(() => window.__stub.named("connect").length === 1);
        const [args] = await calls(page, "connect");
        expect(args).toMatchObject({ server: `${dev.ws}/ws`, name: "Ada", certSha256: null, relayEnabled: false });
        expect(args.room).toMatch(/^s-[0-9a-f]{16}$/);
        expect(args.token).toMatch(/^[0-9a-f]{32}$/);
        expect(JSON.parse(await storage(page, "wk.form"))).toEqual({ name: "Ada" });
        await page.click("text=LINK + PIN KOPIEREN");
        expect(await page.evaluate(() => window.__stub.clipboard)).toEqual([`${link}\nPIN: ${pin}`]);
        await shot(page, "connect-session");
        expect(page.problems).toEqual([]);

        // A player pastes the link (its host, not the configured one) and joins with the PIN.
        const player = await open({ settings: { serviceBase: "http://127.0.0.1:9" } });
        await joinAndWait(player, link, "000000".replace(/./g, (_, i) => (Number(pin[i]) + 1) % 10));
        expect(await logLine(player)).toBe("Error: Falsche PIN");
        expect(await player.isEnabled("text=BEITRETEN")).toBe(true);
        await join(player, link, pin);
        await player.waitForFunction(() => window.__stub.named("connect").length === 1);
        const [joined] = await calls(player, "connect");
        expect(joined).toMatchObject({ server: args.server, room: args.room, token: args.token });
        expect(joined.userId).not.toBe(args.userId);
        expect(await player.inputValue(".sessbox .linkfield")).toBe(link);
        expect(await player.textContent(".sessbox .pin")).toBe(pin);
        expect(await player.isVisible(".err")).toBe(false);
        expect(player.problems.filter((p) => !p.includes("403"))).toEqual([]);
    });

    it("a bare code is joined at the configured service", async () => {
        const s = await createFromNode(dev);
        const page = await open();
        await join(page, s.code, s.pin);
        await page.waitForFunction(() => window.__stub.named("connect").length === 1);
        expect((await calls(page, "connect"))[0].room).toBe(s.room);
    });

    it("an expired code is not found", async () => {
        const s = await createFromNode(shortLived);
        await new Promise((r) => setTimeout(r, 1300));
        const page = await open();
        await joinAndWait(page, s.link, s.pin);
        expect(await logLine(page)).toBe("Error: Session nicht gefunden / abgelaufen");
        expect(await calls(page, "connect")).toEqual([]);
    });

    it("too many wrong PINs lock the session, also for the right one", async () => {
        const s = await createFromNode(dev);
        const wrong = s.pin === "111111" ? "222222" : "111111";
        const page = await open();
        for (const expected of ["Error: Falsche PIN", "Error: Falsche PIN", "Error: Zu viele Versuche — Session gesperrt"]) {
            await joinAndWait(page, s.link, wrong);
            expect(await logLine(page)).toBe(expected);
        }
        await joinAndWait(page, s.link, s.pin);
        expect(await logLine(page)).toBe("Error: Zu viele Versuche — Session gesperrt");
        expect(await calls(page, "connect")).toEqual([]);
    });

    it("a link of a server the program does not serve is refused in a German sentence", async () => {
        const s = await createFromNode(foreign);
        const page = await open();
        await join(page, s.link, s.pin);
        await page.waitForSelector(".err");
        const host = new URL(foreign.base).host;
        expect(await logLine(page)).toBe(
            `Error: Der Link gehört zu ${host}, dieses Programm kann aber nur Sessions seines eigenen Dienstes (${new URL(dev.base).host}) beitreten.`,
        );
        expect(await calls(page, "connect")).toEqual([]);
        expect(await page.isEnabled("text=BEITRETEN")).toBe(true);
    });

    it("an unreachable service shows the browser's own error", async () => {
        const page = await open({ settings: { serviceBase: "http://127.0.0.1:9" } });
        await page.click("text=SESSION ERSTELLEN (HOST)");
        await page.waitForSelector(".err");
        expect(await logLine(page)).toMatch(/^TypeError: /);
        expect(await page.isEnabled("text=SESSION ERSTELLEN (HOST)")).toBe(true);
    });
});
