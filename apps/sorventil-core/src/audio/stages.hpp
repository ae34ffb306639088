#pragma once
// The per-frame work of the pipeline threads, kept free of threads and shared state so that the
// tests and benchmarks can drive it directly: sample conversion, the linear resampler, the
// dynamics (gate, compressor, limiter), the capture chain with its Opus encoder, the decoders and
// the mixer batch.

#include "sorventil/audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace sorventil::audio {

class NoiseSuppressor;

inline constexpr std::size_t kFrame = 960;       // 20 ms at 48 kHz
inline constexpr std::size_t kBlock = 480;       // noise-suppressor block, 10 ms
inline constexpr std::size_t kMonitorCap = 9600; // 200 ms of the own voice in "self"
inline constexpr std::size_t kPeerCap = 19200;   // 400 ms per decoded peer
inline constexpr std::size_t kPacketMax = 4000;
inline constexpr int kQuietLevel = 250; // low-bandwidth mode skips frames quieter than this

// Smoothing coefficients e^(-1/(tau * 48000)) for the time constants in their names.
inline constexpr float c80 = 0.99973965f;
inline constexpr float c2 = 0.98963737f;
inline constexpr float c150 = 0.99986112f;
inline constexpr float c5 = 0.99584198f;
inline constexpr float c50 = 0.99958342f;

// Float to 16-bit with truncation toward zero; out-of-range values saturate, NaN gives 0.
inline std::int16_t saturate_i16(float v) {
    if (std::isnan(v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return static_cast<std::int16_t>(v);
}

// A full-scale float (clamped to -1..1) as a 16-bit sample.
inline std::int16_t to_sample(float v) {
    if (std::isnan(v))
        return 0;
    return saturate_i16(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

// Linear interpolation between the previous and the current input sample; the position carries
// over between calls, so any block size gives the same stream. The first sample only primes it,
// which delays the output by one sample.
struct LinearResampler {
    double step = 1.0; // input rate / output rate
    double position = 0.0;
    float previous = 0.0f;
    bool primed = false;

    void reset(double new_step) {
        step = new_step;
        position = 0.0;
        previous = 0.0f;
        primed = false;
    }

    template <class Out> void push(float x, Out&& out) {
        if (!primed) {
            previous = x;
            primed = true;
            return;
        }
        while (position < 1.0) {
            out(previous + (x - previous) * static_cast<float>(position));
            position += step;
        }
        position -= 1.0;
        previous = x;
    }
};

// Capture callbacks: interleaved frames to mono samples appended to the queue.
void mix_capture(std::span<const std::int16_t> interleaved, unsigned channels, Fifo& out);
void mix_capture(std::span<const float> interleaved, unsigned channels, Fifo& out);
// Playback callbacks: each frame gets the next queued sample (silence when empty) in every channel.
void fill_playback(std::span<std::int16_t> interleaved, unsigned channels, Fifo& in);
void fill_playback(std::span<float> interleaved, unsigned channels, Fifo& in);

// Noise gate, compressor and limiter; their state carries over from frame to frame.
struct Dynamics {
    float gate_envelope = 0.0f;
    float gate_gain = 1.0f; // the gate starts open
    float comp_envelope = 0.0f;
    float limiter_gain = 1.0f;

    // One frame of full-scale floats to 16-bit samples; `in` and `out` have the same length.
    void process(const DspConfig& cfg, std::span<const float> in, std::span<std::int16_t> out);
};

// Everything the encoder thread keeps for its life: resampler, suppressor, buffers, dynamics and
// the Opus encoder.
class CaptureChain {
    struct Key {
        explicit Key() = default;
    };

public:
    explicit CaptureChain(Key);
    // Creates the Opus encoder first, then the noise suppressor.
    static Result<std::unique_ptr<CaptureChain>> create(std::uint32_t in_rate);
    ~CaptureChain();
    CaptureChain(const CaptureChain&) = delete;
    CaptureChain& operator=(const CaptureChain&) = delete;

    // A new capture rate resets the resampler; the buffers are kept.
    void set_rate(std::uint32_t rate);

    // Resamples captured samples to 48 kHz and runs the suppressor over every whole block.
    template <class It> void push(It begin, It end) {
        for (; begin != end; ++begin)
            resampler_.push(static_cast<float>(*begin) * (1.0f / 32768.0f),
                            [this](float y) { pending_.push_back(y); });
        denoise_pending();
    }

    bool has_frame() const { return denoised_.size() >= kFrame; }
    // Runs the dynamics over the next frame and removes it from the denoised buffer.
    std::span<const std::int16_t> process_frame(const DspConfig& cfg);
    std::span<std::int16_t> frame() { return frame_; }

    // Encodes the current frame. Applies `bitrate` (0 = automatic) when it changed. Returns the
    // packet, or nothing when the frame is skipped as quiet or the encoder fails.
    std::optional<std::span<const std::uint8_t>> encode(std::uint32_t bitrate, bool low_bandwidth);

    Dynamics dynamics;

private:
    void denoise_pending();

    struct EncoderFree {
        void operator()(OpusEncoder* e) const;
    };
    std::unique_ptr<OpusEncoder, EncoderFree> encoder_;
    std::unique_ptr<NoiseSuppressor> suppressor_;
    LinearResampler resampler_;
    std::uint32_t rate_ = 48000;
    std::vector<float> pending_;
    std::vector<float> denoised_;
    std::optional<std::uint32_t> applied_bitrate_;
    std::array<float, kBlock> block_in_{};
    std::array<float, kBlock> block_out_{};
    std::array<std::int16_t, kFrame> frame_{};
    std::array<std::uint8_t, kPacketMax> packet_{};
};

// One Opus decoder per peer id, created at the peer's first packet and kept.
class DecoderBank {
public:
    DecoderBank();
    ~DecoderBank();
    DecoderBank(const DecoderBank&) = delete;
    DecoderBank& operator=(const DecoderBank&) = delete;

    // Decodes one packet into the peer's entry (capped to its newest 400 ms). Fails only when the
    // peer's decoder cannot be created; bad or empty packets are dropped silently.
    Result<void> decode(const std::string& peer, std::span<const std::uint8_t> packet, PeerBuffers& buffers);

    std::size_t decoders() const { return decoders_.size(); }

private:
    struct DecoderFree {
        void operator()(OpusDecoder* d) const;
    };
    std::unordered_map<std::string, std::unique_ptr<OpusDecoder, DecoderFree>> decoders_;
    std::array<std::int16_t, kFrame> work_{};
};

// The mixer's state: output rate, fill target, cap and the 48 kHz -> output resampler.
class Mixer {
public:
    explicit Mixer(std::uint32_t rate);
    // A different rate recomputes target, cap and step and resets the resampler.
    void set_rate(std::uint32_t rate);
    std::uint32_t rate() const { return rate_; }
    std::size_t target() const { return target_; }
    std::size_t cap() const { return cap_; }

    // Takes up to one frame from every entry, weights, sums, soft-clips, resamples and appends the
    // result to the playback queue, which is then cut to its newest `cap` samples.
    void mix_batch(PeerBuffers& buffers, Gains& gains, SampleQueue& playback);

private:
    std::uint32_t rate_ = 0;
    std::size_t target_ = 0;
    std::size_t cap_ = 0;
    LinearResampler resampler_;
    std::array<std::int32_t, kFrame> acc_{};
    std::array<float, kFrame> mixed_{};
    std::vector<std::int16_t> out_;
};

// Appends samples to a FIFO and drops the oldest ones beyond `cap`.
template <class It> void append_capped(Fifo& fifo, It begin, It end, std::size_t cap) {
    fifo.insert(fifo.end(), begin, end);
    if (fifo.size() > cap)
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(fifo.size() - cap));
}

} // namespace sorventil::audio
