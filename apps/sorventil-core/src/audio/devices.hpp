#pragma once
// Choosing devices and opening the pipeline's capture and playback streams on the device layer.

#include <memory>
#include <optional>
#include <string>

#include "host.hpp"
#include "sorventil/audio.hpp"

namespace sorventil::audio {

// A device with the configuration its streams are built with: always the device's default one.
struct ChosenDevice {
    host::Device device;
    host::StreamConfig config;
    host::SampleFormat format = host::SampleFormat::Other;
    std::string format_name;
};

// The first device of the direction whose name contains `name` (case-sensitive), or the host's
// default device when `name` is absent or empty.
Result<ChosenDevice> choose(const host::Host& host, host::Direction dir,
                            const std::optional<std::string>& name);

// Open, not yet started streams whose callbacks append to / take from the queue.
Result<host::Stream> build_input(const ChosenDevice& chosen, std::shared_ptr<SampleQueue> capture_queue);
Result<host::Stream> build_output(const ChosenDevice& chosen, std::shared_ptr<SampleQueue> playback_queue);

} // namespace sorventil::audio
