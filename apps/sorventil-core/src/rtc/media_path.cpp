#include "media_path.hpp"

#include "media_check.hpp"
#include "recv_loop.hpp"

#include <openssl/crypto.h>

#include <agent.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sorventil::rtc {

namespace {
// The stack's DTLS elements report the negotiated SRTP profile with these numbers.
constexpr guint kCipherAes128Icm = 1;
constexpr guint kAuthSha1_32 = 1;
constexpr guint kAuthSha1_80 = 2;

// Room for the largest UDP payload a packet of ours or a peer's can have.
constexpr std::size_t kMaxPacket = 1500 + srtp::kMaxTrailer;

void log_once_per_connection_fallback(const char* why) {
    // One flag serves the whole process, so just the first fallback is printed, whichever
    // connection it came from.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "rtc: a connection's audio goes through the stack's element graph: %s\n", why);
}

// The key in a DTLS element's property: a buffer of key and salt (dtlsdec declares it as caps).
bool read_key(GstElement* e, const char* prop, std::array<std::uint8_t, srtp::kMasterLength>& out) {
    // g_object_get gives a new reference, dropped below. Buffers and caps are both mini objects,
    // so one pointer fits either declared type, and GST_IS_BUFFER tests what really came back. A
    // key of any length but kMasterLength counts as unreadable.
    gpointer p = nullptr;
    g_object_get(e, prop, &p, nullptr);
    if (!p)
        return false;
    auto* mo = GST_MINI_OBJECT_CAST(p);
    const bool ok = GST_IS_BUFFER(mo) && gst_buffer_get_size(GST_BUFFER_CAST(mo)) == out.size() &&
                    gst_buffer_extract(GST_BUFFER_CAST(mo), 0, out.data(), out.size()) == out.size();
    gst_mini_object_unref(mo);
    return ok;
}

const char* factory_of(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? GST_OBJECT_NAME(f) : "";
}

// The element whose sink pad `src` feeds, with a new reference to that pad.
GstElement* downstream(GstPad* src, gst::Ref<GstPad>& sinkpad) {
    // The peer pad's new reference goes to sinkpad; the returned element carries none of its own.
    sinkpad.reset(gst_pad_get_peer(src));
    return sinkpad ? GST_PAD_PARENT(sinkpad.get()) : nullptr;
}
} // namespace

bool MediaPath::enabled() {
    // Decided on the first call and kept for the life of the process, so later changes to the
    // variable have no effect. An empty value or "0" does not switch the path off.
    static const bool on = [] {
        // Asked for by whoever set it (the tests run every case on both paths): nothing to report.
        if (const char* v = std::getenv("TANDREL_RTC_FALLBACK"); v && *v && std::string(v) != "0")
            return false;
        if (!gst::init())
            return false;
        const std::string missing = media_check::missing();
        if (!missing.empty()) {
            std::fprintf(stderr, "rtc: %s is not there: audio goes through the stack's element graph\n",
                         missing.c_str());
            return false;
        }
        return true;
    }();
    return on;
}

MediaPath::~MediaPath() = default;

void MediaPath::element_added(GstElement* e) {
    const char* name = factory_of(e);
    std::lock_guard lk(m_);
    if (closed_)
        return;
    if (std::strcmp(name, "nicesrc") == 0) {
        // Further elements of a kind are counted but not kept: a count of 2 makes keys_ready()
        // choose the graph.
        if (nicesrcs_++ == 0) {
            nicesrc_ = gst::ref(e);
            GstPad* pad = gst_element_get_static_pad(e, "src");
            if (pad) {
                // The probe gets a weak pointer. The path already holds nicesrc, so a strong one
                // would close a cycle and neither would be freed.
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_probe, gst::box(weak_from_this()),
                                  &gst::unbox_free_notify<std::weak_ptr<MediaPath>>);
                gst_object_unref(pad);
            }
        }
    } else if (std::strcmp(name, "nicesink") == 0) {
        if (nicesinks_++ == 0)
            nicesink_ = gst::ref(e);
    } else if (std::strcmp(name, "dtlsenc") == 0 || std::strcmp(name, "dtlsdec") == 0) {
        // Index 4 is the first letter that differs: 'e' in dtlsenc, 'd' in dtlsdec.
        const bool enc = name[4] == 'e';
        if ((enc ? dtlsencs_ : dtlsdecs_)++ == 0) {
            (enc ? dtlsenc_ : dtlsdec_) = gst::ref(e);
            g_signal_connect_data(e, "on-key-received", G_CALLBACK(on_keys), gst::box(weak_from_this()),
                                  &gst::unbox_free<std::weak_ptr<MediaPath>>, GConnectFlags{});
        }
    }
}

void MediaPath::set_send_stream(std::uint32_t ssrc, int payload_type, std::uint32_t clock_rate) {
    // send() reads these values once, when it builds the writer for its first frame, so they must
    // be set by then. Until they are, send_pt_ is -1 and frames are dropped.
    std::lock_guard lk(send_m_);
    ssrc_ = ssrc;
    send_pt_ = payload_type;
    rate_ = clock_rate;
}

void MediaPath::set_receive_payload(int payload_type) {
    std::lock_guard lk(recv_m_);
    reader_.expect_payload_type(payload_type);
}

void MediaPath::on_keys(GstElement*, gpointer data) {
    if (auto self = gst::unbox<std::weak_ptr<MediaPath>>(data).lock())
        self->keys_ready();
}

// Both DTLS elements announce the keys of the one handshake, one after the other; the second
// announcement finds both.
void MediaPath::keys_ready() {
    std::lock_guard lk(m_);
    if (closed_ || mode != Mode::pending)
        return; // the stack never renegotiates DTLS: the first keys stay
    if (nicesrcs_ != 1 || nicesinks_ != 1 || dtlsencs_ != 1 || dtlsdecs_ != 1) {
        mode = Mode::graph;
        log_once_per_connection_fallback("more than one transport");
        return;
    }
    std::array<std::uint8_t, srtp::kMasterLength> enc{}, dec{};
    // Clears the keys from the stack on every way out, early returns included; unlike a plain
    // memset, OPENSSL_cleanse is not optimised away.
    struct Wipe {
        std::array<std::uint8_t, srtp::kMasterLength>& a;
        ~Wipe() { OPENSSL_cleanse(a.data(), a.size()); }
    } wipe_enc{enc}, wipe_dec{dec};
    // The mode stays pending here, so the next announcement tries again.
    if (!read_key(dtlsenc_.get(), "encoder-key", enc) || !read_key(dtlsdec_.get(), "decoder-key", dec))
        return;
    guint cipher = 0, auth = 0;
    g_object_get(dtlsenc_.get(), "srtp-cipher", &cipher, "srtp-auth", &auth, nullptr);
    if (cipher != kCipherAes128Icm || (auth != kAuthSha1_32 && auth != kAuthSha1_80)) {
        mode = Mode::graph;
        log_once_per_connection_fallback("an SRTP profile this path does not know");
        return;
    }
    const srtp::Tag tag = auth == kAuthSha1_80 ? srtp::Tag::sha1_80 : srtp::Tag::sha1_32;
    auto tx = srtp::Session::make(enc, tag, srtp::Direction::outbound);
    auto rx = srtp::Session::make(dec, tag, srtp::Direction::inbound);
    GObject* agent = nullptr;
    guint stream = 0, component = 0;
    // The agent comes with a new reference, which owned releases on failure and agent_ takes over
    // on success. libnice numbers streams and components from 1, so 0 means unset.
    g_object_get(nicesink_.get(), "agent", &agent, "stream", &stream, "component", &component, nullptr);
    gst::Ref<GObject> owned(agent);
    if (!tx || !rx || !agent || stream == 0 || component == 0) {
        mode = Mode::graph;
        log_once_per_connection_fallback(!tx   ? tx.error().message.c_str()
                                         : !rx ? rx.error().message.c_str()
                                               : "no ICE stream");
        return;
    }
    {
        std::lock_guard sl(send_m_);
        agent_ = std::move(owned);
        stream_ = stream;
        component_ = component;
        tx_.emplace(std::move(*tx));
    }
    {
        std::lock_guard rl(recv_m_);
        rx_.emplace(std::move(*rx));
    }
    // Set last, with both sessions in place, because on_probe() asks for the hand-over once it
    // reads this value.
    mode = Mode::ours;
}

void MediaPath::send(std::span<const std::uint8_t> payload, std::chrono::nanoseconds duration) {
    std::array<std::uint8_t, kMaxPacket> buf;
    if (payload.size() + rtp::kHeader + srtp::kMaxTrailer > buf.size())
        return; // more than a datagram: the stack could not have sent it either
    std::lock_guard lk(send_m_);
    if (stopped_ || !tx_ || send_pt_ < 0)
        return; // keys not known yet (or no send branch): dropped, as the stack does
    protect_and_send(buf.data(), writer().write(payload, duration, buf.data()));
}

void MediaPath::keep_alive() {
    std::array<std::uint8_t, rtp::kKeepAlive + srtp::kMaxTrailer> buf;
    std::lock_guard lk(send_m_);
    if (stopped_ || !tx_ || send_pt_ < 0)
        return;
    // Sent while audio flows too: the peer learns from them alone that we send them.
    protect_and_send(buf.data(), writer().write_keep_alive(buf.data()));
}

rtp::Writer& MediaPath::writer() {
    if (!writer_)
        writer_.emplace(ssrc_, static_cast<std::uint8_t>(send_pt_), rate_,
                        rtp::initial_sequence(g_random_int()), g_random_int());
    return *writer_;
}

void MediaPath::protect_and_send(std::uint8_t* buf, std::size_t len) {
    const std::size_t out = tx_->protect(buf, len);
    if (out == 0)
        return;
    const gint sent = nice_agent_send(NICE_AGENT(agent_.get()), stream_, component_, static_cast<guint>(out),
                                      reinterpret_cast<const gchar*>(buf));
    if (sent > 0)
        counters_->sent += static_cast<std::uint64_t>(sent);
}

void MediaPath::heard_now() noexcept {
    heard_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

LinkHeard MediaPath::heard() const {
    LinkHeard h;
    h.keeps_alive = peer_keeps_alive_.load();
    h.last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(heard_at_.load(std::memory_order_relaxed)));
    return h;
}

GstPadProbeReturn MediaPath::on_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto self = gst::unbox<std::weak_ptr<MediaPath>>(data).lock();
    if (!self)
        return GST_PAD_PROBE_OK;
    self->heard_now();
    if (self->mode == Mode::graph)
        return GST_PAD_PROBE_OK;
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    const bool rtp = rtp::is_rtp({map.data, map.size});
    if (rtp)
        self->take_rtp(map.data, map.size, false);
    gst_buffer_unmap(buf, &map);
    if (!rtp)
        return GST_PAD_PROBE_OK;
    if (self->mode == Mode::ours && !self->handed_over_) {
        std::lock_guard lk(self->m_);
        if (!self->hand_over_asked_ && !self->closed_) {
            self->hand_over_asked_ = true;
            RecvLoop::get().post([self] { self->hand_over(); });
        }
    }
    return GST_PAD_PROBE_DROP; // the graph never sees our audio
}

void MediaPath::take_rtp(const std::uint8_t* data, std::size_t len, bool batched) {
    std::array<std::uint8_t, kMaxPacket> buf;
    if (len > buf.size())
        return;
    std::shared_ptr<Feed> fresh;
    Receiver<RemoteTrack::Packet> fresh_rx;
    {
        std::lock_guard lk(recv_m_);
        if (stopped_ || !rx_)
            return; // keys not known yet: dropped
        std::memcpy(buf.data(), data, len);
        const std::size_t n = rx_->unprotect(buf.data(), len);
        if (n == 0)
            return; // forged, damaged or replayed
        if (rtp::is_keep_alive({buf.data(), n})) {
            peer_keeps_alive_ = true; // it has done its work by arriving
            return;
        }
        auto packet = reader_.take({buf.data(), n});
        if (!packet)
            return;
        if (!feed_) {
            feed_ = fresh = std::make_shared<Feed>();
            auto [tx, rx] = unbounded<RemoteTrack::Packet>();
            feed_->tx.emplace(std::move(tx));
            feed_->signal = std::make_shared<RemoteTrack::Signal>();
            fresh_rx = std::move(rx);
        }
        feed_->push(std::move(*packet), !batched);
        if (batched)
            RecvLoop::get().wake_after_drain(feed_->signal);
    }
    if (fresh) {
        if (auto owner = owner_.lock())
            owner->add_track(std::move(fresh), std::move(fresh_rx));
        else
            fresh->close();
    }
}

void MediaPath::hand_over() {
    std::lock_guard lk(m_);
    if (closed_ || !nicesrc_)
        return;
    // The graph's receive branch: nicesrc → capsfilter → queue → DTLS/SRTP. DTLS and RTCP go
    // straight into the queue, which takes buffers from any thread; if the branch looks
    // different, nicesrc keeps receiving.
    gst::Ref<GstPad> src(gst_element_get_static_pad(nicesrc_.get(), "src"));
    gst::Ref<GstPad> sink;
    GstElement* next = src ? downstream(src.get(), sink) : nullptr;
    // The capsfilter is optional: a queue directly after nicesrc is accepted too. The second
    // downstream() call replaces the pad in sink, which ends up as the queue's.
    if (next && std::strcmp(factory_of(next), "capsfilter") == 0) {
        gst::Ref<GstPad> out(gst_element_get_static_pad(next, "src"));
        next = out ? downstream(out.get(), sink) : nullptr;
    }
    if (!next || std::strcmp(factory_of(next), "queue") != 0)
        return;
    GObject* agent = nullptr;
    guint stream = 0, component = 0;
    g_object_get(nicesrc_.get(), "agent", &agent, "stream", &stream, "component", &component, nullptr);
    gst::Ref<GObject> owned(agent);
    if (!agent || stream == 0 || component == 0)
        return;
    // Set before attaching, because forward() uses this pad without a lock.
    queue_pad_ = std::move(sink);
    // The stack's nicesrc attaches itself again when it stops, which ends ours.
    if (!nice_agent_attach_recv(NICE_AGENT(agent), stream, component, RecvLoop::get().context(), on_received,
                                this))
        return;
    handed_over_ = true;
    RecvLoop::get().attached(+1);
    hold_ = shared_from_this(); // libnice has our raw pointer now, until release()
}

void MediaPath::on_received(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<MediaPath*>(data);
    self->counters_->received += len;
    self->heard_now();
    if (self->stopped_)
        return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
    if (rtp::is_rtp({p, len}))
        self->take_rtp(p, len, true);
    else
        self->forward(p, len);
}

void MediaPath::forward(const std::uint8_t* data, std::size_t len) {
    // libnice's buffer is valid only during the callback, hence the copy, which gst_pad_chain
    // takes over.
    GstBuffer* b = gst_buffer_new_memdup(data, len);
    // Stamped with the arrival time, as nicesrc does.
    if (GstClock* clock = gst_element_get_clock(nicesrc_.get())) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(nicesrc_.get());
        // With the clock at 5 s and a base time of 3 s the stamp is 2 s. A clock behind the base
        // gives 0, where the unsigned subtraction would wrap.
        GST_BUFFER_PTS(b) = now > base ? now - base : 0;
        gst_object_unref(clock);
    }
    (void)gst_pad_chain(queue_pad_.get(), b); // flushing while the connection stops: dropped
}

void MediaPath::close() {
    // Closed, nothing reads the DTLS elements or the sink again: our references go now, while the
    // pipeline still holds its own, so that the pipeline's teardown finalises them on its one thread.
    // Finalised on the receive thread instead (when it lets go of us last), a DTLS element drops
    // its handlers on the DTLS connection they share while the other element finalises that
    // connection on the teardown thread, and GLib aborts (invalid_closure_notify).
    gst::Ref<GstElement> enc, dec, sink;
    std::lock_guard lk(m_);
    closed_ = true;
    stopped_ = true;
    enc.swap(dtlsenc_);
    dec.swap(dtlsdec_);
    sink.swap(nicesink_);
}

void MediaPath::release() {
    // Posted because hold_ belongs to the receive thread. Without a hand-over hold_ is empty and
    // the attached count stays as it is. The captured self keeps the path alive while hold_ is
    // reset.
    RecvLoop::get().post([self = shared_from_this()] {
        if (self->hold_)
            RecvLoop::get().attached(-1);
        self->hold_.reset();
    });
}

} // namespace sorventil::rtc
