#include "sorventil/audio.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "stages.hpp"

namespace sorventil::audio {

namespace {

// Two decaying tones with a gap: 1800 Hz for 7.5 ms, 10.5 ms of silence, then 1300 Hz for 10 ms.
// Everything in single precision so the samples are the same on every build.
std::vector<std::int16_t> synthesise() {
    std::vector<std::int16_t> out(Earcon::kLength, 0);
    for (std::size_t i = 0; i < 360; ++i) {
        float t = static_cast<float>(i) / 48000.0f;
        float v = std::sin(t * 11309.733f) * std::exp(t / -0.0015f) * 0.28f;
        out[i] = to_sample(v);
    }
    for (std::size_t i = 863; i < Earcon::kLength; ++i) {
        float t = static_cast<float>(i - 863) / 48000.0f;
        float v = std::sin(t * 8168.141f) * std::exp(t / -0.002f) * 0.2f;
        out[i] = to_sample(v);
    }
    return out;
}

} // namespace

Earcon::Earcon(std::shared_ptr<PeerBuffers> peer_buffers, Flag enabled_flag)
    : enabled(std::move(enabled_flag)),
      volume(std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(1.0f))),
      samples_(synthesise()), peer_buffers_(std::move(peer_buffers)) {}

void Earcon::click() {
    if (!enabled->load())
        return;
    float v = volume_value();
    if (v <= 0.0f)
        return;
    std::lock_guard lk(peer_buffers_->mutex);
    auto& entry = peer_buffers_->value[std::string(kEarconKey)];
    entry.clear();
    if (std::fabs(v - 1.0f) < std::numeric_limits<float>::epsilon()) {
        entry.insert(entry.end(), samples_.begin(), samples_.end());
        return;
    }
    for (std::int16_t s : samples_)
        entry.push_back(saturate_i16(std::clamp(static_cast<float>(s) * v, -32768.0f, 32767.0f)));
}

} // namespace sorventil::audio
