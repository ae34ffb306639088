import { describe, expect, it } from "vitest";
import { keyLabel } from "../../src/lib/keys.js";

describe("key labels", () => {
    it.each([
        ["Shift+KeyT", "Shift + T"],
        ["Foo+F8", "F8"],
        ["Ctrl+Alt+Meta+KeyK", "Ctrl + Alt + Meta + K"],
        ["F8", "F8"],
        ["Pad:3", "Gamepad-Taste 3"],
        ["Mouse:Unknown(5)", "Maustaste 8"],
        ["Mouse:WheelUp", "Mausrad ▲"],
        ["Mouse:WheelDown", "Mausrad ▼"],
        ["Mouse:WheelLeft", "Mausrad ◀"],
        ["Mouse:WheelRight", "Mausrad ▶"],
        ["Mouse:Middle", "Maus Middle"],
        ["Shift+Mouse:WheelUp", "Shift + Mausrad ▲"],
        ["", "—"],
        [null, "—"],
    ])("%j shows %j", (code, label) => {
        expect(keyLabel(code)).toBe(label);
    });
});
