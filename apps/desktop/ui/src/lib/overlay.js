// The overlay window: a small always-on-top pill with the current channel, placed on the monitor
// that holds the main window.
import * as platform from "../platform.js";

export const OVERLAY_LABEL = "overlay";
// Wide enough for a channel name of 32 ordinary characters at each size; the pill keeps to the side
// of its position inside the window, so a short name still sits in the corner.
export const OVERLAY_SIZES = { s: [320, 40], m: [400, 52], l: [500, 64] };
const MARGIN = 24;

// Top-left corner in logical pixels for a position (tl … br), a size (s, m, l) and the monitor
// ({x, y, width, height, scaleFactor} in physical pixels, or null).
export function overlayPosition(pos, size, monitor) {
    const [w, h] = OVERLAY_SIZES[size] ?? OVERLAY_SIZES.m;
    const f = monitor?.scaleFactor || 1;
    const W = monitor ? monitor.width / f : 1920;
    const H = monitor ? monitor.height / f : 1080;
    const X = monitor ? monitor.x / f : 0;
    const Y = monitor ? monitor.y / f : 0;
    const xs = { l: X + MARGIN, c: X + (W - w) / 2, r: X + W - w - MARGIN };
    const ys = { t: Y + MARGIN, b: Y + H - h - MARGIN };
    const p = /^[tb][lcr]$/.test(pos) ? pos : "tc";
    return { x: Math.round(xs[p[1]]), y: Math.round(ys[p[0]]) };
}

const quiet = (promise) => Promise.resolve(promise).catch(() => undefined);

// Opens, moves or closes the overlay window; every failure is ignored and the next step runs.
// Placements run one after another, so that a quick on-then-off cannot leave a window open.
let queue = Promise.resolve();

export function placeOverlay(settings) {
    const run = queue.then(() => place(settings));
    queue = run.catch(() => undefined);
    return run;
}

async function place({ on, pos, size }) {
    const exists = await quiet(platform.win.exists(OVERLAY_LABEL));
    if (!on) {
        if (exists) await quiet(platform.win.close(OVERLAY_LABEL));
        return;
    }
    const [w, h] = OVERLAY_SIZES[size] ?? OVERLAY_SIZES.m;
    if (!exists) {
        await quiet(
            platform.win.create(OVERLAY_LABEL, {
                url: "index.html",
                title: "tandrel Overlay",
                width: w,
                height: h,
                transparent: true,
                decorations: false,
                alwaysOnTop: true,
                skipTaskbar: true,
                resizable: false,
                focus: false,
                shadow: false,
                visible: false,
            }),
        );
    }
    await quiet(platform.win.setSize(OVERLAY_LABEL, w, h));
    const monitor = await quiet(platform.currentMonitor());
    const { x, y } = overlayPosition(pos, size, monitor ?? null);
    await quiet(platform.win.setPosition(OVERLAY_LABEL, x, y));
    await quiet(platform.win.setAlwaysOnTop(OVERLAY_LABEL, true));
    await quiet(platform.win.setIgnoreCursorEvents(OVERLAY_LABEL, true));
    await quiet(platform.win.show(OVERLAY_LABEL));
}

export function feedOverlay(channel, size, pos) {
    quiet(platform.emitTo(OVERLAY_LABEL, "overlay-update", { channel, size, pos }));
}
