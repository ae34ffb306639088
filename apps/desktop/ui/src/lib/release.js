// The release check: is there a newer release than this program, and what does it change?

function parts(v) {
    const p = String(v ?? "").split(".");
    return [0, 1, 2].map((i) => {
        const n = Number(p[i]);
        return p[i] !== undefined && p[i] !== "" && Number.isFinite(n) ? n : 0;
    });
}

export function isNewer(a, b) {
    const x = parts(a);
    const y = parts(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
    return false;
}

// The newest non-draft release with a three-number version in its tag: {version, notes} or null.
export function bestRelease(list) {
    let best = null;
    for (const entry of list) {
        if (!entry || entry.draft === true) continue;
        const m = /\d+\.\d+\.\d+/.exec(String(entry.tag_name ?? ""));
        if (!m) continue;
        if (!best || isNewer(m[0], best.version)) best = { version: m[0], notes: String(entry.body ?? "") };
    }
    return best;
}

const lf = (text) => String(text ?? "").replace(/\r\n/g, "\n");

// From the first "## " to the next line that starts with "## ", trimmed; "" without a heading.
export function firstSection(text) {
    const t = lf(text);
    const start = t.indexOf("## ");
    if (start < 0) return "";
    const rest = t.slice(start);
    const end = rest.indexOf("\n## ");
    return (end < 0 ? rest : rest.slice(0, end)).trim();
}

// Markdown to plain lines: no heading marks, bullets as "•", no bold marks or backticks.
export function simplifyNotes(text) {
    return lf(text)
        .replace(/^#{1,6}[^\S\n]*/gm, "")
        .replace(/^[^\S\n]*[-*][^\S\n]+/gm, "• ")
        .replace(/\*\*(.+?)\*\*/g, "$1")
        .replace(/`/g, "")
        .replace(/\n{3,}/g, "\n\n")
        .trim();
}

// Resolves with {version, notes} when a newer release exists, else null; failures give null.
export async function checkRelease({ current, apiBase, rawBase, repo }) {
    try {
        const res = await globalThis.fetch(`${apiBase}/repos/${repo}/releases?per_page=30`, {
            headers: { Accept: "application/vnd.github+json" },
        });
        const list = await res.json();
        if (!Array.isArray(list)) return null;
        const best = bestRelease(list);
        if (!best || !isNewer(best.version, current)) return null;
        let notes = best.notes;
        try {
            const log = await globalThis.fetch(`${rawBase}/${repo}/main/CHANGELOG.md`);
            const section = firstSection(await log.text());
            if (section) notes = section;
        } catch {
            // the release body stays
        }
        return { version: best.version, notes: simplifyNotes(notes) };
    } catch {
        return null;
    }
}
