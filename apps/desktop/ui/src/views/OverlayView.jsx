// The overlay window: one pill with the current channel that lights up when it changes.
import { useEffect, useState } from "preact/hooks";
import * as platform from "../platform.js";
import { cls } from "./parts.jsx";

const FLASH_MS = 1500;
const SIZES = ["s", "m", "l"];

export function OverlayView() {
    const [view, setView] = useState({ channel: "", size: "m", side: "c", flash: false });

    useEffect(() => {
        let alive = true;
        let first = true;
        let timer = null;
        let unlisten = null;
        const own = platform.windowLabel() || "overlay";
        platform.win.setIgnoreCursorEvents(own, true).catch(() => {});
        const onUpdate = (p) => {
            if (!alive) return;
            const channel = typeof p?.channel === "string" ? p.channel : "";
            const size = SIZES.includes(p?.size) ? p.size : "m";
            const side = /^[tb][lcr]$/.test(p?.pos) ? p.pos[1] : "c";
            if (first) {
                first = false;
                setView({ channel, size, side, flash: false });
                return;
            }
            setView({ channel, size, side, flash: true });
            clearTimeout(timer);
            timer = setTimeout(() => alive && setView((v) => ({ ...v, flash: false })), FLASH_MS);
        };
        // Ask for the first update only once the answer can be heard.
        const ready = () => alive && platform.emit("overlay-ready", null).catch(() => {});
        platform.listen("overlay-update", onUpdate).then(
            (un) => {
                if (alive) unlisten = un;
                else un?.();
                ready();
            },
            ready,
        );
        return () => {
            alive = false;
            clearTimeout(timer);
            unlisten?.();
        };
    }, []);

    return (
        <div class={cls("ovl-row", `ovl-at-${view.side}`)}>
            <div class={cls("ovl", `ovl-${view.size}`, view.flash && "ovl-flash")}>
                <span class="ovl-icon">📻</span>
                <span class="ovl-name">{view.channel || "—"}</span>
            </div>
        </div>
    );
}
