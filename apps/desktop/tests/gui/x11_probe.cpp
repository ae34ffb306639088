/*
 * Reads a window's id, stacking place, input shape and size hints through Xlib, on the display
 * connection GDK already holds, and keeps no state between calls.
 */
#include "x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace tandrel_lib::gui_testing {

std::uint64_t x_id(GdkWindow* w) {
    return GDK_WINDOW_XID(w);
}

std::vector<std::uint64_t> x_stacking() {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // Sends the buffered requests and waits until the server has handled them, so that the tree
    // read next reflects them.
    XSync(d, False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::vector<std::uint64_t> out;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        out.assign(children, children + n);
        XFree(children);
    }
    return out;
}

int x_input_rectangles(GdkWindow* w) {
    // The start value -1 remains when the call writes no count, which keeps a failed query apart
    // from an empty shape (0).
    int count = -1, ordering = 0;
    XRectangle* r =
        XShapeGetRectangles(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), ShapeInput, &count, &ordering);
    if (r)
        XFree(r);
    return count;
}

bool x_fixed_size(GdkWindow* w, int width, int height) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &hints, &supplied))
        return false;
    // Xlib gives a size meaning only together with its flag, so both flags are tested before the
    // numbers.
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == width &&
           hints.max_width == width && hints.min_height == height && hints.max_height == height;
}

} // namespace tandrel_lib::gui_testing
