import { describe, expect, it } from "vitest";
import { addKnown, canon, canRemove, chipLabels, chips, cutName, cycleTarget } from "../../src/lib/channels.js";

const row = (user_id, channel, extra = {}) => ({ user_id, name: user_id, you: false, badge: null, speaking: false, channel, secure: true, ...extra });

describe("channel names", () => {
    it("canonical form trims and lower-cases", () => {
        expect(canon("  FUNK 1 ")).toBe("funk 1");
        expect(canon("Straße")).toBe("straße");
        expect(canon(null)).toBe("");
    });

    it("adding keeps the first spelling, cuts to 32 code units and skips blanks", () => {
        expect(addKnown(["Funk 1"], " funk 1 ")).toEqual(["Funk 1"]);
        expect(addKnown(["Funk 1"], "  Raid  ")).toEqual(["Funk 1", "Raid"]);
        expect(addKnown(["Funk 1"], "   ")).toEqual(["Funk 1"]);
        expect(addKnown([], "x".repeat(40))).toEqual(["x".repeat(32)]);
    });

    it("a cut never splits a surrogate pair", () => {
        const name = "a".repeat(31) + "😀";
        expect(cutName(name)).toBe("a".repeat(31));
        expect(cutName("a".repeat(30) + "😀")).toBe("a".repeat(30) + "😀");
    });
});

describe("chips", () => {
    it("a roster peer in the default channel written in capitals counts in Funk 1", () => {
        const roster = [row("me", "Funk 1", { you: true }), row("p1", "  FUNK 1 ")];
        expect(chips(["Funk 1"], "Funk 1", roster)).toEqual([
            { label: "Funk 1", count: 2, active: true, removable: false },
        ]);
    });

    it("walks known channels, the current one, then the roster", () => {
        const roster = [row("me", "Raid", { you: true }), row("p1", "Lobby"), row("p2", "lobby")];
        expect(chipLabels(["Funk 1", "Alpha"], "Raid", roster)).toEqual(["Funk 1", "Alpha", "Raid", "Lobby"]);
        const c = chips(["Funk 1", "Alpha"], "Raid", roster);
        expect(c.map((x) => [x.label, x.count, x.removable])).toEqual([
            ["Funk 1", 0, false],
            ["Alpha", 0, true],
            ["Raid", 1, false],
            ["Lobby", 2, false],
        ]);
    });

    it("a channel that the roster uses cannot be removed, nor the default channel", () => {
        const roster = [row("me", "Funk 1", { you: true }), row("p1", "Alpha ")];
        expect(canRemove("alpha", roster)).toBe(false);
        expect(canRemove("funk 1", [])).toBe(false);
        expect(canRemove("beta", roster)).toBe(true);
    });
});

describe("cycling", () => {
    it.each([
        [["A"], "A", 1, null],
        [["A", "B", "C"], "B", -1, "A"],
        [["A", "B", "C"], "B", 1, "C"],
        [["A", "B", "C"], "C", 1, "A"],
        [["A", "B", "C"], "a", -1, "C"],
        [["A", "B", "C"], "Z", 1, "B"],
    ])("%j from %j by %d goes to %j", (labels, current, d, target) => {
        expect(cycleTarget(labels, current, d)).toBe(target);
    });
});
