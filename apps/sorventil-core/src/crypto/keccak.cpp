/*
 * Hashes bytes through a sponge: input is XORed into the first rate_ bytes of a 200-byte state,
 * the permutation mixes the whole state each time those bytes fill up, and output is read back
 * from the same bytes. pos_ is the byte offset within the current block and serves both
 * directions, so a caller absorbs in as many pieces as it likes, finishes once, then squeezes. The
 * one-shot hashes at the end run that sequence on a local sponge and differ in rate, domain byte
 * and output length.
 */
#include "keccak.hpp"

#include <openssl/crypto.h>

namespace sorventil::keccak {
namespace {

// One constant per round, XORed into lane 0. Without them the rounds would be identical and would
// keep the symmetry between lanes.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The mask keeps the right shift below 64: for n = 0 it would otherwise shift by 64, which is
// undefined.
constexpr std::uint64_t rotl(std::uint64_t x, unsigned n) noexcept {
    return (x << n) | (x >> ((64 - n) & 63));
}

} // namespace

// The rounds are written out lane by lane (state index x + 5y) so that the compiler keeps the
// whole state in registers; loops over rotation tables were markedly slower.
void permute(std::array<std::uint64_t, 25>& s) noexcept {
    std::uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
    std::uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
    std::uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
    std::uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
    std::uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
    for (int round = 0; round < 24; ++round) {
        // theta
        const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        // Each d combines the parities of the two neighbouring columns, with indices taken mod 5,
        // and is XORed into all five lanes of its column below.
        const std::uint64_t d0 = c4 ^ rotl(c1, 1);
        const std::uint64_t d1 = c0 ^ rotl(c2, 1);
        const std::uint64_t d2 = c1 ^ rotl(c3, 1);
        const std::uint64_t d3 = c2 ^ rotl(c4, 1);
        const std::uint64_t d4 = c3 ^ rotl(c0, 1);
        // rho and pi: b[y, 2x+3y] = rot(a[x, y] ^ d[x], r[x, y])
        const std::uint64_t b00 = a00 ^ d0;
        // Example: a01 is x = 1, y = 0, so it moves to column 0, row 2, which is index 10; a06 is
        // x = 1, y = 1 and lands at index 1.
        const std::uint64_t b10 = rotl(a01 ^ d1, 1);
        const std::uint64_t b20 = rotl(a02 ^ d2, 62);
        const std::uint64_t b05 = rotl(a03 ^ d3, 28);
        const std::uint64_t b15 = rotl(a04 ^ d4, 27);
        const std::uint64_t b16 = rotl(a05 ^ d0, 36);
        const std::uint64_t b01 = rotl(a06 ^ d1, 44);
        const std::uint64_t b11 = rotl(a07 ^ d2, 6);
        const std::uint64_t b21 = rotl(a08 ^ d3, 55);
        const std::uint64_t b06 = rotl(a09 ^ d4, 20);
        const std::uint64_t b07 = rotl(a10 ^ d0, 3);
        const std::uint64_t b17 = rotl(a11 ^ d1, 10);
        const std::uint64_t b02 = rotl(a12 ^ d2, 43);
        const std::uint64_t b12 = rotl(a13 ^ d3, 25);
        const std::uint64_t b22 = rotl(a14 ^ d4, 39);
        const std::uint64_t b23 = rotl(a15 ^ d0, 41);
        const std::uint64_t b08 = rotl(a16 ^ d1, 45);
        const std::uint64_t b18 = rotl(a17 ^ d2, 15);
        const std::uint64_t b03 = rotl(a18 ^ d3, 21);
        const std::uint64_t b13 = rotl(a19 ^ d4, 8);
        const std::uint64_t b14 = rotl(a20 ^ d0, 18);
        const std::uint64_t b24 = rotl(a21 ^ d1, 2);
        const std::uint64_t b09 = rotl(a22 ^ d2, 61);
        const std::uint64_t b19 = rotl(a23 ^ d3, 56);
        const std::uint64_t b04 = rotl(a24 ^ d4, 14);
        // chi and iota
        a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
        // Each lane mixes with the next two of its row, wrapping after the fifth. The inputs are
        // all b values, so overwriting the a lanes in turn does not disturb later lines.
        a01 = b01 ^ (~b02 & b03);
        a02 = b02 ^ (~b03 & b04);
        a03 = b03 ^ (~b04 & b00);
        a04 = b04 ^ (~b00 & b01);
        a05 = b05 ^ (~b06 & b07);
        a06 = b06 ^ (~b07 & b08);
        a07 = b07 ^ (~b08 & b09);
        a08 = b08 ^ (~b09 & b05);
        a09 = b09 ^ (~b05 & b06);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }
    s[0] = a00, s[1] = a01, s[2] = a02, s[3] = a03, s[4] = a04;
    s[5] = a05, s[6] = a06, s[7] = a07, s[8] = a08, s[9] = a09;
    s[10] = a10, s[11] = a11, s[12] = a12, s[13] = a13, s[14] = a14;
    s[15] = a15, s[16] = a16, s[17] = a17, s[18] = a18, s[19] = a19;
    s[20] = a20, s[21] = a21, s[22] = a22, s[23] = a23, s[24] = a24;
}

// The state can hold key material. OPENSSL_cleanse is used because a plain memset just before
// destruction could be optimised away.
Sponge::~Sponge() {
    OPENSSL_cleanse(state_.data(), sizeof state_);
}

// Bytes enter and leave the lanes little-endian, independent of the host's byte order.
void Sponge::absorb(std::span<const std::uint8_t> in) noexcept {
    std::size_t i = 0;
    while (i < in.size()) {
        // A whole lane is taken at once when the position is lane-aligned and eight input bytes
        // remain; otherwise single bytes go in until it is aligned again. This relies on the rate
        // being a multiple of 8, as 72, 136 and 168 are.
        if (pos_ % 8 == 0 && in.size() - i >= 8) {
            std::uint64_t lane = 0;
            for (int b = 0; b < 8; ++b)
                lane |= std::uint64_t{in[i + b]} << (8 * b);
            state_[pos_ / 8] ^= lane;
            pos_ += 8;
            i += 8;
        } else {
            // At pos_ = 10 the byte goes into lane 1, shifted left by 16 bits.
            state_[pos_ / 8] ^= std::uint64_t{in[i]} << (8 * (pos_ % 8));
            ++pos_;
            ++i;
        }
        // Permuting as soon as the block is full keeps pos_ below rate_ between calls, so finish
        // has room for its padding even when the input is an exact multiple of the rate.
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
    }
}

// The domain byte carries the first padding bit and 0x80 sets the last bit of the block. With one
// free byte left both fall on it, giving 0x06 ^ 0x80 = 0x86, which is why they are XORed rather
// than stored.
void Sponge::finish() noexcept {
    state_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
    state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    permute(state_);
    pos_ = 0;
}

void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
    std::size_t i = 0;
    while (i < out.size()) {
        // The next block is produced when another byte is needed, not when the last one runs out,
        // so reading exactly one block costs no extra permutation.
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
        if (pos_ % 8 == 0 && out.size() - i >= 8) {
            const std::uint64_t lane = state_[pos_ / 8];
            for (int b = 0; b < 8; ++b)
                out[i + b] = static_cast<std::uint8_t>(lane >> (8 * b));
            pos_ += 8;
            i += 8;
        } else {
            out[i++] = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
            ++pos_;
        }
    }
}

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
    // The rate is 200 bytes less twice the digest length: 200 - 2 * 32 = 136 here and 200 - 2 * 64
    // = 72 for the 64-byte digest. Either digest fits in one block.
    Sponge s(136, 0x06);
    s.absorb(in);
    s.finish();
    s.squeeze(out);
}

void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept {
    Sponge s(72, 0x06);
    s.absorb(in);
    s.finish();
    s.squeeze(out);
}

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
    Sponge s(kShake256Rate, 0x1f);
    s.absorb(in);
    s.finish();
    s.squeeze(out);
}

} // namespace sorventil::keccak
