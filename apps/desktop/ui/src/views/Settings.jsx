// The settings dialog over either screen: a backdrop, a header that stays, two tabs.
import { useEffect, useRef } from "preact/hooks";
import { keepTabInside } from "./focus.js";
import { cls } from "./parts.jsx";
import { ExpertTab } from "./SettingsExpert.jsx";
import { SimpleTab } from "./SettingsSimple.jsx";

export function Settings({ s, ctl }) {
    const dialog = useRef(null);
    useEffect(() => {
        const onKey = (e) => {
            if (ctl.settingsKey(e)) e.preventDefault();
            keepTabInside(e, dialog.current);
        };
        // Keyboard users land in the dialog and go back to where they were when it closes.
        const before = document.activeElement;
        document.addEventListener("keydown", onKey);
        dialog.current?.focus();
        return () => {
            document.removeEventListener("keydown", onKey);
            // However the dialog went (leaving the session closes it too), a capture ends with it.
            ctl.cancelCapture();
            if (before?.isConnected && typeof before.focus === "function") before.focus();
        };
    }, [ctl]);
    const tab = (id, text) => (
        <button type="button" role="tab" aria-selected={s.settingsTab === id} class={cls("tab", s.settingsTab === id && "on")} onClick={() => ctl.setTab(id)}>
            {text}
        </button>
    );
    return (
        <div
            class="settings-overlay"
            onClick={(e) => {
                if (e.target === e.currentTarget) ctl.closeSettings();
            }}
        >
            <div class="settings" role="dialog" aria-modal="true" aria-label="Einstellungen" tabIndex={-1} ref={dialog}>
                <div class="settings-head">
                    <b>Einstellungen</b>
                    <button type="button" class="xbtn" title="Schließen" onClick={ctl.closeSettings}>
                        ×
                    </button>
                </div>
                <div class="tabs" role="tablist">
                    {tab("simple", "Einfach")}
                    {tab("expert", "Experte")}
                </div>
                {s.settingsTab === "expert" ? <ExpertTab s={s} ctl={ctl} /> : <SimpleTab s={s} ctl={ctl} />}
            </div>
        </div>
    );
}
