/*
 * Builds key pairs, encapsulates and decapsulates by wrapping a public-key encryption of a 32-byte
 * message in hashes. Encapsulation hashes the message with H(ek) to get both the shared key and
 * the encryption randomness, so decapsulation can decrypt, derive the same randomness, encrypt
 * again and compare. Polynomials are multiplied in the NTT domain, where t-hat and s-hat are also
 * stored, while ciphertext parts are compressed in the normal domain. The public wrappers check
 * lengths and keys before they reach the fixed-size internal functions.
 */
#include "mlkem768.hpp"

#include "mlkem_poly.hpp"
#include "primitives.hpp"
#include "sha3.hpp"

namespace sorventil::mlkem768 {
namespace {

using namespace detail;

// 256 coefficients of 12 bits each: 256 * 12 / 8 = 384 bytes. In the same way 10 bits give the 320
// bytes per polynomial of u, and 4 bits the 128 bytes of v.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kVecBytes = K * kPolyBytes;                     // 1152: encoded t-hat or s-hat
constexpr std::size_t kUBytes = K * 320;                              // u compressed to 10 bits
// dk is laid out as s-hat, ek, H(ek), z, and the asserts below tie these offsets to the published
// sizes.
constexpr std::size_t kHashOffset = kVecBytes + kMlKemEncapsKeyBytes; // H(ek) inside dk
constexpr std::size_t kZOffset = kHashOffset + 32;

static_assert(kUBytes + 128 == kMlKemCiphertextBytes);
static_assert(kZOffset + 32 == kMlKemDecapsKeyBytes);

// Keeps the optimiser from turning a mask computation back into a branch.
inline std::uint32_t value_barrier(std::uint32_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    // The empty assembly claims to modify x, so the compiler can assume nothing about its value
    // afterwards.
    __asm__("" : "+r"(x));
    return x;
#else
    volatile std::uint32_t v = x;
    return v;
#endif
}

// Wipes a block of intermediate values when it goes out of scope.
template <class T> struct Scrubbed {
    // The zero initialisation matters too: inner_product accumulates into such a block without
    // clearing it first.
    T v{};
    ~Scrubbed() { wipe_bytes(&v, sizeof v); }
};

// No length is checked; the caller must guarantee 384 readable bytes at p.
std::span<const std::uint8_t, kPolyBytes> poly_bytes(const std::uint8_t* p) {
    return std::span<const std::uint8_t, kPolyBytes>(p, kPolyBytes);
}

// M[i][j] = A-hat[i][j] = SampleNTT(rho ‖ j ‖ i), or its transpose.
void gen_matrix(std::array<PolyVec, K>& m, std::span<const std::uint8_t, 32> rho, bool transposed) {
    for (std::size_t i = 0; i < K; ++i)
        for (std::size_t j = 0; j < K; ++j) {
            const auto a = static_cast<std::uint8_t>(i), b = static_cast<std::uint8_t>(j);
            // The transpose is obtained by swapping the two index bytes, so no second copy of the
            // matrix is needed. Key generation uses A and encryption its transpose; they must stay
            // opposite or decryption fails.
            if (transposed)
                sample_ntt(m[i][j], rho, a, b);
            else
                sample_ntt(m[i][j], rho, b, a);
        }
}

// out = sum_j a[j] ∘ b[j] in the NTT domain.
void inner_product(Poly& out, const PolyVec& a, const PolyVec& b) {
    Scrubbed<std::array<std::uint32_t, N>> acc;
    // The products are summed without a final reduction: three terms of at most 2 * 3328^2 add up
    // to about 66 million, well within 32 bits, so one reduction at the end suffices.
    for (std::size_t j = 0; j < K; ++j)
        basemul_acc(acc.v, a[j], b[j]);
    reduce_into(out, acc.v);
}

// K-PKE.KeyGen from d: writes ek (t-hat ‖ rho) and the encoded s-hat.
void pke_keygen(std::span<std::uint8_t, kMlKemEncapsKeyBytes> ek, std::span<std::uint8_t, kVecBytes> dk_pke,
                Seed d) {
    Scrubbed<std::array<std::uint8_t, 64>> rho_sigma;
    // Hashing K along with d keeps the same seed from giving related keys under another parameter
    // set.
    const std::uint8_t k = static_cast<std::uint8_t>(K);
    sha3::sha3_512({d, std::span<const std::uint8_t>(&k, 1)}, rho_sigma.v);
    const std::span<const std::uint8_t, 32> rho(rho_sigma.v.data(), 32);
    const std::span<const std::uint8_t, 32> sigma(rho_sigma.v.data() + 32, 32);

    std::array<PolyVec, K> a;
    gen_matrix(a, rho, false);
    Scrubbed<PolyVec> s, e;
    // The counter gives each polynomial its own noise from the one seed: 0 to 2 for s, 3 to 5 for
    // e. Reusing or reordering values would change the keys.
    std::uint8_t n = 0;
    for (auto& p : s.v)
        sample_cbd2(p, sigma, n++);
    for (auto& p : e.v)
        sample_cbd2(p, sigma, n++);
    // e is transformed as well because it is added to the product while that is still in the NTT
    // domain.
    for (std::size_t i = 0; i < K; ++i) {
        ntt(s.v[i]);
        ntt(e.v[i]);
    }
    for (std::size_t i = 0; i < K; ++i) {
        Poly t;
        inner_product(t, a[i], s.v);
        add(t, e.v[i]);
        encode12(std::span<std::uint8_t, kPolyBytes>(ek.data() + i * kPolyBytes, kPolyBytes), t);
        encode12(std::span<std::uint8_t, kPolyBytes>(dk_pke.data() + i * kPolyBytes, kPolyBytes), s.v[i]);
    }
    for (std::size_t i = 0; i < 32; ++i)
        ek[kVecBytes + i] = rho[i];
}

// K-PKE.Encrypt(ek, m, r).
void pke_encrypt(std::span<std::uint8_t, kMlKemCiphertextBytes> c,
                 std::span<const std::uint8_t, kMlKemEncapsKeyBytes> ek, Seed m, Seed r) {
    PolyVec t;
    for (std::size_t i = 0; i < K; ++i)
        decode12(t[i], poly_bytes(ek.data() + i * kPolyBytes));
    const std::span<const std::uint8_t, 32> rho(ek.data() + kVecBytes, 32);
    std::array<PolyVec, K> at;
    gen_matrix(at, rho, true);

    Scrubbed<PolyVec> y, e1;
    Scrubbed<Poly> e2, mu, v;
    // The counter runs through y (0 to 2), e1 (3 to 5) and e2 (6). Decapsulation depends on this
    // being deterministic in r.
    std::uint8_t n = 0;
    for (auto& p : y.v)
        sample_cbd2(p, r, n++);
    for (auto& p : e1.v)
        sample_cbd2(p, r, n++);
    sample_cbd2(e2.v, r, n++);
    // Only y is multiplied, so it alone is transformed; e1, e2 and the message are added after the
    // inverse transform.
    for (auto& p : y.v)
        ntt(p);

    for (std::size_t i = 0; i < K; ++i) {
        Scrubbed<Poly> u;
        inner_product(u.v, at[i], y.v);
        inv_ntt(u.v);
        add(u.v, e1.v[i]);
        compress_encode(std::span<std::uint8_t>(c.data() + i * 320, 320), u.v, 10);
    }
    inner_product(v.v, t, y.v);
    inv_ntt(v.v);
    add(v.v, e2.v);
    // Each message bit becomes a coefficient: 0 stays 0 and 1 becomes (3329 + 1) / 2 = 1665, as
    // far from 0 mod q as possible, which leaves room for noise.
    decode_decompress(mu.v, m, 1);
    add(v.v, mu.v);
    compress_encode(std::span<std::uint8_t>(c.data() + kUBytes, 128), v.v, 4);
}

// K-PKE.Decrypt(dk_pke, c) → m.
void pke_decrypt(std::span<std::uint8_t, 32> m, std::span<const std::uint8_t, kVecBytes> dk_pke,
                 std::span<const std::uint8_t, kMlKemCiphertextBytes> c) {
    PolyVec u;
    for (std::size_t i = 0; i < K; ++i) {
        decode_decompress(u[i], c.subspan(i * 320, 320), 10);
        // The stored secret is already in the NTT domain, so u has to be brought there before the
        // product.
        ntt(u[i]);
    }
    Poly v;
    decode_decompress(v, c.subspan(kUBytes, 128), 4);
    Scrubbed<PolyVec> s;
    for (std::size_t i = 0; i < K; ++i)
        decode12(s.v[i], poly_bytes(dk_pke.data() + i * kPolyBytes));
    Scrubbed<Poly> w;
    inner_product(w.v, s.v, u);
    inv_ntt(w.v);
    Scrubbed<Poly> diff;
    diff.v = v;
    sub(diff.v, w.v);
    // v minus the product is the encoded message plus small noise. Rounding to one bit removes it:
    // 833 to 2496 give 1, the rest give 0.
    compress_encode(m, diff.v, 1);
}

// G(a ‖ b) = SHA3-512 → (first 32, last 32).
void g_hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
            std::span<std::uint8_t, 64> out) {
    sha3::sha3_512({a, b}, out);
}

} // namespace

KeyPair KeyGen_internal(Seed d, Seed z) {
    KeyPair kp;
    std::uint8_t* dk = kp.dk.data();
    pke_keygen(kp.ek, std::span<std::uint8_t, kVecBytes>(dk, kVecBytes), d);
    for (std::size_t i = 0; i < kMlKemEncapsKeyBytes; ++i)
        dk[kVecBytes + i] = kp.ek[i];
    sha3::sha3_256({kp.ek}, std::span<std::uint8_t, 32>(dk + kHashOffset, 32));
    for (std::size_t i = 0; i < 32; ++i)
        dk[kZOffset + i] = z[i];
    return kp;
}

KeyPair KeyGen() {
    // 64 random bytes are split into two independent seeds, d for the key pair and z for implicit
    // rejection.
    SecretBytes<64> seeds;
    primitives::random_bytes(seeds.span());
    return KeyGen_internal(Seed(seeds.data(), 32), Seed(seeds.data() + 32, 32));
}

Encapsulation Encaps_internal(std::span<const std::uint8_t, kMlKemEncapsKeyBytes> ek, Seed m) {
    std::uint8_t h[32];
    sha3::sha3_256({ek}, h);
    Scrubbed<std::array<std::uint8_t, 64>> kr;
    // The first half of the hash is the shared key, the second the encryption randomness.
    // Including H(ek) binds both to this public key.
    g_hash(m, h, kr.v);
    Encapsulation out;
    for (std::size_t i = 0; i < 32; ++i)
        out.key[i] = kr.v[i];
    pke_encrypt(out.c, ek, m, Seed(kr.v.data() + 32, 32));
    return out;
}

bool check_encaps_key(ByteView ek) {
    // The length has to be checked first, because the loop below reads through unchecked
    // fixed-size views.
    if (ek.size() != kMlKemEncapsKeyBytes)
        return false;
    // Decoding reduces mod q; a coefficient of q or more therefore does not encode back to itself.
    for (std::size_t i = 0; i < K; ++i) {
        // Example: a stored 3329 decodes to 0 and encodes back as 0, so the bytes differ. The
        // trailing rho is not compared, since any 32 bytes are a valid seed. Returning early is
        // fine because ek is public.
        Poly p;
        decode12(p, poly_bytes(ek.data() + i * kPolyBytes));
        std::uint8_t again[kPolyBytes];
        encode12(again, p);
        for (std::size_t b = 0; b < kPolyBytes; ++b)
            if (again[b] != ek[i * kPolyBytes + b])
                return false;
    }
    return true;
}

Result<Encapsulation> Encaps(ByteView ek) {
    // Repeats the length test of check_encaps_key to report a wrong length separately.
    if (ek.size() != kMlKemEncapsKeyBytes)
        return Error{"bad ML-KEM enc key length"};
    if (!check_encaps_key(ek))
        return Error{"ML-KEM encapsulate failed"};
    SecretBytes<32> m;
    primitives::random_bytes(m.span());
    return Encaps_internal(ek.first<kMlKemEncapsKeyBytes>(), m.span());
}

bool check_decaps_key(std::span<const std::uint8_t, kMlKemDecapsKeyBytes> dk) {
    std::uint8_t h[32];
    sha3::sha3_256({dk.subspan(kVecBytes, kMlKemEncapsKeyBytes)}, h);
    std::uint32_t diff = 0;
    // Differences are collected over all 32 bytes, with no exit at the first mismatch.
    for (std::size_t i = 0; i < 32; ++i)
        diff |= std::uint32_t{h[i]} ^ dk[kHashOffset + i];
    return diff == 0;
}

SharedKey Decaps_internal(std::span<const std::uint8_t, kMlKemDecapsKeyBytes> dk,
                          std::span<const std::uint8_t, kMlKemCiphertextBytes> c) {
    const auto dk_pke = dk.subspan<0, kVecBytes>();
    const auto ek = dk.subspan<kVecBytes, kMlKemEncapsKeyBytes>();
    const auto h = dk.subspan<kHashOffset, 32>();
    const auto z = dk.subspan<kZOffset, 32>();

    SecretBytes<32> m;
    pke_decrypt(m.span(), dk_pke, c);
    Scrubbed<std::array<std::uint8_t, 64>> kr;
    // Uses the stored H(ek) instead of hashing ek again, hence the precondition that the hash
    // check has passed.
    g_hash(m.span(), h, kr.v);

    // Implicit-rejection key J(z ‖ c).
    SharedKey rejected;
    // Computed for every ciphertext, before the comparison, so that timing does not show which key
    // is returned.
    sha3::shake256({z, c}, rejected.span());

    Ciphertext again;
    pke_encrypt(again, ek, m.span(), Seed(kr.v.data() + 32, 32));
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < kMlKemCiphertextBytes; ++i)
        diff |= std::uint32_t{again[i]} ^ c[i];
    // mask is 0xff when the ciphertexts differ, 0 when they match.
    const std::uint32_t differs = value_barrier((0u - value_barrier(diff)) >> 31);
    // Example: diff = 3 gives 0 - 3 = 0xfffffffd, whose top bit is 1, so mask is 0xff; diff = 0
    // gives 0. This works because diff never exceeds 255.
    const auto mask = static_cast<std::uint8_t>(0u - differs);
    SharedKey out;
    // With mask 0 the byte of kr stays; with 0xff the two kr terms cancel and the rejection byte
    // remains.
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(kr.v[i] ^ (mask & (kr.v[i] ^ rejected[i])));
    return out;
}

// An error means a bad length or a failed hash check. A ciphertext that fails re-encryption still
// returns a key, so callers notice it only when the two sides' keys disagree.
Result<SharedKey> Decaps(ByteView dk, ByteView c) {
    if (dk.size() != kMlKemDecapsKeyBytes || c.size() != kMlKemCiphertextBytes)
        return Error{"ML-KEM decapsulate failed"};
    const auto key = dk.first<kMlKemDecapsKeyBytes>();
    if (!check_decaps_key(key))
        return Error{"ML-KEM decapsulate failed"};
    return Decaps_internal(key, c.first<kMlKemCiphertextBytes>());
}

} // namespace sorventil::mlkem768
