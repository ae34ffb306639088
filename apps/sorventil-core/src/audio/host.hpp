#pragma once
// The audio device layer: a thin layer over libasound. Each started stream runs its callbacks on a
// thread of its own (poll on the PCM plus a stop eventfd; xruns are recovered with snd_pcm_recover).
// The device list comes from ALSA's name hints, so that user-defined PCMs show up exactly as
// configured; only the plugins every system defines are tried before they are listed.

#include <tandrel/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorventil::audio::host {

using tandrel::Error;
using tandrel::Result;

enum class Direction { Input, Output };

// Sample formats as the layer reports them. Streams are built only with I16 or F32; every other
// format a device may prefer is reported as Other with its name, so the caller can refuse it.
enum class SampleFormat { I16, F32, Other };

// A device's default configuration for one direction: what it would play or capture without
// negotiation. `format_name` is the short name of the format ("i16", "f32", "i32", "u8", ...).
struct DeviceConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::Other;
    std::string format_name;
};

// What a stream is built with. A period of 0 frames means the layer's default (10 ms).
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t period_frames = 0;
};

// The error a running stream reports; `message` is printable.
struct StreamError {
    std::string message;
};

// Capture: a block of interleaved samples, a whole number of frames. Playback: a block of interleaved
// samples to fill completely. Both run on the stream's own thread.
template <class T> using InputCallback = std::function<void(std::span<const T>)>;
template <class T> using OutputCallback = std::function<void(std::span<T>)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// One ALSA PCM by its name (e.g. "default", "hw:CARD=USB,DEV=0"), and the directions it offers.
class Device {
public:
    Device(std::string name, bool has_input, bool has_output)
        : name_(std::move(name)), has_input_(has_input), has_output_(has_output) {}

    // The PCM name, as snd_pcm_open takes it.
    const std::string& name() const { return name_; }
    // Whether the device offers capture configurations.
    bool has_input() const { return has_input_; }
    // Whether the device offers playback configurations.
    bool has_output() const { return has_output_; }
    // Whether the device offers configurations of `dir`.
    bool has(Direction dir) const { return dir == Direction::Input ? has_input_ : has_output_; }

    // Opens the PCM briefly and reads its default capture configuration: 2 channels if it can (else the
    // nearest count), 48000 Hz if it can (else 44100, else the nearest rate), S16 if it can, else
    // FLOAT, else the first format it offers (reported as Other).
    Result<DeviceConfig> default_input_config() const;
    // The same for playback.
    Result<DeviceConfig> default_output_config() const;
    // default_input_config or default_output_config by direction.
    Result<DeviceConfig> default_config(Direction dir) const;

private:
    std::string name_;
    bool has_input_;
    bool has_output_;
};

class StreamImpl;

// An open stream. Built stopped; `play` starts its thread. Closing (or destroying) it stops the thread
// and returns only when none of its callbacks runs any more and none will run again.
class Stream {
public:
    Stream();
    explicit Stream(std::unique_ptr<StreamImpl> impl);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Starts the stream: callbacks begin on the stream's own thread. Fails if it cannot start.
    Result<void> play();
    // Stops the thread and releases the PCM; after it returns no callback runs. Safe to call twice; not
    // from inside the stream's own callbacks (it waits for them).
    void close();
    // Whether the stream holds a PCM (false after close or for a default-constructed stream).
    bool is_open() const { return impl_ != nullptr; }
    // The period the stream runs with, in frames (0 when not open).
    std::uint32_t period_frames() const;
    // The buffer the stream runs with, in frames (0 when not open).
    std::uint32_t buffer_frames() const;

private:
    std::unique_ptr<StreamImpl> impl_;
};

// Builds a capture stream of sample type T (std::int16_t or float) on `device`. No callback runs before
// play. The PCM is opened here, so a device that does not exist or refuses the configuration fails now.
template <class T>
Result<Stream> build_input(const Device& device, const StreamConfig& config, InputCallback<T> data,
                           ErrorCallback error);
// Builds a playback stream of sample type T (std::int16_t or float) on `device`, as above.
template <class T>
Result<Stream> build_output(const Device& device, const StreamConfig& config, OutputCallback<T> data,
                            ErrorCallback error);

extern template Result<Stream> build_input<std::int16_t>(const Device&, const StreamConfig&,
                                                         InputCallback<std::int16_t>, ErrorCallback);
extern template Result<Stream> build_input<float>(const Device&, const StreamConfig&, InputCallback<float>,
                                                  ErrorCallback);
extern template Result<Stream> build_output<std::int16_t>(const Device&, const StreamConfig&,
                                                          OutputCallback<std::int16_t>, ErrorCallback);
extern template Result<Stream> build_output<float>(const Device&, const StreamConfig&, OutputCallback<float>,
                                                   ErrorCallback);

// The ALSA host. Cheap to make; holds no handle.
class Host {
public:
    // The PCMs from ALSA's name hints that a user can pick, in hint order. A hint without IOID offers
    // both directions; a hint without a name is left out. A card's devices and hints with an IOID
    // (user-defined PCMs) are listed as they are; of the other hints (the configuration's own plugins:
    // null, default, pulse, jack, ...) rate converters are left out and the rest are listed in the
    // directions in which they open (or are busy). Fails when the hints cannot be read.
    Result<std::vector<Device>> devices() const;
    // The PCM "default" if it opens for capture; nullopt if it does not (e.g. no card, no config).
    std::optional<Device> default_input_device() const;
    // The PCM "default" if it opens for playback; nullopt otherwise.
    std::optional<Device> default_output_device() const;
    // default_input_device or default_output_device by direction.
    std::optional<Device> default_device(Direction dir) const;
};

// The default (and only) host: ALSA.
Host default_host();

} // namespace sorventil::audio::host
