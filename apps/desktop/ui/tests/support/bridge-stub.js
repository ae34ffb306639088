// A stand-in for the shell's window.__TANDREL__, used by the unit tests (happy-dom) and, as
// source text injected before the page's scripts, by the Chromium tests. It must stay one
// self-contained function.
//
// It records every command in __stub.calls and answers from opts.replies (a value, or
// {error: "text"} to reject); __stub.fire(event, payload) delivers an event to the page.
export function installBridge(win, opts = {}) {
    const calls = [];
    const windowCalls = [];
    const listeners = new Map();
    const windows = new Set(opts.windows || []);
    const replies = {
        list_audio_devices: [["Mikro A", "Headset"], ["Lautsprecher", "Headset"]],
        is_store_build: false,
        take_pending_deeplink: null,
        ...(opts.replies || {}),
    };
    const reply = (value) =>
        value && typeof value === "object" && "error" in value
            ? Promise.reject(new Error(value.error))
            : Promise.resolve(value === undefined ? null : value);
    const deliver = (event, payload) => {
        for (const h of [...(listeners.get(event) || [])]) h(payload);
    };
    const op = (name) => (label, ...args) => {
        windowCalls.push({ op: name, label, args });
        if (name === "create") windows.add(label);
        if (name === "close") windows.delete(label);
        return reply((opts.windowReplies || {})[name]);
    };
    win.__stub = {
        calls,
        windowCalls,
        emitted: [],
        clipboard: [],
        windows,
        fire: deliver,
        listenerCount: (event) => (listeners.get(event) || new Set()).size,
        setReply: (name, value) => {
            replies[name] = value;
        },
        named: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    };
    win.__TANDREL__ = {
        label: opts.label || "main",
        settings: {
            serviceBase: "http://service.invalid",
            signalingUrl: "wss://service.invalid/ws",
            releasesApiBase: "http://api.invalid",
            rawBase: "http://raw.invalid",
            repo: "owner/tandrel",
            ...(opts.settings || {}),
        },
        invoke(name, args = {}) {
            calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
            const r = replies[name];
            return reply(typeof r === "function" ? r(args) : r);
        },
        listen(event, handler) {
            if (!listeners.has(event)) listeners.set(event, new Set());
            listeners.get(event).add(handler);
            return Promise.resolve(() => listeners.get(event).delete(handler));
        },
        emit(event, payload) {
            win.__stub.emitted.push({ to: "*", event, payload });
            setTimeout(() => deliver(event, payload), 0);
            return Promise.resolve();
        },
        emitTo(label, event, payload) {
            win.__stub.emitted.push({ to: label, event, payload });
            if (label !== this.label && !windows.has(label)) return Promise.reject(new Error(`no window ${label}`));
            return Promise.resolve();
        },
        window: {
            exists: (label) => {
                windowCalls.push({ op: "exists", label, args: [] });
                return Promise.resolve(windows.has(label));
            },
            create: op("create"),
            close: op("close"),
            setSize: op("setSize"),
            setPosition: op("setPosition"),
            setAlwaysOnTop: op("setAlwaysOnTop"),
            setIgnoreCursorEvents: op("setIgnoreCursorEvents"),
            show: op("show"),
        },
        currentMonitor: () => Promise.resolve(opts.monitor === undefined ? null : opts.monitor),
        version: () => Promise.resolve(opts.version || "0.2.0"),
        clipboardWrite: (text) => {
            win.__stub.clipboard.push(text);
            return Promise.resolve();
        },
    };
    return win.__stub;
}
