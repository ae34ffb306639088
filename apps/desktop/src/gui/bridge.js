// The page's bridge to the shell, run in every window before any page script. The shell calls this
// function with {label, settings}; it defines window.__TANDREL__ and the function through which the
// shell delivers events, one batch of [event, payload] pairs per main-loop turn.
(function (init) {
    "use strict";
    const handlers = (window.webkit && window.webkit.messageHandlers) || {};

    function toError(e) {
        if (e instanceof Error) return e;
        if (typeof e === "string") return new Error(e);
        return new Error(e && e.message !== undefined ? String(e.message) : String(e));
    }

    function post(handler, message) {
        try {
            return handlers[handler].postMessage(message).catch((e) => {
                throw toError(e);
            });
        } catch (e) {
            return Promise.reject(toError(e));
        }
    }

    const platform = (op, fields) => post("tandrelPlatform", Object.assign({ op }, fields));
    const done = () => undefined;

    // event name -> Map(id -> handler)
    const listeners = new Map();
    let nextId = 1;

    function deliver(batch) {
        for (const [event, payload] of batch) {
            const set = listeners.get(event);
            if (!set) continue;
            for (const handler of Array.from(set.values())) {
                try {
                    handler(payload);
                } catch (e) {
                    console.error(e);
                }
            }
        }
    }

    const windowOps = Object.freeze({
        exists: (label) => platform("window_exists", { label: String(label) }),
        create: (label, options = {}) =>
            platform("window_create", { label: String(label), options: options || {} }).then(done),
        close: (label) => platform("window_close", { label: String(label) }).then(done),
        setSize: (label, width, height) =>
            platform("window_set_size", { label: String(label), width: Number(width), height: Number(height) }).then(
                done
            ),
        setPosition: (label, x, y) =>
            platform("window_set_position", { label: String(label), x: Number(x), y: Number(y) }).then(done),
        setAlwaysOnTop: (label, on) =>
            platform("window_set_always_on_top", { label: String(label), on: Boolean(on) }).then(done),
        setIgnoreCursorEvents: (label, on) =>
            platform("window_set_ignore_cursor_events", { label: String(label), on: Boolean(on) }).then(done),
        show: (label) => platform("window_show", { label: String(label) }).then(done),
    });

    const api = Object.freeze({
        label: String(init.label),
        settings: Object.freeze(Object.assign({}, init.settings)),
        invoke(name, args = {}) {
            return post("tandrelInvoke", { cmd: String(name), args: args === undefined ? {} : args });
        },
        listen(event, handler) {
            if (typeof handler !== "function") return Promise.reject(new Error("listen: the handler is not a function"));
            const name = String(event);
            const id = nextId++;
            if (!listeners.has(name)) listeners.set(name, new Map());
            listeners.get(name).set(id, handler);
            return Promise.resolve(() => {
                const set = listeners.get(name);
                if (!set) return;
                set.delete(id);
                if (set.size === 0) listeners.delete(name);
            });
        },
        emit(event, payload) {
            return platform("emit", { event: String(event), payload: payload === undefined ? null : payload }).then(done);
        },
        emitTo(label, event, payload) {
            return platform("emit_to", {
                label: String(label),
                event: String(event),
                payload: payload === undefined ? null : payload,
            }).then(done);
        },
        window: windowOps,
        currentMonitor: () => platform("current_monitor", {}),
        version: () => platform("version", {}),
        clipboardWrite: (text) => platform("clipboard_write", { text: String(text) }).then(done),
    });

    Object.defineProperty(window, "__tandrelDeliver", { value: deliver });
    Object.defineProperty(window, "__TANDREL__", { value: api, enumerable: true });
})
