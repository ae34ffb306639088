// The receive path of one remote audio frame: read from the track, channel filter, open with the
// room key, hand to the decoder queue. Target: at most 20 µs per frame.

#include <benchmark/benchmark.h>

#include <chrono>

#include "sorventil/mesh.hpp"

namespace {

using namespace sorventil;

struct Path {
    std::shared_ptr<ChanState> chan = std::make_shared<ChanState>();
    std::shared_ptr<RoomAudio> room = std::make_shared<RoomAudio>();
    RoomAudio sender;
    audio::Packet frame;
    Path(bool sealed, std::size_t opus_bytes) {
        auto key = RoomKey::generate(3, "anna");
        room->stage(key);
        if (sealed) {
            sender.stage(key);
            sender.promote(3);
        }
        frame = sender.seal_outbound("anna", audio::Packet(opus_bytes, 0x5a));
    }
};

// Frames per batch pushed through one reader task; the figure is per frame.
constexpr int kBatch = 1000;

// Manual time: each iteration reports the wall time of one frame (the reader runs on the runtime).
void run_reader(benchmark::State& state, bool sealed, bool heard) {
    Path p(sealed, static_cast<std::size_t>(state.range(0)));
    if (!heard)
        p.chan->set_peer("anna", "Funk 2");
    auto [audio_tx, audio_rx] = unbounded<audio::Inbound>();
    std::int64_t delivered = 0;
    for (auto _ : state) {
        auto [tx, rx] = unbounded<rtc::RemoteTrack::Packet>();
        for (int i = 0; i < kBatch; ++i)
            tx.send({p.frame, static_cast<std::uint16_t>(i), 0});
        { auto end = std::move(tx); }
        auto track = std::make_shared<rtc::RemoteTrack>(std::move(rx));
        const auto t0 = std::chrono::steady_clock::now();
        block_on(mesh::read_track(track, "anna", p.chan, p.room, audio_tx));
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(dt.count() / kBatch);
        for (auto got = audio_rx.try_recv(); got.item; got = audio_rx.try_recv())
            ++delivered;
    }
    state.counters["delivered_per_frame"] =
        static_cast<double>(delivered) / static_cast<double>(state.iterations() * kBatch);
}

void BM_ReadSealedFrame(benchmark::State& s) {
    run_reader(s, true, true);
}
void BM_ReadPlainFrame(benchmark::State& s) {
    run_reader(s, false, true);
}
void BM_ReadFrameOfUnheardPeer(benchmark::State& s) {
    run_reader(s, true, false);
}

// One frame through the filter, open and queue, without the track read.
void BM_ForwardSealedFrame(benchmark::State& state) {
    Path p(true, static_cast<std::size_t>(state.range(0)));
    auto [audio_tx, audio_rx] = unbounded<audio::Inbound>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(mesh::forward_audio("anna", p.frame, *p.chan, *p.room, audio_tx));
        (void)audio_rx.try_recv();
    }
}

BENCHMARK(BM_ReadSealedFrame)
    ->Arg(60)
    ->Arg(160)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPlainFrame)->Arg(160)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFrameOfUnheardPeer)
    ->Arg(160)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardSealedFrame)->Arg(60)->Arg(160)->Unit(benchmark::kNanosecond);

} // namespace
