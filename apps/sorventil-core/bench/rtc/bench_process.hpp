#pragma once
// Process plumbing for the client benchmark: starting this program again in another role, a
// line-based JSON link between two processes, and the process's own resource figures.

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtc_bench {

using Json = nlohmann::json;

// Starts /proc/self/exe with `args`; `env` entries (NAME=value) are added to the environment.
// `fd3` (if ≥ 0) becomes the child's descriptor 3, `out` (if ≥ 0) its standard output.
pid_t spawn_self(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd3, int out);

// One JSON object per line over a stream socket; a plain thread hands each arriving object to the
// handler and calls it with a null value when the other side has gone.
class Link {
public:
    Link(int fd, std::function<void(const Json&)> handler);
    ~Link();
    void send(const Json& msg);

private:
    int fd_;
    std::mutex m_;
    std::thread reader_;
};

struct Usage {
    double cpu_s = 0; // user + system, all threads
    long switches = 0;
    static Usage now() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
                ru.ru_nvcsw + ru.ru_nivcsw};
    }
};

std::size_t thread_count();
// Run time of the process's threads from the scheduler, in seconds, added up by name (digits
// dropped, so that threads of one kind add up).
std::map<std::string, double> thread_seconds();

// Busy and total jiffies of the whole machine, for how loaded it was during a run.
struct MachineTicks {
    unsigned long long busy = 0, total = 0;
    static MachineTicks now();
};

// "1,3,7" → {"1", "3", "7"}.
std::vector<std::string> split_list(const std::string& s);

// The driver (bench_driver.cpp): `rounds` runs of every peer count and path, alternating.
int run_driver(int rounds, const std::string& warmup, const std::string& window,
               const std::vector<std::string>& counts, std::vector<std::string> paths,
               const std::string& readers, const std::string& silence);

} // namespace rtc_bench
