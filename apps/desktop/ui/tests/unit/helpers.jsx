// Mounting the main window against the stub bridge, with storage and the web services faked.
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

export const connected = { type: "status", connected: true, transmitting: false };
