/*
 * Runs the program in the test process and, on a second thread, the tests that drive its windows.
 * harness_main prepares the environment and passes hooks to run(); when the main page has loaded,
 * the tests start, and at their end they quit the program so that run() returns. js and js_wait
 * send scripts to a page through the GUI thread and wait for the result. A hand-made engine can
 * replace the real start, which lets tests speak as the session. start_program, wait_program and
 * run_program start the program as a separate process instead.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sorventil/engine.hpp"

extern char** environ;

namespace tandrel_lib::gui_testing {

namespace {

// Not owned. It is set when the main page has loaded, before the test thread starts, so shell()
// must not be called earlier.
Shell* g_shell = nullptr;
StartRecord g_start;
testing_support::DevServer* g_devserver = nullptr;
// Guards g_hand as well as g_starts: both are filled on the program's side and read by the test
// thread.
std::mutex g_starts_m;
std::vector<std::string> g_starts;

// A started engine for connect: an Engine made by hand whose sink the test can call. The program's
// own start needs audio devices and a signalling server, which the window tests do not. Like the
// engine's task, a thread of its own takes its requests and, once the Engine is dropped, reports the
// session as not connected.
struct HandEngine {
    // Held so that the device channel keeps its receiving end; nothing here reads from it.
    sorventil::Receiver<sorventil::audio::DevCmd> dev_rx;
    HandSession session;
};
// Entries stay after their Engine is gone, so a test can still look at a session that was
// replaced.
std::vector<std::unique_ptr<HandEngine>> g_hand;

// Contains no co_await, so once resumed it runs through to the finished Engine. Refusals by the
// real start do not occur with it.
boost::asio::awaitable<tandrel::Result<std::unique_ptr<sorventil::Engine>>>
hand_start(sorventil::EngineConfig c, sorventil::UiSink sink) {
    {
        std::lock_guard lk(g_starts_m);
        g_starts.push_back(
            nlohmann::json{{"server", c.server}, {"room", c.room}, {"user_id", c.user_id}}.dump());
    }
    auto [dtx, drx] = sorventil::unbounded<sorventil::audio::DevCmd>();
    auto [ctx, crx] = sorventil::unbounded<sorventil::Cmd>();
    auto h = std::make_unique<HandEngine>();
    h->dev_rx = std::move(drx);
    auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
    // The same gains and monitor flag go into the Engine below, so a test sees there what the
    // program's commands change.
    h->session = HandSession{std::make_shared<sorventil::audio::Gains>(), flag(), sink};
    // The Engine holds the sending end of the commands. When it is dropped, recv_blocking comes
    // back empty, the loop ends and the end is reported. The thread owns the receiver and a copy
    // of the sink, which lets it outlast this function.
    std::thread([cmds = std::move(crx), sink]() mutable {
        while (cmds.recv_blocking()) {
        }
        sink(sorventil::UiEvent::Status{false, false});
    }).detach();
    auto buffers = std::make_shared<sorventil::audio::PeerBuffers>();
    auto engine = std::make_unique<sorventil::Engine>(
        std::move(dtx), std::move(ctx), h->session.gains,
        std::make_shared<sorventil::audio::Locked<sorventil::audio::DspConfig>>(), h->session.monitor, flag(),
        std::make_shared<std::atomic<std::uint32_t>>(0), flag(),
        std::make_shared<sorventil::audio::Earcon>(buffers, flag()));
    {
        // Stored after the Engine has been built, since h is empty once moved. The lock ends
        // before the sink is called.
        std::lock_guard lk(g_starts_m);
        g_hand.push_back(std::move(h));
    }
    sink(sorventil::UiEvent::Status{true, false});
    co_return std::move(engine);
}

// Lives on the heap because the script may finish after js has stopped waiting; js_finished then
// still has a valid promise to fill.
struct JsCall {
    std::promise<tandrel::Result<nlohmann::json>> done;
};

// Runs on the GUI thread and takes over the JsCall, freeing it on both ways out. A script that
// throws arrives here as err, and a value without a JSON form becomes null.
void js_finished(GObject* view, GAsyncResult* res, gpointer p) {
    std::unique_ptr<JsCall> call(static_cast<JsCall*>(p));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (!v) {
        call->done.set_value(tandrel::Error{err ? err->message : "no result"});
        g_clear_error(&err);
        return;
    }
    GText text(jsc_value_to_json(v, 0));
    g_object_unref(v);
    call->done.set_value(text ? nlohmann::json::parse(text.get()) : nlohmann::json());
}

} // namespace

Shell& shell() {
    return *g_shell;
}
const StartRecord& start_record() {
    return g_start;
}
testing_support::DevServer& devserver() {
    return *g_devserver;
}
std::vector<std::string> engine_starts() {
    std::lock_guard lk(g_starts_m);
    return g_starts;
}
// The copies share their gains and monitor flag with the running sessions, so they show later
// changes too.
std::vector<HandSession> hand_sessions() {
    std::lock_guard lk(g_starts_m);
    std::vector<HandSession> out;
    for (const auto& h : g_hand)
        out.push_back(h->session);
    return out;
}

// Must be called off the GUI thread: waiting there would block the loop that has to deliver the
// result. The body is that of an async function, so it may use await and needs a return to give a
// value.
tandrel::Result<nlohmann::json> js(const std::string& label, const std::string& body,
                                   std::chrono::milliseconds timeout) {
    auto* call = new JsCall;
    // Taken before the call is handed over, because js_finished may already have deleted it by the
    // time on_gui returns.
    auto result = call->done.get_future();
    const bool started = on_gui([&] {
        WebKitWebView* view = shell().web_view(label);
        if (!view)
            return false;
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, js_finished, call);
        return true;
    });
    if (!started) {
        // No script was started, so no callback will free this.
        delete call;
        return tandrel::Error{"no window " + label};
    }
    if (result.wait_for(timeout) != std::future_status::ready)
        return tandrel::Error{"the script did not finish"}; // the call is left to finish on its own
    return result.get();
}

bool js_wait(const std::string& label, const std::string& expr, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto r = js(label, "return !!(" + expr + ");");
        // An error counts as not yet true, so the condition may refer to things the page has still
        // to create. Each js call has its own time limit, so a hanging script can carry the wait
        // past the end.
        if (r && *r == true)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool save_screenshot(const std::string& path) {
    // Half a second lets transitions settle, and the second of two animation frames comes after
    // the first has been produced.
    if (!js("main", R"(
        await new Promise((done) => setTimeout(done, 500));
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        return true;)"))
        return false;
    return on_gui([&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell().gtk_window("main")));
        const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
        GRef<GdkPixbuf> shot(gdk_pixbuf_get_from_window(gdk, 0, 0, w, h));
        // A window of any other size fails, so pictures stay comparable. The check of shot comes
        // first because the capture can return null.
        return shot && w == 960 && h == 800 &&
               gdk_pixbuf_save(shot.get(), path.c_str(), "png", nullptr, nullptr);
    });
}

Started start_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv_s{TANDREL_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_s, so they are collected after its last insertion, which could
    // move the strings.
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s(env);
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        bool replaced = false;
        // Names are compared with their "=", so an override "PATH=/x" replaces "PATH=/bin" but not
        // "PATH_EXTRA=1".
        for (const auto& o : env)
            replaced = replaced || v.substr(0, v.find('=') + 1) == o.substr(0, o.find('=') + 1);
        if (!replaced)
            env_s.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Started p;
    char path[] = "/tmp/tandrel-stderr-XXXXXX";
    // The child writes its error output to this file, not to a pipe that could fill up and block
    // it. wait_program reads and removes it.
    const int err_fd = mkstemp(path);
    p.stderr_path = path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0)
        p.pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    close(err_fd);
    return p;
}

ProgramRun wait_program(const Started& p, std::chrono::milliseconds timeout) {
    ProgramRun run;
    if (p.pid > 0) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(p.pid, &status, WNOHANG);
            if (r == p.pid) {
                // A death by signal is given as a shell does it: 128 plus the number, so SIGTERM
                // (15) gives 143.
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                // After the kill a blocking wait collects the process, so none is left behind.
                // run.status keeps its initial value, which marks the timeout.
                kill(p.pid, SIGKILL);
                waitpid(p.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    std::ifstream in(p.stderr_path);
    run.stderr_text.assign(std::istreambuf_iterator<char>(in), {});
    unlink(p.stderr_path.c_str());
    return run;
}

ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout) {
    return wait_program(start_program(args, env), timeout);
}

int harness_main(int argc, char** argv, HarnessOptions options) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs neither display nor bus, so it comes before that check.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(
            stderr,
            "the window tests need an X display and a session bus (run them through scripts/gui-run)\n");
        return 1;
    }
    // The program's settings point at a development server on loopback that lets the page in.
    std::unique_ptr<testing_support::DevServer> own;
    // A server supplied by the options stays with its owner; otherwise own keeps it alive until
    // this function returns, after the last test.
    if (options.devserver) {
        g_devserver = options.devserver();
    } else {
        own = std::make_unique<testing_support::DevServer>(
            std::vector<std::string>{"--allow-origin", kAppOrigin});
        g_devserver = own.get();
        // No sound card, whatever the machine has: these tests never open an audio device.
        const auto alsa =
            std::string(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") +
            "/tandrel-no-sound-" + std::to_string(getpid()) + ".conf";
        std::ofstream(alsa) << "pcm.!default { type hw card 99 }\nctl.!default { type hw card 99 }\n";
        ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
    }
    // The program runs in this same process, so the variables have to be set before run() reads
    // them.
    const auto port = std::to_string(g_devserver->port());
    ::setenv("TANDREL_SERVICE_BASE", ("http://127.0.0.1:" + port).c_str(), 1);
    ::setenv("TANDREL_SIGNALING_URL", ("ws://127.0.0.1:" + port + "/ws").c_str(), 1);
    ::setenv("TANDREL_APP_ID", "example.tandrel.windowtest", 1);
    ::unsetenv("IN_DEVICE");
    ::unsetenv("OUT_DEVICE");
    // One switch absent, the other present but empty: the program must set the first and keep the second.
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "", 1);

    // Holds an option and two links, of which the first is the one that counts. args below points
    // into these strings, so they must not change while the program runs.
    g_start.args = {argv[0], "--some-option",
                    "vorlantix://connect?ws=ws%3A%2F%2F127.0.0.1%3A9%2Fws&room=r1&uid=u1",
                    "tandrel://connect?ws=x&room=ignored"};
    std::vector<char*> args;
    for (auto& a : g_start.args)
        args.push_back(a.data());
    args.push_back(nullptr);

    std::promise<int> tests_done;
    std::thread tests;
    RunHooks hooks;
    if (options.hand_made_engine)
        hooks.services = [](Services& s) { s.start_engine = hand_start; };
    hooks.started = [](Shell& s) {
        // Asked twice so that the tests can compare the reply that hands over the link with the
        // one after it.
        for (int i = 0; i < 2; ++i)
            s.router().dispatch("take_pending_deeplink", nlohmann::json::object(), [](Result<Value> r) {
                g_start.pending_replies.push_back(r ? r->dump() : "error " + r.error().message);
            });
    };
    hooks.main_page_loaded = [&](Shell& s) {
        g_shell = &s;
        // A thread of its own, since the tests wait for the GUI thread. The hook runs at most
        // once; assigning over a running thread would end the process.
        tests = std::thread([&] {
            const int rc = RUN_ALL_TESTS();
            on_gui([] { shell().quit(); });
            tests_done.set_value(rc);
        });
    };
    // A page that never loads must not hang the run.
    g_timeout_add_seconds(
        120,
        [](gpointer) -> gboolean {
            std::fprintf(stderr, "the window tests did not finish in time\n");
            // Leaves without destructors or joins, as a stuck thread could block either.
            std::_Exit(1);
        },
        nullptr);
    // The count leaves out the closing null pointer.
    const int status = run(int(args.size()) - 1, args.data(), hooks);
    // No thread means that the hook was not reached, so no test ran and tests_done would never be
    // filled.
    if (!tests.joinable()) {
        std::fprintf(stderr, "the program ended (status %d) before its page loaded\n", status);
        return 1;
    }
    tests.join();
    const int rc = tests_done.get_future().get();
    // A failing program status fails the run even when the tests passed.
    if (status != 0) {
        std::fprintf(stderr, "the program ended with status %d\n", status);
        return 1;
    }
    return rc;
}

} // namespace tandrel_lib::gui_testing
