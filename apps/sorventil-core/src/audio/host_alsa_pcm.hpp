#pragma once
// Small RAII wrappers shared by the ALSA host and its streams.

#include "host.hpp"

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

namespace sorventil::audio::host::alsa {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

inline snd_pcm_stream_t stream_of(Direction dir) {
    return dir == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

// "<what> '<device>': <ALSA's text>", the form of every error this layer returns.
inline Error alsa_error(const std::string& what, const std::string& device, int err) {
    return Error{what + " '" + device + "': " + snd_strerror(err)};
}

// Opens `name` without blocking on a busy device (the blocking mode is not used by the streams either).
inline Result<Pcm> open_pcm(const std::string& name, Direction dir) {
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, name.c_str(), stream_of(dir), SND_PCM_NONBLOCK);
    if (err < 0)
        return alsa_error("cannot open device", name, err);
    return Pcm(raw);
}

} // namespace sorventil::audio::host::alsa
