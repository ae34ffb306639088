// Figures of the desktop program, printed (run it through scripts/gui-run):
//   1. start to first paint: from just before exec to the page's first contentful paint, five starts
//      (the first with an empty data directory);
//   2. a command's round trip page -> router -> reply: median of 2000 sync and 500 async commands;
//   3. the proportional set size of the idle program with the page loaded (its own process and the
//      web view's processes), and of a Chromium tab showing the same page as the anchor.
//
//   shell_figures [--chromium PATH]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell.hpp"

// POSIX leaves the declaration of environ to the program; spawn and run_child copy it into the
// environments they build.
extern char** environ;

namespace fs = std::filesystem;
using namespace tandrel_lib;

namespace {

// Milliseconds since the Unix epoch. The system clock is needed because the value is subtracted
// from the page's performance.timeOrigin, which counts from the same epoch, and because parent and
// child must share one time base.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- process trees and their proportional set size ----

struct Proc {
    int pid;
    int ppid;
    std::string name;
};

// A process's name, with Chromium's process type where it has one (Chromium rewrites its command
// line into one text, so the type is looked for anywhere in it).
std::string label_of(const Proc& p) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string cmd(std::istreambuf_iterator<char>(in), {});
    const auto at = cmd.find("--type=");
    if (at == std::string::npos)
        return p.name;
    // The length 2 is needed so that the NUL is part of the search set: arguments in cmdline are
    // separated by NULs, in a rewritten one by spaces. The 7 below is the length of "--type=".
    const auto end = cmd.find_first_of(std::string(" \0", 2), at);
    return p.name + ":" + cmd.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// Takes one snapshot of /proc. Processes may end while it is being read, so an entry whose stat
// can't be read is skipped.
std::vector<Proc> all_procs() {
    std::vector<Proc> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The name stands in parentheses and may itself hold spaces and parentheses, so it runs
        // from the first "(" to the last ")". From "42 (a) b) S 7 ..." come the name "a) b", the
        // state S and the parent 7.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // Skips the ")" and the space after it, so that the state is the next field.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        out.push_back({std::stoi(name), ppid, line.substr(open + 1, close - open - 1)});
    }
    return out;
}

// Walks from the root to its descendants through the parent ids of a single snapshot, the root
// included. A process whose parent has ended and which now belongs to another parent is not found;
// an unknown root gives an empty list.
std::vector<Proc> tree_of(int root) {
    const auto procs = all_procs();
    std::vector<Proc> tree;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        for (const auto& q : procs) {
            if (q.pid == p)
                tree.push_back(q);
            if (q.ppid == p)
                todo.push_back(q.pid);
        }
    }
    return tree;
}

// Reads the kernel's sum over all mappings, in KiB. Gives 0 when the file can't be read, for
// example because the process has ended.
long pss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        // Drops the rest of the line, so that the next word read is again the start of a line. The
        // whole word is compared, so keys such as "Pss_Anon:" don't match.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// Proportional sizes can be added up over the tree, as a page shared by several processes is
// divided among them. Processes with the same label, such as several renderers, are summed into
// one entry.
void print_pss(const char* what, int root) {
    long total = 0;
    std::map<std::string, long> by_name;
    for (const auto& p : tree_of(root)) {
        const long k = pss_kib(p.pid);
        total += k;
        by_name[label_of(p)] += k;
    }
    std::printf("  %-32s %7.1f MiB PSS in all:", what, total / 1024.0);
    for (const auto& [name, k] : by_name)
        std::printf(" %s %.1f", name.c_str(), k / 1024.0);
    std::printf("\n");
}

// Starts a program found through PATH and returns at once with its pid, or -1 when it can't be
// started. The caller has to end it and reap it with wait_status.
int spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
          bool quiet = true) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The extra entries go in front of the inherited ones: getenv returns the first match, so they
    // win over a variable of the same name.
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Pointers are taken only once env is complete, since a growing vector moves its strings and
    // would leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the process ends and reaps it. An end by signal is given as in a shell: SIGTERM
// (15) becomes 143.
int wait_status(int pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the program in this process (child mode) ----

struct JsCall {
    Shell* shell;
    std::string body;
    std::function<void(std::string)> done;
};

// Runs the text as the body of an async function in the page, so it may use await and return.
// `done` later gets the returned value as JSON text, or an object with the key "error" when the
// script failed. The call returns before the script has run.
void run_js(Shell& s, std::string body, std::function<void(std::string)> done) {
    // The call must outlive this function, so it is on the heap; the callback below takes it over
    // in a unique_ptr and frees it after `done`.
    auto* call = new JsCall{&s, std::move(body), std::move(done)};
    webkit_web_view_call_async_javascript_function(
        s.web_view("main"), call->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
            std::unique_ptr<JsCall> c(static_cast<JsCall*>(p));
            GError* err = nullptr;
            JSCValue* v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
            std::string text = "null";
            if (v) {
                GText t(jsc_value_to_json(v, 0));
                text = t ? t.get() : "null";
                g_object_unref(v);
            } else {
                text = nlohmann::json({{"error", err ? err->message : "?"}}).dump();
                g_clear_error(&err);
            }
            c->done(text);
        },
        call);
}

// Polls up to 200 times, 10 ms apart, for the paint entry, then lets two animation frames pass.
// fcp counts from timeOrigin and is null if no entry came; `now` then serves as the substitute.
const char* kFirstPaint = R"(
    const fcp = () => performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
    for (let i = 0; i < 200 && !fcp(); i++) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const e = fcp();
    return {origin: performance.timeOrigin, fcp: e ? e.startTime : null, now: performance.now()};)";

// A hundred calls warm the path up before anything is timed. 2000 calls make 40 batch means, of
// which the sorted values at index 20 and 36 are reported; 500 calls make 10, with index 5 and 9.
// The median is thus one of batch means, not of single calls. The catch lets a refused
// net_selfcheck count as a full round trip.
const char* kRoundTrip = R"(
    const b = window.__TANDREL__;
    // The page's clock is coarse (about 1 ms), so each sample is the mean of a batch of 50 calls.
    const time = async (n, f) => {
        const t = [];
        for (let i = 0; i < n / 50; i++) {
            const s = performance.now();
            for (let k = 0; k < 50; k++) await f();
            t.push((performance.now() - s) / 50);
        }
        t.sort((x, y) => x - y);
        return {median: +t[Math.floor(t.length / 2)].toFixed(3), p90: +t[Math.floor(t.length * 0.9)].toFixed(3)};
    };
    for (let i = 0; i < 100; i++) await b.invoke("is_store_build");
    return {
        sync: await time(2000, () => b.invoke("is_store_build")),
        async: await time(500, () => b.invoke("net_selfcheck", {server: "ws://not-loopback.example/ws"}).catch(() => {})),
        platform: await time(1000, () => b.window.exists("overlay")),
    };)";

// Runs the desktop program itself in this process, without the caller's arguments, and hooks the
// measurement to the loading of the main page. "paint" and "roundtrip" quit after printing; "idle"
// keeps running until it is ended from outside.
int child(const std::string& mode, double t0) {
    std::vector<std::string> args{"tandrel"};
    std::vector<char*> argv{args[0].data(), nullptr};
    RunHooks hooks;
    hooks.main_page_loaded = [mode, t0](Shell& s) {
        if (mode == "paint") {
            run_js(s, kFirstPaint, [&s, t0](std::string r) {
                auto j = nlohmann::json::parse(r);
                const double origin = j["origin"].get<double>();
                // Both numbers are printed relative to t0. With t0 = 1000, origin = 1300 and fcp =
                // 250 the line is "300.0 550.0".
                const double fcp = j["fcp"].is_number() ? j["fcp"].get<double>() : j["now"].get<double>();
                std::printf("%.1f %.1f\n", origin - t0, origin + fcp - t0);
                // Standard output is a pipe here and so fully buffered; the flush hands the line
                // over before the program is told to quit.
                std::fflush(stdout);
                s.quit();
            });
        } else if (mode == "roundtrip") {
            run_js(s, kRoundTrip, [&s](std::string r) {
                std::printf("%s\n", r.c_str());
                std::fflush(stdout);
                s.quit();
            });
        } else if (mode == "idle") {
            std::printf("loaded\n");
            std::fflush(stdout);
        }
    };
    return run(1, argv.data(), hooks);
}

// Runs this program in a child mode and returns its standard output.
std::string run_child(const std::string& self, const std::string& mode,
                      const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output goes into the pipe; standard error is discarded, so messages of the
    // toolkit can't mix with the figures.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envs = env;
    // The start time travels in the environment and is taken shortly before the spawn, so building
    // the rest of the environment is the only work of the parent counted with the start.
    envs.push_back("SHELL_FIGURES_T0=" + std::to_string(wall_ms()));
    envs.push_back("SHELL_FIGURES_MODE=" + mode);
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = self;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the stream.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: a child that fills the pipe would block, and waiting for it
    // first would then never return.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, std::size_t(n));
    close(out[0]);
    wait_status(pid);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // The program starts itself again for each measurement, and the environment tells the child
    // its mode. Every place that sets the mode sets the start time too, as atof needs a string.
    if (const char* mode = std::getenv("SHELL_FIGURES_MODE"))
        return child(mode, std::atof(std::getenv("SHELL_FIGURES_T0")));
    std::string chromium = "chromium";
    // Stops one short of the end, so a value always follows; if the option is repeated, the last
    // one counts.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--chromium")
            chromium = argv[i + 1];
    const std::string self = fs::canonical("/proc/self/exe").string();
    // A directory per process id keeps the user's own data out of the measurement and starts from
    // nothing; it is removed at the end.
    const auto data = fs::temp_directory_path() / ("shell-figures-" + std::to_string(getpid()));
    fs::create_directories(data);
    const std::vector<std::string> env{"XDG_DATA_HOME=" + (data / "data").string(),
                                       "XDG_CACHE_HOME=" + (data / "cache").string(),
                                       "XDG_CONFIG_HOME=" + (data / "config").string()};

    std::printf("start to first paint (ms from exec; navigation start, first contentful paint):\n");
    std::vector<double> paints;
    // Six runs: the first fills the empty directories and is shown but left out of the median. Of
    // the five others, index 5 / 2 = 2 of the sorted values is the middle one.
    for (int i = 0; i < 6; ++i) {
        std::istringstream r(run_child(self, "paint", env));
        double nav = 0, paint = 0;
        r >> nav >> paint;
        std::printf("  run %d%s: %.0f, %.0f\n", i + 1, i == 0 ? " (empty data directory)" : "", nav, paint);
        if (i > 0)
            paints.push_back(paint);
    }
    std::sort(paints.begin(), paints.end());
    std::printf("  median of the later runs: %.0f ms\n", paints[paints.size() / 2]);

    std::printf("command round trip, page -> router -> reply (ms):\n  %s",
                run_child(self, "roundtrip", env).c_str());

    std::printf("idle with the page loaded (after 8 s):\n");
    {
        // The program itself, in a child of its own.
        std::vector<std::string> envs = env;
        envs.push_back("SHELL_FIGURES_MODE=idle");
        // Idle mode prints no times, but child mode reads this variable in any case.
        envs.push_back("SHELL_FIGURES_T0=0");
        const int pid = spawn({self}, envs);
        // Gives start-up and page load time to settle, so that the idle size is measured and not
        // the peak of loading.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        print_pss("tandrel (GTK + WebKitGTK)", pid);
        kill(pid, SIGTERM);
        wait_status(pid);
    }
    {
        // The same page in a Chromium tab, served over loopback.
        const int port = 20000 + getpid() % 20000;
        const int http = spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                                "--directory", TANDREL_PAGE_DIR});
        // The server needs a moment before it listens; the browser would otherwise load an error
        // page.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The profile directory of its own matters: with a profile already in use, Chromium passes
        // the address to the running instance and exits, and the tree under this pid would be
        // gone.
        const int browser =
            spawn({chromium, "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                   "--disable-extensions", "--user-data-dir=" + (data / "chromium").string(),
                   "--window-size=960,800", "http://127.0.0.1:" + std::to_string(port) + "/index.html"});
        std::this_thread::sleep_for(std::chrono::seconds(8));
        // Without a Chromium that starts, the anchor line is left out and the other figures stand.
        // The page server is a separate child and not part of the browser's tree.
        if (browser > 0)
            print_pss("Chromium tab of the same page", browser);
        if (browser > 0) {
            kill(browser, SIGTERM);
            wait_status(browser);
        }
        if (http > 0) {
            kill(http, SIGTERM);
            wait_status(http);
        }
    }
    fs::remove_all(data);
    return 0;
}
