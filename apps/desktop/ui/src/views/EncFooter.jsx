const two = (n) => String(n).padStart(2, "0");

function clock(ms) {
    const d = new Date(ms);
    return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

const PQC_TITLE =
    "Die Sprache ist post-quanten-sicher verschlüsselt: Raum-Schlüssel (ML-KEM-768) werden über die paarweisen PQC-Sitzungen an alle verteilt.";

export function EncFooter({ s }) {
    const gen = s.roomAudio.gen;
    const hasGen = gen !== null && gen !== undefined;
    return (
        <div class="encfoot">
            {"🔒 Encryption: "}
            <b>{hasGen ? "DTLS-SRTP + PQC" : "DTLS-SRTP"}</b>
            {" (Audio) · "}
            <b>DTLS-SCTP</b>
            {" (Chat) · "}
            <b>TLS/wss</b>
            {" (Signaling) — Ende-zu-Ende P2P, encrypted by default & by session "}
            <span class="keygen">
                {"· Schlüssel-Generation "}
                <b>#{s.keyGen.gen}</b>
                {s.keyGen.at ? ` (rotiert ${clock(s.keyGen.at)})` : ""}
            </span>
            {s.connected && (
                <span class={hasGen ? "pqcvoice on" : "pqcvoice neg"} title={PQC_TITLE}>
                    {" · "}
                    {hasGen ? (
                        <>
                            {"🛡️ Voice quantensicher "}
                            <b>#{gen}</b>
                            {s.roomAudio.authority ? " ★" : ""}
                        </>
                    ) : (
                        "🛡️ Voice-Verschlüsselung: aushandeln…"
                    )}
                </span>
            )}
            {s.version ? ` · v${s.version}` : ""}
        </div>
    );
}
