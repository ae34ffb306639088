import { keyLabel } from "../lib/keys.js";
import { CANCEL, cls, Flip, Row } from "./parts.jsx";
import { DspBox } from "./DspBox.jsx";

const POSITIONS = [
    ["tl", "◤", "oben links"],
    ["tc", "▲", "oben mitte"],
    ["tr", "◥", "oben rechts"],
    ["bl", "◣", "unten links"],
    ["bc", "▼", "unten mitte"],
    ["br", "◢", "unten rechts"],
];
const SIZES = [
    ["s", "Klein"],
    ["m", "Mittel"],
    ["l", "Groß"],
];

function OverlayBlock({ s, ctl }) {
    const off = !s.ovlOn;
    return (
        <div class={cls("ovlcfg", off && "off")}>
            <div class="ovlrow">
                <span class="settitle">Position</span>
                <div class="posgrid">
                    {POSITIONS.map(([id, glyph, title]) => (
                        <button type="button" key={id} title={title} class={cls(s.ovlPos === id && "on")} disabled={off} onClick={() => ctl.setOvlPos(id)}>
                            {glyph}
                        </button>
                    ))}
                </div>
            </div>
            <div class="ovlrow">
                <span class="settitle">Größe</span>
                <div class="sizes">
                    {SIZES.map(([id, text]) => (
                        <button type="button" key={id} class={cls(s.ovlSize === id && "on")} disabled={off} onClick={() => ctl.setOvlSize(id)}>
                            {text}
                        </button>
                    ))}
                </div>
            </div>
        </div>
    );
}

function ChanKey({ s, ctl, slot, arrow, code }) {
    const capturing = s.chanCapture != null;
    return (
        <div class="keyrow">
            <span>{arrow}</span>
            <span class="keyfield mono">{s.chanCapture === slot ? "Drücke Taste…" : code ? keyLabel(code) : "— (nicht belegt)"}</span>
            <button type="button" disabled={capturing && s.chanCapture !== slot} onClick={() => ctl.captureChan(slot)}>
                {s.chanCapture === slot ? CANCEL : code ? "Neu belegen" : "Belegen"}
            </button>
            {code && (
                <button type="button" title="Entfernen" disabled={capturing} onClick={() => ctl.clearChan(slot)}>
                    ✕
                </button>
            )}
        </div>
    );
}

function NetCheck({ r }) {
    const yes = (v) => (v ? "✅ ja" : "❌ nein");
    return (
        <div class="netcheck">
            <div>{`Signaling-Server: ${yes(r.signaling)}`}</div>
            <div>{`Kann senden: ${yes(r.can_send)}`}</div>
            <div>{`Kann empfangen: ${yes(r.can_receive)}`}</div>
            <div>{`Internet / STUN: ${yes(r.stun)}`}</div>
        </div>
    );
}

export function ExpertTab({ s, ctl }) {
    return (
        <div class="tabbody">
            <Row title="📺 Kanal-Overlay">
                <Flip on={s.ovlOn} onText="An — Overlay sichtbar" offText="Aus" onClick={ctl.toggleOverlay} />
            </Row>
            <p class="hint">
                Kleines, klick-durchlässiges Overlay über dem Spiel — zeigt den aktuellen Kanal, blinkt beim Wechsel.
                Kein Game-Eingriff (separates Fenster).
            </p>
            <OverlayBlock s={s} ctl={ctl} />
            <Row title="📻 Kanal-Hotkeys (Cycle)">
                <ChanKey s={s} ctl={ctl} slot={0} arrow="◀ " code={s.chanPrev} />
                <ChanKey s={s} ctl={ctl} slot={1} arrow="▶ " code={s.chanNext} />
            </Row>
            <p class="hint">
                Globale Tasten (RAW, auch im Vollbild-Game) zum Durchschalten der Session-Kanäle — vorheriger /
                nächster. Auch Mausrad, Gamepad-/Joystick-Taste oder Modifier-Kombi (z.B. Shift+T). Mausrad ▲/▼ eignet
                sich ideal zum Cyceln.
            </p>
            <Row title="🔑 Session-Verschlüsselung">
                <button type="button" disabled={s.rekeyBusy || !s.connected} onClick={ctl.rotateKey}>
                    {s.rekeyBusy ? "⏳ Verschlüssele neu…" : `Session neu verschlüsseln · #${s.keyGen.gen}`}
                </button>
            </Row>
            <p class="hint">
                Erzeugt für alle Teilnehmer neue Schlüssel (DTLS-SRTP re-handshake). Nur während einer Session.
            </p>
            <Flip
                on={s.showRekey}
                onText="Button in der Leiste: sichtbar"
                offText="Button in der Leiste: ausgeblendet"
                onClick={ctl.toggleShowRekey}
            />
            <Row title="🛰 TURN-Relay-Fallback">
                <Flip on={s.relayFallback} onText="An (nutzt Relay falls nötig)" offText="Aus (nur direkt/STUN)" onClick={ctl.toggleRelay} />
            </Row>
            <p class="hint">Aus = nie über einen Relay; bei striktem NAT ggf. keine Verbindung. Greift beim nächsten Verbinden.</p>
            <Row title="📊 Bandbreiten-Anzeige (kbps)">
                <Flip on={s.showKbps} onText="Anzeigen" offText="Ausgeblendet (Sende-/Empfangslicht)" onClick={ctl.toggleShowKbps} />
            </Row>
            <p class="hint">Aus = statt kbps ein kleines Sende-(rot)/Empfangs-(grün)-Licht.</p>
            <Row title="🐢 Low-Bandwidth-Modus">
                <Flip on={s.lowBw} onText="An — ≈14 kbps + Stille-Unterdrückung" offText="Aus" onClick={ctl.toggleLowBw} />
            </Row>
            <p class="hint">Niedrige Opus-Bitrate + DTX (Stille sendet nichts) für schwache Verbindungen.</p>
            <Row title="🧪 Netzwerk-Selbsttest">
                <button type="button" disabled={s.selftestRunning} onClick={ctl.runSelftest}>
                    {s.selftestRunning ? "Teste… (bis ~10 s)" : "Test starten"}
                </button>
            </Row>
            {s.selftest && <NetCheck r={s.selftest} />}
            <Row title="🎚 Audio-Aufbereitung">
                <DspBox dsp={s.dsp} set={ctl.setDsp} />
            </Row>
        </div>
    );
}
