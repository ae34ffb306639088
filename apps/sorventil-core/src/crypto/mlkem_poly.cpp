#include "mlkem_poly.hpp"

#include <vector>

#include "sha3.hpp"
#include "sorventil/crypto.hpp"

namespace sorventil::mlkem768::detail {
namespace {

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
    std::uint64_t r = 1, b = base % Q;
    for (; exp != 0; exp >>= 1) {
        if (exp & 1)
            r = r * b % Q;
        b = b * b % Q;
    }
    return static_cast<std::uint32_t>(r);
}

constexpr std::uint32_t bitrev7(std::uint32_t x) {
    std::uint32_t r = 0;
    for (int i = 0; i < 7; ++i)
        r |= ((x >> i) & 1) << (6 - i);
    return r;
}

// zeta^BitRev7(i) and the base-case factors zeta^(2 BitRev7(i) + 1), zeta = 17.
constexpr auto kZetas = [] {
    std::array<std::uint16_t, 128> z{};
    for (std::uint32_t i = 0; i < 128; ++i)
        z[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
    return z;
}();
constexpr auto kGammas = [] {
    std::array<std::uint16_t, 128> g{};
    for (std::uint32_t i = 0; i < 128; ++i)
        g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
    return g;
}();
constexpr std::uint32_t kInv128 = 3303; // 128^-1 mod q

// floor(n / q) for n < 2^23 as a multiplication, so that no division instruction with a
// data-dependent duration sees secret values.
constexpr std::uint64_t kDivQ = ((std::uint64_t{1} << 40) + Q - 1) / Q;
constexpr std::uint32_t div_q(std::uint32_t n) {
    return static_cast<std::uint32_t>((n * kDivQ) >> 40);
}

// round(2^d x / q) mod 2^d for x in [0, q); q is odd, so there is never a tie to round.
constexpr std::uint32_t compress(std::uint32_t x, unsigned d) {
    return div_q((x << d) + Q / 2) & ((1u << d) - 1);
}
constexpr std::uint16_t decompress(std::uint32_t y, unsigned d) {
    return static_cast<std::uint16_t>((y * Q + (1u << (d - 1))) >> d);
}

constexpr bool compress_exact() {
    for (unsigned d : {1u, 4u, 10u})
        for (std::uint32_t x = 0; x < Q; ++x)
            if (compress(x, d) != (((x << d) + Q / 2) / Q) % (1u << d))
                return false;
    return true;
}
static_assert(compress_exact());
static_assert(reduce(0xffffffffu) == 0xffffffffu % Q && reduce(Q * Q - 1) == (Q * Q - 1) % Q);

} // namespace

// The transforms run on signed 16-bit values with Montgomery multiplication (R = 2^16): the
// products stay in 32 bits and the loops vectorise; the sums grow by at most q per layer and
// are brought back to [0, q) once at the end.
namespace {

constexpr std::int32_t kQInv = -3327; // q^-1 mod 2^16, as a signed value

// a R^-1 mod q in (-q, q), for |a| < q 2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
    const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
    return static_cast<std::int16_t>((a - std::int32_t{t} * static_cast<std::int32_t>(Q)) >> 16);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
    return montgomery_reduce(std::int32_t{a} * b);
}

// Signed value with |x| < 2^15 → [0, q).
constexpr std::uint16_t canonical(std::int32_t x) {
    const std::int32_t v = ((1 << 26) + static_cast<std::int32_t>(Q) / 2) / static_cast<std::int32_t>(Q);
    std::int32_t t = (v * x + (1 << 25)) >> 26;
    t = x - t * static_cast<std::int32_t>(Q); // in (-q, q)
    t += (t >> 31) & static_cast<std::int32_t>(Q);
    return static_cast<std::uint16_t>(t);
}

constexpr std::int16_t to_mont(std::uint32_t x) {
    return static_cast<std::int16_t>((std::uint64_t{x} << 16) % Q);
}

constexpr auto kZetasMont = [] {
    std::array<std::int16_t, 128> z{};
    for (std::size_t i = 0; i < 128; ++i)
        z[i] = to_mont(kZetas[i]);
    return z;
}();
constexpr std::int16_t kInv128Mont = to_mont(kInv128);

// The two halves of one butterfly group never overlap; saying so lets the compiler vectorise.
#if defined(__GNUC__) || defined(__clang__)
#define SORVENTIL_RESTRICT __restrict__
#else
#define SORVENTIL_RESTRICT
#endif

// The group length is a template argument so that the loops have a fixed trip count, which the
// compiler's cheapest vectorisation level requires.
template <std::size_t Len>
void forward_group(std::int16_t* SORVENTIL_RESTRICT lo, std::int16_t* SORVENTIL_RESTRICT hi,
                   std::int16_t zeta) noexcept {
    for (std::size_t j = 0; j < Len; ++j) {
        const std::int16_t t = fqmul(zeta, hi[j]);
        hi[j] = static_cast<std::int16_t>(lo[j] - t);
        lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
}

// The sums double in size with every layer (the Montgomery products stay below q), so from
// values below q they are brought back to [0, q) every third layer: below 8q they still fit in
// 16 bits, and their differences are still safe to multiply.
template <std::size_t Len, bool Reduce>
void inverse_group(std::int16_t* SORVENTIL_RESTRICT lo, std::int16_t* SORVENTIL_RESTRICT hi,
                   std::int16_t zeta) noexcept {
    for (std::size_t j = 0; j < Len; ++j) {
        const std::int16_t t = lo[j];
        const auto sum = static_cast<std::int16_t>(t + hi[j]);
        lo[j] = Reduce ? static_cast<std::int16_t>(canonical(sum)) : sum;
        hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
}

static_assert(fqmul(to_mont(17), 1) == 17 || fqmul(to_mont(17), 1) == 17 - static_cast<std::int32_t>(Q));
static_assert(canonical(-32767) == (Q * 20 - 32767) % Q && canonical(32767) == 32767 % Q);

template <std::size_t Len> void forward_layer(std::array<std::int16_t, N>& f, std::size_t& k) noexcept {
    for (std::size_t start = 0; start < N; start += 2 * Len)
        forward_group<Len>(f.data() + start, f.data() + start + Len, kZetasMont[k++]);
}

template <std::size_t Len, bool Reduce = false>
void inverse_layer(std::array<std::int16_t, N>& f, std::size_t& k) noexcept {
    for (std::size_t start = 0; start < N; start += 2 * Len)
        inverse_group<Len, Reduce>(f.data() + start, f.data() + start + Len, kZetasMont[k--]);
}

} // namespace

void ntt(Poly& poly) noexcept {
    std::array<std::int16_t, N> f;
    for (std::size_t i = 0; i < N; ++i)
        f[i] = static_cast<std::int16_t>(poly[i]);
    std::size_t k = 1;
    forward_layer<128>(f, k);
    forward_layer<64>(f, k);
    forward_layer<32>(f, k);
    forward_layer<16>(f, k);
    forward_layer<8>(f, k);
    forward_layer<4>(f, k);
    forward_layer<2>(f, k);
    for (std::size_t i = 0; i < N; ++i)
        poly[i] = canonical(f[i]);
    wipe_bytes(f.data(), sizeof f);
}

void inv_ntt(Poly& poly) noexcept {
    std::array<std::int16_t, N> f;
    for (std::size_t i = 0; i < N; ++i)
        f[i] = static_cast<std::int16_t>(poly[i]);
    std::size_t k = 127;
    inverse_layer<2>(f, k);
    inverse_layer<4>(f, k);
    inverse_layer<8, true>(f, k);
    inverse_layer<16>(f, k);
    inverse_layer<32>(f, k);
    inverse_layer<64, true>(f, k);
    inverse_layer<128>(f, k);
    for (std::size_t i = 0; i < N; ++i)
        poly[i] = canonical(fqmul(f[i], kInv128Mont));
    wipe_bytes(f.data(), sizeof f);
}

void basemul_acc(std::array<std::uint32_t, N>& acc, const Poly& a, const Poly& b) noexcept {
    for (std::size_t i = 0; i < N / 2; ++i) {
        const std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
        acc[2 * i] += a0 * b0 + reduce(a1 * b1) * std::uint32_t{kGammas[i]};
        acc[2 * i + 1] += a0 * b1 + a1 * b0;
    }
}

void reduce_into(Poly& out, const std::array<std::uint32_t, N>& acc) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        out[i] = reduce(acc[i]);
}

void add(Poly& r, const Poly& a) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        r[i] = csubq(std::uint32_t{r[i]} + a[i]);
}

void sub(Poly& r, const Poly& a) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        r[i] = csubq(std::uint32_t{r[i]} + Q - a[i]);
}

// Three SHAKE-128 blocks give 256 accepted values in about 99 of 100 cases; otherwise the output
// is asked for again at twice the length and the scan goes on where it stopped (all public).
void sample_ntt(Poly& out, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) noexcept {
    const std::uint8_t idx[2] = {j, i};
    std::uint8_t first[3 * 168];
    std::vector<std::uint8_t> longer;
    std::span<const std::uint8_t> stream(first);
    sha3::shake128({rho, idx}, first);
    std::size_t n = 0, k = 0;
    while (n < N) {
        if (k + 3 > stream.size()) {
            longer.resize(2 * stream.size());
            sha3::shake128({rho, idx}, longer);
            stream = longer;
        }
        const std::uint32_t d1 = stream[k] | ((std::uint32_t{stream[k + 1]} & 0x0f) << 8);
        const std::uint32_t d2 = (stream[k + 1] >> 4) | (std::uint32_t{stream[k + 2]} << 4);
        k += 3;
        if (d1 < Q)
            out[n++] = static_cast<std::uint16_t>(d1);
        if (d2 < Q && n < N)
            out[n++] = static_cast<std::uint16_t>(d2);
    }
}

void sample_cbd2(Poly& out, std::span<const std::uint8_t, 32> sigma, std::uint8_t n) noexcept {
    std::uint8_t buf[128];
    sha3::shake256({sigma, std::span<const std::uint8_t>(&n, 1)}, buf);
    for (std::size_t i = 0; i < sizeof buf / 4; ++i) {
        const std::uint32_t t = std::uint32_t{buf[4 * i]} | (std::uint32_t{buf[4 * i + 1]} << 8) |
                                (std::uint32_t{buf[4 * i + 2]} << 16) | (std::uint32_t{buf[4 * i + 3]} << 24);
        // Each 2-bit field of s holds the sum of two neighbouring input bits.
        const std::uint32_t s = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (std::size_t j = 0; j < 8; ++j) {
            const std::uint32_t x = (s >> (4 * j)) & 3, y = (s >> (4 * j + 2)) & 3;
            out[8 * i + j] = csubq(x + Q - y);
        }
    }
    wipe_bytes(buf, sizeof buf);
}

void encode12(std::span<std::uint8_t, 384> out, const Poly& a) noexcept {
    for (std::size_t i = 0; i < N / 2; ++i) {
        const std::uint32_t x = a[2 * i], y = a[2 * i + 1];
        out[3 * i] = static_cast<std::uint8_t>(x);
        out[3 * i + 1] = static_cast<std::uint8_t>((x >> 8) | (y << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(y >> 4);
    }
}

void decode12(Poly& out, std::span<const std::uint8_t, 384> in) noexcept {
    for (std::size_t i = 0; i < N / 2; ++i) {
        const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        out[2 * i] = csubq(b0 | ((b1 & 0x0f) << 8));
        out[2 * i + 1] = csubq((b1 >> 4) | (b2 << 4));
    }
}

// Little-endian bit packing of d-bit values, the order that ByteEncode_d defines.
void compress_encode(std::span<std::uint8_t> out, const Poly& a, unsigned d) noexcept {
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i) {
        acc |= compress(a[i], d) << bits;
        bits += d;
        while (bits >= 8) {
            out[pos++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

void decode_decompress(Poly& out, std::span<const std::uint8_t> in, unsigned d) noexcept {
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t pos = 0;
    const std::uint32_t mask = (1u << d) - 1;
    for (std::size_t i = 0; i < N; ++i) {
        while (bits < d) {
            acc |= std::uint32_t{in[pos++]} << bits;
            bits += 8;
        }
        out[i] = decompress(acc & mask, d);
        acc >>= d;
        bits -= d;
    }
}

} // namespace sorventil::mlkem768::detail
