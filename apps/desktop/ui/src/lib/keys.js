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
    const pieces = String(code).split("+");
    const key = pieces.pop();
    const mods = pieces.filter((p) => MODIFIERS.includes(p));
    return [...mods, keyName(key)].join(" + ");
}
