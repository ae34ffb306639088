#pragma once
// Two real peer connections in one process, talking over the veth link of the test's private
// network namespace (see scripts/netns-run).

#include <dirent.h>

#include <gtest/gtest.h>

#include "process_counts.hpp"
#include "sorventil/rtc.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The lines of `log` that say something about our connections: the stack's known harmless notes
// are left out.
std::string worth_reporting(const std::string& log);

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
    std::shared_ptr<rtc::RemoteTrack> remote; // taken from `tracks` by talk()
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

// What each side's remote track delivered.
struct Heard {
    std::vector<rtc::RemoteTrack::Packet> at_a, at_b;
};
enum class Talkers { both, a, b };
// Writes every frame on the talkers' tracks, one each 20 ms as the engine does, and reads the
// listeners' remote tracks until all of them arrived or `timeout` passed.
Heard talk(Pair& p, const std::vector<std::vector<std::uint8_t>>& frames,
           std::chrono::milliseconds timeout = 10s, Talkers who = Talkers::both);
// `n` frames of 1 to `max_size` random bytes (not Opus, as sealed frames are not), seeded.
std::vector<std::vector<std::uint8_t>> random_frames(std::size_t n, std::size_t max_size, unsigned seed);
std::vector<std::vector<std::uint8_t>> payloads(const std::vector<rtc::RemoteTrack::Packet>& got);
// Whether one packet follows the other: the next sequence number, one 20 ms frame later.
::testing::AssertionResult consecutive(const std::vector<rtc::RemoteTrack::Packet>& got);

using test_common::count_dir;

} // namespace rtc_test
