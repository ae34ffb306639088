#pragma once
// The desktop program: one GtkApplication (single instance over the session bus), the web context
// that serves the embedded page under the program's own URI scheme, its windows, and the bridge
// between each window's page and the command router.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "event_hub.hpp"
#include "gobject_ptr.hpp"
#include "router.hpp"
#include "settings.hpp"

namespace tandrel_lib {

class Shell;

// For tests and benchmarks that run the program in their own process.
struct RunHooks {
    // Replaces what the commands hand their work to (the engine start, the self-test, ...).
    std::function<void(Services&)> services;
    // Called on the GUI thread at the end of the setup hook, before the main window exists.
    std::function<void(Shell&)> started;
    // Called on the GUI thread once, when the main window's page has finished loading.
    std::function<void(Shell&)> main_page_loaded;
};

// Runs the body of a callback that GLib, GTK or WebKit calls: an exception must not unwind through
// their C frames, so it ends here, with a line on standard error.
template <class F> void guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tandrel: %s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "tandrel: %s: unknown failure\n", where);
    }
}

// The program: returns the process's exit status when the event loop ends.
int run(int argc, char** argv);
int run(int argc, char** argv, RunHooks hooks);

inline constexpr const char* kAppScheme = "tandrel-ui";
inline constexpr const char* kAppOrigin = "tandrel-ui://app";
inline constexpr const char* kVersion = TANDREL_VERSION;

class Shell {
public:
    struct Window {
        Shell* shell = nullptr;
        std::string label;
        GtkWidget* window = nullptr; // owned by GTK; gone after its "destroy"
        WebKitWebView* view = nullptr;
        bool resizable = true;
        bool ignore_cursor = false;
    };

    Shell(Settings settings, std::vector<std::string> args, RunHooks hooks);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    int run();
    void quit();

    const Settings& settings() const { return settings_; }
    AppState& state() { return *state_; }
    const std::shared_ptr<EventHub>& hub() const { return hub_; }
    GtkApplication* application() const { return app_.get(); }
    Router& router() { return *router_; }
    Window* find(std::string_view label);
    WebKitWebView* web_view(std::string_view label);
    GtkWindow* gtk_window(std::string_view label);

    // Window operations of the page's bridge (windows.cpp); errors are texts for the page.
    Result<void> create_window(const std::string& label, const nlohmann::json& options);
    Result<void> close_window(const std::string& label);
    Result<void> set_size(const std::string& label, double width, double height);
    Result<void> set_position(const std::string& label, double x, double y);
    Result<void> set_always_on_top(const std::string& label, bool on);
    Result<void> set_ignore_cursor_events(const std::string& label, bool on);
    Result<void> show(const std::string& label);
    // The monitor that holds the window, in physical pixels; null when none is known.
    nlohmann::ordered_json current_monitor(const Window& w);

    // Sends an event to every window, or to one label (bridge.cpp).
    bool emit(std::string event, std::string payload_json, std::optional<std::string> target = std::nullopt);
    // Hands every queued event to the pages (GUI thread).
    void deliver_events();

private:
    // shell.cpp
    static void on_startup(GApplication*, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static void on_open(GApplication*, gpointer files, int n, const char* hint, gpointer self);
    void setup_hook();
    void second_start(const std::vector<std::string>& args);
    void open_urls(std::string_view payload);
    void build_context();
    void create_main_window();

    // webhost.cpp
    void make_web_context();
    WebKitWebView* make_view(Window& w, WebKitWebView* related);
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    std::string user_script(const std::string& label) const;
    void on_main_loaded();

    // windows.cpp
    Window& add_window(std::string label, GtkWidget* window, bool resizable);
    void forget_window(Window* w);
    static void on_window_destroy(GtkWidget*, gpointer window);
    static void apply_input_shape(Window& w);

    // bridge.cpp
    void connect_bridge(Window& w, WebKitUserContentManager* ucm);
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer w);
    static gboolean on_platform(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer w);

    Settings settings_;
    std::vector<std::string> args_;
    RunHooks hooks_;
    std::shared_ptr<AppState> state_;
    GRef<GtkApplication> app_;
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<Shell*> alive_; // the events' wake-up reaches the shell only while it exists
    std::unique_ptr<Router> router_;
    std::string csp_;
    GRef<WebKitWebContext> context_;
    GRef<WebKitSettings> web_settings_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    bool main_loaded_ = false;
};

// Installs the desktop entry and icon into the user's data directory and makes the program the
// handler of both URL schemes (registration.cpp). False when that failed; callers ignore it.
bool register_url_schemes(const Settings& settings);

} // namespace tandrel_lib
