// Small view parts that both screens share.
import { useEffect, useRef } from "preact/hooks";

export const cls = (...names) => names.filter(Boolean).join(" ");

export const LOGO = "/assets/tandrel-7tIkMVrx.png";

export function Brand({ small }) {
    return (
        <span class={cls("brand", small && "brand-small")}>
            tan<span class="brand-accent">drel</span>
        </span>
    );
}

export function GearButton({ ctl }) {
    return (
        <button type="button" class="gear" title="Audio-Einstellungen" onClick={ctl.toggleSettings}>
            ⚙
        </button>
    );
}

export function StreamerSwitch({ s, ctl }) {
    return (
        <button
            type="button"
            class={cls("streamer", s.streamer && "on")}
            title="Streamer-Modus: Link + PIN verbergen"
            onClick={ctl.toggleStreamer}
        >
            {s.streamer ? "🕶 Verborgen" : "👁 Sichtbar"}
        </button>
    );
}

// A read-only field that selects all of its text when it gets the focus.
export function LinkField({ value, hidden }) {
    return (
        <input
            class={cls("mono", "linkfield", hidden && "redacted")}
            readOnly
            value={value ?? ""}
            onFocus={(e) => e.currentTarget.select()}
            aria-label="Link"
        />
    );
}

export function Slider({ min, max, value, onInput, disabled, label }) {
    return (
        <input
            type="range"
            min={min}
            max={max}
            value={value}
            disabled={disabled}
            aria-label={label}
            onInput={(e) => onInput(Number(e.currentTarget.value))}
        />
    );
}

// The text of a key-capture button while its capture runs.
export const CANCEL = "Abbrechen";

// A titled row of the settings dialog.
export function Row({ title, children }) {
    return (
        <div class="setrow">
            <div class="settitle">{title}</div>
            {children}
        </div>
    );
}

// A button that shows one of two texts and is highlighted while on.
export function Flip({ on, onText, offText, onClick, disabled }) {
    return (
        <button type="button" class={cls("flip", on && "on")} disabled={disabled} onClick={onClick}>
            {on ? onText : offText}
        </button>
    );
}

// Keeps the end of a scrolling list in view whenever its content changes, and, while the list was
// at its end, also when the list's box shrinks (a banner or a longer log line above or below it).
export function useScrollToEnd(dep) {
    const ref = useRef(null);
    const follow = useRef(true);
    useEffect(() => {
        const el = ref.current;
        if (!el) return undefined;
        let lastTop = el.scrollTop;
        const atEnd = () => el.scrollHeight - el.scrollTop - el.clientHeight <= 2;
        // Only the reader scrolling back up stops the following; our own smooth scroll moves down.
        const onScroll = () => {
            if (el.scrollTop < lastTop - 1) follow.current = atEnd();
            else if (atEnd()) follow.current = true;
            lastTop = el.scrollTop;
        };
        el.addEventListener("scroll", onScroll, { passive: true });
        const Observer = globalThis.ResizeObserver;
        const resized = Observer
            ? new Observer(() => {
                  if (follow.current) el.scrollTop = el.scrollHeight;
                  lastTop = el.scrollTop;
              })
            : null;
        resized?.observe(el);
        return () => {
            el.removeEventListener("scroll", onScroll);
            resized?.disconnect();
        };
    }, []);
    useEffect(() => {
        const el = ref.current;
        follow.current = true;
        if (el && typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    }, [dep]);
    return ref;
}
