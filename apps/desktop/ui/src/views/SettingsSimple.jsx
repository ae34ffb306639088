import { keyLabel } from "../lib/keys.js";
import { CANCEL, cls, Flip, Row, Slider } from "./parts.jsx";

const PTT_PROMPT = "Drücke Taste / Maus / Gamepad…";

function DeviceList({ id, value, names, onChange }) {
    return (
        <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
            <option value="">Standard-Gerät</option>
            {names.map((n) => (
                <option key={n} value={n}>
                    {n}
                </option>
            ))}
        </select>
    );
}

function PttKeys({ s, ctl }) {
    const capturing = s.pttCapture != null;
    const field = (slot, text) => <span class="keyfield mono">{s.pttCapture === slot ? PTT_PROMPT : text}</span>;
    // The button of the running capture stays usable: a second click ends it.
    const button = (slot, text) => (
        <button type="button" disabled={capturing && s.pttCapture !== slot} onClick={() => ctl.capturePtt(slot)}>
            {s.pttCapture === slot ? CANCEL : text}
        </button>
    );
    return (
        <>
            <div class="keyrow">
                {field(0, keyLabel(s.ptt))}
                {button(0, "Neu belegen")}
            </div>
            <div class="keyrow">
                {field(1, s.ptt2 ? keyLabel(s.ptt2) : "— (optionale 2. Taste)")}
                {button(1, s.ptt2 ? "Neu belegen" : "2. Taste")}
                {s.ptt2 && (
                    <button type="button" title="Zweite Taste entfernen" disabled={capturing} onClick={ctl.clearPtt2}>
                        ✕
                    </button>
                )}
            </div>
        </>
    );
}

function Check({ on, onChange, children }) {
    return (
        <label class="check">
            <input type="checkbox" checked={on} onChange={onChange} />
            <span>{children}</span>
        </label>
    );
}

function Amount({ title, min, max, value, on, onInput }) {
    return (
        <div class={cls("amount", !on && "dim")}>
            <span class="settitle">{title}</span>
            <Slider min={min} max={max} value={value} disabled={!on} label={title} onInput={onInput} />
            <span class="val">{value}%</span>
        </div>
    );
}

export function SimpleTab({ s, ctl }) {
    return (
        <div class="tabbody">
            <Row title={<label for="mic">🎤 Mikrofon</label>}>
                <DeviceList id="mic" value={s.audio.input} names={s.devices.inputs} onChange={ctl.chooseInput} />
            </Row>
            <Row title={<label for="out">🔊 Ausgabe</label>}>
                <DeviceList id="out" value={s.audio.output} names={s.devices.outputs} onChange={ctl.chooseOutput} />
            </Row>
            <Row title="🎙 Push-to-Talk">
                <PttKeys s={s} ctl={ctl} />
            </Row>
            <p class="hint">
                Push-to-Talk: jede Taste, Maustaste, Mausrad, Gamepad-/Joystick-Taste (RAW) oder Modifier-Kombi
                (z.B. Shift+T) — bis zu zwei, beide senden. Geräteänderung wirkt sofort (auch während eines
                Gesprächs).
            </p>
            <Check on={s.duckOn} onChange={ctl.toggleDuck}>
                Andere Apps automatisch leiser, wenn im tandrel gesprochen wird (Windows)
            </Check>
            <Amount title="🔉 Um wie viel leiser" min={0} max={100} value={s.duckAmount} on={s.duckOn} onInput={ctl.setDuckAmount} />
            <Check on={s.clickOn} onChange={ctl.toggleClick}>
                Funk-Klick abspielen, wenn jemand zu sprechen beginnt (akustische tandrel-Kennung)
            </Check>
            <Amount title="🔔 Klick-Lautstärke" min={0} max={200} value={s.clickVolume} on={s.clickOn} onInput={ctl.setClickVolume} />
            <Row title="🎧 Mikrofon-Test">
                <Flip on={s.monitor} onText="■ Test stoppen" offText="▶ Eigenwiedergabe" onClick={ctl.toggleMonitor} />
            </Row>
            <p class="hint">Du hörst dein eigenes Mikrofon (inkl. Aufbereitung). Headset empfohlen (sonst Rückkopplung).</p>
        </div>
    );
}
