// Stack initialisation, the API object and the voice session's local track.

#include "state.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef TANDREL_DEFAULT_STUN_HOST
#error "TANDREL_DEFAULT_STUN_HOST must be set by the build"
#endif

namespace sorventil::rtc {

namespace {
// OpenSSL's exit handler walks the per-thread state of every thread that used it, while the
// stack's streaming threads that ran DTLS may be ending in GLib's thread pool and freeing their
// own: a crash or double free at exit. Memory goes back with the process anyway, so OpenSSL skips
// that clean-up. The choice is made by the first initialisation only, hence a static initialiser.
[[maybe_unused]] const bool openssl_without_exit_cleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// Plain and never destroyed: tokens may be released on any thread until the very end.
constinit std::atomic<std::size_t> teardowns_running{0};

void await_teardowns() {
    // Bounded, in case exit was called from the only runtime worker. Only at exit, so polling is fine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (teardowns_running.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (const auto n = teardowns_running.load())
        std::fprintf(stderr, "exit: %zu connections still stopping\n", n);
}
} // namespace

TeardownToken teardown_token() {
    ++teardowns_running;
    return TeardownToken(&teardowns_running, [](void*) { --teardowns_running; });
}

namespace gst {
bool init() {
    static const bool ok = [] {
        // The first start on a machine builds GStreamer's plugin registry: every plugin is loaded
        // once, and many complain about hardware and libraries this machine lacks. Their
        // complaints go to the stack's debug log, which stays at its default (off) unless the user
        // asks for it with GST_DEBUG; the first-start test holds that.
        GError* err = nullptr;
        const bool r = gst_init_check(nullptr, nullptr, &err);
        if (err)
            g_error_free(err);
        // Exit handlers and static destructors run in reverse order of registration. Connections
        // released just before exit are still stopping on the blocking pool, so wait for them first:
        // before the pools are destroyed (which drops the queued teardowns, disposing running
        // pipelines) and before any OpenSSL exit handler (should one be registered after all).
        (void)runtime();
        (void)blocking_pool();
        OPENSSL_init_crypto(0, nullptr);
        std::atexit(await_teardowns);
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
