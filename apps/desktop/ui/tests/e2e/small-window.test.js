// The session and connect screens at the window's smallest and default sizes: nothing overlaps,
// nothing is cut, nothing moves under the pointer, new things come into view, the chat keeps its end.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fire, launchBrowser, openPage, startDevserver, startPageServer } from "./fixture.js";

let browser, pages, dev;
const connect = [];

beforeAll(async () => {
    pages = await startPageServer({ connect, releases: [{ tag_name: "v1.0.0", body: "## 1.0.0\n- neu\n- mehr\n- noch mehr\n- und noch mehr" }] });
    dev = await startDevserver(["--allow-origin", pages.base]);
    connect.push(dev.base);
    browser = await launchBrowser();
});

afterAll(async () => {
    await browser?.close();
    await dev?.stop();
    await pages?.close();
});

const SIZES = [
    { width: 720, height: 600 },
    { width: 960, height: 800 },
];

const row = (user_id, name, extra = {}) => ({ user_id, name, you: false, badge: "DIREKT", speaking: false, channel: "Funk 1", secure: true, ...extra });
const ROSTER = [{ ...row("ada", "Ada"), you: true, badge: null }, row("bo", "Bo"), row("cy", "Cy", { badge: "RELAY (TURN)" }), row("di", "Di")];

// Every visible part of the screen, each clipped by the scrolling boxes around it; pairs of parts
// (neither inside the other) whose visible parts cover each other.
function overlaps(page) {
    return page.evaluate(() => {
        const PARTS =
            "button, input, .colhead, .peer, .chatline, .ptthint, .footlog, .encfoot, .netbar > span, .master > span, .updnotes, .updhead b, .sigbanner > span, .lblrow b, .pinrow > span, .pin, .lbl, .help, .err, .tagline";
        const visible = (el) => {
            let r = el.getBoundingClientRect();
            let box = { l: r.left, t: r.top, r: r.right, b: r.bottom };
            for (let a = el.parentElement; a; a = a.parentElement) {
                const st = getComputedStyle(a);
                if (st.overflowX === "visible" && st.overflowY === "visible") continue;
                const c = a.getBoundingClientRect();
                box = { l: Math.max(box.l, c.left), t: Math.max(box.t, c.top), r: Math.min(box.r, c.right), b: Math.min(box.b, c.bottom) };
            }
            return box.r - box.l > 0.5 && box.b - box.t > 0.5 ? box : null;
        };
        const name = (el) => `${el.tagName.toLowerCase()}.${el.className}:"${el.textContent.slice(0, 24)}"`;
        const list = [...document.querySelectorAll(".screen *")]
            .filter((el) => el.matches(PARTS) && !el.closest(".settings-overlay"))
            .map((el) => ({ el, box: visible(el) }))
            .filter((x) => x.box);
        const out = [];
        for (let i = 0; i < list.length; i++)
            for (let j = i + 1; j < list.length; j++) {
                const a = list[i], b = list[j];
                if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
                const w = Math.min(a.box.r, b.box.r) - Math.max(a.box.l, b.box.l);
                const h = Math.min(a.box.b, b.box.b) - Math.max(a.box.t, b.box.t);
                if (w > 1 && h > 1) out.push(`${name(a.el)} × ${name(b.el)}`);
            }
        return out;
    });
}

// Buttons and fields whose text (or placeholder) is wider than the box that shows it.
function cutTexts(page) {
    return page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre";
        document.body.append(probe);
        const out = [];
        for (const el of document.querySelectorAll(".screen button, .screen input:not([type=range]):not([type=checkbox])")) {
            if (!el.getClientRects().length) continue;
            const st = getComputedStyle(el);
            const inner = el.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
            let need = el.scrollWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
            if (el.tagName === "INPUT") {
                if (el.value || !el.placeholder || el.readOnly) continue;
                probe.style.font = st.font;
                probe.style.letterSpacing = st.letterSpacing;
                probe.textContent = el.placeholder;
                need = probe.getBoundingClientRect().width;
            }
            if (need > inner + 1) out.push(`${el.textContent || el.placeholder}: ${need.toFixed(0)} > ${inner.toFixed(0)}`);
        }
        probe.remove();
        return out;
    });
}

const inView = (page, sel) =>
    page.evaluate((s) => {
        const r = document.querySelector(s)?.getBoundingClientRect();
        return !!r && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
    }, sel);

// Creates a session at the development server and lets the engine report the room.
async function hostedSession(size) {
    const page = await openPage(browser.context, pages.base, { settings: { serviceBase: dev.base } }, size);
    await page.click("text=SESSION ERSTELLEN (HOST)");
    await page.waitForFunction(() => window.__stub.named("connect").length === 1);
    await page.evaluate((roster) => {
        const ui = (e) => window.__stub.fire("ui", e);
        ui({ type: "status", connected: true, transmitting: false });
        ui({ type: "roster", participants: roster });
        for (let i = 0; i < 40; i++) ui({ type: "chat", from: i % 2 ? "Bo" : "Cy", text: `Zeile ${i}` });
    }, ROSTER);
    await page.waitForSelector(".sessbox-live");
    return page;
}

describe.each(SIZES)("at $width × $height", (size) => {
    it("the session screen with the share box and the update bar: nothing overlaps, nothing is cut, the footer stays", async () => {
        const page = await hostedSession(size);
        await page.waitForSelector(".updbar");
        const check = async () => {
            expect(await overlaps(page)).toEqual([]);
            expect(await cutTexts(page)).toEqual([]);
            expect(await page.evaluate(() => document.querySelector(".screen.app").scrollHeight - window.innerHeight)).toBeLessThanOrEqual(0);
            expect(await inView(page, ".encfoot")).toBe(true);
            expect(await inView(page, ".talk-controls")).toBe(true);
        };
        await check();
        await page.evaluate(() => {
            window.__stub.fire("ui", { type: "status", connected: true, transmitting: true });
            window.__stub.fire("ui", { type: "signaling", up: false });
        });
        await page.waitForSelector(".sigbanner");
        await check();
        expect(page.problems).toEqual([]);
    });

    it("without the update bar the participants heading and two rows are in view beside the share box", async () => {
        const page = await hostedSession(size);
        await page.click(".updbar .xbtn");
        expect(await overlaps(page)).toEqual([]);
        const shown = await page.evaluate(() => {
            const area = document.querySelector(".rostercol .colscroll").getBoundingClientRect();
            const controls = document.querySelector(".talk-controls").getBoundingClientRect();
            const bottom = Math.min(area.bottom, controls.top);
            const whole = (el) => {
                const r = el.getBoundingClientRect();
                return r.top >= area.top && r.bottom <= bottom + 0.5;
            };
            const heading = [...document.querySelectorAll(".rostercol .colhead")].find((h) => h.textContent.startsWith("Teilnehmer"));
            return { heading: whole(heading), rows: [...document.querySelectorAll(".peer")].filter(whole).length };
        });
        expect(shown.heading).toBe(true);
        expect(shown.rows).toBeGreaterThanOrEqual(2);

        // A log line, and a longer one after it, move no button under the pointer.
        const where = () => page.evaluate(() => [...document.querySelectorAll(".screen.app button")].map((b) => `${b.textContent}@${Math.round(b.getBoundingClientRect().top)}`));
        const before = await where();
        await fire(page, "ui", { type: "log", text: "Room 7/8 — Audioqualität kann leiden" });
        await page.waitForSelector(".footlog:not(:empty)");
        expect(await where()).toEqual(before);
        await fire(page, "ui", { type: "log", text: "Reconnect fehlgeschlagen (connection refused) - neuer Versuch in 30s. ".repeat(3) });
        expect(await where()).toEqual(before);
        expect(await overlaps(page)).toEqual([]);
    });

    it("the chat keeps its newest line in view when its column shrinks", async () => {
        const page = await hostedSession(size);
        // The shell's WebKit has no scroll anchoring; without it Chromium loses the end as WebKit does.
        await page.addStyleTag({ content: "* { overflow-anchor: none !important; }" });
        await page.click(".updbar .xbtn");
        // How far the list is from its end, once it has stopped moving (a smooth scroll may still run).
        const gap = () => page.evaluate(async () => {
            const c = document.querySelector(".chatlog");
            const frame = () => new Promise((ok) => requestAnimationFrame(ok));
            const top = c.scrollTop;
            for (let i = 0; i < 3; i++) await frame();
            return c.scrollTop === top ? c.scrollHeight - c.scrollTop - c.clientHeight : Infinity;
        });
        await expect.poll(gap).toBeLessThanOrEqual(2);
        // The reader sits at the end; this also ends any smooth scroll still under way.
        await page.evaluate(() => {
            const c = document.querySelector(".chatlog");
            c.scrollTop = c.scrollHeight;
        });
        await fire(page, "ui", { type: "signaling", up: false });
        await page.waitForSelector(".sigbanner");
        await expect.poll(gap).toBeLessThanOrEqual(2);
        await fire(page, "ui", { type: "log", text: "Signaling verloren - automatischer Reconnect laeuft. ".repeat(4) });
        await expect.poll(gap).toBeLessThanOrEqual(2);
        // Read back: the reader who scrolled up keeps the place, a shrink does not pull them down.
        await page.evaluate(() => (document.querySelector(".chatlog").scrollTop = 0));
        await fire(page, "ui", { type: "signaling", up: true });
        await page.waitForFunction(() => !document.querySelector(".sigbanner"));
        expect(await page.evaluate(() => document.querySelector(".chatlog").scrollTop)).toBe(0);
    });

    it("the connect screen: the new link and PIN come into view, a red line moves no button, nothing is cut", async () => {
        const page = await openPage(browser.context, pages.base, { settings: { serviceBase: dev.base } }, size);
        await page.waitForSelector(".updbar");
        await page.click(".kvcorner");
        expect(await cutTexts(page)).toEqual([]);
        const where = () => page.evaluate(() => [...document.querySelectorAll(".card button")].map((b) => `${b.textContent}@${Math.round(b.getBoundingClientRect().top)}`));
        const before = await where();
        await fire(page, "deeplink", "kein Link");
        await page.waitForSelector(".err");
        expect(await where()).toEqual(before);
        await page.click("text=SESSION ERSTELLEN (HOST)");
        await page.waitForSelector(".sessbox .pin");
        await expect.poll(() => inView(page, ".sessbox .linkfield")).toBe(true);
        expect(await inView(page, ".sessbox .pin")).toBe(true);
        expect(await inView(page, ".sessbox button.wide")).toBe(true);
        expect(await overlaps(page)).toEqual([]);
        expect(await cutTexts(page)).toEqual([]);
    });
});

describe("settings dialog", () => {
    it("Tab and Shift+Tab stay inside the open dialog", async () => {
        const page = await hostedSession(SIZES[0]);
        await page.click(".hdr .gear");
        await page.waitForSelector(".settings");
        const inside = () => page.evaluate(() => !!document.activeElement?.closest(".settings"));
        for (const key of ["Tab", "Shift+Tab"]) {
            for (let i = 0; i < 40; i++) {
                await page.keyboard.press(key);
                expect(await inside(), `${key} #${i + 1}`).toBe(true);
            }
        }
        await page.click("text=Experte");
        for (let i = 0; i < 60; i++) {
            await page.keyboard.press("Tab");
            expect(await inside(), `Tab #${i + 1} on the expert tab`).toBe(true);
        }
    });
});

describe("overlay window", () => {
    // The window at the size the main window gives it, as the shell makes it.
    it.each(["s", "m", "l"])("size %s shows a channel name of 32 characters whole and keeps to its corner", async (size) => {
        const { OVERLAY_SIZES } = await import("../../src/lib/overlay.js");
        const [width, height] = OVERLAY_SIZES[size];
        const page = await openPage(browser.context, pages.base, { label: "overlay" }, { width, height });
        await page.waitForFunction(() => window.__stub.emitted.some((e) => e.event === "overlay-ready"));
        const pill = () =>
            page.evaluate(() => {
                const p = document.querySelector(".ovl").getBoundingClientRect();
                const name = document.querySelector(".ovl > span:last-child");
                return { left: p.left, right: p.right, cut: name.scrollWidth > name.clientWidth + 0.5, width: window.innerWidth };
            });
        for (const name of ["Kanal mit zweiunddreißig Zeichen", "Mannschaftsbesprechung Abend 123"]) {
            await fire(page, "overlay-update", { channel: name, size, pos: "tc" });
            const p = await pill();
            expect(p.left, name).toBeGreaterThanOrEqual(0);
            expect(p.right, name).toBeLessThanOrEqual(p.width);
            expect(p.cut, name).toBe(false);
        }
        for (const [pos, side] of [["tl", "left"], ["br", "right"]]) {
            await fire(page, "overlay-update", { channel: "Funk 1", size, pos });
            const p = await pill();
            expect(side === "left" ? p.left : p.width - p.right, pos).toBeLessThanOrEqual(1);
        }
        expect(page.problems).toEqual([]);
    });
});
