// Mounting the main window against the stub bridge, with storage and the web services faked.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { act, cleanup, render } from "@testing-library/preact";
import { vi } from "vitest";
import { MainView } from "../../src/views/MainView.jsx";
import { installBridge } from "../support/bridge-stub.js";

// routes: URL → {status, body} or a function (url, init) → that; anything else fails like a network error.
export function fakeFetch(routes = {}) {
    const fetch = vi.fn(async (url, init) => {
        let r = routes[url];
        if (typeof r === "function") r = r(url, init);
        if (!r) throw new TypeError("Failed to fetch");
        const body = typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? null);
        return new Response(body, { status: r.status ?? 200 });
    });
    vi.stubGlobal("fetch", fetch);
    return fetch;
}

export async function flush() {
    await act(async () => {
        for (let i = 0; i < 5; i++) await Promise.resolve();
    });
}

export async function mountMain({ storage = {}, routes = {}, ...bridge } = {}) {
    localStorage.clear();
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    const fetch = fakeFetch(routes);
    const stub = installBridge(window, bridge);
    const view = render(<MainView />);
    await flush();
    const fire = async (event, payload) => {
        await act(() => stub.fire(event, payload));
        await flush();
    };
    const ui = (ev) => fire("ui", ev);
    return { ...view, stub, fetch, fire, ui };
}

export function teardown() {
    cleanup();
    vi.unstubAllGlobals();
    vi.useRealTimers();
    localStorage.clear();
    delete window.__TANDREL__;
}

export const me = (extra = {}) => ({
    user_id: "me1",
    name: "Ada",
    you: true,
    badge: null,
    speaking: false,
    channel: "Funk 1",
    secure: true,
    ...extra,
});

export const peer = (user_id, extra = {}) => ({
    user_id,
    name: user_id.toUpperCase(),
    you: false,
    badge: "DIREKT",
    speaking: false,
    channel: "Funk 1",
    secure: true,
    ...extra,
});


// The engine's own notifications, as its writer produced them at build time (ui_event_samples in the
// engine's tests writes the file; ctest names it in TANDREL_UI_EVENTS, else the default build
// directory is looked in). The page's tests take these, not copies of their own, so that the two
// sides cannot drift apart on a field name.
let engineSamples = null;
export function engineEvent(name) {
    if (!engineSamples) {
        const here = path.dirname(fileURLToPath(import.meta.url));
        const file =
            process.env.TANDREL_UI_EVENTS ||
            path.resolve(here, "../../../../../build/apps/sorventil-core/tests/room/ui-events.json");
        if (!fs.existsSync(file))
            throw new Error(`no engine notifications at ${file}: build the C++ tests first (target ui_event_fixture)`);
        engineSamples = JSON.parse(fs.readFileSync(file, "utf8"));
    }
    if (!(name in engineSamples)) throw new Error(`the engine wrote no notification named ${name}`);
    return structuredClone(engineSamples[name]);
}

// The engine's "connected" notification, which most cases start with.
export const connected = engineEvent("connected");
