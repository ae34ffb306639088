#pragma once
// Test fixture for everything that talks to ALSA: a sound card without hardware, set up for the test
// process alone, plus deterministic test signals and a reader for what was played.
//
//   TestSoundCard card;                                  // standard devices, ALSA pointed at them
//   card.feed("test_in", beeps(48000, 5, 0.05, 0.2));    // before the capture device is opened
//   ... open "test_in" / "test_out" through the device layer, run, close ...
//   Wav out = card.played("test_out");                   // after the playback stream is closed
//
// The capture devices keep real time: a capture stream delivers the fed samples at the device's rate,
// then silence. Failures of the fixture itself throw std::runtime_error.

#include "audio/host.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sorventil::audio::testing {

// One device of the test card.
struct TestPcm {
    std::string name;
    host::Direction direction = host::Direction::Input;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;
    std::string format = "S16_LE";   // ALSA's name: S16_LE, FLOAT_LE, S32_LE, ...
    std::uint32_t fail_after_ms = 0; // > 0: the device dies this long after it starts
};

// The standard devices (capture / playback):
//   test_in / test_out                    48000 Hz, 1 channel, S16_LE
//   test_in_stereo / test_out_stereo      48000 Hz, 2 channels, S16_LE
//   test_in_float / test_out_float        48000 Hz, 2 channels, FLOAT_LE
//   test_in_mono_float / test_out_mono_float  48000 Hz, 1 channel, FLOAT_LE
//   test_in_44k / test_out_44k            44100 Hz, 1 channel, S16_LE
//   test_in_96k / test_out_96k            96000 Hz, 2 channels, S16_LE
//   test_in_s32 / test_out_s32            48000 Hz, 2 channels, S32_LE (a format streams refuse)
//   test_in_fail / test_out_fail          48000 Hz, 1 channel, S16_LE, dies 200 ms after start
// plus "default": capture from test_in, playback to test_out.
std::vector<TestPcm> standard_test_pcms();

struct TestSoundCardOptions {
    bool standard_devices = true;
    // false: no "default" PCM is defined, so the host has no default device.
    bool default_device = true;
    std::vector<TestPcm> extra; // more devices, e.g. with names a selection test needs
};

// Interleaved samples scaled to -1..1.
struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
    // Channel `ch` alone.
    std::vector<float> channel(std::uint16_t ch = 0) const;
};

// Writes the configuration into a fresh temporary directory and points ALSA_CONFIG_PATH of this process
// at it (restored, and the directory removed, on destruction). One card per process at a time; make it
// before any ALSA handle is opened.
class TestSoundCard {
public:
    // `extra_config`: ALSA configuration text added as it is after the devices (plugins over them).
    explicit TestSoundCard(TestSoundCardOptions options = {}, const std::string& extra_config = {});
    ~TestSoundCard();
    TestSoundCard(const TestSoundCard&) = delete;
    TestSoundCard& operator=(const TestSoundCard&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::vector<TestPcm>& pcms() const { return pcms_; }
    const TestPcm& pcm(const std::string& name) const;
    // The raw file a capture device reads (empty at first: silence).
    std::filesystem::path capture_file(const std::string& name) const;
    // The WAV a playback device writes (rewritten each time a stream is opened on it).
    std::filesystem::path playback_file(const std::string& name) const;

    // Makes `mono` (-1..1) the input of capture device `name`, in its format, in every channel.
    void feed(const std::string& name, std::span<const float> mono) const;
    // Makes `bytes` the raw input of capture device `name` as is (interleaved, the device's format).
    void feed_raw(const std::string& name, std::span<const std::byte> bytes) const;
    // What playback device `name` played; read it after its stream is closed.
    Wav played(const std::string& name) const;

private:
    std::filesystem::path dir_;
    std::vector<TestPcm> pcms_;
    bool had_config_path_ = false;
    std::string old_config_path_;
};

// Reads a PCM (16/32-bit integer) or 32-bit float WAV. A data length the writer never fixed up is
// taken as "to the end of the file". `data_is_float` reads 32-bit data as float whatever the header says.
Wav read_wav(const std::filesystem::path& path, bool data_is_float = false);

// `count` sine beeps of `beep_s` seconds, each followed by `gap_s` seconds of silence, made by sox.
std::vector<float> beeps(std::uint32_t rate, int count, double beep_s, double gap_s, double freq_hz = 1000,
                         double volume = 0.5);
// `text` spoken by espeak-ng, resampled by sox to `rate`.
std::vector<float> speech(const std::string& text, std::uint32_t rate = 48000,
                          const std::string& voice = "de");

// Sample indices where the signal rises above `threshold` after at least `quiet_s` of staying below it:
// the starts of beeps.
std::vector<std::size_t> onsets(std::span<const float> mono, std::uint32_t rate, float threshold = 0.1f,
                                double quiet_s = 0.02);

// Energy envelope of a signal in 10 ms steps (root mean square of each step).
std::vector<double> envelope(std::span<const float> mono, std::uint32_t rate);

// The best correlation of `a` with `b` delayed by 0 to `max_lag` steps, and that lag: how closely
// what came out follows what went in.
struct Match {
    double r = -1;
    std::size_t lag = 0;
};
Match best_match(const std::vector<double>& a, const std::vector<double>& b, std::size_t max_lag);

} // namespace sorventil::audio::testing
