// The OpenSSL-backed primitives against their RFC test vectors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "primitives.hpp"
#include "test_data.hpp"

namespace {

using namespace sorventil::primitives;
using crypto_test::hex;
using Bytes = std::vector<std::uint8_t>;

// The returned span borrows b's storage, so the vector must outlive every use of it. The size
// check makes a vector-file field of the wrong length show up as a test failure.
template <std::size_t N> std::span<const std::uint8_t, N> fixed(const Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

// "RANGE:00-4f" stands for the bytes 0x00, 0x01, … 0x4f.
Bytes bytes_field(const std::string& text) {
    // Text without the prefix is plain hex. With it, characters 6-7 and 9-10 are the two inclusive
    // bounds in hex, so "RANGE:00-4f" gives from = 0, to = 79 and 80 bytes.
    if (text.rfind("RANGE:", 0) != 0)
        return hex(text);
    const int from = std::stoi(text.substr(6, 2), nullptr, 16),
              to = std::stoi(text.substr(9, 2), nullptr, 16);
    Bytes out;
    // The counter is an int so that an upper bound of ff still ends the loop; a byte counter would
    // wrap from 255 to 0.
    for (int b = from; b <= to; ++b)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Expects the exchange to succeed, so a case that must be refused has to call x25519_shared
// directly.
Bytes x25519(const Bytes& scalar, const Bytes& u) {
    Bytes out(32);
    EXPECT_TRUE(x25519_shared(fixed<32>(scalar), fixed<32>(u), std::span<std::uint8_t, 32>(out)));
    return out;
}

class RfcVectors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { doc_ = crypto_test::read_json("rfc-vectors.json"); }
    static inline nlohmann::json doc_;
};

TEST_F(RfcVectors, X25519ScalarMultiplication) {
    for (const auto& t : doc_["x25519_rfc7748"]["scalarmult"])
        EXPECT_EQ(x25519(hex(t["scalar"]), hex(t["u"])), hex(t["out"]));
}

TEST_F(RfcVectors, X25519IteratedOneAndThousandTimes) {
    const auto& it = doc_["x25519_rfc7748"]["iterated"];
    Bytes k = hex(it["start_k_and_u"]), u = k;
    // Each round's old scalar becomes the next u and the result becomes the next scalar. The
    // result goes into next first because both old values are its inputs.
    for (int i = 1; i <= 1000; ++i) {
        Bytes next = x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(k, hex(it["after_1"]));
        }
    }
    EXPECT_EQ(k, hex(it["after_1000"]));
}

TEST_F(RfcVectors, X25519AliceAndBob) {
    const auto& dh = doc_["x25519_rfc7748"]["dh"];
    const Bytes a = hex(dh["alice_priv"]), b = hex(dh["bob_priv"]);
    Bytes a_pub(32), b_pub(32);
    x25519_public(fixed<32>(a), std::span<std::uint8_t, 32>(a_pub));
    x25519_public(fixed<32>(b), std::span<std::uint8_t, 32>(b_pub));
    EXPECT_EQ(a_pub, hex(dh["alice_pub"]));
    EXPECT_EQ(b_pub, hex(dh["bob_pub"]));
    // Each side combines its own private key with the public key computed above, so both orders
    // must reach the same shared value.
    EXPECT_EQ(x25519(a, b_pub), hex(dh["shared"]));
    EXPECT_EQ(x25519(b, a_pub), hex(dh["shared"]));
}

TEST(X25519, SmallOrderPeerKeyIsRefused) {
    const Bytes secret(32, 0x42), zero(32, 0);
    // The 0xaa fill proves that the refused call itself overwrites the buffer with zeros.
    Bytes out(32, 0xaa);
    EXPECT_FALSE(x25519_shared(fixed<32>(secret), fixed<32>(zero), std::span<std::uint8_t, 32>(out)));
    EXPECT_EQ(out, Bytes(32, 0));
}

TEST_F(RfcVectors, ChaCha20Poly1305SealAndOpen) {
    const auto& v = doc_["chacha20poly1305_rfc8439"];
    const Bytes key = hex(v["key"]), nonce = hex(v["nonce"]), aad = hex(v["aad"]);
    const std::string text = v["plaintext_ascii"];
    const Bytes plain(text.begin(), text.end());
    Bytes expected = hex(v["ciphertext"]);
    const Bytes tag = hex(v["tag"]);
    // Sealing writes the tag straight after the ciphertext in one buffer, so the expected value is
    // joined the same way.
    expected.insert(expected.end(), tag.begin(), tag.end());

    Bytes sealed(plain.size() + kTagBytes);
    ASSERT_TRUE(aead_seal(fixed<32>(key), fixed<12>(nonce), aad, plain, sealed));
    EXPECT_EQ(sealed, expected);

    Bytes opened(plain.size());
    ASSERT_TRUE(aead_open(fixed<32>(key), fixed<12>(nonce), aad, sealed, opened));
    EXPECT_EQ(opened, plain);

    // Index 0 hits the ciphertext and plain.size() + 3 the fourth tag byte. In the first round
    // opened still holds the real plaintext, so the zero check shows that a failed open clears it.
    for (std::size_t flip : {std::size_t{0}, plain.size() + 3}) {
        Bytes bad = sealed;
        bad[flip] ^= 0x01;
        EXPECT_FALSE(aead_open(fixed<32>(key), fixed<12>(nonce), aad, bad, opened));
        EXPECT_EQ(opened, Bytes(plain.size(), 0)); // nothing unauthenticated is left behind
    }
    Bytes wrong_aad = aad;
    wrong_aad.back() ^= 0x80;
    EXPECT_FALSE(aead_open(fixed<32>(key), fixed<12>(nonce), wrong_aad, sealed, opened));
}

TEST_F(RfcVectors, HkdfSha256Cases1To3) {
    for (const auto& t : doc_["hkdf_sha256_rfc5869"]["cases"]) {
        const Bytes ikm = bytes_field(t["ikm"]), salt = bytes_field(t["salt"]), info = bytes_field(t["info"]);
        Bytes prk(32), okm(t["L"].get<std::size_t>());
        // Salt comes before the input keying material; both are plain byte vectors, so swapping
        // them would still compile.
        hkdf_extract(salt, ikm, std::span<std::uint8_t, 32>(prk));
        EXPECT_EQ(prk, hex(t["prk"]));
        ASSERT_TRUE(hkdf_expand(prk, info, okm));
        EXPECT_EQ(okm, hex(t["okm"]));
    }
}

TEST(Sha256, KnownDigestWholeAndIncremental) {
    const Bytes abc = {'a', 'b', 'c'};
    Bytes whole(32), in_parts(32);
    sha256(abc, std::span<std::uint8_t, 32>(whole));
    Sha256 h;
    // Feeding "a" and then "bc" shows that the hash state carries over between updates.
    h.update(std::span(abc).first(1));
    h.update(std::span(abc).subspan(1));
    h.final(std::span<std::uint8_t, 32>(in_parts));
    EXPECT_EQ(whole, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(in_parts, whole);
}

} // namespace
