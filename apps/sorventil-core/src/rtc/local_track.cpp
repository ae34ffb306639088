// The local sample track and the send branch that carries it into each connection.

#include "state.hpp"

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
    // An empty frame must be a buffer without memory; a zero-sized memory upsets the payloader.
    GstBuffer* buf = data.empty() ? gst_buffer_new() : gst_buffer_new_memdup(data.data(), data.size());
    for (auto& s : sinks)
        s->push(buf, static_cast<GstClockTime>(duration.count()));
    gst_buffer_unref(buf);
    return {};
}

namespace {
GstCaps* opus_caps() {
    return gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=1,rate=48000");
}

// What a live source answers: no latency of its own, and fixed Opus caps.
gboolean source_query(GstPad* pad, GstObject* parent, GstQuery* q) {
    switch (GST_QUERY_TYPE(q)) {
    case GST_QUERY_LATENCY:
        gst_query_set_latency(q, TRUE, 0, 0);
        return TRUE;
    case GST_QUERY_CAPS: {
        GstCaps* caps = opus_caps();
        gst_query_set_caps_result(q, caps);
        gst_caps_unref(caps);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, q);
    }
}
} // namespace

void LocalTrack::State::Sink::push(GstBuffer* shared, GstClockTime duration) {
    if (!live.load(std::memory_order_acquire))
        return;
    std::lock_guard lk(m);
    if (closed)
        return;
    if (!started) {
        gst_pad_push_event(pad.get(), gst_event_new_stream_start("tandrel-audio"));
        GstCaps* caps = opus_caps();
        gst_pad_push_event(pad.get(), gst_event_new_caps(caps));
        gst_caps_unref(caps);
        GstSegment seg;
        gst_segment_init(&seg, GST_FORMAT_TIME);
        gst_pad_push_event(pad.get(), gst_event_new_segment(&seg));
        started = true;
    }
    if (first == GST_CLOCK_TIME_NONE) {
        // Stamp from the pipeline's running time ourselves: a source's own stamping jitters
        // (RTP timestamp steps of 939..981 instead of 960), which other stacks' jitter buffers punish.
        GstClock* clock = gst_element_get_clock(pay.get());
        if (clock == nullptr)
            return; // not running yet
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(pay.get());
        first = now > base ? now - base : 0;
    }
    GstBuffer* b = gst_buffer_copy(shared); // shares the memory
    GST_BUFFER_PTS(b) = first + offset;
    GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(b) = duration;
    offset += duration;
    (void)gst_pad_push(pad.get(), b); // a stopped or failed connection just drops the frame
}

void LocalTrack::State::Sink::close() {
    std::lock_guard lk(m); // waits for a push in progress
    closed = true;
    gst_pad_set_active(pad.get(), FALSE);
}

Result<void> PeerConnection::State::link_send_branch(int payload_type) {
    std::lock_guard lk(m);
    if (sink || !track || closed)
        return {};
    GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!pay || !filter) {
        for (GstElement* e : {pay, filter})
            if (e)
                gst_object_unref(e);
        return Error{"cannot make the audio send branch"};
    }
    // Without dtx=false the payloader drops payloads of two bytes or less. The SSRC is fixed up
    // front so that the offer can name it before the first packet exists.
    const guint ssrc = g_random_int();
    g_object_set(pay, "pt", static_cast<guint>(payload_type), "dtx", FALSE, "ssrc", ssrc, nullptr);
    GstCaps* rtp_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                            "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT,
                                            static_cast<int>(track->codec().clock_rate), "payload",
                                            G_TYPE_INT, payload_type, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(filter, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);

    gst_bin_add_many(GST_BIN(pipeline.get()), pay, filter, nullptr);
    if (!gst_element_link(pay, filter))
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

    GstPad* src = gst_pad_new("audio_src", GST_PAD_SRC);
    gst_object_ref_sink(src);
    gst_pad_set_query_function(src, source_query);
    GstPad* paysink = gst_element_get_static_pad(pay, "sink");
    const bool src_linked = gst_pad_link(src, paysink) == GST_PAD_LINK_OK;
    gst_object_unref(paysink);
    if (!src_linked) {
        gst_object_unref(src);
        return Error{"cannot link the audio source"};
    }
    gst_pad_set_active(src, TRUE);
    for (GstElement* e : {filter, pay})
        gst_element_sync_state_with_parent(e);

    auto s = std::make_shared<LocalTrack::State::Sink>();
    s->pad.reset(src);
    s->pay = gst::ref(pay);
    s->live = conn_state.load() == ConnectionState::connected;
    sink = s;
    std::lock_guard tl(track->state()->m);
    track->state()->sinks.push_back(s);
    return {};
}

} // namespace sorventil::rtc
