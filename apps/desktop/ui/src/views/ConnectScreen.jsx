import { useEffect, useRef } from "preact/hooks";
import { verdict } from "../lib/selftest.js";
import { EncFooter } from "./EncFooter.jsx";
import { Brand, cls, GearButton, LinkField, LOGO, StreamerSwitch } from "./parts.jsx";
import { Settings } from "./Settings.jsx";
import { UpdateBar } from "./UpdateBar.jsx";

function Verdict({ result }) {
    const v = verdict(result);
    return (
        <div class={cls("testverdict", v.kind)}>
            <div class="vtitle">{v.title}</div>
            {v.rows.map((row) => (
                <div key={row}>{row}</div>
            ))}
            {v.hint && <div class="vhint">{v.hint}</div>}
        </div>
    );
}

function SessionBox({ s, ctl }) {
    // A new link and PIN may land below the fold of a small window: bring them into view.
    const box = useRef(null);
    useEffect(() => {
        box.current?.scrollIntoView?.({ block: "nearest" });
    }, [s.session.link]);
    return (
        <div class="sessbox" ref={box}>
            <div class="lblrow">
                <span class="lbl">Link — an Mitspieler</span>
                <StreamerSwitch s={s} ctl={ctl} />
            </div>
            <LinkField value={s.session.link} hidden={s.streamer} />
            <div class="lbl">PIN — separat weitergeben</div>
            <div class={cls("pin", "mono", s.streamer && "redacted")}>{s.session.pin}</div>
            <button type="button" class="wide" onClick={ctl.copySession}>
                LINK + PIN KOPIEREN
            </button>
        </div>
    );
}

const submit = (fn) => (e) => {
    e.preventDefault();
    fn();
};

function JoinForm({ s, ctl }) {
    return (
        <form class="joinform" onSubmit={submit(ctl.join)}>
            <label class="lbl" for="joinlink">
                Link oder Code
            </label>
            <input
                id="joinlink"
                class="mono"
                spellcheck={false}
                autocomplete="off"
                placeholder="https://…/j/abc oder abc"
                value={s.linkOrCode}
                onInput={(e) => ctl.setField("linkOrCode", e.currentTarget.value)}
            />
            <label class="lbl" for="joinpin">
                PIN (6-stellig)
            </label>
            <input
                id="joinpin"
                class="mono"
                inputMode="numeric"
                maxLength={6}
                autocomplete="off"
                placeholder="482913"
                value={s.pinText}
                onInput={(e) => ctl.setField("pinText", e.currentTarget.value)}
            />
            <button type="submit" class="primary wide" disabled={!ctl.canJoin(s)}>
                {s.busy ? "VERBINDE…" : "BEITRETEN"}
            </button>
        </form>
    );
}

function DirectLinkBox({ s, ctl }) {
    const blank = s.directLinkText.trim() === "";
    return (
        <form class="kvbox" onSubmit={submit(() => !s.busy && !blank && ctl.directLink(s.directLinkText))}>
            <div class="help">
                <b>Kestrival-Modus</b> — Direkt-Link einfügen und verbinden. Kein Code, keine PIN.
            </div>
            <label class="lbl" for="directlink">
                tandrel-Direktlink
            </label>
            <input
                id="directlink"
                class="mono"
                spellcheck={false}
                autocomplete="off"
                placeholder="tandrel://connect?ws=…&room=…&token=…"
                value={s.directLinkText}
                onInput={(e) => ctl.setField("directLinkText", e.currentTarget.value)}
            />
            <button type="submit" class="primary wide" disabled={s.busy || blank}>
                {s.busy ? "VERBINDE…" : "DIREKT VERBINDEN"}
            </button>
        </form>
    );
}

export function ConnectScreen({ s, ctl }) {
    return (
        <div class="screen center">
            <UpdateBar s={s} ctl={ctl} />
            <div class="card connect">
                <div class="brandrow">
                    <img class="logo" src={LOGO} alt="" width="34" height="34" />
                    <Brand />
                    <GearButton ctl={ctl} />
                </div>
                <div class="tagline">encrypted communication{s.version ? ` · v${s.version}` : ""}</div>
                {s.settingsOpen && <Settings s={s} ctl={ctl} />}
                <button type="button" class="testbtn wide" disabled={s.selftestRunning} onClick={ctl.runSelftest}>
                    {s.selftestRunning ? "🧪 Teste Netzwerk… (bis ~10 s)" : "🧪 Testmode — Verbindung prüfen"}
                </button>
                {s.selftest && <Verdict result={s.selftest} />}
                <label class="lbl" for="name">
                    Name
                </label>
                <input
                    id="name"
                    placeholder="Commander"
                    autocomplete="off"
                    value={s.form.name}
                    onInput={(e) => ctl.setField("form", { ...s.form, name: e.currentTarget.value })}
                />
                <div class="help">
                    <b>Host:</b>
                    {" Session erstellen → "}
                    <b>Link + 6-stellige PIN</b>
                    {" an die Mitspieler geben."}
                    <br />
                    <b>Mitspieler:</b>
                    {" Link/Code + PIN eingeben — komplett ohne Konfiguration."}
                </div>
                <button type="button" class="primary wide" disabled={s.busy} onClick={ctl.create}>
                    {s.busy ? "…" : "SESSION ERSTELLEN (HOST)"}
                </button>
                {s.session && <SessionBox s={s} ctl={ctl} />}
                <div class="or">— oder beitreten —</div>
                <JoinForm s={s} ctl={ctl} />
                {s.kvMode && <DirectLinkBox s={s} ctl={ctl} />}
                {s.logLine && <div class="err">{s.logLine}</div>}
                <EncFooter s={s} />
            </div>
            <button
                type="button"
                class={cls("kvcorner", s.kvMode && "on")}
                title={s.kvMode ? "Kestrival-Modus: an" : "Kestrival-Modus"}
                onClick={ctl.toggleKvMode}
            >
                ⛴
            </button>
        </div>
    );
}
