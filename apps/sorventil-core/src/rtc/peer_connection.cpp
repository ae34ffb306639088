// One webrtcbin per connection, in a pipeline of its own. This file builds it and turns the stack's
// signals into our handlers; the operations are in pc_ops.cpp.

#include "state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <agent.h>

#include <cstring>

#include <pthread.h>
#include <sched.h>

namespace sorventil::rtc {

namespace {
using Weak = std::weak_ptr<PeerConnection::State>;

// Each handler gets its own boxed weak pointer, which GLib frees when the handler is disconnected
// or the object finalised. It is weak because the State owns the pipeline: a strong one would
// close a cycle and ~State would not run. G_CALLBACK erases the type of `fn`, so the compiler
// cannot check its parameters against the signal's.
template <class F> void connect(gpointer obj, const char* sig, F fn, const Weak& w) {
    g_signal_connect_data(obj, sig, G_CALLBACK(fn), gst::box(w), &gst::unbox_free<Weak>, GConnectFlags{});
}

// "stun:host:port" → "stun://host:port"; TURN URLs carry the credentials in their user part.
std::optional<std::string> stun_uri(const std::string& url) {
    if (!url.starts_with("stun:"))
        return std::nullopt;
    std::string rest = url.substr(5);
    if (rest.starts_with("//"))
        rest = rest.substr(2);
    if (rest.find(':') == std::string::npos)
        rest += ":3478";
    return "stun://" + rest;
}

std::optional<std::string> turn_uri(const std::string& url, const IceServer& server) {
    std::string scheme;
    std::string rest;
    if (url.starts_with("turns:")) {
        scheme = "turns";
        rest = url.substr(6);
    } else if (url.starts_with("turn:")) {
        scheme = "turn";
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    if (rest.starts_with("//"))
        rest = rest.substr(2);
    // The query is cut off first so that a default port lands behind the host and not behind the
    // parameters. Without a '?' `q` is npos and substr takes the whole rest.
    const auto q = rest.find('?');
    std::string hostport = rest.substr(0, q);
    const std::string query = q == std::string::npos ? "" : rest.substr(q);
    if (hostport.find(':') == std::string::npos)
        hostport += scheme == "turns" ? ":5349" : ":3478";
    // Escaped because a ':', '@' or '/' in a credential would otherwise be read as a delimiter of
    // the URI.
    gst::GString user(g_uri_escape_string(server.username.c_str(), nullptr, FALSE));
    gst::GString pass(g_uri_escape_string(server.credential.c_str(), nullptr, FALSE));
    return scheme + "://" + user.get() + ":" + pass.get() + "@" + hostport + query;
}

// ---- signal handlers (stack threads) ----

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto s = gst::unbox<Weak>(data).lock();
    // An empty candidate is skipped: the end of gathering is reported by on_gathering_state, as
    // nullopt.
    if (!s || candidate == nullptr || *candidate == '\0')
        return;
    IceCandidateInit init;
    init.candidate =
        std::strncmp(candidate, "candidate:", 10) == 0 ? candidate : std::string("candidate:") + candidate;
    init.sdp_mid = std::string();
    init.sdp_mline_index = static_cast<std::uint16_t>(mline);
    std::function<void(std::optional<IceCandidateInit>)> fn;
    {
        // The callback is copied under the lock and called outside it, as in the other handlers:
        // user code may call back into the connection, and `m` is not recursive. A copy taken just
        // before shutdown() can therefore still run during it.
        std::lock_guard lk(s->m);
        fn = s->candidate_fn;
    }
    if (fn)
        fn(std::move(init));
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto s = gst::unbox<Weak>(data).lock();
    if (!s)
        return;
    // A notify signal carries no value, so the property is read back; the states before COMPLETE
    // are of no interest here.
    GstWebRTCICEGatheringState st{};
    g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    std::vector<Sender<bool>> waiters;
    std::function<void(std::optional<IceCandidateInit>)> fn;
    {
        std::lock_guard lk(s->m);
        // Makes completion a one-time event: the waiters are answered and the closing nullopt is
        // sent at most once. Flag and swap share one lock, so whoever holds `m` never sees the
        // flag set with waiters still queued.
        if (s->gathering_done)
            return;
        s->gathering_done = true;
        waiters.swap(s->gathering_waiters);
        fn = s->candidate_fn;
    }
    for (auto& w : waiters)
        w.send(true);
    if (fn)
        fn(std::nullopt);
}

// The switch has no default, which lets the compiler warn about an enumerator that is not handled;
// the return after it only serves values outside the enumeration.
ConnectionState map_state(GstWebRTCPeerConnectionState st) {
    switch (st) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return ConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return ConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return ConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return ConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return ConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return ConnectionState::closed;
    }
    return ConnectionState::new_;
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto s = gst::unbox<Weak>(data).lock();
    if (!s)
        return;
    GstWebRTCPeerConnectionState st{};
    g_object_get(webrtc, "connection-state", &st, nullptr);
    const ConnectionState cs = map_state(st);
    // Storing and comparing in one step drops repeated notifications, so the callback hears only
    // changes.
    if (s->conn_state.exchange(cs) == cs)
        return;
    std::function<void(ConnectionState)> fn;
    {
        std::lock_guard lk(s->m);
        if (s->closed)
            return;
        fn = s->state_fn;
    }
    if (fn)
        fn(cs);
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    const auto feed = gst::unbox<std::shared_ptr<Feed>>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // Null means end of stream or a sink that is stopping, not a failure. A buffer that does not
    // map as RTP is likewise skipped with OK, since an error returned from here would stop the
    // stream.
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
        RemoteTrack::Packet p;
        const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        // The payload pointer leads into the mapped buffer, so the bytes are copied before the
        // unmap and before the sample, which owns the buffer, is released.
        p.payload.assign(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
        p.sequence = gst_rtp_buffer_get_seq(&rtp);
        p.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        feed->push(std::move(p));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
    auto s = gst::unbox<Weak>(data).lock();
    if (!s || GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    // The jitter buffer is the last element before us; read straight from it (no depayloader: we
    // want the payload bytes as they were sent).
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink)
        return;
    // With sync off packets are passed on at once instead of at their clock time. With async off
    // the sink does not wait for a first buffer to complete its state change, which matters in a
    // pipeline that is already running.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "enable-last-sample", FALSE,
                 nullptr);
    auto feed = std::make_shared<Feed>();
    auto [tx, rx] = unbounded<RemoteTrack::Packet>();
    // The feed holds the sending end and the RemoteTrack made below the receiving end. The
    // appsink's callback and the State share the feed, so shutdown() can close it while the sink
    // still exists.
    feed->tx.emplace(std::move(tx));
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, gst::box(feed),
                               &gst::unbox_free_notify<std::shared_ptr<Feed>>);
    // The bin takes over the new element's floating reference, so there is no unref here. Adding
    // comes before linking, because pads are linked within one parent, and the state is raised
    // last: an element added to a running pipeline stays in NULL, where its pad refuses data.
    gst_bin_add(GST_BIN(s->pipeline.get()), sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_element_sync_state_with_parent(sink);
    (void)webrtc;

    std::function<void(std::shared_ptr<RemoteTrack>)> fn;
    {
        std::lock_guard lk(s->m);
        // Checked under the same lock as the push below. Either shutdown() finds this feed in
        // `feeds` and closes it, or this handler sees `closed` and closes it itself.
        if (s->closed) {
            feed->close();
            return;
        }
        s->feeds.push_back(feed);
        fn = s->track_fn;
    }
    if (fn)
        fn(std::make_shared<RemoteTrack>(std::move(rx)));
}

void on_remote_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto s = gst::unbox<Weak>(data).lock();
    if (!s)
        return;
    auto cs = DataChannel::State::wrap(ch);
    // track_channel() locks `m` itself, so it has to run before the lock below is taken.
    s->track_channel(cs);
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
        std::lock_guard lk(s->m);
        if (s->closed)
            return;
        fn = s->channel_fn;
    }
    if (fn)
        fn(std::make_shared<DataChannel>(cs));
}

void on_selected_pair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r, gpointer data) {
    auto s = gst::unbox<Weak>(data).lock();
    // Component 1 is the RTP component of a stream. A later selection replaces the stored pair, so
    // it reflects the latest one.
    if (!s || component != 1 || !l || !r)
        return;
    auto info = [](const NiceCandidate* c) {
        CandidateInfo i;
        i.type = nice_candidate_type_to_string(c->type);
        char buf[NICE_ADDRESS_STRING_LEN] = {};
        nice_address_to_string(&c->addr, buf);
        i.address = buf;
        i.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
        return i;
    };
    CandidatePair pair{info(l), info(r)};
    std::lock_guard lk(s->m);
    s->pair = std::move(pair);
}

// Data passes a pad as single buffers or as lists, and a list counts with the sum of its buffers:
// three of 1200 bytes give 3600.
std::uint64_t probe_size(GstPadProbeInfo* info) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        return gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    return 0;
}
GstPadProbeReturn count_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    gst::unbox<std::shared_ptr<Counters>>(data)->sent += probe_size(info);
    return GST_PAD_PROBE_OK;
}
GstPadProbeReturn count_received(GstPad*, GstPadProbeInfo* info, gpointer data) {
    gst::unbox<std::shared_ptr<Counters>>(data)->received += probe_size(info);
    return GST_PAD_PROBE_OK;
}

// The stack keeps no byte totals; count what passes the ICE transport's elements.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    // The counters are shared directly, not through the State, so a probe can go on counting while
    // the State is being destroyed.
    const auto counters = gst::unbox<std::shared_ptr<Counters>>(data);
    GstElementFactory* f = gst_element_get_factory(element);
    if (!f)
        return;
    const char* name = GST_OBJECT_NAME(f);
    // Compared by factory name, as instance names are generated. The ICE elements sit in bins
    // nested inside webrtcbin, which is why create() listens to "deep-element-added", and does so
    // before the pipeline starts.
    const bool is_sink = std::strcmp(name, "nicesink") == 0;
    if (!is_sink && std::strcmp(name, "nicesrc") != 0)
        return;
    // Bytes to send enter nicesink by its sink pad, received ones leave nicesrc by its src pad.
    // The reference taken here is given back below; the probe stays with the pad.
    GstPad* pad = gst_element_get_static_pad(element, is_sink ? "sink" : "src");
    if (!pad)
        return;
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        is_sink ? count_sent : count_received, gst::box(counters),
        &gst::unbox_free_notify<std::shared_ptr<Counters>>);
    gst_object_unref(pad);
}

// Every streaming thread of every connection runs on one processor. A packet crosses four or
// five of these threads per hop; woken on another processor, each hand-over costs an
// inter-processor interrupt (very dear under virtualisation), while the work itself is small.
void pin_streaming_thread() {
    // Initialised once, by whichever streaming thread comes first; later threads reuse its
    // processor. If the processor cannot be determined, 0 is taken.
    static const int cpu = [] {
        const int c = sched_getcpu();
        return c < 0 ? 0 : c;
    }();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A sync handler runs on the thread that posts the message. That is what lets
// pin_streaming_thread() act on the right thread, and also why nothing slow may happen here.
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STREAM_STATUS) {
        // Posted from the new thread itself as it starts.
        GstStreamStatusType type{};
        gst_message_parse_stream_status(msg, &type, nullptr);
        if (type == GST_STREAM_STATUS_TYPE_ENTER)
            pin_streaming_thread();
    }
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY) {
        // Live branches are added while the pipeline runs; without a fresh latency the RTP session
        // cannot place their packets in time. Recalculating queries the whole pipeline, so not here.
        asio::post(runtime(), [w = gst::unbox<Weak>(data)] {
            // The queued job holds only a weak pointer, so it does not prolong the connection's
            // life.
            if (auto s = w.lock())
                s->recalculate_latency();
        });
    }
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && GST_IS_ELEMENT(GST_MESSAGE_SRC(msg))) {
        // When the remote side goes away the SCTP association fails: that ends the data channels,
        // nothing more.
        GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(msg)));
        if (f && std::strncmp(GST_OBJECT_NAME(f), "sctp", 4) == 0) {
            if (auto s = gst::unbox<Weak>(data).lock()) {
                // Strong references are collected under the lock and closed() is called after it
                // is released, as in shutdown().
                std::vector<std::shared_ptr<DataChannel::State>> chans;
                {
                    std::lock_guard lk(s->m);
                    for (auto& w : s->channels)
                        if (auto c = w.lock())
                            chans.push_back(std::move(c));
                }
                for (auto& c : chans)
                    c->closed();
            }
        }
    }
    gst_message_unref(msg); // a dropped message is ours to release
    // Dropping each message keeps the bus queue from growing.
    return GST_BUS_DROP;
}
} // namespace

// The order matters: properties and servers are set first, then the handlers are connected, and
// only then does the pipeline start, so that no early signal is missed. A failure after the
// pipeline exists just returns; ~State then disposes of what was built.
Result<std::shared_ptr<PeerConnection::State>> PeerConnection::State::create(const Configuration& config) {
    if (!gst::init())
        return Error{"GStreamer could not be initialised"};
    auto s = std::make_shared<State>();
    // A new pipeline comes with a floating reference; sinking it makes the State its owner. The
    // webrtcbin added below belongs to the pipeline.
    s->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc)
        return Error{"GStreamer element webrtcbin is not available"};
    s->webrtc = webrtc;
    gst_bin_add(GST_BIN(s->pipeline.get()), webrtc);

    // The jitter buffer's default of 200 ms would delay the first packets by as much.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 20u, nullptr);
    if (config.ice_transport_policy == IceTransportPolicy::relay)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    bool have_stun = false;
    for (const auto& server : config.ice_servers) {
        for (const auto& url : server.urls) {
            if (auto stun = stun_uri(url)) {
                if (!have_stun) { // the stack takes one STUN server
                    g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);
                    have_stun = true;
                }
            } else if (auto turn = turn_uri(url, server)) {
                // The signal returns a value, so a place for it has to be passed. The result is
                // not used: creation goes on with the remaining servers.
                gboolean ok = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", turn->c_str(), &ok);
            }
        }
    }

    // UPnP would send SSDP multicast for every connection; we never want port mappings.
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // Another ICE implementation may lack this property, and g_object_get would then log a
        // warning; asking first leads to the error below instead. Both getters return a new
        // reference: the agent's goes to the State, that of `ice` is dropped here.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            s->agent.reset(agent);
        }
        g_object_unref(ice);
    }
    if (!s->agent)
        return Error{"the ICE agent of the WebRTC stack is not libnice"};
    g_object_set(s->agent.get(), "upnp", FALSE, nullptr);

    Weak w = s;
    connect(webrtc, "on-ice-candidate", on_ice_candidate, w);
    connect(webrtc, "notify::ice-gathering-state", on_gathering_state, w);
    connect(webrtc, "notify::connection-state", on_connection_state, w);
    connect(webrtc, "pad-added", on_pad_added, w);
    connect(webrtc, "on-data-channel", on_remote_channel, w);
    connect(s->agent.get(), "new-selected-pair-full", on_selected_pair, w);
    g_signal_connect_data(s->pipeline.get(), "deep-element-added", G_CALLBACK(on_deep_element_added),
                          gst::box(s->counters), &gst::unbox_free<std::shared_ptr<Counters>>,
                          GConnectFlags{});
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(s->pipeline.get()));
    gst_bus_set_sync_handler(bus, on_bus, gst::box(w), &gst::unbox_free_notify<Weak>);
    gst_object_unref(bus);

    if (gst_element_set_state(s->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Error{"the WebRTC pipeline does not start"};
    return s;
}

void PeerConnection::State::track_channel(const std::shared_ptr<DataChannel::State>& ch) {
    std::lock_guard lk(m);
    // Entries whose channel is gone are removed at each insertion, so the list does not grow with
    // every channel ever opened.
    std::erase_if(channels, [](const auto& c) { return c.expired(); });
    channels.push_back(ch);
}

void PeerConnection::State::recalculate_latency() {
    {
        // The lock covers only the check. The latency query runs through the whole pipeline and
        // must not hold `m`, which the signal handlers take.
        std::lock_guard lk(m);
        if (closed)
            return;
    }
    gst_bin_recalculate_latency(GST_BIN(pipeline.get()));
}

void PeerConnection::State::shutdown() {
    // These locals outlive the locked block, so the callbacks and what they captured are destroyed
    // without `m` held; a captured object's destructor may come back to this connection.
    decltype(candidate_fn) f1;
    decltype(state_fn) f2;
    decltype(track_fn) f3;
    decltype(channel_fn) f4;
    std::vector<Sender<bool>> waiters;
    std::vector<std::shared_ptr<DataChannel::State>> chans;
    std::vector<std::shared_ptr<Feed>> fs;
    std::shared_ptr<LocalTrack::State::Sink> sk;
    {
        std::lock_guard lk(m);
        if (closed)
            return;
        closed = true;
        // Taken once per connection, here or in ~State, and held until the pipeline has been
        // finalised.
        teardown = teardown_token();
        f1.swap(candidate_fn);
        f2.swap(state_fn);
        f3.swap(track_fn);
        f4.swap(channel_fn);
        waiters.swap(gathering_waiters);
        for (auto& c : channels)
            if (auto sc = c.lock())
                chans.push_back(std::move(sc));
        channels.clear();
        fs.swap(feeds);
        sk = sink;
    }
    if (sk)
        sk->close();
    for (auto& f : fs)
        f->close();
    for (auto& c : chans)
        c->closed();
    // Going to NULL waits for the streaming threads, which may be inside a handler that wants `m`;
    // holding the lock here could deadlock.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // Written after the stop, so that changes reported meanwhile do not have the last word. The
    // state callback was swapped out above and does not hear of this one.
    conn_state = ConnectionState::closed;
}

PeerConnection::State::~State() {
    // The last reference may go on a stack thread, where stopping or finalising the pipeline
    // would wait for that very thread: hand both to the blocking pool.
    if (!pipeline)
        return;
    std::shared_ptr<GstElement> p(pipeline.release(), [](GstElement* e) { gst_object_unref(e); });
    std::shared_ptr<GObject> a(agent.release(), [](GObject* o) { g_object_unref(o); });
    // After shutdown() the token it took is reused; a connection that was never shut down takes
    // one now.
    TeardownToken t = teardown ? std::move(teardown) : teardown_token();
    asio::post(blocking_pool(), [p = std::move(p), a = std::move(a), t = std::move(t)]() mutable {
        // Elements must be in NULL before they are finalised; after shutdown() this changes
        // nothing. The token goes last, once both references have been given up.
        gst_element_set_state(p.get(), GST_STATE_NULL);
        a.reset();
        p.reset();
        t.reset();
    });
}

} // namespace sorventil::rtc
