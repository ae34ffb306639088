#pragma once
// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), q = 3329. Coefficients are kept
// reduced to [0, q); every reduction is branch-free.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorventil::mlkem768::detail {

inline constexpr std::uint32_t Q = 3329;
inline constexpr std::size_t N = 256;
inline constexpr std::size_t K = 3;

using Poly = std::array<std::uint16_t, N>;
using PolyVec = std::array<Poly, K>;

// x < 2q → x mod q.
constexpr std::uint16_t csubq(std::uint32_t x) noexcept {
    std::int32_t t = static_cast<std::int32_t>(x) - static_cast<std::int32_t>(Q);
    t += (t >> 31) & static_cast<std::int32_t>(Q);
    return static_cast<std::uint16_t>(t);
}

// Any 32-bit x → x mod q (Barrett: the estimated quotient is at most one too small).
constexpr std::uint16_t reduce(std::uint32_t x) noexcept {
    const auto quot = static_cast<std::uint32_t>((std::uint64_t{x} * 1290167u) >> 32);
    return csubq(x - quot * Q);
}

void ntt(Poly& f) noexcept;
void inv_ntt(Poly& f) noexcept;
// acc += a ∘ b in the NTT domain, unreduced; at most three products may be accumulated.
void basemul_acc(std::array<std::uint32_t, N>& acc, const Poly& a, const Poly& b) noexcept;
void reduce_into(Poly& out, const std::array<std::uint32_t, N>& acc) noexcept;

void add(Poly& r, const Poly& a) noexcept; // r += a
void sub(Poly& r, const Poly& a) noexcept; // r -= a

// Rejection sampling of a polynomial in the NTT domain from SHAKE-128(rho ‖ j ‖ i); public input.
void sample_ntt(Poly& out, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) noexcept;
// Centred binomial distribution with eta = 2 from PRF(sigma, n) = SHAKE-256(sigma ‖ n), 128 bytes.
void sample_cbd2(Poly& out, std::span<const std::uint8_t, 32> sigma, std::uint8_t n) noexcept;

void encode12(std::span<std::uint8_t, 384> out, const Poly& a) noexcept;
void decode12(Poly& out, std::span<const std::uint8_t, 384> in) noexcept; // reduces mod q
// Compress to d bits and pack (d = 10: 320 bytes, d = 4: 128 bytes, d = 1: 32 bytes).
void compress_encode(std::span<std::uint8_t> out, const Poly& a, unsigned d) noexcept;
void decode_decompress(Poly& out, std::span<const std::uint8_t> in, unsigned d) noexcept;

} // namespace sorventil::mlkem768::detail
