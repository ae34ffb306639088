import { describe, expect, it } from "vitest";
import { displayName, joinTarget, parseDirectLink, userIdFrom } from "../../src/lib/links.js";

const SERVICE = "https://web.host";

describe("join target", () => {
    it.each([
        ["https://other.host:8443/j/abc23", "https://other.host:8443", "abc23"],
        ["  http://10.0.0.1/j/Xy9 ", "http://10.0.0.1", "Xy9"],
        ["https://web.host/j/abc!def", "https://web.host", "abc"],
        ["https://web.host/j/", "https://web.host", "https://web.host/j/"],
        ["https://web.host/j//j/q7", "https://web.host", "q7"],
        ["abc23", SERVICE, "abc23"],
        ["see /j/code1 here", SERVICE, "code1"],
        ["HTTPS://upper.host/j/abc", SERVICE, "abc"],
        ["https://", SERVICE, "https://"],
    ])("%j joins at %s with code %s", (text, base, code) => {
        expect(joinTarget(text, SERVICE)).toEqual({ base, code });
    });
});

describe("direct links", () => {
    it("reads ws, room, token, name and uid", () => {
        expect(parseDirectLink(" tandrel://connect?ws=wss%3A%2F%2Fh%2Fws&room=r1&token=ab&name=Ada&uid=u1 ")).toEqual({
            ws: "wss://h/ws",
            room: "r1",
            token: "ab",
            name: "Ada",
            uid: "u1",
        });
        expect(parseDirectLink("vorlantix://x/y?room=r&ws=ws://127.0.0.1:9/ws")).toEqual({
            ws: "ws://127.0.0.1:9/ws",
            room: "r",
            token: null,
            name: null,
            uid: null,
        });
    });

    it.each([
        ["tandrel://connect?ws=wss://h/ws"],
        ["tandrel://connect?ws=&room=r"],
        ["tandrel://connect?room=r"],
        ["https://h/?ws=wss://h/ws&room=r"],
        ["not a link"],
        [""],
        [42],
    ])("%j is refused", (text) => {
        expect(parseDirectLink(text)).toBeNull();
    });

    it("empty name or uid count as absent, an empty token stays empty", () => {
        const d = parseDirectLink("tandrel://c?ws=wss://h&room=r&token=&name=&uid=");
        expect(d).toMatchObject({ token: "", name: null, uid: null });
    });
});

describe("user id and name", () => {
    it("keeps only the allowed characters, in order, cut to 64", () => {
        expect(userIdFrom("a/b c.d_e-f!ü")).toBe("abc.d_e-f");
        expect(userIdFrom("x".repeat(70))).toBe("x".repeat(64));
    });

    it("a uid of only refused characters becomes a random 8-character id", () => {
        const id = userIdFrom("/// ");
        expect(id).toMatch(/^[0-9a-f]{8}$/);
        expect(userIdFrom(null)).not.toBe(id);
    });

    it("a blank name becomes Commander", () => {
        expect(displayName("   ")).toBe("Commander");
        expect(displayName(" Ada ")).toBe("Ada");
    });
});
