#pragma once
// RTP framing for the audio that travels around the stack's element graph (RFC 3550), without
// any GStreamer: what the sender writes in front of each frame, and what the receiver checks and
// keeps before a packet reaches its track.

#include "sorventil/rtc.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace sorventil::rtc::rtp {

inline constexpr std::size_t kHeader = 12;

// RTP and RTCP share the transport (RFC 5761): both start with version 2; RTCP packet types
// (192..223 in the second byte) cannot be RTP payload types.
inline bool is_rtcp(std::span<const std::uint8_t> p) {
    return p.size() >= 8 && (p[0] & 0xc0) == 0x80 && p[1] >= 192 && p[1] <= 223;
}
inline bool is_rtp(std::span<const std::uint8_t> p) {
    return p.size() >= kHeader && (p[0] & 0xc0) == 0x80 && !is_rtcp(p);
}

// A keep-alive: a packet of the stream whose payload is padding alone (RFC 3550 5.1), so that it
// cannot be taken for an empty audio frame, which carries no padding.
inline constexpr std::size_t kKeepAlivePadding = 4;
inline constexpr std::size_t kKeepAlive = kHeader + kKeepAlivePadding;
inline bool is_keep_alive(std::span<const std::uint8_t> p) {
    return p.size() == kKeepAlive && p[0] == 0xa0 && p.back() == kKeepAlivePadding;
}

// The first sequence number of a stream, from a random number: below 32768, so that a receiver
// that misses the first packets (its keys came a moment later) cannot see the number wrap before
// its first packet. SRTP's receiver takes the roll-over counter as 0 at its first packet; guessed
// wrong, it refuses the whole stream.
inline std::uint16_t initial_sequence(std::uint32_t random) {
    return static_cast<std::uint16_t>(random & 0x7fff);
}

// One outgoing stream: a fixed SSRC and payload type, consecutive sequence numbers, and
// timestamps that advance by each frame's duration at the codec's clock rate (960 per 20 ms at
// 48 kHz), so that another stack's jitter buffer sees an even stream. The first packet carries
// the marker bit, as the stack's Opus payloader sets it.
class Writer {
public:
    Writer(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t clock_rate,
           std::uint16_t first_sequence, std::uint32_t first_timestamp)
        : ssrc_(ssrc), pt_(payload_type), rate_(clock_rate), seq_(first_sequence), ts0_(first_timestamp) {}

    // Writes header and payload to `out` (kHeader + payload bytes) and returns the length.
    std::size_t write(std::span<const std::uint8_t> payload, std::chrono::nanoseconds duration,
                      std::uint8_t* out);
    // A keep-alive (see is_keep_alive): the next sequence number, the timestamp where the stream
    // stands, never the marker. Writes kKeepAlive bytes and returns that length.
    std::size_t write_keep_alive(std::uint8_t* out);

private:
    std::uint32_t ssrc_;
    std::uint8_t pt_;
    std::uint32_t rate_;
    std::uint16_t seq_;
    std::uint32_t ts0_;
    std::uint64_t ticks_ = 0;   // clock ticks of the frames written so far
    std::uint64_t rest_ns_ = 0; // what did not make a whole tick yet
    bool marker_ = true;
};

// One incoming stream after SRTP: drops what is not RTP of the negotiated payload type, and what
// comes late or twice (a sequence number not newer than the last one delivered, across the wrap
// at 65535); there is no jitter buffer. A new SSRC starts the order over.
class Reader {
public:
    // The payload type the remote description gave Opus; packets of any other type are dropped.
    void expect_payload_type(int pt) { pt_ = pt; }
    std::optional<RemoteTrack::Packet> take(std::span<const std::uint8_t> rtp);

private:
    int pt_ = -1;
    std::optional<std::uint32_t> ssrc_;
    std::uint16_t last_ = 0;
};

} // namespace sorventil::rtc::rtp
