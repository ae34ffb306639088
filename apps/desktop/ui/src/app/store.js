// One state object for the main window. get() always returns the newest state, so event handlers
// registered once at start never act on a stale copy; set() merges a patch and re-renders.
import { useEffect, useRef, useState } from "preact/hooks";

export function useStore(init) {
    const ref = useRef(null);
    const api = useRef(null);
    const [, rerender] = useState(0);
    if (!api.current) {
        ref.current = init();
        api.current = {
            get: () => ref.current,
            set: (patch) => {
                const p = typeof patch === "function" ? patch(ref.current) : patch;
                if (!p) return;
                ref.current = { ...ref.current, ...p };
                rerender((n) => n + 1);
            },
        };
    }
    return [ref.current, api.current];
}

// An effect that skips the first render: for reactions to later changes only.
export function useChangeEffect(fn, deps) {
    const first = useRef(true);
    useEffect(() => {
        if (first.current) {
            first.current = false;
            return undefined;
        }
        return fn();
    }, deps);
}
