import { useState } from "preact/hooks";
import { useScrollToEnd } from "./parts.jsx";

export function Chat({ log, ctl }) {
    const [text, setText] = useState("");
    const listRef = useScrollToEnd(log);
    const send = (e) => {
        e.preventDefault();
        if (ctl.sendChat(text)) setText("");
    };
    return (
        <section class="col chatcol">
            <div class="colhead">Chat</div>
            <div class="chatlog" ref={listRef}>
                {log.map((line) => (
                    <div class="chatline" key={line.id}>
                        <span class="from">{line.from}</span>
                        <span class="text">{line.text}</span>
                    </div>
                ))}
            </div>
            <form class="chatform" onSubmit={send}>
                <input
                    placeholder="Nachricht an alle…"
                    aria-label="Nachricht"
                    value={text}
                    onInput={(e) => setText(e.currentTarget.value)}
                />
                <button type="submit" class="primary">
                    SENDEN
                </button>
            </form>
        </section>
    );
}
