#pragma once
// The WebRTC adapter: our own peer-connection types over GStreamer's webrtcbin and libnice.
//
// Nothing outside this module sees GStreamer. Every asynchronous operation is a task on the
// process runtime; handlers run on the stack's own threads, must not block, and may be called
// concurrently with the caller's tasks. Handlers are dropped when the connection is closed, so a
// handler may hold a reference to its own connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorventil/runtime.hpp"

namespace sorventil::rtc {

// ---- settings ----

// The public STUN server's host name: $TANDREL_STUN_HOST, else the build's default.
std::string stun_host();
// "stun:" + stun_host() + ":19302".
std::string stun_url();

// ---- configuration ----

struct IceServer {
    std::vector<std::string> urls; // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..."
    std::string username;
    std::string credential;
};

enum class IceTransportPolicy { all, relay };

struct Configuration {
    std::vector<IceServer> ice_servers;
    IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
};

// ---- descriptions and candidates ----

enum class SdpType { offer, answer };

class SessionDescription {
public:
    // Fails on text that is not SDP.
    static Result<SessionDescription> parse_offer(std::string sdp);
    static Result<SessionDescription> parse_answer(std::string sdp);

    SdpType type() const noexcept { return type_; }
    const std::string& sdp() const noexcept { return sdp_; }

private:
    SessionDescription(SdpType t, std::string sdp) : type_(t), sdp_(std::move(sdp)) {}
    friend struct Access;
    SdpType type_;
    std::string sdp_;
};

// Whether the description's first audio section maps one of its payload types to opus/48000/2, the
// only audio we serve. Check every description from outside before anything is applied or given up.
Result<void> check_audio(const SessionDescription& d);

// The init form of an ICE candidate. `candidate` is "candidate:" followed by the SDP attribute value.
struct IceCandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

// {"candidate":…,"sdpMid":…,"sdpMLineIndex":…,"usernameFragment":…} in that order; absent values are null.
std::string to_json(const IceCandidateInit& c);
Result<IceCandidateInit> candidate_from_json(std::string_view json);

enum class ConnectionState { new_, connecting, connected, disconnected, failed, closed };
std::string_view to_string(ConnectionState s);

struct CandidateInfo {
    std::string type; // "host", "srflx", "prflx" or "relay"
    std::string address;
    std::uint16_t port = 0;
};

struct CandidatePair {
    CandidateInfo local;
    CandidateInfo remote;
    // "local <type> <addr>:<port> <-> remote <type> <addr>:<port>"
    std::string to_string() const;
};

struct ByteCounts {
    // What passes the ICE transport: SRTP, SRTCP and DTLS (which carries the data channels); the
    // agent's own STUN checks are not included.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

// Whether the link still carries: when anything last arrived over the transport, and whether the
// peer sends keep-alives at all (a peer that does not cannot be judged by silence).
struct LinkHeard {
    bool keeps_alive = false;
    std::chrono::steady_clock::time_point last{};
};

// ---- data channels ----

struct Message {
    bool binary = false;
    std::vector<std::uint8_t> data;
    std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// The stack refuses larger messages.
inline constexpr std::size_t max_message_size = 65536;

class DataChannel {
public:
    struct State;
    explicit DataChannel(std::shared_ptr<State> s);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const;
    bool is_open() const;

    // Fail when the channel is not open, the message is empty (an empty message would kill the
    // channel) or longer than max_message_size.
    Result<void> send_text(std::string_view text);
    Result<void> send_binary(std::span<const std::uint8_t> data);

    // Runs exactly once per channel, also when the channel is open already at registration.
    void on_open(std::function<void()> fn);
    // Messages that arrived before a handler was registered are delivered to it first.
    void on_message(std::function<void(Message)> fn);
    // Runs at most once, when the channel or its connection ends.
    void on_close(std::function<void()> fn);

private:
    std::shared_ptr<State> s_;
};

// ---- tracks ----

struct CodecCapability {
    std::string mime_type; // only "audio/opus" is supported
    std::uint32_t clock_rate = 48000;
    std::uint16_t channels = 2;
    std::string sdp_fmtp_line;
    std::vector<std::string> rtcp_feedback;
};

// A locally written sample track; one track can be added to many connections, and every sample
// written goes to all of them. Payload bytes are sent unchanged (they need not be valid Opus).
class LocalTrack {
public:
    struct State;
    LocalTrack(CodecCapability codec, std::string id, std::string stream_id);
    ~LocalTrack();
    LocalTrack(const LocalTrack&) = delete;
    LocalTrack& operator=(const LocalTrack&) = delete;

    const CodecCapability& codec() const;
    const std::string& id() const;
    const std::string& stream_id() const;

    // One sample (one encoded frame). Each connection stamps its samples with its first running
    // time plus the sum of the earlier durations. Never blocks. Fails only on an empty duration.
    Result<void> write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration);

    const std::shared_ptr<State>& state() const { return s_; }

private:
    std::shared_ptr<State> s_;
};

// A remote track, read packet by packet, in the order of arrival; packets that come late or twice
// never reach it.
class RemoteTrack {
public:
    struct Packet {
        std::vector<std::uint8_t> payload; // the RTP payload, unchanged
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
    };
    // How the connection wakes a waiting reader (internal to the adapter).
    struct Signal;
    explicit RemoteTrack(Receiver<Packet> rx) : rx_(std::move(rx)) {}
    RemoteTrack(Receiver<Packet> rx, std::shared_ptr<Signal> signal);
    // nullopt once the track or its connection has ended.
    asio::awaitable<std::optional<Packet>> read();
    Polled<Packet> try_read() { return rx_.try_recv(); }

private:
    Receiver<Packet> rx_;
    std::shared_ptr<Signal> signal_;
};

// ---- peer connection ----

class PeerConnection {
public:
    struct State;
    explicit PeerConnection(std::shared_ptr<State> s);
    ~PeerConnection(); // releases the connection; its teardown runs on the blocking pool
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Adds the shared local track. The stack reads the RTCP that arrives by itself, so there is no
    // RTP sender whose RTCP would have to be drained.
    Result<void> add_track(const std::shared_ptr<LocalTrack>& track);
    Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);

    asio::awaitable<Result<SessionDescription>> create_offer();
    asio::awaitable<Result<SessionDescription>> create_answer();
    asio::awaitable<Result<void>> set_local_description(SessionDescription d);
    asio::awaitable<Result<void>> set_remote_description(SessionDescription d);
    Result<void> add_ice_candidate(const IceCandidateInit& c);
    std::optional<SessionDescription> local_description() const;

    // A one-shot signal: an item arrives when ICE gathering has completed; the queue closes without
    // an item when the connection goes first. Take it before setting the local description.
    Receiver<bool> gathering_complete();

    // A local candidate, or nullopt at the end of gathering.
    void on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> fn);
    void on_connection_state_change(std::function<void(ConnectionState)> fn);
    void on_track(std::function<void(std::shared_ptr<RemoteTrack>)> fn);
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn);

    ConnectionState connection_state() const;
    std::optional<CandidatePair> selected_candidate_pair() const;
    ByteCounts bytes() const;

    // Nothing else travels on an idle link (no audio while nobody talks, no RTCP from the stack),
    // so a cut path looks like silence: each call sends one keep-alive (an SRTP packet of the audio
    // stream whose payload is padding alone, which the peer drops before its track). Nothing goes out before
    // the keys are known or on the stack's own media path.
    void keep_alive();
    LinkHeard heard() const;

    // Drops the handlers, ends the tracks and channels and stops the connection; completes when
    // the stack has stopped. Closing twice is harmless.
    asio::awaitable<void> close();
    // The same without telling the peer first (its channels are not closed on the wire): for a
    // session that ends by releasing its connections.
    asio::awaitable<void> stop();

private:
    std::shared_ptr<State> s_;
};

// ---- API object ----

class Api {
public:
    Result<std::shared_ptr<PeerConnection>> new_peer_connection(const Configuration& config) const;
};

// Initialises the stack and checks that everything a connection needs (ICE, DTLS, SRTP, SCTP,
// Opus RTP) is available; the error names what is missing.
Result<std::shared_ptr<Api>> build_api();

// The voice session's one outgoing audio track: Opus at 48 kHz, 2 channels, track id "audio",
// stream id "tandrel".
std::shared_ptr<LocalTrack> local_track();

} // namespace sorventil::rtc
