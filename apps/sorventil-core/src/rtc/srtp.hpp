#pragma once
// SRTP for the audio that travels around the stack's element graph: libsrtp2 sessions keyed from
// the connection's DTLS handshake (RFC 3711, RFC 5764). Not thread-safe: each session is used
// under its owner's lock.

#include "sorventil/runtime.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sorventil::rtc::srtp {

// The master key and salt of one direction, as DTLS-SRTP exports them (16 + 14 bytes).
inline constexpr std::size_t kMasterLength = 30;
// What protect() may add to a packet.
inline constexpr std::size_t kMaxTrailer = 144;

enum class Tag { sha1_80, sha1_32 };
enum class Direction { outbound, inbound };

// Makes sure the library is initialised; false if it cannot be.
bool init();

class Session {
public:
    // Fails only when the library refuses the key.
    static Result<Session> make(std::span<const std::uint8_t, kMasterLength> master, Tag tag, Direction dir);
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    // Protects the RTP packet of `len` bytes in place; `buf` must hold len + kMaxTrailer bytes.
    // Returns the new length, or 0 when the library refuses the packet.
    std::size_t protect(std::uint8_t* buf, std::size_t len);
    // Checks and decrypts in place; 0 for a packet that fails authentication or is a replay or
    // too old for the replay window.
    std::size_t unprotect(std::uint8_t* buf, std::size_t len);

private:
    struct Free {
        void operator()(void* s) const noexcept;
    };
    explicit Session(void* s) : s_(s) {}
    std::unique_ptr<void, Free> s_;
};

} // namespace sorventil::rtc::srtp
