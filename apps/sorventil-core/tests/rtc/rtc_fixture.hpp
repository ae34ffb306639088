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

// The stack's warnings and errors go to a file of this process (set before the stack starts);
// a test passes only when nothing was logged there.
std::string stack_log();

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
