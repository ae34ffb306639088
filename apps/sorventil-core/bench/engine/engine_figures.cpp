// Figures of whole voice sessions: engines in one process on the test sound card, the development
// server, the veth link of a private network namespace. Run as root:
//   scripts/netns-run env TANDREL_STUN_HOST=10.77.0.1 build/apps/sorventil-core/bench/engine/engine_figures
// - start to all pairs secure in a room of three (three engines started at once);
// - mouth to ear between two engines: a beep on one capture file to the beep in the other's playback;
// - CPU and PSS of a two-party call with both talking, and of an idle room of three, with the CPU
//   split by thread.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "live_room.hpp"
#include "stages.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

double secs_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double pss_mb() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long kb = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> kb;
            break;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return double(kb) / 1024.0;
}

// CPU ticks per thread name (the runtime's and the blocking pool's workers carry the program's name).
std::map<std::string, long> ticks_by_thread() {
    std::map<std::string, long> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream stat(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        const auto close = s.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(s.substr(close + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = std::stol(f);
            if (i == 15)
                stime = std::stol(f);
        }
        // Streaming threads are named after their element: group "nicesrc3:src" as "nicesrc:src".
        std::string group;
        for (char c : name)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                group += c;
        out[group] += utime + stime;
    }
    return out;
}

void print_split(const std::map<std::string, long>& before, const std::map<std::string, long>& after,
                 double wall) {
    const double hz = double(sysconf(_SC_CLK_TCK));
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, t] : after) {
        const auto it = before.find(name);
        const long d = t - (it != before.end() ? it->second : 0);
        if (d > 0)
            rows.emplace_back(100.0 * double(d) / hz / wall, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [pct, name] : rows)
        if (pct >= 0.05)
            std::printf("      %5.2f %%  %s\n", pct, name.c_str());
}

struct Load {
    double cpu_pct;
    double pss;
};

Load measure(std::chrono::seconds span, bool split) {
    const auto before = ticks_by_thread();
    const auto wall0 = Clock::now();
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(span);
    const double cpu = cpu_seconds() - cpu0;
    const double wall = secs_since(wall0);
    if (split)
        print_split(before, ticks_by_thread(), wall);
    return {100.0 * cpu / wall, pss_mb()};
}

// ---- start to all secure ----

void start_to_secure() {
    std::printf("start -> all pairs secure, room of three (engines started at once):\n");
    for (int round = 0; round < 4; ++round) {
        LiveRoom room;
        const auto t0 = Clock::now();
        std::vector<std::future<void>> starts;
        for (const char* id : {"a", "b", "c"})
            starts.push_back(std::async(std::launch::async, [&room, id] { (void)room.start(id); }));
        for (auto& s : starts)
            s.get();
        const double started = secs_since(t0);
        const bool ok = room.all_secure({"a", "b", "c"}, 30s);
        const double secure = secs_since(t0);
        std::printf("  round %d%s: all started %.0f ms, all pairs secure %.0f ms%s\n", round + 1,
                    round == 0 ? " (first connections of the process)" : "", started * 1000, secure * 1000,
                    ok ? "" : "  (NOT SECURE)");
    }
}

// ---- mouth to ear ----

std::size_t wav_frames(LiveRoom& room, const std::string& id) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(room.card->playback_file(id + "_out"), ec);
    return ec || size < 44 ? 0 : (size - 44) / 2; // 16-bit mono after the 44-byte header
}

// When each fed beep (onsets `fed`, fed starting at capture sample `fed_at`) shows up in `played`,
// whose clock started `offset` seconds after the capture's.
// (seconds since the train began, delay) of every beep of `train`, fed from sample `fed_at` on, that
// arrived in `played` within `window` seconds, in feeding order.
std::vector<std::pair<double, double>> delay_series(const std::vector<float>& train, std::size_t fed_at,
                                                    const std::vector<float>& played, double offset,
                                                    double window) {
    auto in_onsets = audio::testing::onsets(std::span<const float>(train), 48000);
    auto out_onsets = audio::testing::onsets(std::span<const float>(played), 48000, 0.05f);
    std::vector<std::pair<double, double>> series;
    for (std::size_t f : in_onsets) {
        const double t_in = double(fed_at + f) / 48000.0;
        for (std::size_t o : out_onsets) {
            const double t_out = double(o) / 48000.0 + offset;
            if (t_out > t_in && t_out < t_in + window) {
                series.emplace_back(double(f) / 48000.0, t_out - t_in);
                break;
            }
        }
    }
    return series;
}

// The delays of the beeps that arrived, sorted.
std::vector<double> arrival_delays(const std::vector<float>& train, std::size_t fed_at,
                                   const std::vector<float>& played, double offset) {
    std::vector<double> delays;
    for (auto [t, d] : delay_series(train, fed_at, played, offset, 0.28))
        delays.push_back(d);
    std::sort(delays.begin(), delays.end());
    return delays;
}

void print_delays(const char* what, const std::vector<double>& d) {
    if (d.size() < 5) {
        std::printf("  %s: only %zu beeps arrived\n", what, d.size());
        return;
    }
    const double mean = std::accumulate(d.begin(), d.end(), 0.0) / double(d.size());
    std::printf("  %s: %zu beeps, mean %.1f ms, median %.1f ms (min %.1f, max %.1f)\n", what, d.size(),
                mean * 1000, d[d.size() / 2] * 1000, d.front() * 1000, d.back() * 1000);
}

// The capture chain and Opus without threads or devices: suppressor, dynamics and codec delay alone.
void codec_delay() {
    auto chain = audio::CaptureChain::create(48000);
    if (!chain)
        return;
    audio::DecoderBank bank;
    audio::PeerBuffers buffers;
    std::vector<float> fed(24000, 0.0f);
    const std::size_t at = fed.size();
    auto train = audio::testing::beeps(48000, 10, 0.06, 0.24, 1000, 0.5);
    fed.insert(fed.end(), train.begin(), train.end());
    std::vector<float> out;
    const audio::DspConfig cfg;
    for (std::size_t i = 0; i + audio::kBlock <= fed.size(); i += audio::kBlock) {
        std::vector<std::int16_t> block;
        for (std::size_t k = 0; k < audio::kBlock; ++k)
            block.push_back(audio::to_sample(fed[i + k]));
        (*chain)->push(block.begin(), block.end());
        while ((*chain)->has_frame()) {
            (*chain)->process_frame(cfg);
            auto packet = (*chain)->encode(0, false);
            if (!packet)
                continue;
            (void)bank.decode("p", *packet, buffers);
            std::lock_guard lk(buffers.mutex);
            for (auto v : buffers.value["p"])
                out.push_back(float(v) / 32768.0f);
            buffers.value["p"].clear();
        }
    }
    print_delays("suppressor + dynamics + Opus (offline, no waiting for frames)",
                 arrival_delays(train, at, out, 0.0));
}

// Feeds `fed` to a's capture, starts a and b and waits for their secure pair (nothing when it
// does not form). Returns how much later b's clocks started than a's: each engine's device thread
// starts capture and playback together, so the two playback files, sampled at the same moments,
// tell it.
std::optional<double> start_pair(LiveRoom& room, const std::vector<float>& fed) {
    room.feed("a", fed);
    room.start("a");
    room.start("b");
    if (!room.all_secure({"a", "b"})) {
        std::printf("  room did not form\n");
        return std::nullopt;
    }
    double offset = 0;
    const int samples = 200;
    for (int i = 0; i < samples; ++i) {
        const auto fa = double(wav_frames(room, "a"));
        const auto fb = double(wav_frames(room, "b"));
        offset += (fa - fb) / 48000.0;
        std::this_thread::sleep_for(3ms);
    }
    return offset / samples;
}

// The delay of every beep over a long call: it must neither grow nor jump once the call runs.
void long_call(double seconds) {
    std::printf("a long call, %.0f s of beeps from a to b:\n", seconds);
    LiveRoom room({"a", "b"});
    std::vector<float> fed(48000 * 3, 0.0f);
    const std::size_t beeps_at = fed.size();
    const int n = int(seconds / 0.503);
    auto train = audio::testing::beeps(48000, n, 0.06, 0.443, 1000, 0.5);
    fed.insert(fed.end(), train.begin(), train.end());
    const auto started = start_pair(room, fed);
    if (!started)
        return;
    const double offset = *started;
    auto& a = room["a"];
    a.engine->set_transmit(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1.0));
    a.engine->set_transmit(false);
    std::this_thread::sleep_for(500ms);
    auto series = delay_series(train, beeps_at, room.card->played("b_out").channel(0), offset, 0.45);
    std::printf("  (b's clock started %.1f ms after a's)\n", offset * 1000);
    if (series.empty()) {
        std::printf("  no beep arrived\n");
        return;
    }
    auto median_ms = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2] * 1000;
    };
    std::vector<double> all, first, last;
    for (auto [t, d] : series) {
        all.push_back(d);
        if (t < 10.0)
            first.push_back(d);
        if (t > series.back().first - 10.0)
            last.push_back(d);
    }
    const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
    std::printf("  %zu of %d beeps: median %.1f ms (min %.1f, max %.1f); first 10 s %.1f, last 10 s %.1f\n",
                all.size(), n, median_ms(all), *lo * 1000, *hi * 1000, median_ms(first), median_ms(last));
}

void mouth_to_ear() {
    std::printf("mouth to ear, a beep on a's capture file -> the beep in a playback file:\n");
    codec_delay();
    LiveRoom room({"a", "b"});
    // Silence first, then beeps every 303 ms (60 ms of tone): each beep starts 3 ms later within
    // its 20 ms frame than the one before, so the figures cover every phase of the frame.
    std::vector<float> fed(48000 * 3, 0.0f);
    const std::size_t beeps_at = fed.size();
    auto train = audio::testing::beeps(48000, 80, 0.06, 0.243, 1000, 0.5);
    fed.insert(fed.end(), train.begin(), train.end());
    const auto started = start_pair(room, fed);
    if (!started)
        return;
    const double offset = *started;
    auto& a = room["a"];
    // First the own voice straight to the own speaker (no Opus, no network), then to the peer.
    std::this_thread::sleep_for(2s);
    a.engine->set_monitor(true);
    std::this_thread::sleep_for(6s);
    a.engine->set_monitor(false);
    a.engine->set_transmit(true);
    std::this_thread::sleep_for(8s);
    a.engine->set_transmit(false);
    std::this_thread::sleep_for(500ms);
    print_delays("monitor, a's capture -> a's playback (blocks, frame, suppressor, mixer queue, devices)",
                 arrival_delays(train, beeps_at, room.card->played("a_out").channel(0), 0.0));
    print_delays("mouth to ear, a's capture -> b's playback",
                 arrival_delays(train, beeps_at, room.card->played("b_out").channel(0), offset));
    std::printf("  (b's clock started %.1f ms after a's)\n", offset * 1000);
}

// ---- CPU and memory ----

void load() {
    {
        LiveRoom room({"a", "b"});
        room.feed("a", beep_talk(40));
        room.feed("b", beep_talk(40));
        auto& a = room.start("a");
        auto& b = room.start("b");
        if (!room.all_secure({"a", "b"}))
            return;
        a.engine->set_transmit(true);
        b.engine->set_transmit(true);
        std::this_thread::sleep_for(2s);
        std::printf("two-party call, both talking, both engines in this process (test card included):\n");
        const auto l = measure(10s, true);
        std::printf("  CPU %.2f %% of one core, PSS %.1f MB\n", l.cpu_pct, l.pss);
    }
    {
        LiveRoom room;
        for (const char* id : {"a", "b", "c"})
            room.start(id);
        if (!room.all_secure({"a", "b", "c"}))
            return;
        // Past the start: ICE checks settle, the first statistics are taken.
        std::this_thread::sleep_for(8s);
        std::printf("idle room of three, all engines in this process (test card included):\n");
        const auto l = measure(10s, true);
        std::printf("  CPU %.2f %% of one core for three, %.2f %% per engine, PSS %.1f MB\n", l.cpu_pct,
                    l.cpu_pct / 3, l.pss);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!in_netns()) {
        std::fprintf(stderr, "run inside a private network namespace: scripts/netns-run %s\n", argv[0]);
        return 2;
    }
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "start")
        start_to_secure();
    if (only.empty() || only == "latency")
        mouth_to_ear();
    if (only == "long")
        long_call(argc > 2 ? std::atof(argv[2]) : 60.0);
    if (only.empty() || only == "load")
        load();
    return 0;
}
