// The ALSA host: device list from the name hints, default devices and default configurations.

#include "host.hpp"
#include "host_alsa_pcm.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace sorventil::audio::host {

namespace {

using alsa::alsa_error;
using alsa::HwParams;
using alsa::open_pcm;

// The hint string functions return malloc'd text or null.
std::optional<std::string> hint_field(const void* hint, const char* id) {
    char* v = snd_device_name_get_hint(hint, id);
    if (!v)
        return std::nullopt;
    // Copied into a string first, so the C buffer can be freed here and callers own nothing from
    // ALSA.
    std::string s(v);
    std::free(v);
    return s;
}

// Releases the whole hint list in one call; the entries are not freed one by one.
struct HintsFree {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

// Whether the configuration defines `name` as a sample rate converter (lavrate, samplerate, speexrate):
// a building block for other definitions, not a device to talk into.
bool is_rate_converter(const std::string& name) {
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return false;
    bool rate = false;
    snd_config_t* def = nullptr;
    if (snd_config_search_definition(top, "pcm", name.c_str(), &def) >= 0) {
        snd_config_t* type = nullptr;
        const char* text = nullptr;
        if (snd_config_search(def, "type", &type) >= 0 && snd_config_get_string(type, &text) >= 0 && text)
            rate = std::strcmp(text, "rate") == 0;
        snd_config_delete(def);
    }
    snd_config_unref(top);
    return rate;
}

// Whether `name` opens for `dir` now. A busy device exists all the same (it may be our own stream).
bool opens(const std::string& name, Direction dir) {
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, name.c_str(), alsa::stream_of(dir), SND_PCM_NONBLOCK);
    if (err >= 0)
        snd_pcm_close(raw);
    return err >= 0 || err == -EBUSY;
}

// Both byte orders of a format share one name, as do packed and padded 24-bit samples. Formats not
// listed fall back to ALSA's own name.
std::string short_format_name(snd_pcm_format_t f) {
    switch (f) {
    case SND_PCM_FORMAT_S8:
        return "i8";
    case SND_PCM_FORMAT_U8:
        return "u8";
    case SND_PCM_FORMAT_S16_LE:
    case SND_PCM_FORMAT_S16_BE:
        return "i16";
    case SND_PCM_FORMAT_U16_LE:
    case SND_PCM_FORMAT_U16_BE:
        return "u16";
    case SND_PCM_FORMAT_S24_LE:
    case SND_PCM_FORMAT_S24_BE:
    case SND_PCM_FORMAT_S24_3LE:
    case SND_PCM_FORMAT_S24_3BE:
        return "i24";
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_S32_BE:
        return "i32";
    case SND_PCM_FORMAT_U32_LE:
    case SND_PCM_FORMAT_U32_BE:
        return "u32";
    case SND_PCM_FORMAT_FLOAT_LE:
    case SND_PCM_FORMAT_FLOAT_BE:
        return "f32";
    case SND_PCM_FORMAT_FLOAT64_LE:
    case SND_PCM_FORMAT_FLOAT64_BE:
        return "f64";
    default: {
        const char* n = snd_pcm_format_name(f);
        return n ? n : "unknown";
    }
    }
}

// Narrows a parameter set step by step and reads off the result; the set is never installed on the
// PCM. Each choice limits the later ones, so the order of format, channels and rate affects what
// is reported.
Result<DeviceConfig> read_default_config(const std::string& name, Direction dir) {
    auto pcm = open_pcm(name, dir);
    if (!pcm)
        return pcm.error();
    snd_pcm_hw_params_t* raw = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&raw); err < 0)
        return alsa_error("cannot read configuration of", name, err);
    // Wrapped right after allocation, so the early returns below need no cleanup of their own.
    HwParams params(raw);
    snd_pcm_t* p = pcm->get();
    if (int err = snd_pcm_hw_params_any(p, raw); err < 0)
        return alsa_error("cannot read configuration of", name, err);

    DeviceConfig cfg;
    // Prefer the two formats streams can use; otherwise report what the device really offers.
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    // A test result of 0 means supported, and S16 is tried first, so a device offering both
    // formats reports I16.
    for (snd_pcm_format_t f : {SND_PCM_FORMAT_S16, SND_PCM_FORMAT_FLOAT}) {
        if (snd_pcm_hw_params_test_format(p, raw, f) == 0) {
            format = f;
            break;
        }
    }
    // The condition on `format` ends the search at the first hit, and skips it altogether when S16
    // or FLOAT was found.
    for (int f = 0; format == SND_PCM_FORMAT_UNKNOWN && f <= SND_PCM_FORMAT_LAST; ++f) {
        if (snd_pcm_hw_params_test_format(p, raw, static_cast<snd_pcm_format_t>(f)) == 0)
            format = static_cast<snd_pcm_format_t>(f);
    }
    if (format == SND_PCM_FORMAT_UNKNOWN)
        return Error{"device '" + name + "' offers no sample format"};
    if (int err = snd_pcm_hw_params_set_format(p, raw, format); err < 0)
        return alsa_error("cannot set sample format of", name, err);
    // Compares with the native byte order only: a 16-bit format in the other order becomes Other
    // although its name still reads "i16".
    cfg.format = format == SND_PCM_FORMAT_S16     ? SampleFormat::I16
                 : format == SND_PCM_FORMAT_FLOAT ? SampleFormat::F32
                                                  : SampleFormat::Other;
    cfg.format_name = short_format_name(format);

    // Goes in as the wish and comes out as the nearest count the device can do, so a mono device
    // yields 1.
    unsigned int channels = 2;
    if (int err = snd_pcm_hw_params_set_channels_near(p, raw, &channels); err < 0)
        return alsa_error("cannot set channels of", name, err);
    cfg.channels = static_cast<std::uint16_t>(channels);

    unsigned int rate = 0;
    // Tested after the channel count is set, so a rate counts only if it works together with that
    // count.
    for (unsigned int r : {48000u, 44100u}) {
        if (snd_pcm_hw_params_test_rate(p, raw, r, 0) == 0) {
            rate = r;
            break;
        }
    }
    // Reached when neither common rate fits; `rate` is again wish and answer, so a device limited
    // to 16000 Hz reports 16000.
    if (rate == 0) {
        rate = 48000;
        if (int err = snd_pcm_hw_params_set_rate_near(p, raw, &rate, nullptr); err < 0)
            return alsa_error("cannot set sample rate of", name, err);
    }
    cfg.sample_rate = rate;
    return cfg;
}

} // namespace

Result<DeviceConfig> Device::default_input_config() const {
    return read_default_config(name_, Direction::Input);
}

Result<DeviceConfig> Device::default_output_config() const {
    return read_default_config(name_, Direction::Output);
}

Result<DeviceConfig> Device::default_config(Direction dir) const {
    return read_default_config(name_, dir);
}

Result<std::vector<Device>> Host::devices() const {
    void** raw = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &raw); err < 0)
        return Error{std::string("cannot list audio devices: ") + snd_strerror(err)};
    std::unique_ptr<void*, HintsFree> hints(raw);
    std::vector<Device> out;
    for (void** h = raw; *h != nullptr; ++h) {
        auto name = hint_field(*h, "NAME");
        if (!name || name->empty())
            continue;
        // No IOID means the PCM works both ways.
        auto ioid = hint_field(*h, "IOID");
        bool in = !ioid || *ioid == "Input";
        bool out_ok = !ioid || *ioid == "Output";
        // A card's devices, and PCMs whose hint states their direction (written for a user to pick,
        // as user-defined ones are), are listed as they are. The rest are the plugins the ALSA
        // configuration defines for every system (null, pulse, jack, oss, upmix, ...): rate
        // converters are left out, the others only in the directions in which they open.
        if (name->find("CARD=") == std::string::npos && !ioid) {
            if (is_rate_converter(*name))
                continue;
            in = opens(*name, Direction::Input);
            out_ok = opens(*name, Direction::Output);
            if (!in && !out_ok)
                continue;
        }
        out.emplace_back(std::move(*name), in, out_ok);
    }
    return out;
}

// The opened PCM is a temporary that is gone once the condition has been evaluated, so the probe
// does not keep the device busy for the stream that follows.
std::optional<Device> Host::default_device(Direction dir) const {
    // With no card and no configured default, "default" exists in the configuration but does not open.
    if (!open_pcm("default", dir))
        return std::nullopt;
    // Marked only with the direction that was tested, so has() is false for the other one even if
    // "default" would open for it too.
    return Device("default", dir == Direction::Input, dir == Direction::Output);
}

std::optional<Device> Host::default_input_device() const {
    return default_device(Direction::Input);
}

std::optional<Device> Host::default_output_device() const {
    return default_device(Direction::Output);
}

Host default_host() {
    return Host{};
}

} // namespace sorventil::audio::host
