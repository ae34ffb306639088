// What the Chromium tests run against: the built page served on loopback with the shell's kind of
// content security policy, the stub bridge injected before the page's scripts, Debian's Chromium
// and the real development server as the session service.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { installBridge } from "../support/bridge-stub.js";

const here = new URL(".", import.meta.url).pathname;
export const UI_DIR = resolve(here, "../..");
export const DIST = process.env.TANDREL_UI_DIST || join(UI_DIR, "dist");
export const SHOTS = process.env.TANDREL_UI_SHOTS || "";

function onPath(names) {
    for (const dir of (process.env.PATH || "").split(":")) {
        for (const n of names) {
            const p = join(dir || ".", n);
            if (existsSync(p)) return p;
        }
    }
    return null;
}

export function chromiumPath() {
    const p = process.env.TANDREL_CHROMIUM || onPath(["chromium", "chromium-browser", "google-chrome"]);
    if (!p) throw new Error("no Chromium: install Debian's chromium or set TANDREL_CHROMIUM");
    return p;
}

export function devserverPath() {
    const p = process.env.TANDREL_DEVSERVER;
    if (!p || !existsSync(p)) throw new Error("set TANDREL_DEVSERVER to the built tandrel-devserver");
    return p;
}

// Chromium without its own background traffic: this machine's network is closed.
const FLAGS = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
];

export async function launchBrowser() {
    // A profile of its own every run: no state or cache carried over.
    const profile = await mkdtemp(join(tmpdir(), "tandrel-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        args: FLAGS,
        viewport: { width: 960, height: 800 },
    });
    return {
        context,
        close: async () => {
            await context.close().catch(() => {});
            await rm(profile, { recursive: true, force: true });
        },
    };
}

const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
};

// Serves the built page and, under /api and /raw, what the release check asks for.
export async function startPageServer({ connect = [], releases = [], changelog = "# Changelog\n" } = {}) {
    if (!existsSync(join(DIST, "index.html"))) throw new Error(`no built page in ${DIST}: run npm run build`);
    const server = createServer((req, res) => {
        const url = new URL(req.url, "http://x");
        if (url.pathname.startsWith("/api/")) {
            res.writeHead(releases ? 200 : 404, { "content-type": "application/json" });
            return res.end(JSON.stringify(releases ?? { message: "Not Found" }));
        }
        if (url.pathname.startsWith("/raw/")) {
            res.writeHead(changelog ? 200 : 404, { "content-type": "text/plain" });
            return res.end(changelog ?? "404: Not Found");
        }
        const rel = url.pathname === "/" ? "/index.html" : url.pathname;
        const file = normalize(join(DIST, rel));
        if (!file.startsWith(DIST) || !existsSync(file) || !TYPES[extname(file)]) {
            res.writeHead(404);
            return res.end();
        }
        res.writeHead(200, {
            "content-type": TYPES[extname(file)],
            "content-security-policy": [
                "default-src 'self'",
                `connect-src 'self' ${connect.join(" ")}`,
                "img-src 'self' data:",
                "style-src 'self' 'unsafe-inline'",
                "script-src 'self'",
                "object-src 'none'",
                "base-uri 'self'",
                "frame-ancestors 'none'",
            ].join("; "),
        });
        res.end(readFileSync(file));
    });
    await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
    const base = `http://127.0.0.1:${server.address().port}`;
    return { base, close: () => new Promise((ok) => server.close(ok)) };
}

// The development server; its first line on stdout is the port.
export async function startDevserver(args = []) {
    const child = spawn(devserverPath(), ["--port", "0", ...args], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout });
    const port = await new Promise((ok, fail) => {
        lines.once("line", (l) => ok(Number(l)));
        child.once("exit", (code) => fail(new Error(`devserver exited with ${code}`)));
    });
    const exited = new Promise((ok) => child.once("exit", ok));
    return {
        base: `http://127.0.0.1:${port}`,
        ws: `ws://127.0.0.1:${port}`,
        stop: async () => {
            child.stdin.end("stop\n");
            const t = setTimeout(() => child.kill("SIGKILL"), 3000);
            await exited;
            clearTimeout(t);
        },
    };
}

// A page with the stub bridge; problems the page reports are collected in page.problems.
export async function openPage(context, base, bridge = {}, viewport = { width: 960, height: 800 }) {
    const page = await context.newPage();
    await page.setViewportSize(viewport);
    page.problems = [];
    page.on("pageerror", (e) => page.problems.push(`pageerror: ${e.message}`));
    page.on("console", (m) => m.type() === "error" && page.problems.push(`console: ${m.text()}`));
    page.on("dialog", (d) => {
        page.problems.push(`dialog: ${d.message()}`);
        d.dismiss();
    });
    const opts = {
        ...bridge,
        settings: { releasesApiBase: `${base}/api`, rawBase: `${base}/raw`, ...(bridge.settings || {}) },
    };
    await page.addInitScript(`(${installBridge.toString()})(window, ${JSON.stringify(opts)});`);
    await page.goto(`${base}/index.html`);
    await page.waitForSelector(bridge.label === "overlay" ? ".ovl" : ".screen");
    return page;
}

export const fire = (page, event, payload) =>
    page.evaluate(([e, p]) => window.__stub.fire(e, p), [event, payload]);
export const calls = (page, name) => page.evaluate((n) => window.__stub.named(n), name);
export const storage = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

export async function shot(page, name) {
    if (!SHOTS) return;
    await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// How far the page or any scrolling box inside it sticks out sideways, in CSS pixels.
export function horizontalOverflow(page) {
    return page.evaluate(() => {
        const out = [];
        const root = document.scrollingElement;
        if (root.scrollWidth > root.clientWidth) out.push(`page +${root.scrollWidth - root.clientWidth}`);
        for (const el of document.querySelectorAll("body *")) {
            const r = el.getBoundingClientRect();
            if (r.width && r.right > window.innerWidth + 0.5) out.push(`${el.className || el.tagName} right ${r.right}`);
            const style = getComputedStyle(el);
            if (/(auto|scroll)/.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1)
                out.push(`${el.className} scrolls +${el.scrollWidth - el.clientWidth}`);
        }
        return out;
    });
}

export function hasCommand(cmd) {
    return spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
}
