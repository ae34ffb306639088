// The local sample track and the send branch that carries it into each connection.

#include "media_path.hpp"

#include <string>

#include <gst/app/gstappsrc.h>

namespace sorventil::rtc {

LocalTrack::LocalTrack(CodecCapability codec, std::string id, std::string stream_id)
    : s_(std::make_shared<State>()) {
    s_->codec = std::move(codec);
    s_->id = std::move(id);
    s_->stream_id = std::move(stream_id);
}

LocalTrack::~LocalTrack() = default;

const CodecCapability& LocalTrack::codec() const {
    return s_->codec;
}
const std::string& LocalTrack::id() const {
    return s_->id;
}
const std::string& LocalTrack::stream_id() const {
    return s_->stream_id;
}

Result<void> LocalTrack::write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration) {
    if (duration.count() <= 0)
        return Error{"sample without a duration"};
    std::vector<std::shared_ptr<State::Sink>> sinks;
    {
        std::lock_guard lk(s_->m);
        std::erase_if(s_->sinks, [](const auto& w) { return w.expired(); });
        for (auto& w : s_->sinks)
            if (auto s = w.lock())
                sinks.push_back(std::move(s));
    }
    if (sinks.empty())
        return {};
    gst::init();
    GstBuffer* buf = nullptr;
    for (auto& s : sinks)
        s->push(data, static_cast<GstClockTime>(duration.count()), buf);
    if (buf)
        gst_buffer_unref(buf);
    return {};
}

void LocalTrack::State::Sink::push(std::span<const std::uint8_t> data, GstClockTime duration,
                                   GstBuffer*& shared) {
    if (media && media->mode != MediaPath::Mode::graph) {
        media->send(data, std::chrono::nanoseconds(duration));
        return;
    }
    std::lock_guard lk(m);
    if (closed)
        return;
    // An empty frame must be a buffer without memory; a zero-sized memory upsets the payloader.
    if (!shared)
        shared = data.empty() ? gst_buffer_new() : gst_buffer_new_memdup(data.data(), data.size());
    if (first == GST_CLOCK_TIME_NONE) {
        // Stamp from the pipeline's running time ourselves: the source's own stamping jitters
        // (RTP timestamp steps of 939..981 instead of 960), which other stacks' jitter buffers punish.
        GstClock* clock = gst_element_get_clock(appsrc.get());
        if (clock == nullptr)
            return; // not running yet
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(appsrc.get());
        first = now > base ? now - base : 0;
    }
    GstBuffer* b = gst_buffer_copy(shared); // shares the memory
    GST_BUFFER_PTS(b) = first + offset;
    GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(b) = duration;
    offset += duration;
    gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), b);
}

void LocalTrack::State::Sink::close() {
    std::lock_guard lk(m);
    closed = true;
}

Result<void> PeerConnection::State::link_send_branch(int payload_type) {
    std::lock_guard lk(m);
    if (sink || !track || closed)
        return {};
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filter) {
        for (GstElement* e : {src, pay, filter})
            if (e)
                gst_object_unref(e);
        return Error{"cannot make the audio send branch"};
    }
    GstCaps* in_caps = gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=1,rate=48000");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", in_caps,
                 "block", FALSE, "max-buffers", static_cast<guint64>(10), "max-bytes",
                 static_cast<guint64>(0), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, "min-latency",
                 static_cast<gint64>(0), "max-latency", static_cast<gint64>(0), nullptr);
    gst_caps_unref(in_caps);
    // Without dtx=false the payloader drops payloads of two bytes or less. The SSRC is fixed up
    // front so that the offer can name it before the first packet exists. The channel count is fixed
    // too: a description made before the payloader has negotiated would otherwise say "OPUS/48000"
    // without the "/2" that Opus in SDP requires.
    const guint ssrc = g_random_int();
    g_object_set(pay, "pt", static_cast<guint>(payload_type), "dtx", FALSE, "ssrc", ssrc, nullptr);
    GstCaps* rtp_caps = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
        "clock-rate", G_TYPE_INT, static_cast<int>(track->codec().clock_rate), "encoding-params",
        G_TYPE_STRING, std::to_string(track->codec().channels).c_str(), "payload", G_TYPE_INT, payload_type,
        "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(filter, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);

    gst_bin_add_many(GST_BIN(pipeline.get()), src, pay, filter, nullptr);
    if (!gst_element_link_many(src, pay, filter, nullptr))
        return Error{"cannot link the audio send branch"};
    GstPad* wpad = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad* fpad = gst_element_get_static_pad(filter, "src");
    const bool linked = wpad && fpad && gst_pad_link(fpad, wpad) == GST_PAD_LINK_OK;
    if (wpad && g_object_class_find_property(G_OBJECT_GET_CLASS(wpad), "msid"))
        g_object_set(wpad, "msid", track->stream_id().c_str(), nullptr);
    if (fpad)
        gst_object_unref(fpad);
    if (wpad)
        gst_object_unref(wpad);
    if (!linked)
        return Error{"cannot link the audio send branch to the connection"};
    for (GstElement* e : {filter, pay, src})
        gst_element_sync_state_with_parent(e);

    auto s = std::make_shared<LocalTrack::State::Sink>();
    s->appsrc = gst::ref(src);
    if (media) {
        media->set_send_stream(ssrc, payload_type, track->codec().clock_rate);
        s->media = media;
    }
    sink = s;
    std::lock_guard tl(track->state()->m);
    track->state()->sinks.push_back(s);
    return {};
}

} // namespace sorventil::rtc
