// The voice-processing controls; each slider works on a scaled integer of one DspConfig field.
import { Slider } from "./parts.jsx";

const one = (v) => v.toFixed(1);

function Control({ label, min, max, scale, field, unit, format, dsp, set, disabled }) {
    const value = Math.round(Number(dsp[field]) * scale);
    return (
        <div class="dspctl">
            <span class="dsplabel">{label}</span>
            <Slider min={min} max={max} value={value} disabled={disabled} label={label} onInput={(v) => set(field, v / scale)} />
            <span class="val">{format ? format(value / scale) : value}{unit}</span>
        </div>
    );
}

function Switch({ label, field, dsp, set }) {
    return (
        <label class="check">
            <input type="checkbox" checked={!!dsp[field]} onChange={(e) => set(field, e.currentTarget.checked)} />
            <span>{label}</span>
        </label>
    );
}

export function DspBox({ dsp, set }) {
    const p = { dsp, set };
    return (
        <div class="dsp">
            <Switch label=" Noise Gate" field="gate" {...p} />
            <Control label="Schwelle" min={0} max={80} scale={1000} field="gate_threshold" disabled={!dsp.gate} {...p} />
            <Switch label=" Kompressor" field="compressor" {...p} />
            <Control label="Schwelle" min={5} max={50} scale={100} field="comp_threshold" disabled={!dsp.compressor} {...p} />
            <Control label="Ratio" min={10} max={100} scale={10} field="comp_ratio" unit=":1" format={one} disabled={!dsp.compressor} {...p} />
            <Control label="Makeup" min={10} max={30} scale={10} field="comp_makeup" unit="×" format={one} disabled={!dsp.compressor} {...p} />
            <Switch label=" Limiter (gegen Knacken)" field="limiter" {...p} />
            <Control label="Ceiling" min={50} max={100} scale={100} field="limiter_ceiling" unit="%" disabled={!dsp.limiter} {...p} />
        </div>
    );
}
