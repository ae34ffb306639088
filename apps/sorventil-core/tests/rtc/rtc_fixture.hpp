#pragma once
// Two real peer connections in one process, talking over the veth link of the test's private
// network namespace (see scripts/netns-run).

#include <dirent.h>

#include <gtest/gtest.h>

#include "sorventil/rtc.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace rtc_test {

using namespace sorventil;
using namespace std::chrono_literals;

inline bool in_netns() {
    const char* v = std::getenv("TANDREL_NETNS");
    return v && std::string(v) == "inside";
}

#define REQUIRE_NETNS()                                                                                      \
    do {                                                                                                     \
        if (!rtc_test::in_netns())                                                                           \
            GTEST_SKIP() << "needs a private network namespace: run as root through scripts/netns-run";      \
    } while (0)

// Set in the environment of a child process that plays a program's first start: the child's stack
// then runs with its log at the defaults and this empty directory as its cache.
inline constexpr const char* kFirstStartCache = "TANDREL_TEST_FIRST_START_CACHE";

// The stack's warnings and errors go to a log file of this process (set up before the stack
// starts). A trap holds what the stack logs from its creation on, so that each case answers only
// for itself.
class StackLogTrap {
public:
    // Initialises the stack first: on a machine without a plugin registry yet, the first
    // initialisation scans every installed plugin, and their complaints about missing hardware and
    // libraries say nothing about our connections.
    StackLogTrap();
    // What was logged since, without the stack's known harmless notes; empty when all is well.
    std::string lines() const;

private:
    std::streamoff start_ = 0;
};

// The cases that run the stack: skip outside a network namespace, fail when the stack logged a
// warning or an error during the case.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::shared_ptr<rtc::Api> api;

private:
    std::optional<StackLogTrap> trap_;
};

template <class T> std::optional<T> wait_for(Receiver<T>& rx, std::chrono::milliseconds timeout = 10s) {
    return rx.recv_for(timeout).item;
}

// What one side of a pair saw.
struct Side {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::LocalTrack> track;
    std::shared_ptr<rtc::DataChannel> channel;
    std::pair<Sender<int>, Receiver<int>> opens = unbounded<int>();
    std::pair<Sender<rtc::Message>, Receiver<rtc::Message>> messages = unbounded<rtc::Message>();
    std::pair<Sender<std::shared_ptr<rtc::RemoteTrack>>, Receiver<std::shared_ptr<rtc::RemoteTrack>>> tracks =
        unbounded<std::shared_ptr<rtc::RemoteTrack>>();
    std::pair<Sender<rtc::ConnectionState>, Receiver<rtc::ConnectionState>> states =
        unbounded<rtc::ConnectionState>();
    std::atomic<int> candidates_sent{0};
    std::atomic<int> end_of_candidates{0};
};

struct PairOptions {
    rtc::Configuration config;
    bool tracks = true;
    bool strip_candidate_prefix = false;            // hand candidates over without "candidate:"
    std::function<std::string(std::string)> mangle; // rewrites the offer's SDP text on its way
    bool mangle_local = false;                      // and the offerer uses the rewritten offer too
};

// Builds both connections, wires trickled candidates (through their JSON form) both ways,
// negotiates a "chat" channel and waits until it is open on both sides.
class Pair {
public:
    explicit Pair(std::shared_ptr<rtc::Api> api, PairOptions opts = {});
    ~Pair();
    Result<void> connect(std::chrono::milliseconds timeout = 15s);
    void close();

    Side a; // offers
    Side b; // answers

private:
    Result<void> build(Side& s);
    std::shared_ptr<rtc::Api> api_;
    PairOptions opts_;
};

inline std::size_t count_dir(const char* path) {
    std::size_t n = 0;
    if (auto* d = ::opendir(path)) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

} // namespace rtc_test
