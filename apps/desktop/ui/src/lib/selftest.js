// The verdict of the network self-test on the connect screen.

const mark = (ok) => (ok ? "✅" : "❌");

export function verdict(r) {
    const path = !!(r.can_send && r.can_receive);
    const all = path && !!r.signaling && !!r.stun;
    let hint = null;
    if (!path) hint = "P2P-Datenpfad blockiert — Firewall/VPN prüfen.";
    else if (!r.stun) hint = "Kein STUN — hinter striktem NAT evtl. Relay nötig.";
    return {
        kind: all ? "ok" : path ? "warn" : "bad",
        title: all ? "✅ Alles funktioniert" : path ? "⚠️ P2P läuft — mit Einschränkung" : "❌ Grundfunktion gestört",
        rows: [
            `${mark(r.can_send)} Senden · ${mark(r.can_receive)} Empfangen`,
            `${mark(r.stun)} Internet/STUN · ${mark(r.signaling)} Signaling-Server`,
        ],
        hint,
    };
}
