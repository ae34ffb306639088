// Channel names: one canonical form (trimmed, lower-cased) for every comparison, as the engine does.

export const DEFAULT_CHANNEL = "Funk 1";
const MAX_UNITS = 32;

export const canon = (name) => String(name ?? "").trim().toLowerCase();

export const sameChannel = (a, b) => canon(a) === canon(b);

// Trimmed and cut to 32 UTF-16 code units; a cut never leaves half of a surrogate pair behind.
export function cutName(name) {
    let n = String(name ?? "").trim();
    if (n.length > MAX_UNITS) {
        n = n.slice(0, MAX_UNITS);
        const last = n.charCodeAt(MAX_UNITS - 1);
        if (last >= 0xd800 && last <= 0xdbff) n = n.slice(0, MAX_UNITS - 1);
    }
    return n;
}

export function addKnown(known, name) {
    const n = cutName(name);
    if (!n) return known;
    const c = canon(n);
    if (known.some((k) => canon(k) === c)) return known;
    return [...known, n];
}

export function removeKnown(known, canonicalName) {
    const c = canon(canonicalName);
    const left = known.filter((k) => canon(k) !== c);
    return left.length === known.length ? known : left;
}

// Known channels, then the current one, then those of the roster; first spelling wins.
export function chipLabels(known, current, roster) {
    const seen = new Set();
    const labels = [];
    const take = (name) => {
        const c = canon(name);
        if (!c || seen.has(c)) return;
        seen.add(c);
        labels.push(String(name).trim());
    };
    known.forEach(take);
    take(current);
    roster.forEach((row) => take(row.channel));
    return labels;
}

export const chipCount = (roster, label) => roster.filter((row) => sameChannel(row.channel, label)).length;

export function chips(known, current, roster) {
    return chipLabels(known, current, roster).map((label) => {
        const count = chipCount(roster, label);
        return {
            label,
            count,
            active: sameChannel(label, current),
            removable: count === 0 && !sameChannel(label, DEFAULT_CHANNEL),
        };
    });
}

// The label to switch to for a cycle step, or null when there is nothing to cycle through.
export function cycleTarget(labels, current, direction) {
    const n = labels.length;
    if (n < 2) return null;
    let i = labels.findIndex((l) => sameChannel(l, current));
    if (i < 0) i = 0;
    return labels[direction < 0 ? (i - 1 + n) % n : (i + 1) % n];
}

export const canRemove = (canonicalName, roster) =>
    !sameChannel(canonicalName, DEFAULT_CHANNEL) && !roster.some((row) => sameChannel(row.channel, canonicalName));
