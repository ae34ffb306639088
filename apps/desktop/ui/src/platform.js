// The one door to the desktop shell. The shell defines window.__TANDREL__ before any page
// script runs; tests put a stub in its place. Nothing else in the page touches it.

// A command's error text is shown as it is, without the "Error: " that String() would add.
export class CommandError extends Error {
    toString() {
        return this.message;
    }
}

function bridge() {
    const b = globalThis.window?.__TANDREL__;
    if (!b) throw new Error("no shell bridge");
    return b;
}

function call(fn) {
    try {
        return Promise.resolve(fn(bridge()));
    } catch (e) {
        return Promise.reject(e);
    }
}

export function windowLabel() {
    try {
        return String(bridge().label ?? "");
    } catch {
        return "";
    }
}

export function settings() {
    let s = {};
    try {
        s = bridge().settings || {};
    } catch {
        // no shell: every setting empty
    }
    const text = (v) => (typeof v === "string" ? v : "");
    return {
        serviceBase: text(s.serviceBase),
        signalingUrl: text(s.signalingUrl),
        releasesApiBase: text(s.releasesApiBase),
        rawBase: text(s.rawBase),
        repo: text(s.repo),
    };
}

export function invoke(name, args = {}) {
    return call((b) => b.invoke(name, args)).catch((e) => {
        throw new CommandError(e instanceof Error ? e.message : String(e));
    });
}

export const listen = (event, handler) => call((b) => b.listen(event, handler));
export const emit = (event, payload) => call((b) => b.emit(event, payload));
export const emitTo = (label, event, payload) => call((b) => b.emitTo(label, event, payload));
export const currentMonitor = () => call((b) => b.currentMonitor());
export const version = () => call((b) => b.version());
export const clipboardWrite = (text) => call((b) => b.clipboardWrite(text));

export const win = {
    exists: (label) => call((b) => b.window.exists(label)),
    create: (label, options) => call((b) => b.window.create(label, options)),
    close: (label) => call((b) => b.window.close(label)),
    setSize: (label, w, h) => call((b) => b.window.setSize(label, w, h)),
    setPosition: (label, x, y) => call((b) => b.window.setPosition(label, x, y)),
    setAlwaysOnTop: (label, on) => call((b) => b.window.setAlwaysOnTop(label, on)),
    setIgnoreCursorEvents: (label, on) => call((b) => b.window.setIgnoreCursorEvents(label, on)),
    show: (label) => call((b) => b.window.show(label)),
};

// Fire and forget: the page ignores the reply and failure of most commands.
export function fire(name, args) {
    invoke(name, args).catch(() => {});
}
