import { canon, chips, sameChannel } from "../lib/channels.js";
import { keyLabel } from "../lib/keys.js";
import { cls, LinkField, Slider, StreamerSwitch } from "./parts.jsx";

function ShareBox({ s, ctl }) {
    return (
        <div class="sessbox sessbox-live">
            <div class="lblrow">
                <b>Session teilen</b>
                <StreamerSwitch s={s} ctl={ctl} />
            </div>
            <LinkField value={s.session.link} hidden={s.streamer} />
            <div class="pinrow">
                <span>
                    {"PIN "}
                    <span class={cls("mono", "pinsmall", s.streamer && "redacted")}>{s.session.pin}</span>
                </span>
                <button type="button" onClick={ctl.copySession}>
                    LINK + PIN
                </button>
            </div>
        </div>
    );
}

function Channels({ s, ctl }) {
    return (
        <>
            <div class="colhead">{`📻 Kanal · ${s.currentChannel}`}</div>
            <div class="chanchips">
                {chips(s.knownChannels, s.currentChannel, s.roster).map((c) => (
                    <span class="chipwrap" key={canon(c.label)}>
                        <button
                            type="button"
                            class={cls("chanchip", c.active && "active")}
                            title={`Auf Kanal "${c.label}" wechseln`}
                            onClick={() => ctl.switchChannel(c.label)}
                        >
                            {`${c.label} · ${c.count}`}
                        </button>
                        {c.removable && (
                            <button
                                type="button"
                                class="chandel"
                                title={`Kanal "${c.label}" entfernen`}
                                aria-label={`Kanal ${c.label} entfernen`}
                                onClick={() => ctl.removeChannel(canon(c.label))}
                            >
                                ×
                            </button>
                        )}
                    </span>
                ))}
            </div>
            <form
                class="channew"
                onSubmit={(e) => {
                    e.preventDefault();
                    ctl.submitNewChannel();
                }}
            >
                <input
                    maxLength={32}
                    placeholder="Neuer Kanal…"
                    aria-label="Neuer Kanal"
                    value={s.newChannelText}
                    onInput={(e) => ctl.setField("newChannelText", e.currentTarget.value)}
                />
                <button type="submit" disabled={!s.newChannelText.trim()}>
                    Wechseln
                </button>
            </form>
        </>
    );
}

function Peer({ row, current, volume, ctl }) {
    const mine = sameChannel(row.channel, current);
    return (
        <div class={cls("peer", row.speaking && "speaking", !mine && "offchannel")}>
            <div class="peerline">
                <span class={cls("talk", row.speaking && "on")} />
                <b class="pname">{row.name}</b>
                {row.you && <span class="you"> (du)</span>}
                <span class={cls("chanbadge", mine && "mine")} title={`Kanal: ${row.channel}`}>
                    {`📻 ${row.channel}`}
                </span>
                {row.badge && (
                    <span class={cls("badge", String(row.badge).includes("RELAY") ? "relay" : "direct")}>
                        {row.badge}
                    </span>
                )}
            </div>
            {!row.you && (
                <div class="pvol">
                    🔊
                    <Slider
                        min={0}
                        max={200}
                        value={volume}
                        label={`Lautstärke ${row.name}`}
                        onInput={(v) => ctl.setPeerVolume(row.user_id, v)}
                    />
                    <span class="val">{volume}%</span>
                </div>
            )}
        </div>
    );
}

function TalkControls({ s, ctl }) {
    const hint = `${keyLabel(s.ptt)}${s.ptt2 ? ` / ${keyLabel(s.ptt2)}` : ""} halten · oder klick zum Umschalten`;
    return (
        <div class="talk-controls">
            <button
                type="button"
                class={cls("ptt", s.muted ? "muted" : s.transmitting && "live")}
                disabled={s.muted}
                onClick={ctl.toggleTransmit}
            >
                {s.muted ? "🔇 MIKRO STUMM" : s.transmitting ? "● SENDEN AKTIV" : "PUSH TO TALK"}
            </button>
            <div class="ptthint">{hint}</div>
            <div class="selfctl">
                <button
                    type="button"
                    class={cls("ctl", s.transmitting && "on")}
                    title="Dauersenden ein/aus"
                    disabled={s.muted}
                    onClick={ctl.toggleTransmit}
                >
                    {s.transmitting ? "🟢 Sendet (Toggle)" : "🔘 Toggle senden"}
                </button>
                <button
                    type="button"
                    class={cls("ctl", s.muted && "on")}
                    title="Eigenes Mikrofon stummschalten (du hörst weiter)"
                    onClick={ctl.toggleMute}
                >
                    {s.muted ? "🔇 Mikro stumm" : "🎙️ Mikro an"}
                </button>
                <button
                    type="button"
                    class={cls("ctl", s.soundOff && "on")}
                    title="Ton aus (nichts hören)"
                    onClick={ctl.toggleSound}
                >
                    {s.soundOff ? "🔕 Ton aus" : "🔊 Ton an"}
                </button>
            </div>
        </div>
    );
}

export function Roster({ s, ctl }) {
    return (
        <section class="col rostercol">
            <div class="colscroll">
                {s.session && <ShareBox s={s} ctl={ctl} />}
                <Channels s={s} ctl={ctl} />
                <div class="colhead">{`Teilnehmer · ${s.roster.length}`}</div>
                {s.roster.map((row) => (
                    <Peer
                        key={row.user_id}
                        row={row}
                        current={s.currentChannel}
                        volume={s.peerVolumes[row.user_id] ?? 100}
                        ctl={ctl}
                    />
                ))}
            </div>
            <TalkControls s={s} ctl={ctl} />
        </section>
    );
}
