// The capture chain and the encoder thread: 16-bit capture at the device rate -> 48 kHz float ->
// noise suppression -> gate, compressor, limiter -> 20 ms frames -> monitor or Opus.

#include <opus/opus.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "noise.hpp"
#include "stages.hpp"

namespace sorventil::audio {

// Runs each sample through gate, compressor and limiter in that order. The envelopes and gains are
// members and carry over between calls, so consecutive frames join without a jump; a stage that is
// switched off keeps its last state. `out` must be at least as long as `in`.
void Dynamics::process(const DspConfig& cfg, std::span<const float> in, std::span<std::int16_t> out) {
    const float ceiling = std::clamp(cfg.limiter_ceiling, 0.05f, 1.0f);
    // A ratio of 1 makes the gain formula below come out as 1, so NaN and values under 1 mean no
    // compression instead of a boost.
    const float ratio = (std::isnan(cfg.comp_ratio) || cfg.comp_ratio < 1.0f) ? 1.0f : cfg.comp_ratio;
    const float threshold = cfg.comp_threshold;
    for (std::size_t i = 0; i < in.size(); ++i) {
        float x = in[i];
        if (cfg.gate) {
            float a = std::fabs(x);
            if (a > gate_envelope)
                gate_envelope = a; // opens at once on a new peak
            else
                gate_envelope = gate_envelope * c80 + a * (1.0f - c80);
            float target = gate_envelope < cfg.gate_threshold ? 0.0f : 1.0f;
            // The gain glides towards 0 or 1 instead of jumping, with c2 while it rises and c150
            // while it falls.
            float k = target > gate_gain ? c2 : c150;
            gate_gain = gate_gain * k + target * (1.0f - k);
            x = x * gate_gain;
        }
        if (cfg.compressor) {
            float a = std::fabs(x);
            float k = a > comp_envelope ? c5 : c80;
            comp_envelope = comp_envelope * k + a * (1.0f - k);
            float gain = 1.0f;
            // Only the part above the threshold is divided by the ratio. With threshold 0.2, ratio
            // 4 and envelope 0.6 the wanted level is 0.2 + 0.4 / 4 = 0.3, a gain of 0.5. The lower
            // bound on the divisor matters when a negative threshold lets a zero envelope in.
            if (comp_envelope > threshold)
                gain = (threshold + (comp_envelope - threshold) / ratio) / std::max(comp_envelope, 0.000001f);
            // The makeup factor applies to every sample while the compressor is on, also below the
            // threshold.
            x = cfg.comp_makeup * (x * gain);
        }
        if (cfg.limiter) {
            float a = std::fabs(x);
            // The gain that brings this sample exactly to the ceiling: 0.9 / 1.2 = 0.75 for a
            // level of 1.2 and a ceiling of 0.9.
            float wanted = a > ceiling ? ceiling / a : 1.0f;
            if (wanted < limiter_gain)
                limiter_gain = wanted; // instant attack, so no peak gets through
            else
                limiter_gain = limiter_gain * c50 + (1.0f - c50);
            x = x * limiter_gain;
        }
        out[i] = to_sample(x);
    }
}

void CaptureChain::EncoderFree::operator()(OpusEncoder* e) const {
    opus_encoder_destroy(e);
}

CaptureChain::CaptureChain(Key) {}
CaptureChain::~CaptureChain() = default;

Result<std::unique_ptr<CaptureChain>> CaptureChain::create(std::uint32_t in_rate) {
    auto chain = std::make_unique<CaptureChain>(Key{});
    int err = OPUS_OK;
    chain->encoder_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
    if (!chain->encoder_ || err != OPUS_OK)
        return Error{std::string("opus encoder: ") + opus_strerror(err)};
    auto ns = NoiseSuppressor::create();
    if (!ns)
        return std::move(ns).error();
    chain->suppressor_ = std::move(*ns);
    chain->rate_ = in_rate;
    // Input samples per output sample: 44100 Hz gives 0.91875, 48000 Hz gives 1.
    chain->resampler_.reset(static_cast<double>(in_rate) / 48000.0);
    return chain;
}

void CaptureChain::set_rate(std::uint32_t rate) {
    // encode_loop calls this on every turn, so the resampler must be reset only when the rate has
    // really changed.
    if (rate == rate_)
        return;
    rate_ = rate;
    resampler_.reset(static_cast<double>(rate) / 48000.0);
}

// Works in whole blocks and leaves the remainder for the next call: of two and a half waiting
// blocks, two are processed. `used` lets the front be erased once at the end instead of after each
// block.
void CaptureChain::denoise_pending() {
    std::size_t used = 0;
    while (pending_.size() - used >= kBlock) {
        // The suppressor is fed in 16-bit scale, so 0.5 goes in as 16384; its output is scaled
        // back and clamped, as it may overshoot.
        for (std::size_t i = 0; i < kBlock; ++i)
            block_in_[i] = pending_[used + i] * 32768.0f;
        suppressor_->process(block_in_, block_out_);
        for (float y : block_out_)
            denoised_.push_back(std::clamp(y * (1.0f / 32768.0f), -1.0f, 1.0f));
        used += kBlock;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

// Needs at least kFrame denoised samples, so ask has_frame first. The returned span views frame_,
// which the next call overwrites and which encode reads.
std::span<const std::int16_t> CaptureChain::process_frame(const DspConfig& cfg) {
    dynamics.process(cfg, std::span<const float>(denoised_.data(), kFrame), frame_);
    denoised_.erase(denoised_.begin(), denoised_.begin() + kFrame);
    return frame_;
}

// Encodes the frame left by the last process_frame. The packet is a view into packet_, valid until
// the next call; nullopt stands both for a skipped quiet frame and for an encoder error.
std::optional<std::span<const std::uint8_t>> CaptureChain::encode(std::uint32_t bitrate, bool low_bandwidth) {
    if (applied_bitrate_ != bitrate) {
        // Remembered even when refused, so a refused value is not retried every frame.
        opus_int32 bps =
            bitrate == 0 ? OPUS_AUTO : static_cast<opus_int32>(std::min<std::uint32_t>(bitrate, INT_MAX));
        opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bps));
        applied_bitrate_ = bitrate;
    }
    // A single sample at or above kQuietLevel is enough for the frame to be encoded. Widening to
    // int first lets -32768 have an absolute value.
    if (low_bandwidth && std::all_of(frame_.begin(), frame_.end(),
                                     [](std::int16_t s) { return std::abs(int{s}) < kQuietLevel; }))
        return std::nullopt;
    opus_int32 n = opus_encode(encoder_.get(), frame_.data(), static_cast<int>(kFrame), packet_.data(),
                               static_cast<opus_int32>(packet_.size()));
    if (n < 0)
        return std::nullopt;
    return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
}

void encode_loop(std::shared_ptr<SampleQueue> capture_queue, SharedU32 in_rate, Flag transmit,
                 Sender<Packet> packets, SharedDsp dsp, std::shared_ptr<PeerBuffers> peer_buffers,
                 Flag monitor, Flag stop, SharedU32 bitrate, Flag low_bandwidth) {
    auto made = CaptureChain::create(in_rate->load());
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().message.c_str());
        return;
    }
    auto& chain = **made;
    Fifo taken;
    while (!stop->load()) {
        chain.set_rate(in_rate->load());
        taken.clear();
        {
            // Swap rather than copy, so the capture callback waits as little as possible.
            std::lock_guard lk(capture_queue->mutex);
            taken.swap(capture_queue->value);
        }
        if (taken.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        chain.push(taken.begin(), taken.end());
        while (chain.has_frame()) {
            // Copied anew for each frame, so a changed setting applies from the next frame and the
            // lock is not held during processing.
            DspConfig cfg;
            {
                std::lock_guard lk(dsp->mutex);
                cfg = dsp->value;
            }
            auto frame = chain.process_frame(cfg);
            // Read once, so that the monitor copy and the decision not to send rest on the same
            // answer even if the flag flips in between.
            bool monitoring = monitor->load();
            if (monitoring) {
                std::lock_guard lk(peer_buffers->mutex);
                append_capped(peer_buffers->value[std::string(kSelfKey)], frame.begin(), frame.end(),
                              kMonitorCap);
            }
            // A monitored frame is never sent.
            if (!transmit->load() || monitoring)
                continue;
            if (auto packet = chain.encode(bitrate->load(), low_bandwidth->load()))
                packets.send(Packet(packet->begin(), packet->end()));
        }
    }
}

} // namespace sorventil::audio
