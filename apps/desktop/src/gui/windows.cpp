// The program's windows: the main window of the built-in configuration and the windows the page
// opens (the overlay), with the operations the page's bridge offers on them.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

#include "assets.hpp"
#include "shell.hpp"

namespace tandrel_lib {

namespace {

// Accepts 1 to 64 ASCII letters, digits, '-' and '_'. The test is per byte, so "overlay-1" passes
// while "ö" fails on its first byte.
bool label_ok(const std::string& label) {
    if (label.empty() || label.size() > 64)
        return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

// Window icons for every window of the program, from the built-in icon.
void set_default_icon() {
    const EmbeddedFile* f = find_file(desktop_files(), "/tandrel.png");
    if (!f)
        return;
    auto png = decompress(*f);
    if (!png)
        return;
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()),
                                            png->size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader.get(), nullptr);
    // The pixbuf belongs to the loader, and GTK takes its own reference for the default icon, so
    // the loader may go at the end of the function.
    if (ok)
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()))
            gtk_window_set_default_icon(icon);
}

// A page of the program: relative to its origin, or an absolute URL under its scheme.
std::optional<std::string> page_url(const std::string& url) {
    // "index.html" resolves to the origin followed by "/index.html". An absolute URL replaces the
    // base entirely, so its own scheme survives and is tested below.
    GError* err = nullptr;
    GText resolved(
        g_uri_resolve_relative((std::string(kAppOrigin) + "/").c_str(), url.c_str(), G_URI_FLAGS_NONE, &err));
    // Only the null result matters; the error is released here on both paths, and clearing a null
    // error does nothing.
    g_clear_error(&err);
    if (!resolved)
        return std::nullopt;
    GText scheme(g_uri_parse_scheme(resolved.get()));
    if (!scheme || std::string_view(scheme.get()) != kAppScheme)
        return std::nullopt;
    return std::string(resolved.get());
}

// Reads an optional member without ever failing: a missing key, null or a value of the wrong type
// gives the fallback. {"width":"900"} therefore yields the default width, because the string is
// not converted.
template <class T> T option(const nlohmann::json& o, const char* key, T fallback) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return fallback;
    // Decided at compile time, so that each type gets its own check before get<T>(), which would
    // throw on a mismatch.
    if constexpr (std::is_same_v<T, bool>)
        return it->is_boolean() ? it->template get<bool>() : fallback;
    else if constexpr (std::is_same_v<T, std::string>)
        return it->is_string() ? it->template get<std::string>() : fallback;
    else
        return it->is_number() ? it->template get<T>() : fallback;
}

// Logical pixels as GTK takes them: finite, rounded, within what a window can be.
std::optional<int> pixels(double v, int lo) {
    // NaN and infinity must be refused first, as clamping does not remove NaN.
    if (!std::isfinite(v))
        return std::nullopt;
    // Clamping comes before rounding, so the result always fits an int. With lo = 1, 0.2 gives 1,
    // 799.5 gives 800 and 50000 gives 32767.
    return static_cast<int>(std::lround(std::clamp(v, double(lo), 32767.0)));
}

// A size the user cannot change. GTK's own non-resizable mode would size the window to the page's
// natural height instead of the size asked for, so the window stays resizable for GTK and the window
// manager is told a minimum and maximum of that one size.
void fix_size(GtkWidget* window, int width, int height) {
    // The hints replace those set earlier, so calling this again with another size moves the fixed
    // size.
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

} // namespace

// Registers the record under its label and ties its lifetime to the GTK window. The label must be
// free, since assigning over an existing entry would destroy a record whose window still points to
// it; both callers check with find() first.
Shell::Window& Shell::add_window(std::string label, GtkWidget* window, bool resizable) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = std::move(label);
    w->window = window;
    w->resizable = resizable;
    // Refers to the heap object and not to the pointer, so it stays valid after the move and while
    // other windows come and go.
    auto& ref = *w;
    windows_[ref.label] = std::move(w);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &ref);
    return ref;
}

// Reached for every way a window ends, whether through the user or close_window(), so the record
// is removed in this one place.
void Shell::on_window_destroy(GtkWidget*, gpointer p) {
    auto* w = static_cast<Window*>(p);
    w->shell->forget_window(w);
}

void Shell::forget_window(Window* w) {
    // Nothing of the window may call back into a record that is gone.
    if (w->view) {
        // Matches handlers by their user data, which is why handlers that use the record must be
        // connected with w itself. The view still exists here: GTK destroys a container's children
        // after the connected destroy handlers have run.
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    }
    g_signal_handlers_disconnect_by_data(w->window, w);
    // Must be read before the erase, which frees w.
    const bool main = w->label == "main";
    windows_.erase(w->label);
    if (main)
        quit(); // the program ends with its main window, also while the overlay is open
}

// Returns null for an unknown label. The pointer is good only until that window is destroyed.
Shell::Window* Shell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* Shell::web_view(std::string_view label) {
    auto* w = find(label);
    // Null can also mean that the window is registered but its view has not been made yet.
    return w ? w->view : nullptr;
}

GtkWindow* Shell::gtk_window(std::string_view label) {
    auto* w = find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

void Shell::create_main_window() {
    // A repeated call does nothing while the main window exists.
    if (find("main"))
        return;
    set_default_icon();
    GtkWidget* window = gtk_application_window_new(app_.get());
    gtk_window_set_title(GTK_WINDOW(window), "tandrel");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 800);
    GdkGeometry min{};
    min.min_width = 720;
    min.min_height = 600;
    // The default of 960 by 800 lies above this minimum of 720 by 600; the hint limits what the
    // user can shrink the window to.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    // The record comes first because make_view() needs its label and address, and the view is then
    // stored for forget_window() to disconnect.
    auto& w = add_window("main", window, true);
    w.view = make_view(w, nullptr);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. WebKit
    // also reports a load as finished after an error, so on_main_loaded() does not prove that the
    // page loaded successfully.
    g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_FINISHED)
                             static_cast<Window*>(p)->shell->on_main_loaded();
                     }),
                     &w);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
    // Loading starts after the handler is connected, so the end of the first load is not missed.
    webkit_web_view_load_uri(w.view, (std::string(kAppOrigin) + "/index.html").c_str());
    gtk_widget_show_all(window);
}

// Every check that can refuse the request comes before the first GTK object is made, so an error
// leaves no half-built window behind.
Result<void> Shell::create_window(const std::string& label, const nlohmann::json& o) {
    if (!label_ok(label))
        return Error{"invalid window label"};
    if (find(label))
        return Error{"a window with the label " + label + " exists already"};
    if (!o.is_object())
        return Error{"the window options must be an object"};
    auto url = page_url(option<std::string>(o, "url", "index.html"));
    if (!url)
        return Error{"a window can only show a page of the program"};
    // The new view is created as related to the main one, so there has to be a main view.
    auto* main = web_view("main");
    if (!main)
        return Error{"the main window is gone"};
    const auto width = pixels(option<double>(o, "width", 800), 1);
    const auto height = pixels(option<double>(o, "height", 600), 1);
    if (!width || !height)
        return Error{"invalid window size"};
    const bool resizable = option<bool>(o, "resizable", true);

    GtkWidget* window = gtk_application_window_new(app_.get());
    gtk_window_set_title(GTK_WINDOW(window), option<std::string>(o, "title", "tandrel").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), *width, *height);
    if (!resizable)
        fix_size(window, *width, *height);
    gtk_window_set_decorated(GTK_WINDOW(window), option<bool>(o, "decorations", true));
    gtk_window_set_keep_above(GTK_WINDOW(window), option<bool>(o, "alwaysOnTop", false));
    const bool skip = option<bool>(o, "skipTaskbar", false);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), skip);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), option<bool>(o, "focus", true));
    const bool transparent = option<bool>(o, "transparent", false);
    if (transparent) {
        // The visual has to be chosen before the window is realized. On a screen without an alpha
        // visual this step is skipped and the window keeps its ordinary one.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, rgba);
        // Stops GTK from painting the theme's background, which would otherwise cover what should
        // show through.
        gtk_widget_set_app_paintable(window, TRUE);
    }
    // Without decorations GTK draws no shadow; "shadow" has nothing further to switch.
    auto& w = add_window(label, window, resizable);
    w.view = make_view(w, main);
    // The web view paints a background of its own, so it needs to be cleared as well as the
    // window's.
    if (transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, url->c_str());
    // The view is shown even when the window stays hidden, so that showing the window later is
    // enough to make the page appear.
    gtk_widget_show(GTK_WIDGET(w.view));
    if (option<bool>(o, "visible", true))
        gtk_widget_show(window);
    return {};
}

Result<void> Shell::close_window(const std::string& label) {
    auto* w = find(label);
    if (!w)
        return Error{"no window with the label " + label};
    // Destroying the window runs on_window_destroy(), which erases the record, so w must not be
    // used after this line. For "main" that also ends the program.
    gtk_widget_destroy(w->window);
    return {};
}

Result<void> Shell::set_size(const std::string& label, double width, double height) {
    auto* w = find(label);
    if (!w)
        return Error{"no window with the label " + label};
    const auto cw = pixels(width, 1), ch = pixels(height, 1);
    if (!cw || !ch)
        return Error{"invalid window size"};
    // The fixed size must move first: with minimum and maximum still at 400 by 300, a resize to
    // 500 by 300 would be held at the old size.
    if (!w->resizable)
        fix_size(w->window, *cw, *ch);
    gtk_window_resize(GTK_WINDOW(w->window), *cw, *ch);
    return {};
}

Result<void> Shell::set_position(const std::string& label, double x, double y) {
    auto* w = find(label);
    if (!w)
        return Error{"no window with the label " + label};
    // Unlike sizes, positions may be negative, as a monitor can lie left of or above the origin.
    // That is why the lower bound is -32768 and pixels() is not used.
    if (!std::isfinite(x) || !std::isfinite(y))
        return Error{"invalid window position"};
    const auto px = static_cast<int>(std::lround(std::clamp(x, -32768.0, 32767.0)));
    const auto py = static_cast<int>(std::lround(std::clamp(y, -32768.0, 32767.0)));
    gtk_window_move(GTK_WINDOW(w->window), px, py);
    return {};
}

Result<void> Shell::set_always_on_top(const std::string& label, bool on) {
    auto* w = find(label);
    if (!w)
        return Error{"no window with the label " + label};
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    return {};
}

void Shell::apply_input_shape(Window& w) {
    // Through GTK, which otherwise sets the input shape of its own (client-side decorations) again.
    if (w.ignore_cursor) {
        // An empty region means that no point of the window takes input, so clicks go to whatever
        // lies beneath. GTK copies the region, hence the release right after.
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(w.window, none);
        cairo_region_destroy(none);
    } else {
        // Null removes the shape, and the whole window takes input again.
        gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
}

Result<void> Shell::set_ignore_cursor_events(const std::string& label, bool on) {
    auto* w = find(label);
    if (!w)
        return Error{"no window with the label " + label};
    // Stored before the call because apply_input_shape() reads the flag from the record.
    w->ignore_cursor = on;
    apply_input_shape(*w);
    return {};
}

Result<void> Shell::show(const std::string& label) {
    auto* w = find(label);
    if (!w)
        return Error{"no window with the label " + label};
    // Reaches the children too, so the view appears along with the window.
    gtk_widget_show_all(w->window);
    return {};
}

nlohmann::ordered_json Shell::current_monitor(const Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    // A window that has not been realized has no GdkWindow and so no monitor; the result is then
    // JSON null and not an error.
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!m)
        return nullptr;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // GDK reports logical units, and multiplying gives device pixels: a 1920 by 1080 geometry at
    // scale 2 becomes 3840 by 2160. The position is scaled in the same way.
    const int scale = gdk_monitor_get_scale_factor(m);
    nlohmann::ordered_json j;
    j["x"] = g.x * scale;
    j["y"] = g.y * scale;
    j["width"] = g.width * scale;
    j["height"] = g.height * scale;
    j["scaleFactor"] = scale;
    return j;
}

} // namespace tandrel_lib
