// What one client pays for its peer transport: one client process with N peers in a second
// process, one frame each way per 20 ms and peer (the peers staggered over the 20 ms), a warm-up
// past libnice's 5 s of check timers, then the client's CPU (getrusage), its threads and context
// switches per packet, and every payload checked byte-exact on both sides. Run it inside a private
// network namespace:
//   scripts/netns-run build/apps/sorventil-core/bench/rtc/rtc_client_bench [options]
// Without options it measures N = 1, 3 and 7 on the adapter's own media path and on the stack's
// (TANDREL_RTC_FALLBACK=1), alternating, three rounds, and prints medians side by side. The
// "both ends" column adds the peers' process, for comparison with rtc_bench's MeshCpu (both ends
// of every pair in one process).
// Options: --rounds R  --warmup S  --window S  --counts 1,3,7  --paths fast,stack
//          --readers tasks|poll  (the client's readers: one waiting task per remote track, as the
//          mesh reads them, or one thread taking every track's packets each 10 ms)
//          --silence 1  (everyone stops talking when the window begins: what quiet connections
//          cost after a call had audio)

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_frames.hpp"
#include "bench_process.hpp"
#include "sorventil/rtc.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace rtc_bench {
namespace {
using namespace sorventil;
using namespace std::chrono_literals;

// Each process has its own copy. The client sets its phase directly and tells the peers with
// "begin" and "end", so the two windows differ by the time a message takes.
std::atomic<int> g_phase{0}; // 0 warm-up, 1 measuring, 2 done

// One connection as either process sees it. The mutex guards check, which a reader updates and
// totals() reads, and the remote and channel members that callbacks fill in.
struct Conn {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> channel;
    std::shared_ptr<rtc::LocalTrack> track;   // the peers' side: one track per connection
    std::shared_ptr<rtc::RemoteTrack> remote; // read by the polling thread (--readers poll)
    std::mutex m;
    // Its sender is the one expected from the other side: 0 for the client, k + 1 for peer k.
    FrameCheck check;
};

// One waiting task per remote track, as the mesh's readers are.
void read_frames(std::shared_ptr<rtc::RemoteTrack> track, std::shared_ptr<Conn> c) {
    // Track and connection are parameters rather than captures, so they live in the coroutine's
    // frame after the temporary lambda is gone. The loop ends when read() yields nothing.
    spawn([](std::shared_ptr<rtc::RemoteTrack> t, std::shared_ptr<Conn> c) -> asio::awaitable<void> {
        while (auto p = co_await t->read()) {
            std::lock_guard lk(c->m);
            // Frames outside the window are still checked but not counted. That keeps the last
            // number up to date, so a gap right at the start of the window shows up as lost.
            c->check.counting = g_phase.load() == 1;
            c->check.take(p->payload);
        }
    }(std::move(track), std::move(c)));
}

// Adds up the checks of one process. Each is locked on its own, so readers may still be running.
Json totals(const std::vector<std::shared_ptr<Conn>>& conns) {
    std::uint64_t good = 0, bad = 0, lost = 0, reordered = 0;
    for (auto& c : conns) {
        std::lock_guard lk(c->m);
        good += c->check.good;
        bad += c->check.bad;
        lost += c->check.lost;
        reordered += c->check.reordered;
    }
    return {{"good", good}, {"bad", bad}, {"lost", lost}, {"reordered", reordered}};
}

// Waits for a flag under a mutex, with a deadline.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void add() {
        std::lock_guard lk(m);
        ++count;
        cv.notify_all();
    }
    // Returns false when the time runs out first. The count is kept, so signals given before the
    // wait are not lost.
    bool wait(int n, std::chrono::seconds t) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, t, [&] { return count >= n; });
    }
};

// Unset, empty and "0" mean the fast path, anything else the stack's. run_once sets the variable
// for each client, and the peers inherit it, so both ends use the same path.
std::string path_name() {
    const char* v = std::getenv("TANDREL_RTC_FALLBACK");
    return v && *v && std::string(v) != "0" ? "stack" : "fast";
}

// ---- the peers' process ----

int run_peers(int n) {
    auto api = *rtc::build_api();
    // One empty slot for each peer, filled when its offer arrives.
    std::vector<std::shared_ptr<Conn>> conns(static_cast<std::size_t>(n));
    std::atomic<bool> stop{false}, hush{false};
    std::thread writer;
    Usage u0, u1;
    Latch done;
    std::unique_ptr<Link> link;
    // Descriptor 3 is where spawn_self put our end of the socket pair. The setup and phase changes
    // run on the link's thread, while the main thread only waits for the end.
    link = std::make_unique<Link>(3, [&](const Json& msg) {
        // The null value has no members, so it is tested before "t" is looked up.
        if (msg.is_null() || msg["t"] == "stop") {
            done.add();
            return;
        }
        const std::string t = msg["t"];
        if (t == "offer") {
            const int k = msg["k"];
            auto c = std::make_shared<Conn>();
            // The client sends one track to everybody, with 0 as its sender, so each connection
            // here expects 0.
            c->check.sender = 0;
            c->pc = *api->new_peer_connection({});
            c->track = rtc::local_track();
            (void)c->pc->add_track(c->track);
            // Candidates are sent on as they turn up, so neither side waits for gathering to
            // finish. The empty one that marks the end is not passed on.
            c->pc->on_local_candidate([&link, k](std::optional<rtc::IceCandidateInit> ci) {
                if (ci)
                    link->send({{"t", "ice"}, {"k", k}, {"c", rtc::to_json(*ci)}});
            });
            c->pc->on_track([c](std::shared_ptr<rtc::RemoteTrack> tr) { read_frames(std::move(tr), c); });
            c->pc->on_data_channel([c](std::shared_ptr<rtc::DataChannel> ch) {
                std::lock_guard lk(c->m);
                c->channel = std::move(ch);
            });
            conns[static_cast<std::size_t>(k)] = c;
            // Blocks the link's thread until the answer is ready, so a later "go" is handled only
            // after the offers sent before it.
            auto answer = block_on([&]() -> asio::awaitable<Result<rtc::SessionDescription>> {
                auto offer = rtc::SessionDescription::parse_offer(msg["sdp"]);
                if (auto r = co_await c->pc->set_remote_description(*offer); !r)
                    co_return r.error();
                auto a = co_await c->pc->create_answer();
                if (!a)
                    co_return a;
                if (auto r = co_await c->pc->set_local_description(*a); !r)
                    co_return r.error();
                co_return a;
            }());
            link->send({{"t", "answer"}, {"k", k}, {"sdp", answer ? answer->sdp() : std::string()}});
        } else if (t == "ice") {
            if (auto c = conns.at(msg["k"].get<std::size_t>()))
                if (auto ci = rtc::candidate_from_json(msg["c"].get<std::string>()))
                    (void)c->pc->add_ice_candidate(*ci);
        } else if (t == "go") {
            // Runs on its own thread, so the link stays free for "begin", "end" and "stop".
            writer = std::thread([&] {
                // Peer k writes at k/n of each 20 ms period.
                const auto start = std::chrono::steady_clock::now();
                for (std::uint32_t frame = 0; !stop; ++frame) {
                    for (int k = 0; k < n && !stop; ++k) {
                        // The division is in whole milliseconds: with three peers the offsets are
                        // 0, 6 and 13 ms. Times are counted from the start, so late wake-ups do
                        // not add up.
                        std::this_thread::sleep_until(start + frame * 20ms + k * 20ms / n);
                        // Skips the write but keeps the clock and the frame numbers going.
                        if (hush)
                            continue;
                        // Senders start at 1 here because 0 is the client.
                        auto f = make_frame(static_cast<std::uint8_t>(k + 1), frame);
                        (void)conns[static_cast<std::size_t>(k)]->track->write_sample(f, 20ms);
                    }
                }
            });
        } else if (t == "hush") {
            hush = true;
        } else if (t == "begin") {
            // The usage is read just before counting starts and again just after it stops, so the
            // difference covers the whole window.
            u0 = Usage::now();
            g_phase = 1;
        } else if (t == "end") {
            g_phase = 2;
            u1 = Usage::now();
        }
    });
    // Woken by "stop" or by the link ending, with an hour as the upper limit.
    done.wait(1, std::chrono::hours(1));
    // The writer uses the connections, so it is stopped and joined before they are closed.
    stop = true;
    if (writer.joinable())
        writer.join();
    Json report = totals(conns);
    report["t"] = "report";
    report["cpu_s"] = u1.cpu_s - u0.cpu_s;
    // Sent before the connections are closed, so the client does not wait for the closing to get
    // its figures.
    link->send(report);
    for (auto& c : conns)
        if (c)
            block_on(c->pc->close());
    link.reset();
    return 0;
}

// ---- the client's process ----

int run_client(int n, double warmup_s, double window_s, bool poll, bool silence) {
    // One end stays here and the other becomes the child's descriptor 3. Our copy of the child's
    // end is closed after the start, so that the link sees an end of file when the peers' process
    // dies.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;
    const pid_t peers = spawn_self({"--peers", std::to_string(n)}, {}, sv[1], -1);
    ::close(sv[1]);
    if (peers < 0)
        return 1;

    auto api = *rtc::build_api();
    // A single track is added to all n connections, so one write feeds each of them.
    auto track = rtc::local_track();
    std::vector<std::shared_ptr<Conn>> conns;
    for (int k = 0; k < n; ++k) {
        conns.push_back(std::make_shared<Conn>());
        // Set before the link starts, so its handler finds all n entries in place.
        conns.back()->check.sender = static_cast<std::uint8_t>(k + 1);
    }
    Latch answered, opened;
    Json report;
    Latch reported;
    std::unique_ptr<Link> link;
    link = std::make_unique<Link>(sv[0], [&](const Json& msg) {
        // When the peers are gone no report will come, so this ends the wait for it early.
        if (msg.is_null())
            return reported.add();
        const std::string t = msg["t"];
        if (t == "answer") {
            auto& c = conns.at(msg["k"].get<std::size_t>());
            // Only an answer that parses and is applied counts; otherwise the wait below runs into
            // its limit and the run ends without a result.
            auto a = rtc::SessionDescription::parse_answer(msg["sdp"]);
            if (a && block_on(c->pc->set_remote_description(*a)))
                answered.add();
        } else if (t == "ice") {
            auto& c = conns.at(msg["k"].get<std::size_t>());
            if (auto ci = rtc::candidate_from_json(msg["c"].get<std::string>()))
                (void)c->pc->add_ice_candidate(*ci);
        } else if (t == "report") {
            // Stored before the signal. The latch's mutex makes the stored report visible to the
            // main thread once its wait succeeds.
            report = msg;
            reported.add();
        }
    });

    for (int k = 0; k < n; ++k) {
        auto& c = conns[static_cast<std::size_t>(k)];
        c->pc = *api->new_peer_connection({});
        (void)c->pc->add_track(track);
        c->pc->on_local_candidate([&link, k](std::optional<rtc::IceCandidateInit> ci) {
            if (ci)
                link->send({{"t", "ice"}, {"k", k}, {"c", rtc::to_json(*ci)}});
        });
        // With waiting tasks the reader starts as soon as the track arrives; with polling the
        // track is only put aside for the poller.
        c->pc->on_track([c, poll](std::shared_ptr<rtc::RemoteTrack> tr) {
            if (!poll)
                return read_frames(std::move(tr), c);
            std::lock_guard lk(c->m);
            c->remote = std::move(tr);
        });
        // The channel carries no messages here. Its opening is the sign that the connection is
        // fully up.
        c->channel = *c->pc->create_data_channel("chat");
        c->channel->on_open([&opened] { opened.add(); });
        auto offer = block_on([&]() -> asio::awaitable<Result<rtc::SessionDescription>> {
            auto o = co_await c->pc->create_offer();
            if (!o)
                co_return o;
            if (auto r = co_await c->pc->set_local_description(*o); !r)
                co_return r.error();
            co_return o;
        }());
        if (!offer)
            return 1;
        // Goes out without waiting for candidates, which follow as "ice" messages.
        link->send({{"t", "offer"}, {"k", k}, {"sdp", offer->sdp()}});
    }
    if (!answered.wait(n, 30s) || !opened.wait(n, 30s)) {
        std::fprintf(stderr, "client: connections did not open\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent_in_window{0};
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t frame = 0; !stop; ++frame) {
            std::this_thread::sleep_until(start + frame * 20ms);
            // The silence begins with the window and lasts to the end of the run. Frame numbers
            // keep advancing meanwhile.
            if (silence && g_phase.load() != 0)
                continue;
            auto f = make_frame(0, frame);
            (void)track->write_sample(f, 20ms);
            // One write goes out on n connections, so it counts as n packets.
            if (g_phase.load() == 1)
                sent_in_window += static_cast<std::uint64_t>(n);
        }
    });
    std::thread poller;
    if (poll)
        poller = std::thread([&] {
            // Wakes every 10 ms, twice per frame period, and empties each track before going on to
            // the next. A connection whose track has not arrived yet is skipped.
            for (auto next = std::chrono::steady_clock::now(); !stop; next += 10ms) {
                std::this_thread::sleep_until(next);
                for (auto& c : conns) {
                    std::lock_guard lk(c->m);
                    if (!c->remote)
                        continue;
                    c->check.counting = g_phase.load() == 1;
                    for (auto p = c->remote->try_read(); p.item; p = c->remote->try_read())
                        c->check.take(p.item->payload);
                }
            }
        });
    // The peers start talking only now that the connections are open, so the warm-up has audio
    // both ways.
    link->send({{"t", "go"}});
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup_s));

    // The starting figures are read before the window opens. Messages arrive in order, so the
    // peers fall silent before they begin to count.
    const MachineTicks m0 = MachineTicks::now();
    const Usage u0 = Usage::now();
    const auto t0 = thread_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    if (silence)
        link->send({{"t", "hush"}});
    link->send({{"t", "begin"}});
    g_phase = 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    // Counting stops first, then the figures are read, so the frames counted here fall inside the
    // time that is measured.
    g_phase = 2;
    link->send({{"t", "end"}});
    const Usage u1 = Usage::now();
    // The real elapsed time is used for the percentages, as a sleep can last longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const MachineTicks m1 = MachineTicks::now();
    const std::size_t threads = thread_count();
    std::vector<std::pair<double, std::string>> by_thread;
    // The share of one core by thread name: 0.5 s more run time over 10 s is 5 percent. A name
    // that was not there at the start counts from zero.
    for (auto& [name, secs] : thread_seconds())
        by_thread.emplace_back(100.0 * (secs - (t0.contains(name) ? t0.at(name) : 0.0)) / wall, name);
    // Reverse iterators put the largest share first, and at most six names are kept.
    std::sort(by_thread.rbegin(), by_thread.rend());
    by_thread.resize(std::min<std::size_t>(by_thread.size(), 6));
    std::this_thread::sleep_for(300ms); // frames of the window still under way
    // Both threads are joined before the totals are taken and the connections closed, as they use
    // them.
    stop = true;
    writer.join();
    if (poller.joinable())
        poller.join();
    // Makes the peers stop, add up and send their report. Without it in time, the output has -1
    // for their CPU and null for their counts.
    link->send({{"t", "stop"}});
    reported.wait(1, 30s);

    Json got = totals(conns);
    const double received = got["good"].get<double>();
    // Packets in both directions: three peers over ten seconds give about 1500 sent and 1500
    // received, so 6000 context switches would be 2 per packet.
    const double packets = received + static_cast<double>(sent_in_window.load());
    const double ncpu = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    // Ticks cover the whole machine, so a busy share of 25 percent on 8 processors is 2 busy
    // cores; the lower limit of 1 avoids a division by zero. The expected count is 50 frames a
    // second each way: 10 s and 3 peers give 2 * 500 * 3 = 3000, or 0 when the window is silent.
    Json out = {
        {"path", path_name()},
        {"n", n},
        {"cpu", 100.0 * (u1.cpu_s - u0.cpu_s) / wall},
        {"peers_cpu", report.contains("cpu_s") ? 100.0 * report["cpu_s"].get<double>() / wall : -1.0},
        {"threads", threads},
        {"top_threads", by_thread},
        {"switches_per_packet", packets > 0 ? static_cast<double>(u1.switches - u0.switches) / packets : 0.0},
        {"machine_busy_cores", ncpu * static_cast<double>(m1.busy - m0.busy) /
                                   static_cast<double>(std::max(1ull, m1.total - m0.total))},
        {"expected",
         silence ? 0 : 2 * static_cast<std::uint64_t>(window_s * 50) * static_cast<std::uint64_t>(n)},
        {"client", got},
        {"peers", report.contains("good") ? Json{{"good", report["good"]},
                                                 {"bad", report["bad"]},
                                                 {"lost", report["lost"]},
                                                 {"reordered", report["reordered"]}}
                                          : Json()},
    };
    // Has to stay the last line on standard output, because the driver parses only that one.
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    for (auto& c : conns)
        block_on(c->pc->close());
    // Ends the link, which calls the handler once more with null; the latch it signals is still
    // alive. The child is reaped after that.
    link.reset();
    int status = 0;
    ::waitpid(peers, &status, 0);
    return 0;
}

} // namespace
} // namespace rtc_bench

int main(int argc, char** argv) {
    using namespace rtc_bench;
    // Values stay strings, as the driver hands most of them on to the client processes unchanged.
    std::map<std::string, std::string> opt = {
        {"--rounds", "3"},         {"--warmup", "7"},      {"--window", "10"}, {"--counts", "1,3,7"},
        {"--paths", "fast,stack"}, {"--readers", "tasks"}, {"--silence", "0"}};
    // Options come in pairs of name and value, later ones replacing earlier ones or the defaults;
    // a name without a value at the end is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    // The same program plays three roles. The peers' and client's come first, so only the driver
    // reaches the namespace check, and the processes it starts run in the same namespace.
    if (opt.contains("--peers"))
        return run_peers(std::stoi(opt["--peers"]));
    if (opt.contains("--client"))
        return run_client(std::stoi(opt["--client"]), std::stod(opt["--warmup"]), std::stod(opt["--window"]),
                          opt["--readers"] == "poll", opt["--silence"] == "1");
    const char* ns = std::getenv("TANDREL_NETNS");
    if (!ns || std::string(ns) != "inside") {
        std::fprintf(stderr, "run through scripts/netns-run\n");
        return 2;
    }
    return run_driver(std::stoi(opt["--rounds"]), opt["--warmup"], opt["--window"],
                      split_list(opt["--counts"]), split_list(opt["--paths"]), opt["--readers"],
                      opt["--silence"]);
}
