#pragma once
// The SHA-3 functions that ML-KEM needs, from OpenSSL. Each call takes its input in parts, so
// that callers need not concatenate (and then wipe) secret buffers.
//
// OpenSSL 3.0 cannot squeeze an extendable-output function step by step; a caller that needs
// more SHAKE-128 output than it asked for asks again for a longer output, whose beginning is the
// same. Measured against a portable Keccak of our own, this was faster for every ML-KEM
// operation despite the occasional second run.

#include <cstdint>
#include <initializer_list>
#include <span>

namespace sorventil::sha3 {

using Parts = std::initializer_list<std::span<const std::uint8_t>>;

void sha3_256(Parts in, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(Parts in, std::span<std::uint8_t, 64> out) noexcept;
void shake128(Parts in, std::span<std::uint8_t> out) noexcept;
void shake256(Parts in, std::span<std::uint8_t> out) noexcept;

} // namespace sorventil::sha3
