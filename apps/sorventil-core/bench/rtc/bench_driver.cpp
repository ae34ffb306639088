// The client benchmark's driver: runs the client process for each peer count and path, the paths
// alternating, and prints the medians side by side.

#include <sys/wait.h>
#include <unistd.h>

#include "bench_process.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace rtc_bench {

// An empty string gives an empty list, and a trailing comma adds no empty last item, as getline
// then has nothing left to read.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string x; std::getline(in, x, ',');)
        out.push_back(x);
    return out;
}

namespace {
// Takes its own copy, so sorting leaves the caller's samples in order. {3, 1, 2} gives 2, {4, 1,
// 3, 2} gives (2 + 3) / 2 = 2.5, and no samples give 0.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Returns the kernel's line without its newline, so that it fits inside a printed sentence, or an
// empty string when it cannot be read.
std::string loadavg() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    char buf[128] = {};
    if (f) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = 0;
        std::fclose(f);
    }
    std::string s(buf);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Runs one client process to its end and returns the JSON it printed. A failed pipe gives null and
// unparsable output a discarded value; run_driver checks for both.
Json run_once(const std::string& path, int n, const std::string& warmup, const std::string& window,
              const std::string& readers, const std::string& silence) {
    int pfd[2];
    if (::pipe(pfd) != 0)
        return {};
    // The child's standard output is the pipe's write end. The parent closes its own copy right
    // afterwards, since the read loop would otherwise wait for an end of file that cannot come.
    const pid_t pid =
        spawn_self({"--client", std::to_string(n), "--warmup", warmup, "--window", window, "--readers",
                    readers, "--silence", silence},
                   {std::string("TANDREL_RTC_FALLBACK=") + (path == "stack" ? "1" : "0")}, -1, pfd[1]);
    ::close(pfd[1]);
    // The pipe is drained before waitpid: a child blocked on a full pipe could not exit.
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = ::read(pfd[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(r));
    ::close(pfd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The result is the last line; the stack may have printed before it.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const auto nl = text.rfind('\n');
    // With exceptions switched off, empty or broken text comes back as a discarded value instead
    // of ending the whole benchmark.
    return Json::parse(nl == std::string::npos ? text : text.substr(nl + 1), nullptr, false);
}

} // namespace

int run_driver(int rounds, const std::string& warmup, const std::string& window,
               const std::vector<std::string>& counts, std::vector<std::string> paths,
               const std::string& readers, const std::string& silence) {
    std::printf("machine: %ld processors, load average at start %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                loadavg().c_str());
    // Keyed by peer count, then path, so the table comes out sorted that way whatever order the
    // runs had.
    std::map<std::pair<int, std::string>, std::vector<Json>> runs;
    for (int r = 0; r < rounds; ++r) {
        // The order flips after each count. With counts 1,3,7 and paths fast,stack, round one runs
        // count 1 fast first, 3 stack first and 7 fast first; round two then starts count 1 with
        // stack.
        for (const auto& cs : counts) {
            const int n = std::stoi(cs);
            for (const auto& path : paths) {
                Json res = run_once(path, n, warmup, window, readers, silence);
                // A failed run is reported and left out, so the medians cover just the runs that
                // gave a result.
                if (res.is_discarded() || res.is_null()) {
                    std::printf("round %d, %d peers, %s path: no result\n", r + 1, n, path.c_str());
                    continue;
                }
                std::printf("round %d: %s\n", r + 1, res.dump().c_str());
                std::fflush(stdout);
                runs[{n, path}].push_back(res);
            }
            std::reverse(paths.begin(), paths.end()); // alternate which path goes first
        }
    }
    std::printf("\nmedians of %d rounds (client process only unless said; %% of one core; readers: %s%s)\n",
                rounds, readers.c_str(), silence == "1" ? "; silent window after talking" : "");
    std::printf("%5s %6s %8s %10s %8s %12s %11s  %s\n", "peers", "path", "client", "both ends", "threads",
                "switch/pkt", "machine", "payloads (got/expected, bad, lost, reordered)");
    for (auto& [key, v] : runs) {
        auto col = [&](const char* name) {
            std::vector<double> xs;
            for (auto& j : v)
                xs.push_back(j[name].get<double>());
            return median(xs);
        };
        // The two processes are added within each run before the median is taken, because a sum of
        // two separate medians could mix different runs.
        std::vector<double> both;
        // Unlike the columns, the payload figures are totals over the runs: three runs that each
        // expect 3000 frames show 9000.
        std::uint64_t good = 0, expected = 0, bad = 0, lost = 0, reordered = 0;
        for (auto& j : v) {
            both.push_back(j["cpu"].get<double>() + j["peers_cpu"].get<double>());
            expected += j["expected"].get<std::uint64_t>();
            for (const char* side : {"client", "peers"}) {
                // A side is null when the peers' report did not reach the client.
                if (j[side].is_null())
                    continue;
                good += j[side]["good"].get<std::uint64_t>();
                bad += j[side]["bad"].get<std::uint64_t>();
                lost += j[side]["lost"].get<std::uint64_t>();
                reordered += j[side]["reordered"].get<std::uint64_t>();
            }
        }
        std::printf("%5d %6s %7.1f%% %9.1f%% %8.0f %12.2f %9.1f c  %llu/%llu, %llu, %llu, %llu\n", key.first,
                    key.second.c_str(), col("cpu"), median(both), col("threads"), col("switches_per_packet"),
                    col("machine_busy_cores"), static_cast<unsigned long long>(good),
                    static_cast<unsigned long long>(expected), static_cast<unsigned long long>(bad),
                    static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reordered));
    }
    std::printf("machine: load average at end %s (\"machine\": busy processors during the window)\n",
                loadavg().c_str());
    return 0;
}

} // namespace rtc_bench
