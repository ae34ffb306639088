/*
 * Builds outgoing RTP packets byte by byte in network order and takes incoming ones apart again.
 * The writing side carries sequence number, clock position and marker from call to call, so calls
 * must follow the order of sending. The reading side checks a packet's whole layout before it
 * changes its own state, so that a malformed packet cannot shift the order later ones are measured
 * against.
 */
#include "rtp.hpp"

#include <cstring>

namespace sorventil::rtc::rtp {

namespace {
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
} // namespace

std::size_t Writer::write(std::span<const std::uint8_t> payload, std::chrono::nanoseconds duration,
                          std::uint8_t* out) {
    out[0] = 0x80; // version 2, no padding, no extension, no CSRC
    out[1] = static_cast<std::uint8_t>((marker_ ? 0x80 : 0) | (pt_ & 0x7f));
    put16(out + 2, seq_);
    put32(out + 4, ts0_ + static_cast<std::uint32_t>(ticks_));
    put32(out + 8, ssrc_);
    if (!payload.empty())
        std::memcpy(out + kHeader, payload.data(), payload.size());
    marker_ = false;
    ++seq_;
    // The rest is kept in billionths of a tick, so rounding does not add up: 20 ms at 48 kHz gives
    // exactly 960 ticks, 1 ms at 44.1 kHz gives 44 and carries 0.1.
    const std::uint64_t ns = rest_ns_ + static_cast<std::uint64_t>(duration.count()) * rate_;
    ticks_ += ns / 1'000'000'000u;
    rest_ns_ = ns % 1'000'000'000u;
    return kHeader + payload.size();
}

std::size_t Writer::write_keep_alive(std::uint8_t* out) {
    out[0] = 0xa0; // version 2 with padding
    out[1] = static_cast<std::uint8_t>(pt_ & 0x7f);
    put16(out + 2, seq_);
    put32(out + 4, ts0_ + static_cast<std::uint32_t>(ticks_));
    put32(out + 8, ssrc_);
    std::memset(out + kHeader, 0, kKeepAlivePadding - 1);
    out[kKeepAlive - 1] = kKeepAlivePadding;
    // marker_ and ticks_ stay as they are, so the first audio frame after keep-alives still
    // carries the marker.
    ++seq_;
    return kKeepAlive;
}

std::optional<RemoteTrack::Packet> Reader::take(std::span<const std::uint8_t> p) {
    if (!is_rtp(p))
        return std::nullopt;
    const std::uint8_t* d = p.data();
    if ((d[1] & 0x7f) != pt_)
        return std::nullopt;
    std::size_t off = kHeader + 4u * (d[0] & 0x0f); // CSRC list
    if (d[0] & 0x10) {                              // header extension: 4 bytes, then its length in words
        if (p.size() < off + 4)
            return std::nullopt;
        // This length comes from the packet and may point past its end; off is compared with end
        // before the payload is copied.
        off += 4 + 4u * be16(d + off + 2);
    }
    std::size_t end = p.size();
    if (d[0] & 0x20) { // padding: its length is the last byte
        const std::size_t pad = d[end - 1];
        if (pad == 0 || pad > end)
            return std::nullopt;
        end -= pad;
    }
    if (off > end)
        return std::nullopt;

    const std::uint16_t seq = be16(d + 2);
    const std::uint32_t ssrc = be32(d + 8);
    // The difference read as signed 16 bits handles the wrap: after 65535, a 0 gives 1 and passes;
    // a repeat gives 0.
    if (ssrc_ == ssrc && static_cast<std::int16_t>(seq - last_) <= 0)
        return std::nullopt; // late or a repeat
    ssrc_ = ssrc;
    last_ = seq;
    RemoteTrack::Packet out;
    out.payload.assign(d + off, d + end);
    out.sequence = seq;
    out.timestamp = be32(d + 4);
    return out;
}

} // namespace sorventil::rtc::rtp
