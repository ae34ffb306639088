#pragma once
// The real program in the test's own process: `harness_main` starts it (its settings pointed at a
// development server on loopback), runs the test cases on a thread of their own once the main
// window's page has loaded, and ends the program when they are done. Test cases reach the GUI thread
// and the pages through the helpers below.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "shell.hpp"
#include "sorventil/engine.hpp"
#include "test_support.hpp"

namespace tandrel_lib::gui_testing {

using namespace std::chrono_literals;

// What the harness saw while the program started.
struct StartRecord {
    std::vector<std::string> args;            // the program's process arguments
    std::vector<std::string> pending_replies; // two take_pending_deeplink replies right after set-up
};

Shell& shell();
const StartRecord& start_record();
testing_support::DevServer& devserver();
// The engine starts that connect handed on, as JSON of their configs.
std::vector<std::string> engine_starts();

// A session that connect started with the hand-made engine: what its Engine plays with and the sink
// it was given, in start order.
struct HandSession {
    std::shared_ptr<sorventil::audio::Gains> gains;
    sorventil::audio::Flag monitor;
    sorventil::UiSink sink;
};
std::vector<HandSession> hand_sessions();

// Runs `f` on the GUI thread and waits for its result.
template <class F> auto on_gui(F&& f) -> decltype(f()) {
    using R = decltype(f());
    struct Job {
        std::function<R()> f;
        std::promise<R> done;
    };
    auto* job = new Job{std::forward<F>(f), {}};
    auto result = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            std::unique_ptr<Job> j(static_cast<Job*>(p));
            if constexpr (std::is_void_v<R>) {
                j->f();
                j->done.set_value();
            } else {
                j->done.set_value(j->f());
            }
            return G_SOURCE_REMOVE;
        },
        job);
    return result.get();
}

// The body of an async JavaScript function, run in the page of a window; its result as JSON, or the
// text of what it threw.
tandrel::Result<nlohmann::json> js(const std::string& label, const std::string& body,
                                   std::chrono::milliseconds timeout = 10s);
// Polls a JavaScript expression until it is true.
bool js_wait(const std::string& label, const std::string& expr, std::chrono::milliseconds timeout = 20s);

// The program as a separate process with this process's environment; `env` entries ("NAME=value")
// replace variables of the same name.
struct Started {
    int pid = -1;
    std::string stderr_path; // its standard error goes here
};
Started start_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Its exit status (128 + the signal when a signal ended it; -1 when it did not end in time, and it is
// then killed) and its standard error.
struct ProgramRun {
    int status = -1;
    std::string stderr_text;
};
ProgramRun wait_program(const Started& p, std::chrono::milliseconds timeout = 20s);
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       std::chrono::milliseconds timeout = 20s);

// A picture of the main window (960 x 800) once the page's latest changes are painted, as PNG.
bool save_screenshot(const std::string& path);

struct HarnessOptions {
    // connect starts an Engine made by hand (no audio devices, no signalling); else the real one.
    bool hand_made_engine = true;
    // The development server the program's settings point at (it must allow the program's origin);
    // none: the harness starts one of its own, and gives the program no sound card at all.
    std::function<testing_support::DevServer*()> devserver;
};

int harness_main(int argc, char** argv, HarnessOptions options = {});

} // namespace tandrel_lib::gui_testing
