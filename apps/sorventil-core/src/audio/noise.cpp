/*
 * Runs 10 ms blocks of mono 48 kHz samples through WebRTC's audio processing module with only
 * noise suppression enabled. create() builds and configures the module and returns an error if a
 * step is refused, so process() can rely on it being ready. process() converts each block to
 * 16-bit in one reused frame, has the module rewrite that frame in place, and converts it back to
 * float.
 */
#include "noise.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorventil::audio {

// libwebrtc-audio-processing's suppressor at its "high" level, fed 16-bit frames of 10 ms; every other
// stage of the processing module stays off.
struct NoiseSuppressor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame frame;
};

NoiseSuppressor::NoiseSuppressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NoiseSuppressor::~NoiseSuppressor() = default;

Result<std::unique_ptr<NoiseSuppressor>> NoiseSuppressor::create() {
    auto impl = std::make_unique<Impl>();
    impl->apm.reset(webrtc::AudioProcessing::Create());
    if (!impl->apm)
        return Error{"noise suppressor: could not be created"};
    auto* ns = impl->apm->noise_suppression();
    if (ns->set_level(webrtc::NoiseSuppression::kHigh) != webrtc::AudioProcessing::kNoError ||
        ns->Enable(true) != webrtc::AudioProcessing::kNoError)
        return Error{"noise suppressor: could not be configured"};
    impl->frame.sample_rate_hz_ = 48000;
    impl->frame.num_channels_ = 1;
    impl->frame.samples_per_channel_ = 480;
    return std::make_unique<NoiseSuppressor>(std::move(impl));
}

float NoiseSuppressor::process(std::span<const float, 480> in, std::span<float, 480> out) {
    auto& f = impl_->frame;
    f.sample_rate_hz_ = 48000;
    f.num_channels_ = 1;
    f.samples_per_channel_ = 480;
    for (std::size_t i = 0; i < 480; ++i) {
        float v = in[i];
        // NaN is caught first because clamping would let it through and its conversion to an
        // integer is undefined. 40000 becomes 32767 and -1.9 becomes -1.
        f.data_[i] = std::isnan(v) ? 0 : static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    if (impl_->apm->ProcessStream(&f) != webrtc::AudioProcessing::kNoError) {
        // Keep the stream going rather than drop 10 ms of voice.
        std::copy(in.begin(), in.end(), out.begin());
        // The unprocessed block is reported as having no voice.
        return 0.0f;
    }
    for (std::size_t i = 0; i < 480; ++i)
        out[i] = static_cast<float>(f.data_[i]);
    return impl_->apm->noise_suppression()->speech_probability();
}

} // namespace sorventil::audio
