import { cls } from "./parts.jsx";

export function NetBar({ s, ctl }) {
    const others = s.roster.filter((r) => !r.you);
    const b = others.filter((r) => r.badge).length;
    const net = s.net;
    const receiving = net ? net.down > 4 : others.some((r) => r.speaking);
    const light = s.transmitting && receiving ? "both" : s.transmitting ? "send" : receiving ? "recv" : "";
    const kbps = (v) => (net ? `${v} kbps` : `~${32 * b} kbps`);
    return (
        <div class="netbar">
            <span>
                {"P2P: "}
                <b class="accent">{net ? net.peers : b}</b>
            </span>
            {s.showKbps ? (
                <>
                    <span>{`↑ ${kbps(net?.up)}`}</span>
                    <span>{`↓ ${kbps(net?.down)}`}</span>
                    <span class="netest">({net ? "gemessen" : "geschätzt"})</span>
                </>
            ) : (
                <span class="txgroup" title="Funk: rot = Senden, grün = Empfangen">
                    <span class={cls("txlight", light)} />
                    {" Funk"}
                </span>
            )}
            {s.lowBw && (
                <span class="lowbw" title="Low-Bandwidth-Modus aktiv">
                    🐢 Low-BW
                </span>
            )}
            {s.showRekey && (
                <button
                    type="button"
                    class="rekey"
                    disabled={s.rekeyBusy}
                    title="Erzeugt für alle Teilnehmer neue Verschlüsselungs-Keys (DTLS-SRTP re-handshake)"
                    onClick={ctl.rotateKey}
                >
                    {s.rekeyBusy ? "⏳ Verschlüssele neu…" : `🔑 Session neu verschlüsseln · #${s.keyGen.gen}`}
                </button>
            )}
        </div>
    );
}
