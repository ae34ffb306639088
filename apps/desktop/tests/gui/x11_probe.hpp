#pragma once
// What the X server knows about the program's windows (kept apart: Xlib's macros clash with C++ names).

#include <gdk/gdk.h>

#include <cstdint>
#include <vector>

namespace tandrel_lib::gui_testing {

// The X id of a realized window.
std::uint64_t x_id(GdkWindow* w);
// The root window's children, bottom of the stacking order first.
std::vector<std::uint64_t> x_stacking();
// The number of rectangles of the window's input shape (0: the pointer passes through).
int x_input_rectangles(GdkWindow* w);
// Whether the window manager is told that the window has exactly this size (minimum = maximum).
bool x_fixed_size(GdkWindow* w, int width, int height);

} // namespace tandrel_lib::gui_testing
