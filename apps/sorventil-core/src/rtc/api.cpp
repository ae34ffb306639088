// Stack initialisation, the API object and the voice session's local track.

#include "state.hpp"

#include <cstdlib>
#include <mutex>

#ifndef TANDREL_DEFAULT_STUN_HOST
#error "TANDREL_DEFAULT_STUN_HOST must be set by the build"
#endif

namespace sorventil::rtc {

namespace gst {
bool init() {
    static const bool ok = [] {
        GError* err = nullptr;
        const bool r = gst_init_check(nullptr, nullptr, &err);
        if (err)
            g_error_free(err);
        return r;
    }();
    return ok;
}
} // namespace gst

std::string stun_host() {
    const char* env = std::getenv("TANDREL_STUN_HOST");
    return env && *env ? std::string(env) : std::string(TANDREL_DEFAULT_STUN_HOST);
}

std::string stun_url() {
    return "stun:" + stun_host() + ":19302";
}

Result<std::shared_ptr<Api>> build_api() {
    if (!gst::init())
        return Error{"GStreamer could not be initialised"};
    // The stack's codec set and its RTP/RTCP machinery are its plugins; a connection needs all of these.
    static const char* const needed[] = {"webrtcbin",   "nicesrc", "nicesink", "dtlssrtpenc",
                                         "dtlssrtpdec", "sctpenc", "sctpdec",  "rtpbin",
                                         "rtpopuspay",  "appsrc",  "appsink",  "capsfilter"};
    for (const char* name : needed) {
        gst::Ref<GstElementFactory> f(gst_element_factory_find(name));
        if (!f)
            return Error{std::string("WebRTC stack incomplete: GStreamer element ") + name +
                         " is not available"};
    }
    return std::make_shared<Api>();
}

Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& config) const {
    auto s = PeerConnection::State::create(config);
    if (!s)
        return std::move(s).error();
    return std::make_shared<PeerConnection>(std::move(*s));
}

std::shared_ptr<LocalTrack> local_track() {
    return std::make_shared<LocalTrack>(CodecCapability{"audio/opus", 48000, 2, "", {}}, "audio", "tandrel");
}

} // namespace sorventil::rtc
