// Keeps Tab and Shift+Tab inside a modal box: from its last control to its first and back, and
// from anywhere outside it into it.
const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

function controls(root) {
    return [...root.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.getClientRects().length > 0);
}

export function keepTabInside(e, root) {
    if (e.key !== "Tab" || !root) return;
    const list = controls(root);
    if (list.length === 0) {
        e.preventDefault();
        root.focus();
        return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    const inside = root.contains(at);
    if (!inside || (e.shiftKey && (at === first || at === root)) || (!e.shiftKey && at === last)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
    }
}
