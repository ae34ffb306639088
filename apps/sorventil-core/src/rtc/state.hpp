#pragma once
// Internal state behind the adapter's handles. GStreamer callbacks hold weak references to these
// states, never raw pointers to a connection or channel that may be gone.

#include "sorventil/rtc.hpp"

#include "gst.hpp"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace sorventil::rtc {

// A released connection is stopped and finalised on the runtime after its owner let go. Each one
// in progress holds a token; at process exit we wait for them (see gst::init), since a pipeline
// disposed while its threads run, or OpenSSL cleaned up under the DTLS elements, corrupts memory.
using TeardownToken = std::shared_ptr<void>;
TeardownToken teardown_token();

struct MediaPath; // media_path.hpp

struct Access {
    static SessionDescription make(SdpType t, std::string sdp) {
        return SessionDescription(t, std::move(sdp));
    }
};

// SDP helpers (sdp.cpp).
namespace sdp {
Result<gst::Sdp> parse(const std::string& text);
std::string text(const GstSDPMessage* m);
gst::Desc to_gst(const SessionDescription& d);
SessionDescription from_gst(const GstWebRTCSessionDescription* d);
// The payload type of the first audio section's first format mapped to opus/48000/2, if any.
std::optional<int> offered_opus_payload(const GstSDPMessage* m);
// Whether our audio can be served by the description: its first audio section maps a listed payload
// type to opus/48000/2. The stack takes descriptions without one and then stays silent.
Result<void> check_audio(const GstSDPMessage* m);
// Gives every section of the BUNDLE group the ICE credentials of the group's tagged (first) section,
// since the stack refuses bundled sections that differ there.
void unify_bundle_credentials(GstSDPMessage* m);
// Whether a candidate line (with or without "candidate:") gives a ".local" name for its address,
// as browsers do to hide their host addresses.
bool names_hidden_host(std::string_view candidate);
// Removes the candidates with such names from every section.
void drop_hidden_hosts(GstSDPMessage* m);
} // namespace sdp

// Whether the stack's own name lookups can complete in this process: they report back on GLib's
// default main context, which only a main loop (the desktop's) runs. Without one, a lookup never
// ends and keeps its connection's ICE agent, thread and sockets after the connection stopped, so
// the ".local" candidates that would start one are not handed to the stack (the peer's checks
// still reach us and make their address known).
bool stack_can_look_up_names();

struct DataChannel::State : std::enable_shared_from_this<DataChannel::State> {
    gst::Ref<GstWebRTCDataChannel> ch;
    std::string label;

    std::mutex m;
    bool open = false;
    bool open_fired = false;
    bool close_fired = false;
    std::function<void()> open_fn;
    std::function<void()> close_fn;
    std::function<void(Message)> message_fn;
    std::deque<Message> early; // arrived before a message handler was set
    std::vector<gulong> handler_ids;

    // Wraps a stack channel and connects its signals.
    static std::shared_ptr<State> wrap(GstWebRTCDataChannel* ch);
    void opened();
    void closed();
    void received(Message msg);
    void disconnect();
};

struct LocalTrack::State {
    CodecCapability codec;
    std::string id;
    std::string stream_id;

    // One per connection the track was added to.
    struct Sink {
        std::mutex m;
        gst::Ref<GstElement> appsrc;
        GstClockTime first = GST_CLOCK_TIME_NONE; // running time of the first sample
        GstClockTime offset = 0;                  // sum of the durations written so far
        bool closed = false;
        std::shared_ptr<MediaPath> media; // set when the audio travels around the element graph
        // `shared` is made from `data` on first need and shared by every sink of one sample.
        void push(std::span<const std::uint8_t> data, GstClockTime duration, GstBuffer*& shared);
        void close();
    };

    std::mutex m;
    std::vector<std::weak_ptr<Sink>> sinks;
};

// A reader of one of the adapter's own tracks waits here for its next packet. The receive thread
// wakes the readers of one receive batch together, from one job on the runtime, so that they run one
// after the other on that job's thread instead of waking a thread each.
struct RemoteTrack::Signal {
    struct Waiting {
        virtual ~Waiting() = default;
        virtual void resume(bool together) = 0;
    };
    std::mutex m;
    std::unique_ptr<Waiting> waiting; // the reader's pending wait
    bool ready = false;               // woken while no reader waited
    bool in_batch = false;            // the receive thread's own flag
    // `together`: the reader runs after the current runtime job, on its thread.
    void wake(bool together);
};

// A remote track's feed: the side that fills the track's queue (the appsink callback, or the
// adapter's receive path with a signal of its own).
struct Feed {
    std::mutex m;
    std::optional<Sender<RemoteTrack::Packet>> tx;
    std::shared_ptr<RemoteTrack::Signal> signal;
    ~Feed() { close(); }
    // `wake`: wake the reader now; otherwise the caller wakes it with its batch.
    void push(RemoteTrack::Packet p, bool wake = true) {
        {
            std::lock_guard lk(m);
            if (tx)
                tx->send(std::move(p));
        }
        if (signal && wake)
            signal->wake(false);
    }
    void close() {
        {
            std::optional<Sender<RemoteTrack::Packet>> dropped;
            std::lock_guard lk(m);
            dropped.swap(tx);
        }
        if (signal)
            signal->wake(false); // the reader sees the end
    }
};

struct Counters {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
};

struct PeerConnection::State : std::enable_shared_from_this<PeerConnection::State> {
    gst::Ref<GstElement> pipeline;
    GstElement* webrtc = nullptr; // owned by the pipeline
    gst::Ref<GObject> agent;      // the NiceAgent behind webrtcbin's ICE object
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<MediaPath> media; // none when the audio goes through the element graph

    std::mutex m;
    bool closed = false;
    std::function<void(std::optional<IceCandidateInit>)> candidate_fn;
    std::function<void(ConnectionState)> state_fn;
    std::function<void(std::shared_ptr<RemoteTrack>)> track_fn;
    std::function<void(std::shared_ptr<DataChannel>)> channel_fn;
    bool gathering_done = false;
    std::vector<Sender<bool>> gathering_waiters;
    std::optional<guint> remote_media_lines; // of the remote description, once one is set
    std::vector<std::weak_ptr<DataChannel::State>> channels;
    std::vector<std::shared_ptr<Feed>> feeds;
    std::shared_ptr<LocalTrack> track;
    std::shared_ptr<LocalTrack::State::Sink> sink; // set once the send branch is linked
    std::optional<CandidatePair> pair;
    std::atomic<ConnectionState> conn_state{ConnectionState::new_};
    TeardownToken teardown; // set once shutdown began

    ~State();
    static Result<std::shared_ptr<State>> create(const Configuration& config);
    // Links the send branch of the added track, with the given payload type, if not done yet.
    Result<void> link_send_branch(int payload_type);
    void track_channel(const std::shared_ptr<DataChannel::State>& ch);
    // A remote track arrived: its feed is kept for closing, the track goes to the handler.
    void add_track(std::shared_ptr<Feed> feed, Receiver<RemoteTrack::Packet> rx);
    void recalculate_latency(); // on a runtime worker
    // Stops the pipeline; blocks until its threads have stopped. Not on a stack thread.
    void shutdown();
};

} // namespace sorventil::rtc
