#pragma once
// What of a serverless session runs on its own once build_pc has made it: the
// sample writer, the remote track readers, the chat channels and the connection-state handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorventil/audio.hpp"
#include "sorventil/mesh.hpp"
#include "sorventil/rtc.hpp"
#include "sorventil/serverless.hpp"

namespace sorventil::serverless {

inline constexpr std::size_t kMaxChatBytes = 4096; // one received message; larger ones are dropped
inline constexpr std::size_t kMaxChatChars = mesh::kMaxChatChars;
inline constexpr std::chrono::milliseconds kFrame{20};
inline constexpr std::string_view kPeerId = "peer"; // the other side's roster id and decoder key
inline constexpr std::string_view kPeerName = "Peer";

// What a code's description must be beyond valid SDP. Without an audio section there is no call
// (and without any media section the stack never finishes gathering, so the answer would never
// come); an offer leaves the DTLS role open and an answer takes one. The stack itself applies an
// answer of the wrong kind before it fails on it, which would spoil the waiting session.
Result<void> check_description(std::string_view sdp, rtc::SdpType type);

// The channel that chat lines go out on: empty until a channel is wired, then the newest one.
class ChatSlot {
public:
    std::shared_ptr<rtc::DataChannel> get() const;
    void put(std::shared_ptr<rtc::DataChannel> ch);

private:
    mutable std::mutex m_;
    std::shared_ptr<rtc::DataChannel> newest_;
    // A channel stops delivering once its last handle is gone; the ones replaced by a newer
    // channel keep delivering what they receive, so their handles stay here.
    std::vector<std::shared_ptr<rtc::DataChannel>> older_;
};

// One received chat message: dropped when longer than 4096 bytes or not a bare chat line; else its
// text, cut to 2000 characters, goes to the sink as a line from "Peer".
void on_chat_message(std::span<const std::uint8_t> bytes, const UiSink& sink);

// Delivers the channel's messages to the sink and makes it the channel that chat goes out on.
void wire_chat(const std::shared_ptr<ChatSlot>& slot, std::shared_ptr<rtc::DataChannel> ch, UiSink sink);

// The two rows of a session's roster: own row first, the link kind on the other side's.
std::vector<Participant> roster(const std::string& name, std::string badge);

// The text form of the connection's selected candidate pair, if there is one yet
// (mesh::selected_pair_text for a real connection).
using PairText = std::function<std::optional<std::string>()>;

// The link kind by the rule of the mesh: "RELAY (TURN)" or "DIREKT" (also when no pair turns up).
asio::awaitable<std::string> badge_of(PairText pair_text,
                                      std::chrono::milliseconds wait = mesh::kSelectedPairWait);

// Reports every state change of the connection, in order, from a task of its own that ends when
// the handler is dropped: connected gives status and roster, disconnected and failed a status.
std::function<void(rtc::ConnectionState)>
state_handler(std::string name, PairText pair_text, UiSink sink,
              std::chrono::milliseconds wait = mesh::kSelectedPairWait);

// Hands every non-empty payload of the remote track to the decoder as a packet of "peer", until the
// track ends. No channel filter and no opening: serverless audio is plain Opus.
asio::awaitable<void> read_track(std::shared_ptr<rtc::RemoteTrack> track, Sender<audio::Inbound> decoder);

// Writes each encoded packet as one 20 ms sample until the encoder's queue closes.
asio::awaitable<void> write_samples(Receiver<audio::Packet> packets, std::shared_ptr<rtc::LocalTrack> track);

// What a new session starts from.
struct Parts {
    std::shared_ptr<rtc::PeerConnection> pc;
    Serverless::Flag transmit;
    std::shared_ptr<ChatSlot> chat;
    Serverless::Flag stop;
};

// Starts the session's audio pipeline on the default devices, builds its connection and registers
// every handler. A failure after the pipeline started stops it again.
Result<Parts> build_pc(const std::string& name, const UiSink& sink);

} // namespace sorventil::serverless
