// Labels for key codes such as "Shift+KeyT", "Mouse:WheelUp" or "Pad:3".

const MODIFIERS = ["Ctrl", "Alt", "Shift", "Meta"];
const WHEEL = { WheelUp: "Mausrad ▲", WheelDown: "Mausrad ▼", WheelLeft: "Mausrad ◀", WheelRight: "Mausrad ▶" };

function keyName(key) {
    if (key.startsWith("Pad:")) return `Gamepad-Taste ${key.slice(4)}`;
    if (key.startsWith("Mouse:")) {
        const name = key.slice(6);
        if (WHEEL[name]) return WHEEL[name];
        const m = /Unknown\((\d+)\)/.exec(name);
        if (m) return `Maustaste ${Number(m[1]) + 3}`;
        return `Maus ${name}`;
    }
    return key.replace(/^Key/, "");
}

export function keyLabel(code) {
    if (!code) return "—";
    const parts = String(code).split("+");
    const key = parts.pop();
    const mods = parts.filter((p) => MODIFIERS.includes(p));
    return [...mods, keyName(key)].join(" + ");
}

const MODIFIER_KEYS = new Set(["ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"]);

// The code of a key pressed in the page, in the same form ("Ctrl+Shift+KeyT", "F8"); null for a
// modifier on its own, which waits for the key it goes with.
export function keyCode(e) {
    const key = String(e?.code ?? "");
    if (!key || MODIFIER_KEYS.has(key)) return null;
    const mods = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Meta"].filter(Boolean);
    return [...mods, key].join("+");
}
