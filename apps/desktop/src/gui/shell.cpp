// Process start, single instance, direct links and the program's life on the GUI thread.

#include "shell.hpp"

#include <glib-unix.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "assets.hpp"
#include "deeplink.hpp"
#include "environment.hpp"

namespace tandrel_lib {

namespace {

// Runs `f` on a thread of its own with an 8 MiB stack and waits for it.
bool run_on_big_stack(std::function<void()> f) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, body, &f) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

gboolean on_quit_signal(gpointer app) {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "tandrel: %s\n", what.c_str());
}

} // namespace

int run(int argc, char** argv) {
    return run(argc, argv, {});
}

int run(int argc, char** argv, RunHooks hooks) {
    // 1. The web view's rendering switches, before anything of it exists.
    if (auto env = prepare_webkit_environment(); !env) {
        fail(env.error().message);
        return 101;
    }
    auto settings = load_settings();
    if (!settings) {
        fail(settings.error().message);
        return 101;
    }
    std::vector<std::string> args(argv, argv + argc);
    Shell shell(std::move(*settings), std::move(args), std::move(hooks));
    return shell.run();
}

Shell::Shell(Settings settings, std::vector<std::string> args, RunHooks hooks)
    : settings_(std::move(settings)), args_(std::move(args)), hooks_(std::move(hooks)),
      alive_(std::make_shared<Shell*>(this)) {
    // 2, 3. The application with the single-instance service: a later start hands its arguments to
    // this process over the session bus and ends.
    app_ = GRef<GtkApplication>(gtk_application_new(
        settings_.app_id.c_str(),
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN)));
    g_signal_connect(app_.get(), "command-line", G_CALLBACK(on_command_line), this);
    // 4. The direct-link service: the schemes are registered with the desktop by the setup hook, and
    // URLs opened while the program runs arrive through "open" (the listener is connected there too).
    // 5. The application state, both slots empty.
    state_ = std::make_shared<AppState>();
    std::weak_ptr<Shell*> weak = alive_;
    hub_ = std::make_shared<EventHub>([weak] {
        // One delivery turn on the GUI thread for every batch.
        auto* keep = new std::weak_ptr<Shell*>(weak);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                if (auto s = static_cast<std::weak_ptr<Shell*>*>(p)->lock())
                    guarded("event delivery", [&] { (*s)->deliver_events(); });
                return G_SOURCE_REMOVE;
            },
            keep, [](gpointer p) { delete static_cast<std::weak_ptr<Shell*>*>(p); });
    });
    // 6. The setup hook.
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
    // 7. The command router.
    auto services = program_services([hub = hub_] { return make_sink(hub); }, settings_.download_url());
    if (hooks_.services)
        hooks_.services(services);
    router_ = std::make_unique<Router>(state_, std::move(services));
}

Shell::~Shell() {
    hub_->close();
    alive_.reset();
    // Sessions end before the windows go: dropping the Engine stops its audio threads and task. The
    // wait for its devices to be released is outside the slot's lock, and bounded.
    std::shared_ptr<sorventil::SessionEnd> end;
    {
        std::lock_guard lk(state_->engine.mutex);
        if (state_->engine.value)
            end = state_->engine.value->session_end();
        state_->engine.value.reset();
    }
    if (end && !end->wait_for(std::chrono::seconds(5)))
        fail("the voice session did not end within 5 s");
    {
        std::lock_guard lk(state_->serverless.mutex);
        state_->serverless.value.reset();
    }
    while (!windows_.empty())
        gtk_widget_destroy(windows_.begin()->second->window);
}

int Shell::run() {
    // 8. The application context (security policy, page, bridge script) on a one-off thread.
    bool built = false;
    std::string error;
    if (!run_on_big_stack([&] {
            try {
                build_context();
                built = true;
            } catch (const std::exception& e) {
                error = e.what();
            }
        })) {
        fail("cannot start the thread that builds the application context");
        return 101;
    }
    if (!built) {
        fail("building the application context failed: " + error);
        return 101;
    }
    // GTK would end the process with status 1 on its own when it cannot open the display; opened here
    // first, that ends as a failed start.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        fail(std::string("cannot open the display \"") + (display ? display : "") + "\"");
        return 101;
    }
    g_unix_signal_add(SIGTERM, on_quit_signal, app_.get());
    g_unix_signal_add(SIGINT, on_quit_signal, app_.get());
    // 9. The GUI event loop on this (the main) thread.
    // The arguments go along so that a later start can hand them to the running program.
    std::vector<char*> argv;
    for (auto& a : args_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app_.get()), int(args_.size()), argv.data());
    if (status != 0) {
        fail("the event loop ended with status " + std::to_string(status));
        return 101;
    }
    return 0;
}

void Shell::build_context() {
    csp_ = content_security_policy(settings_);
    if (!find_file(page_files(), "/index.html"))
        throw std::runtime_error("the built-in page has no /index.html");
}

void Shell::quit() {
    g_application_quit(G_APPLICATION(app_.get()));
}

void Shell::on_startup(GApplication*, gpointer self) {
    static_cast<Shell*>(self)->setup_hook();
}

void Shell::setup_hook() {
    // 1. The first direct link among the process arguments waits for the page.
    take_links_from_arguments(args_);
    // 2. Both schemes lead to this program; a failure only means that the desktop keeps what it knew.
    // It writes files and reads the desktop's application list, so it waits until the window is up.
    auto* settings = new Settings(settings_);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer p) -> gboolean {
            (void)register_url_schemes(*static_cast<Settings*>(p));
            return G_SOURCE_REMOVE;
        },
        settings, [](gpointer p) { delete static_cast<Settings*>(p); });
    // 3. The open-URL listener.
    g_signal_connect(app_.get(), "open", G_CALLBACK(on_open), this);
    make_web_context();
    if (hooks_.started)
        hooks_.started(*this);
}

int Shell::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (g_application_command_line_get_is_remote(cl)) {
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(cl, &argc);
        guarded("second start", [&] { shell->second_start(std::vector<std::string>(argv, argv + argc)); });
        g_strfreev(argv);
        return 0; // the later process ends with this status
    }
    guarded("main window", [&] { shell->create_main_window(); });
    return 0;
}

void Shell::on_activate(GApplication*, gpointer self) {
    guarded("main window", [&] { static_cast<Shell*>(self)->create_main_window(); });
}

void Shell::second_start(const std::vector<std::string>& args) {
    // Only the link goes on: no window is shown or raised, the pending link stays as it is.
    if (auto link = first_direct_link(args))
        emit("deeplink", json_text(nlohmann::json(*link)));
}

void Shell::on_open(GApplication*, gpointer files, int n, const char*, gpointer self) {
    guarded("opened URL", [&] {
        auto** list = static_cast<GFile**>(files);
        nlohmann::json uris = nlohmann::json::array();
        for (int i = 0; i < n; ++i) {
            GText uri(g_file_get_uri(list[i]));
            uris.push_back(uri.get() ? uri.get() : "");
        }
        static_cast<Shell*>(self)->open_urls(json_text(uris));
    });
}

void Shell::open_urls(std::string_view payload) {
    auto urls = url_list(payload);
    if (!urls || urls->empty())
        return;
    GError* err = nullptr;
    GUri* uri = g_uri_parse(urls->front().c_str(), G_URI_FLAGS_ENCODED, &err);
    if (!uri) {
        g_clear_error(&err);
        return;
    }
    GText text(g_uri_to_string(uri));
    g_uri_unref(uri);
    emit("deeplink", json_text(nlohmann::json(std::string(text.get()))));
}

} // namespace tandrel_lib
