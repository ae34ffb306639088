#pragma once
// The audio of a connection travelling around webrtcbin's element graph. webrtcbin keeps SDP, ICE,
// DTLS, the data channels and RTCP; our RTP leaves through the same ICE transport (libnice) with
// SRTP keyed from the same DTLS handshake, and the peer's RTP is taken off that transport before
// the graph sees it. Per packet this skips a dozen elements, their queues and threads and the
// jitter buffer (see the transport-cost benchmark, bench/rtc).
//
// Receiving: a buffer probe on the transport's nicesrc takes the SRTP packets (everything else
// goes on into the graph). After the first one, the transport is handed to the shared receive
// thread (recv_loop.hpp); from then on that thread takes the SRTP packets and hands DTLS and
// RTCP to the graph's receive queue itself.
//
// RTCP: the stack still sends and reads RTCP on the connection, but it no longer sees our RTP
// nor the peer's: its reports carry no sender information and no reception blocks for the audio.
//
// The whole path relies on the stack's internals (element and property names of GStreamer 1.22's
// webrtcbin, dtls and nice plugins). enabled() checks them once; without them (said once on
// standard error), or with TANDREL_RTC_FALLBACK=1, the audio goes through the graph as it always did.

#include "rtp.hpp"
#include "srtp.hpp"
#include "state.hpp"

#include <agent.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace sorventil::rtc {

struct MediaPath : std::enable_shared_from_this<MediaPath> {
    // Whether this process uses the path at all.
    static bool enabled();

    enum class Mode { pending, ours, graph };
    // pending until the DTLS keys are known: outgoing frames are dropped, incoming RTP too. `graph`
    // for a connection whose transport looks unlike the one this path was built for.
    std::atomic<Mode> mode{Mode::pending};

    MediaPath(std::weak_ptr<PeerConnection::State> owner, std::shared_ptr<Counters> counters)
        : owner_(std::move(owner)), counters_(std::move(counters)) {}
    ~MediaPath();

    // An element was added anywhere in the connection's pipeline (a stack thread).
    void element_added(GstElement* e);
    // The outgoing stream, once the send branch is linked.
    void set_send_stream(std::uint32_t ssrc, int payload_type, std::uint32_t clock_rate);
    // The payload type the remote description gives Opus.
    void set_receive_payload(int payload_type);

    // One frame out (the track writer's thread). Dropped until the keys are known.
    void send(std::span<const std::uint8_t> payload, std::chrono::nanoseconds duration);

    // One keep-alive out (see PeerConnection).
    void keep_alive();
    LinkHeard heard() const;

    // Before the pipeline stops: no more sending, receiving or handing over.
    void close();
    // After the pipeline has stopped: the receive thread lets go of this connection.
    void release();

private:
    static GstPadProbeReturn on_probe(GstPad*, GstPadProbeInfo* info, gpointer data);
    static void on_keys(GstElement*, gpointer data);
    static void on_received(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data);
    void keys_ready();
    // An SRTP packet from the transport (the nicesrc thread, then the receive thread, which wakes
    // the track's reader with its batch).
    void take_rtp(const std::uint8_t* data, std::size_t len, bool batched);
    void hand_over(); // on the receive thread
    void forward(const std::uint8_t* data, std::size_t len);
    void heard_now() noexcept;
    rtp::Writer& writer(); // send_m_ held
    // Sends a written RTP packet of `len` bytes in `buf` (send_m_ held).
    void protect_and_send(std::uint8_t* buf, std::size_t len);

    std::weak_ptr<PeerConnection::State> owner_;
    std::shared_ptr<Counters> counters_;

    std::mutex m_; // the elements, closing and the hand-over
    bool closed_ = false;
    int nicesrcs_ = 0, nicesinks_ = 0, dtlsencs_ = 0, dtlsdecs_ = 0;
    gst::Ref<GstElement> nicesrc_, nicesink_, dtlsenc_, dtlsdec_;
    bool hand_over_asked_ = false;
    gst::Ref<GstPad> queue_pad_;      // where DTLS and RTCP go once we receive: the graph's receive queue
    std::shared_ptr<MediaPath> hold_; // while handed over (receive thread only)
    std::atomic<bool> handed_over_{false};
    std::atomic<bool> stopped_{false};

    std::mutex send_m_;
    gst::Ref<GObject> agent_;
    guint stream_ = 0, component_ = 0;
    std::optional<srtp::Session> tx_;
    std::optional<rtp::Writer> writer_;
    std::uint32_t ssrc_ = 0, rate_ = 48000;
    int send_pt_ = -1;

    std::atomic<std::chrono::steady_clock::rep> heard_at_{0}; // anything from the transport
    std::atomic<bool> peer_keeps_alive_{false};

    std::mutex recv_m_;
    std::optional<srtp::Session> rx_;
    rtp::Reader reader_;
    std::shared_ptr<Feed> feed_;
};

} // namespace sorventil::rtc
