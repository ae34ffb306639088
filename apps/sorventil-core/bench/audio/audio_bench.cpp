// Per-frame cost of the two audio paths, without threads:
//  - capture: 20 ms of 44.1 kHz input -> resample -> noise suppression -> gate, compressor,
//    limiter -> Opus at the automatic bitrate (budget 0.4 ms per frame);
//  - playback: decoding one peer's packet plus one mixer batch (budget 0.1 ms).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "noise.hpp"
#include "stages.hpp"

namespace sorventil::audio {
namespace {

// Voice-like test input: a few harmonics with a slow amplitude wobble plus a little noise.
std::vector<std::int16_t> voice_like(std::size_t n, double rate) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / rate;
        double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        double v = 0;
        for (int h = 1; h <= 6; ++h)
            v += std::sin(2 * M_PI * 140 * h * t) / h;
        out[i] = static_cast<std::int16_t>(std::clamp(6000 * env * v + noise(rng), -32768.0, 32767.0));
    }
    return out;
}

void BM_CaptureChainFrame(benchmark::State& state) {
    auto chain = std::move(*CaptureChain::create(44100));
    const auto input = voice_like(44100 * 10, 44100.0);
    const DspConfig cfg;
    std::size_t pos = 0, frames = 0, bytes = 0;
    for (auto _ : state) {
        // 20 ms at 44.1 kHz; the resampler's carried position makes exactly one frame per call on average.
        if (pos + 882 > input.size())
            pos = 0;
        chain->push(input.begin() + static_cast<std::ptrdiff_t>(pos),
                    input.begin() + static_cast<std::ptrdiff_t>(pos + 882));
        pos += 882;
        while (chain->has_frame()) {
            chain->process_frame(cfg);
            auto packet = chain->encode(0, false);
            bytes += packet ? packet->size() : 0;
            ++frames;
        }
    }
    state.counters["frames_per_iter"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
    state.counters["bytes_per_frame"] = benchmark::Counter(frames ? static_cast<double>(bytes) / frames : 0);
}
BENCHMARK(BM_CaptureChainFrame)->Unit(benchmark::kMicrosecond);

// The parts of the capture chain on their own: one 10 ms suppressor block, one Opus frame.
void BM_NoiseSuppressorBlock(benchmark::State& state) {
    auto ns = std::move(*NoiseSuppressor::create());
    const auto input = voice_like(48000, 48000.0);
    std::array<float, 480> in{}, out{};
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + 480 > input.size())
            pos = 0;
        for (std::size_t i = 0; i < 480; ++i)
            in[i] = input[pos + i];
        pos += 480;
        benchmark::DoNotOptimize(ns->process(in, out));
    }
}
BENCHMARK(BM_NoiseSuppressorBlock)->Unit(benchmark::kMicrosecond);

void BM_OpusEncodeFrame(benchmark::State& state) {
    auto chain = std::move(*CaptureChain::create(48000));
    const auto input = voice_like(48000, 48000.0);
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + 960 > input.size())
            pos = 0;
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), 960, chain->frame().begin());
        pos += 960;
        benchmark::DoNotOptimize(chain->encode(0, false));
    }
}
BENCHMARK(BM_OpusEncodeFrame)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndMix(benchmark::State& state) {
    // Real packets from the capture chain at 48 kHz.
    auto chain = std::move(*CaptureChain::create(48000));
    const auto input = voice_like(48000 * 2, 48000.0);
    std::vector<Packet> packets;
    chain->push(input.begin(), input.end());
    while (chain->has_frame()) {
        chain->process_frame(DspConfig{});
        if (auto p = chain->encode(0, false))
            packets.emplace_back(p->begin(), p->end());
    }
    DecoderBank decoders;
    PeerBuffers buffers;
    Gains gains;
    SampleQueue playback;
    Mixer mixer(48000);
    std::size_t i = 0;
    const std::string peer = "peer";
    for (auto _ : state) {
        (void)decoders.decode(peer, packets[i++ % packets.size()], buffers);
        mixer.mix_batch(buffers, gains, playback);
        playback.value.clear();
    }
}
BENCHMARK(BM_DecodeAndMix)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace sorventil::audio
