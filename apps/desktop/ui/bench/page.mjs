// Figures for the page: size of the built script and stylesheet (raw and Brotli), time from
// navigation to an interactive connect screen in Chromium, and the time one event takes to render
// with 500 chat lines and 64 roster rows on screen. Prints figures; asserts nothing.
//
//   npm run build && node bench/page.mjs          (TANDREL_UI_DIST picks another build)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { DIST, launchBrowser, openPage, startPageServer } from "../tests/e2e/fixture.js";
import { installBridge } from "../tests/support/bridge-stub.js";

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${s.at(-1).toFixed(2)} ms (n=${s.length})`;
};

function sizes() {
    const dir = join(DIST, "assets");
    for (const f of readdirSync(dir).filter((n) => /\.(js|css)$/.test(n))) {
        const raw = readFileSync(join(dir, f));
        const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
        console.log(`size ${f}: ${kib(statSync(join(dir, f)).size)} raw, ${kib(br.length)} Brotli`);
    }
}

// Marks, inside the page, the first frame after the create button exists and can be used.
const MARK_READY = `new MutationObserver((_, obs) => {
    if (document.querySelector(".card.connect button.primary:enabled")) {
        obs.disconnect();
        requestAnimationFrame(() => (window.__ready = performance.now()));
    }
}).observe(document, { childList: true, subtree: true });`;

async function loadTimes(browser, base, n) {
    const times = [];
    for (let i = 0; i < n; i++) {
        const page = await browser.context.newPage();
        await page.addInitScript(`(${installBridge.toString()})(window, {});`);
        await page.addInitScript(MARK_READY);
        await page.goto(`${base}/index.html`);
        await page.waitForFunction(() => window.__ready !== undefined);
        times.push(await page.evaluate(() => window.__ready));
        await page.close();
    }
    return times;
}

async function renderTimes(browser, base) {
    const page = await openPage(browser.context, base);
    return page.evaluate(async () => {
        const ui = (e) => window.__stub.fire("ui", e);
        const tick = () => new Promise((ok) => queueMicrotask(ok));
        const rows = (speaker) =>
            Array.from({ length: 64 }, (_, i) => ({
                user_id: `u${i}`,
                name: `Spieler ${i}`,
                you: i === 0,
                badge: i ? "DIREKT" : null,
                speaking: i === speaker,
                channel: `Kanal ${i % 4}`,
                secure: true,
            }));
        ui({ type: "status", connected: true, transmitting: false });
        ui({ type: "roster", participants: rows(-1) });
        for (let i = 0; i < 500; i++) ui({ type: "chat", from: `Spieler ${i % 64}`, text: `Zeile ${i} mit etwas Text` });
        await new Promise((ok) => setTimeout(ok, 50));
        const out = {};
        for (const [name, make] of [
            ["chat line", (i) => ({ type: "chat", from: "Bo", text: `neue Zeile ${i}` })],
            ["roster", (i) => ({ type: "roster", participants: rows(i % 64) })],
            ["net", (i) => ({ type: "net", peers: 63, up_kbps: i, down_kbps: i })],
        ]) {
            const commit = [];
            const layout = [];
            for (let i = 0; i < 200; i++) {
                const t0 = performance.now();
                ui(make(i));
                await tick();
                const t1 = performance.now();
                void document.body.offsetHeight;
                const t2 = performance.now();
                commit.push(t1 - t0);
                layout.push(t2 - t0);
                await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
            }
            out[name] = { commit, layout };
        }
        out.lines = document.querySelectorAll(".chatline").length;
        out.rows = document.querySelectorAll(".peer").length;
        return out;
    });
}

sizes();
const pages = await startPageServer();
const browser = await launchBrowser();
try {
    console.log(`load to interactive connect screen: ${stats(await loadTimes(browser, pages.base, 20))}`);
    const r = await renderTimes(browser, pages.base);
    console.log(`on screen: ${r.lines} chat lines, ${r.rows} roster rows`);
    for (const name of ["chat line", "roster", "net"]) {
        console.log(`event ${name}: render ${stats(r[name].commit)}`);
        console.log(`event ${name}: render + style + layout ${stats(r[name].layout)}`);
    }
} finally {
    await browser.close();
    await pages.close();
}
