// WebRTC adapter benchmarks. Run inside a private network namespace:
//   scripts/netns-run build/apps/sorventil-core/bench/rtc/rtc_bench
// - OfferToOpen: offer created → data channel open on both sides (after the process's first connection).
// - MeshCpu: one client with 7 peers, one 20 ms frame each way per peer; CPU of the whole process.
// - RemoteTrackRead: the cost of taking one received frame from a remote track.
// - SrtpProtectUnprotect: libsrtp2 on one 80-byte voice frame, both ways (argument 1: with the
//   caches cleared in between, as a frame every 20 ms per connection finds them).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench_process.hpp"
#include "sorventil/rtc.hpp"
#include "srtp.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace {
using namespace sorventil;
using namespace std::chrono_literals;

// The two benchmarks that open connections skip with an error unless TANDREL_NETNS is exactly
// "inside"; an unset variable comes back null and counts as outside.
bool in_netns() {
    const char* v = std::getenv("TANDREL_NETNS");
    return v && std::string(v) == "inside";
}

// The function-local static builds the API on the first call and shares it with every later
// connection. A failed build is kept too, so each later call then returns null.
std::shared_ptr<rtc::Api> api() {
    static auto a = rtc::build_api();
    return a ? *a : nullptr;
}

// Both ends of one connection in this process: a offers, b answers. connect leaves a callback
// holding a reference to this object, so it must stay at one address while that callback can run.
struct Conn {
    std::shared_ptr<rtc::PeerConnection> a, b;
    std::shared_ptr<rtc::DataChannel> ca, cb;
    std::shared_ptr<rtc::LocalTrack> track_b; // the answering side's own track
    // Each side sends one token when its data channel opens. The tokens queue, so an open that
    // comes before connect starts waiting is not lost.
    std::pair<Sender<int>, Receiver<int>> opens = unbounded<int>();
    // Both sides' on_track handlers feed this one queue, so a reader cannot tell from the queue
    // which side a track arrived on.
    std::pair<Sender<std::shared_ptr<rtc::RemoteTrack>>, Receiver<std::shared_ptr<rtc::RemoteTrack>>> tracks =
        unbounded<std::shared_ptr<rtc::RemoteTrack>>();
    std::mutex m;

    void close() {
        if (a)
            block_on(a->close());
        if (b)
            block_on(b->close());
    }
};

// Builds and negotiates one pair; a_track is added on the offering side when given.
bool connect(Conn& c, const std::shared_ptr<rtc::LocalTrack>& a_track, bool b_track) {
    c.a = *api()->new_peer_connection({});
    c.b = *api()->new_peer_connection({});
    // Tracks go in before the offer and answer are created, so the one negotiation covers them;
    // adding them later would need another round.
    if (a_track)
        (void)c.a->add_track(a_track);
    if (b_track) {
        c.track_b = rtc::local_track();
        (void)c.b->add_track(c.track_b);
    }
    auto trickle = [](const std::shared_ptr<rtc::PeerConnection>& from,
                      const std::shared_ptr<rtc::PeerConnection>& to) {
        // Each side's handler refers to the other side, so shared pointers here would form a cycle
        // that keeps both connections alive.
        std::weak_ptr<rtc::PeerConnection> peer = to;
        from->on_local_candidate([peer](std::optional<rtc::IceCandidateInit> ci) {
            if (auto p = peer.lock(); p && ci)
                (void)p->add_ice_candidate(*ci);
        });
        from->on_track([](std::shared_ptr<rtc::RemoteTrack>) {});
    };
    trickle(c.a, c.b);
    trickle(c.b, c.a);
    auto tx = c.tracks.first;
    c.a->on_track([tx](std::shared_ptr<rtc::RemoteTrack> t) { tx.send(std::move(t)); });
    c.b->on_track([tx](std::shared_ptr<rtc::RemoteTrack> t) { tx.send(std::move(t)); });
    c.b->on_data_channel([&c](std::shared_ptr<rtc::DataChannel> ch) {
        ch->on_open([tx = c.opens.first] { tx.send(1); });
        // The callback may run on another thread than connect, so the store into cb is made under
        // the mutex.
        std::lock_guard lk(c.m);
        c.cb = std::move(ch);
    });
    // The channel must exist before the offer is created, or the offer would not negotiate data
    // channels at all.
    c.ca = *c.a->create_data_channel("chat");
    c.ca->on_open([tx = c.opens.first] { tx.send(1); });
    // The order is fixed: the offer is applied locally, then remotely, and only then can the
    // answer be made and travel back the same way. Descriptions cross as SDP text and are parsed
    // again; a failed step ends the exchange with false.
    const bool ok = block_on([&]() -> asio::awaitable<bool> {
        auto offer = co_await c.a->create_offer();
        if (!offer || !co_await c.a->set_local_description(*offer))
            co_return false;
        if (!co_await c.b->set_remote_description(*rtc::SessionDescription::parse_offer(offer->sdp())))
            co_return false;
        auto answer = co_await c.b->create_answer();
        if (!answer || !co_await c.b->set_local_description(*answer))
            co_return false;
        co_return (
            co_await c.a->set_remote_description(*rtc::SessionDescription::parse_answer(answer->sdp())))
            .ok();
    }());
    // One token per side, in whichever order they open. Each wait has its own 10 s limit, and a
    // failed negotiation skips both waits.
    return ok && c.opens.second.recv_for(10s).item && c.opens.second.recv_for(10s).item;
}

void BM_OfferToOpen(benchmark::State& state) {
    if (!in_netns()) {
        state.SkipWithError("run through scripts/netns-run");
        return;
    }
    {
        Conn warm; // the first connection of a process makes the DTLS certificate
        connect(warm, nullptr, false);
        warm.close();
    }
    for (auto _ : state) {
        Conn c;
        // The clock covers all of connect, including the creation of both peer connections;
        // closing them falls outside it.
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = connect(c, nullptr, false);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (!ok)
            state.SkipWithError("did not open");
        c.close();
    }
}
BENCHMARK(BM_OfferToOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Per-thread run time from the scheduler (nanosecond exact). getrusage's figure comes from tick
// sampling, which overcharges threads that wake on the tick as 20 ms periodic work does; both
// are reported.
using ThreadTimes = std::map<std::string, double>;

double total(const ThreadTimes& t) {
    double sum = 0;
    for (auto& [name, secs] : t)
        sum += secs;
    return sum;
}

// User plus system time of the whole process since it started, so callers subtract two readings.
// For example, 1.5 s user and 0.25 s system give 1.75.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Connects all peers, starts the audio, attaches a reader to each remote track, lets things
// settle, then compares CPU readings taken around a 5 s sleep.
void BM_MeshCpu(benchmark::State& state) {
    if (!in_netns()) {
        state.SkipWithError("run through scripts/netns-run");
        return;
    }
    const int peers = static_cast<int>(state.range(1));
    // One track object is added to every connection, so a single write_sample call per frame
    // serves all peers.
    auto client_track = rtc::local_track();
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < peers; ++i) {
        conns.push_back(std::make_unique<Conn>());
        if (!connect(*conns.back(), client_track, true)) {
            state.SkipWithError("connect failed");
            return;
        }
    }
    // Remote tracks show up with their first packet, so the frames flow first.
    std::atomic<bool> stop{false};
    // The thread uses locals by reference and must be joined on every way out, since destroying a
    // joinable std::thread terminates the process. Without audio its loop ends at once, but the
    // join is still needed.
    std::thread writer([&] {
        std::vector<std::uint8_t> frame(80, 0x5a); // a typical voice frame after sealing
        auto next = std::chrono::steady_clock::now();
        while (!stop && state.range(0)) {
            (void)client_track->write_sample(frame, 20ms);
            for (auto& c : conns)
                (void)c->track_b->write_sample(frame, 20ms);
            // The deadline advances from the previous deadline, not from the current time, so the
            // time spent writing does not add up to drift.
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    // Every remote track gets a reading task, as the engine does.
    std::atomic<std::uint64_t> received{0};
    for (auto& c : conns) {
        // With no frames flowing no remote track would show up, and the wait below would run into
        // its timeout.
        if (!state.range(0))
            break;
        // Two tracks per connection: the client's as received by b, and b's own as received by a.
        for (int k = 0; k < 2; ++k) {
            auto t = c->tracks.second.recv_for(10s).item;
            if (!t) {
                state.SkipWithError("no remote track");
                stop = true;
                writer.join();
                return;
            }
            // The lambda captures nothing and takes the track as a parameter, which is copied into
            // the coroutine frame; a capture would be gone once this statement ends.
            spawn([](std::shared_ptr<rtc::RemoteTrack> t,
                     std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
                while (auto p = co_await t->read())
                    n += p->payload.empty() ? 0 : 1;
            }(*t, received));
        }
    }
    std::this_thread::sleep_for(1s);
    for (auto _ : state) {
        // The per-thread readings enclose the getrusage and wall-clock ones, so the scheduler
        // figure spans a slightly longer stretch than the wall time it is divided by.
        const auto before = rtc_bench::thread_seconds();
        const std::uint64_t r0 = received;
        const double c0 = cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        // With audio and 7 peers, about 7 x 2 x 50 = 700 frames per second should arrive, or 3500
        // during this sleep.
        std::this_thread::sleep_for(5s);
        const double cpu = cpu_seconds() - c0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double frames = static_cast<double>(received - r0);
        const auto after = rtc_bench::thread_seconds();
        state.SetIterationTime(wall);
        const double sched_cpu = total(after) - total(before);
        // 100 means one core fully busy, and several threads together can exceed it. For example,
        // 0.5 s of CPU over 5 s gives 10.
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["cpu_percent_scheduler"] = 100.0 * sched_cpu / wall;
        state.counters["frames_received_per_s"] = frames / wall;
        state.counters["cpu_us_per_received_frame"] = frames > 0 ? 1e6 * cpu / frames : 0;
        std::vector<std::pair<double, std::string>> top;
        // A thread name absent from the first reading counts from zero.
        for (auto& [name, secs] : after) {
            auto it = before.find(name);
            top.emplace_back(secs - (it == before.end() ? 0 : it->second), name);
        }
        // Sorting through reverse iterators puts the largest time first.
        std::sort(top.rbegin(), top.rend());
        std::fprintf(stderr,
                     "MeshCpu: getrusage %.1f %% of one core, scheduler run time %.1f %%; where it goes "
                     "(threads by name, %% of one core):\n",
                     100.0 * cpu / wall, 100.0 * sched_cpu / wall);
        for (std::size_t i = 0; i < top.size() && i < 12; ++i)
            std::fprintf(stderr, "  %-20s %5.1f\n", top[i].second.c_str(), 100.0 * top[i].first / wall);
    }
    // The writer is joined before the connections close, because it writes to their tracks.
    stop = true;
    writer.join();
    for (auto& c : conns)
        c->close();
}
// Arguments: whether audio flows (0: connections only, the idle cost), and the number of peers.
BENCHMARK(BM_MeshCpu)
    ->Args({0, 7})
    ->Args({1, 1})
    ->Args({1, 7})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_RemoteTrackRead(benchmark::State& state) {
    auto [tx, rx] = unbounded<rtc::RemoteTrack::Packet>();
    rtc::RemoteTrack track(std::move(rx));
    const std::vector<std::uint8_t> payload(80, 0x5a);
    for (auto _ : state) {
        // The queue is filled off the clock, so the timed reads find their packets already
        // waiting.
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i)
            tx.send({payload, static_cast<std::uint16_t>(i), 0});
        state.ResumeTiming();
        // One block_on drives all 1000 reads, which spreads its own cost thinly over them.
        block_on([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i)
                benchmark::DoNotOptimize(co_await track.read());
        }());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RemoteTrackRead);

void BM_SrtpProtectUnprotect(benchmark::State& state) {
    std::array<std::uint8_t, rtc::srtp::kMasterLength> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Both sessions get the same key, so the inbound one can open what the outbound one protects.
    auto tx = rtc::srtp::Session::make(key, rtc::srtp::Tag::sha1_80, rtc::srtp::Direction::outbound);
    auto rx = rtc::srtp::Session::make(key, rtc::srtp::Tag::sha1_80, rtc::srtp::Direction::inbound);
    if (!tx || !rx) {
        state.SkipWithError("no SRTP session");
        return;
    }
    // 12 bytes of RTP header and 80 of payload, plus room for the trailer that protect appends in
    // place.
    std::vector<std::uint8_t> pkt(12 + 80 + rtc::srtp::kMaxTrailer, 0x5a);
    std::vector<std::uint8_t> sweep(state.range(0) ? 8 << 20 : 0);
    std::uint16_t seq = 1;
    for (auto _ : state) {
        if (!sweep.empty()) {
            state.PauseTiming();
            // Touching one byte in every 64 of the 8 MiB, 131072 writes, pushes the session state
            // and packet out of the caches. This runs off the clock.
            for (std::size_t i = 0; i < sweep.size(); i += 64)
                sweep[i]++;
            state.ResumeTiming();
        }
        // The header is written afresh each round: RTP version 2, payload type 96, then the
        // sequence number, high byte first.
        pkt[0] = 0x80;
        pkt[1] = 96;
        pkt[2] = static_cast<std::uint8_t>(seq >> 8);
        pkt[3] = static_cast<std::uint8_t>(seq);
        // Every packet needs a new number, since SRTP replay protection rejects a repeated one. It
        // wraps from 65535 to 0, which SRTP follows with its rollover counter.
        ++seq;
        const std::size_t n = tx->protect(pkt.data(), 92);
        benchmark::DoNotOptimize(rx->unprotect(pkt.data(), n));
    }
}
BENCHMARK(BM_SrtpProtectUnprotect)->Arg(0)->Arg(1);

} // namespace
