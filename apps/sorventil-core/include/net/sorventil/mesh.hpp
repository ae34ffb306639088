#pragma once
// The room's peer connections: one WebRTC connection to every other participant, keyed by user id.
//
// The engine task is the only caller of Mesh's operations and awaits each in place. What happens on a
// connection afterwards (control channel traffic, link badge, remote audio) runs in handlers on the
// WebRTC stack's threads and in tasks on the runtime; those hold their own references and never the
// Mesh.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorventil/audio.hpp"
#include "sorventil/channels.hpp"
#include "sorventil/crypto.hpp"
#include "sorventil/mesh_event.hpp"
#include "sorventil/rtc.hpp"
#include "sorventil/runtime.hpp"
#include "tandrel/protocol/ctrl_msg.hpp"
#include "tandrel/protocol/signaling_msg.hpp"

namespace sorventil {

namespace mesh {

// ---- limits on what a peer may send over its control channel ----

inline constexpr std::size_t kMaxCtrlBytes = 8192; // one received message; larger ones are dropped
inline constexpr std::size_t kMaxChatChars = 2000; // chat text is cut to this many characters
// Remote candidates one connection takes for its description, the early ones queued before it
// included; the rest are dropped. A real peer sends a handful (host, server-reflexive and relay for
// each of its interfaces); the stack keeps every one it is given and pairs it with each local one.
inline constexpr std::size_t kMaxCandidates = 128;
inline constexpr std::size_t kMaxCandidateBytes = 1024; // one received candidate; larger ones are dropped
// Control messages one channel may have handled: a burst, then a steady rate; the rest is dropped
// unread, so that one peer's flood neither fills the engine's queue nor reaches the page.
inline constexpr double kCtrlBurst = 256;
inline constexpr double kCtrlPerSecond = 200;
inline constexpr std::size_t kSelectedPairTries = 10; // link-kind lookups before settling on "DIREKT"
inline constexpr std::chrono::milliseconds kSelectedPairWait{200};
// How long a rekey leaves an offer waiting for its answer before it replaces it.
inline constexpr std::chrono::seconds kAnswerWait{10};

// ---- a link that goes silent ----
// Each connection sends a keep-alive every kKeepAlive while nothing else goes out. A link whose peer
// sends them and from which nothing has come for kSilence is shown as down. When it carries again,
// its data channel may still wait for a retransmission timer that has doubled with every try of
// the silence (tens of seconds after a long cut): the offering side builds a fresh connection, and
// the chat lines sent since shortly before the silence go again on its successor once it is
// secure (kInFlight: what may have been under way when the last packet came).
inline constexpr std::chrono::seconds kKeepAlive{1};
inline constexpr std::chrono::seconds kSilence{6};
inline constexpr std::chrono::seconds kInFlight{1};
// The chat lines kept per peer to be sent again, and for how long.
inline constexpr std::size_t kResendLines = 64;
inline constexpr std::chrono::seconds kResendAge{120};

inline constexpr std::string_view kDirect = "DIREKT";
inline constexpr std::string_view kRelay = "RELAY (TURN)";

// True when this side makes the offer for the pair: its id is byte-wise strictly smaller.
bool is_offerer(std::string_view my_id, std::string_view peer_id) noexcept;

// ---- the peer control channel ----

// A peer's control channel slot: empty until a channel is attached, then the latest channel.
class CtrlSlot {
public:
    std::shared_ptr<rtc::DataChannel> get() const;
    // Replaces (and releases) any channel held before.
    void set(std::shared_ptr<rtc::DataChannel> ch);

private:
    mutable std::mutex m_;
    std::shared_ptr<rtc::DataChannel> ch_;
};

// What the mesh and the watch of one connection share (the watch runs on the runtime).
struct LinkWatch {
    std::mutex m;
    bool stopped = false;                          // the connection is being torn down
    std::optional<Clock::time_point> silent_since; // the last arrival before the latest silence
    bool came_back = false;                        // that silence has ended; not renewed yet
};

// Sends the keep-alives of one connection and reports its silences (LinkDown) and their ends
// (LinkBack) until the connection is gone or its watch is stopped.
asio::awaitable<void> watch_link(std::weak_ptr<rtc::PeerConnection> pc, std::string peer,
                                 std::shared_ptr<LinkWatch> watch, Sender<MeshEvent> events);

// The chat lines that came from each peer, so that a line sent again over a successor link is
// not shown twice: a line whose text and time stamp equal one that came over an earlier link of
// the same peer is taken as that line again (once per line that came). Bounded per peer.
class ChatSeen {
public:
    // A new link to the peer; returns its number.
    std::uint64_t new_link(const std::string& peer);
    // False when the line repeats one that came over an earlier link.
    bool first_time(const std::string& peer, std::uint64_t link, const tandrel::protocol::ChatMsg& chat);
    void forget(const std::string& peer);

    static constexpr std::size_t kLines = 64;
    static constexpr std::chrono::seconds kAge{180};

private:
    struct Line {
        std::uint64_t link;
        std::uint64_t ts;
        std::string text;
        Clock::time_point at;
    };
    std::mutex m_;
    std::map<std::string, std::pair<std::uint64_t, std::vector<Line>>, std::less<>> peers_;
};

// Decides whether a received chat line is shown; empty: every line is.
using ChatGate = std::function<bool(const tandrel::protocol::ChatMsg&)>;

// How the control handlers answer their peer: one JSON text per call. wire_ctrl sends on the data
// channel; tests may plug in anything.
using CtrlSend = std::function<void(std::string text)>;

// What the open handler does: start the handshake when this side initiates, then announce the own
// channel and the directory.
void on_ctrl_open(const std::string& peer, const CtrlSend& send, ChanState& chan, PeerCrypto& crypto);

// What the message handler does with one received message (text or binary alike).
void on_ctrl_message(const std::string& peer, std::string_view bytes, const CtrlSend& send,
                     const Sender<MeshEvent>& events, ChanState& chan, PeerCrypto& crypto,
                     const ChatGate& gate = {});

// Turns one received (or opened) control message into an event for the engine task. Handshake
// messages and nested enc are ignored here.
void dispatch_inner(const std::string& peer, const tandrel::protocol::CtrlMsg& msg,
                    const Sender<MeshEvent>& events, ChanState& chan, const ChatGate& gate = {});

// Attaches the open and message handlers to a control channel and stores it in the slot. With
// `seen`, chat lines the peer sends again over this link are shown once.
void wire_ctrl(std::string peer, const std::shared_ptr<CtrlSlot>& slot, std::shared_ptr<rtc::DataChannel> ch,
               Sender<MeshEvent> events, std::shared_ptr<ChanState> chan, std::shared_ptr<PeerCrypto> crypto,
               std::shared_ptr<ChatSeen> seen = nullptr);

// Fire and forget: writes the message and sends it as one text message from a task of its own.
void send_ctrl(std::shared_ptr<rtc::DataChannel> ch, const tandrel::protocol::CtrlMsg& msg);

// ---- link kind and remote audio ----

// "RELAY (TURN)" when the pair's text names a relay candidate, else "DIREKT".
std::string_view link_kind(std::string_view pair_text) noexcept;

// The text form of the connection's selected candidate pair, if there is one yet. Holds the
// connection weakly.
std::function<std::optional<std::string>()> selected_pair_text(std::weak_ptr<rtc::PeerConnection> pc);

// Asks for the selected pair's text up to kSelectedPairTries times, waiting `wait` after each miss;
// "DIREKT" when none turns up.
asio::awaitable<std::string> selected_kind(std::function<std::optional<std::string>()> selected_pair_text,
                                           std::chrono::milliseconds wait = kSelectedPairWait);

// One received audio payload: dropped when empty, when the own user does not hear the peer's
// channel (before any decryption) or when it does not open; else queued for the decoder.
// True when a packet was queued.
bool forward_audio(const std::string& peer, std::span<const std::uint8_t> payload, const ChanState& chan,
                   const RoomAudio& room, const Sender<audio::Inbound>& audio_tx);

// Reads a remote track until it ends, forwarding every packet as above.
asio::awaitable<void> read_track(std::shared_ptr<rtc::RemoteTrack> track, std::string peer,
                                 std::shared_ptr<ChanState> chan, std::shared_ptr<RoomAudio> room,
                                 Sender<audio::Inbound> audio_tx);

// The JSON text of a local candidate as it goes to the peer through the signalling server:
// {"candidate":"candidate:…","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}.
std::string local_candidate_json(const rtc::IceCandidateInit& c);

} // namespace mesh

// One peer's connection with its control channel and the candidates that came too early. Like the
// Mesh that holds it, it is used by the engine task only: whether the remote description is set
// and which candidates wait for it are plain state of that task.
class PeerConn {
public:
    PeerConn(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<mesh::CtrlSlot> ctrl);
    PeerConn(const PeerConn&) = delete;
    PeerConn& operator=(const PeerConn&) = delete;

    // Straight to the connection once the remote description is set; queued before. Only the first
    // kMaxCandidates (queued ones and added ones together) are taken; a candidate longer than any
    // real one is dropped.
    void add_or_queue_ice(std::string candidate);
    // Marks the remote description as set, then adds the queued candidates in arrival order.
    void flush_ice();

    bool remote_set() const noexcept { return remote_set_; }
    std::size_t pending_count() const noexcept { return pending_ice_.size(); }

    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<mesh::CtrlSlot> ctrl;
    // When this side's offer went out; none on the answering side.
    std::optional<Clock::time_point> offered_at;
    std::shared_ptr<mesh::LinkWatch> watch = std::make_shared<mesh::LinkWatch>();

private:
    bool remote_set_ = false;
    std::vector<std::string> pending_ice_;
    std::size_t taken_ = 0; // candidates queued or handed to the stack
};

class Mesh {
public:
    using Peers = std::map<std::string, std::shared_ptr<PeerConn>, std::less<>>;

    Mesh(std::shared_ptr<rtc::Api> api, std::shared_ptr<rtc::LocalTrack> track, std::string my_id,
         Sender<tandrel::protocol::ClientMsg> out_tx, Sender<audio::Inbound> audio_tx,
         Sender<MeshEvent> events, std::shared_ptr<ChanState> chan, std::shared_ptr<PeerCrypto> crypto,
         std::shared_ptr<RoomAudio> room);
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;
    // Releases the connections; their teardown runs on the runtime.
    ~Mesh();

    // A copy of the ICE server list; everything else at the stack's defaults.
    rtc::Configuration config() const;
    // Appends one ICE server; only connections built later use it.
    void add_turn(std::vector<std::string> urls, std::string username, std::string credential);

    // Builds a connection to the peer unless one exists.
    Result<void> ensure(const std::string& peer);
    // Roster member or newly joined peer: the offering side rebuilds and offers, the other side
    // makes sure a connection exists.
    asio::awaitable<Result<void>> on_peer(std::string peer);
    asio::awaitable<Result<void>> on_offer(std::string from, std::string sdp);
    asio::awaitable<Result<void>> on_answer(std::string from, std::string sdp);
    void on_ice(const std::string& from, std::string candidate);
    asio::awaitable<void> on_left(std::string peer);
    // Rebuilds and re-offers the connections this side offers.
    asio::awaitable<Result<void>> rekey();
    // A link that came back after a silence: the offering side rebuilds it (true); the other side
    // keeps it and waits for the offer (false).
    asio::awaitable<bool> renew(std::string peer);
    // The peer's link is secure: the chat lines that a silence may have kept from it go again.
    void resend_chat(const std::string& peer);

    // Sealed only; nothing goes out without a session or a control channel.
    void send_room_key(const std::string& peer, const RoomKey& key);
    // Sealed to peers with a session, plain to the others.
    void broadcast_chat(const tandrel::protocol::ChatMsg& chat);
    void broadcast_channel(const std::string& name);
    void broadcast_channels(const std::vector<std::string>& names);
    void broadcast_channel_removed(const std::string& canon);

    const std::string& my_id() const noexcept { return my_id_; }
    const Peers& peers() const noexcept { return peers_; }
    const std::vector<rtc::IceServer>& ice_servers() const noexcept { return ice_servers_; }

private:
    asio::awaitable<Result<void>> offer(std::string peer);
    // Removes the peer's entry and closes its connection (and, when asked, drops the peer's
    // end-to-end session first); false when there was no entry.
    asio::awaitable<bool> tear_down(std::string peer, bool drop_session);
    void send_plain(const std::string& text);
    // Keeps what a torn-down link may have kept from the peer for its successor.
    void keep_unsent(const std::string& peer, const PeerConn& conn);
    void send_chat_text(const std::string& peer, const PeerConn& conn, const std::string& text);

    struct SentLine {
        Clock::time_point at;
        std::string text; // the written chat message
    };

    std::shared_ptr<rtc::Api> api_;
    std::shared_ptr<rtc::LocalTrack> track_;
    std::string my_id_;
    std::vector<rtc::IceServer> ice_servers_;
    Sender<tandrel::protocol::ClientMsg> out_tx_;
    Sender<audio::Inbound> audio_tx_;
    Peers peers_;
    Sender<MeshEvent> events_;
    std::shared_ptr<ChanState> chan_;
    std::shared_ptr<PeerCrypto> crypto_;
    std::shared_ptr<RoomAudio> room_;
    std::shared_ptr<mesh::ChatSeen> seen_ = std::make_shared<mesh::ChatSeen>();
    std::map<std::string, std::deque<SentLine>, std::less<>> sent_;       // per peer, bounded
    std::map<std::string, std::vector<std::string>, std::less<>> unsent_; // for the successor link
};

} // namespace sorventil
