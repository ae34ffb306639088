/*
 * Launches this program in its other roles, passes JSON messages between the processes, and reads
 * load figures from /proc. A parent starts a child with one end of a socket or pipe already in
 * place, and each side may wrap its socket end in a Link, whose reader thread calls the handler
 * while other threads send. The CPU and tick figures are running totals, so a caller takes one
 * reading before and one after the stretch it measures and subtracts.
 */
#include "bench_process.hpp"

#include <dirent.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace rtc_bench {

// Returns the child's pid, which the caller has to reap, or -1 when the start fails.
pid_t spawn_self(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd3,
                 int out) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        bool replaced = false;
        // Names are compared up to and including the equals sign. An inherited entry with the same
        // name is dropped, as a lookup in the child could otherwise find the old value first.
        for (const auto& x : env)
            replaced |= s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced)
            envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<std::string> argv_s{"/proc/self/exe"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into argv_s and envs, so neither may change before posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The handler runs on the reader thread, one message at a time in arrival order. It must not
// destroy its own Link, since the destructor joins that thread.
Link::Link(int fd, std::function<void(const Json&)> handler) : fd_(fd) {
    reader_ = std::thread([fd, handler = std::move(handler)] {
        std::string buf;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<std::size_t>(n));
            // One read may bring several lines or part of one; an unfinished line stays in buf for
            // the next read.
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                auto msg = Json::parse(buf.substr(0, nl), nullptr, false);
                buf.erase(0, nl + 1);
                if (!msg.is_discarded())
                    handler(msg);
            }
        }
        // This also happens when our own destructor shuts the socket down, so whatever the handler
        // uses must outlive the Link.
        handler(Json());
    });
}

// Shutdown wakes the blocked read, and the descriptor is closed only after the join, so the reader
// cannot touch a reused number.
Link::~Link() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
}

void Link::send(const Json& msg) {
    const std::string line = msg.dump() + "\n";
    // Held for the whole line, so messages from several threads do not mix when a write is split.
    std::lock_guard lk(m_);
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (auto* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

std::map<std::string, double> thread_seconds() {
    std::map<std::string, double> out;
    if (auto* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string dir = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(dir + "/comm"), sched(dir + "/schedstat");
            std::string name;
            std::getline(comm, name);
            // "worker1" and "worker2" both add to "worker".
            std::erase_if(name, [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
            double ns = 0;
            // The first number in schedstat is the time spent running, in nanoseconds. A thread
            // that ended meanwhile leaves it at zero.
            sched >> ns;
            out[name] += ns / 1e9;
        }
        ::closedir(d);
    }
    return out;
}

MachineTicks MachineTicks::now() {
    std::ifstream f("/proc/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream in(line);
    std::string cpu;
    unsigned long long v[10] = {};
    in >> cpu;
    for (auto& x : v)
        in >> x;
    MachineTicks t;
    for (int i = 0; i < 8; ++i) // the guest fields are counted in user time already
        t.total += v[i];
    // With a total of 1000 ticks, 600 idle and 50 in iowait, busy is 350.
    t.busy = t.total - v[3] - v[4]; // idle and iowait
    return t;
}

} // namespace rtc_bench
