import { Chat } from "./Chat.jsx";
import { EncFooter } from "./EncFooter.jsx";
import { NetBar } from "./NetBar.jsx";
import { Brand, cls, GearButton, Slider } from "./parts.jsx";
import { Roster } from "./Roster.jsx";
import { Settings } from "./Settings.jsx";
import { UpdateBar } from "./UpdateBar.jsx";

// The line keeps its one row while empty, so that a text arriving moves no button under the pointer;
// a text longer than the row shows in full as its tooltip.
function LogLine({ s }) {
    const text = s.logLine || s.notice;
    return (
        <div class={cls("footlog", !s.logLine && s.notice && "notice")} role="status" title={text || undefined}>
            {text}
        </div>
    );
}

export function SessionScreen({ s, ctl }) {
    return (
        <div class="screen app">
            <header class="hdr">
                <Brand small />
                <span class={cls("dot", s.transmitting ? "tx" : "ok")} />
                <span class="state">{s.transmitting ? "SENDEN" : "VERBUNDEN"}</span>
                <GearButton ctl={ctl} />
                <button type="button" class="leave" title="Session verlassen" onClick={ctl.leave}>
                    Verlassen
                </button>
            </header>
            <UpdateBar s={s} ctl={ctl} />
            {s.settingsOpen && <Settings s={s} ctl={ctl} />}
            {!s.signalingUp && (
                <div class="sigbanner" role="alert">
                    <span>⚠ Signaling verloren — automatischer Reconnect läuft… (P2P-Audio läuft weiter)</span>
                    <button type="button" disabled={s.reconnectBusy} onClick={ctl.reconnect}>
                        {s.reconnectBusy ? "Verbinde…" : "Jetzt wiederverbinden"}
                    </button>
                </div>
            )}
            <NetBar s={s} ctl={ctl} />
            <div class="master">
                <span>🔊 Gesamt</span>
                <Slider min={0} max={200} value={s.masterVolume} label="Gesamtlautstärke" onInput={ctl.setMasterVolume} />
                <span class="val">{s.masterVolume}%</span>
            </div>
            <main class="cols">
                <Roster s={s} ctl={ctl} />
                <Chat log={s.chatLog} ctl={ctl} />
            </main>
            <LogLine s={s} />
            <EncFooter s={s} />
        </div>
    );
}
