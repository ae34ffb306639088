// ML-KEM-768 against the NIST ACVP sets and the known hard cases (re-encryption compare,
// long matrix sampling, out-of-range coefficients in the encapsulation key).

#include <gtest/gtest.h>

#include <vector>

#include "mlkem768.hpp"
#include "sha3.hpp"
#include "test_data.hpp"

namespace {

using namespace sorventil;
using crypto_test::hex;
using Bytes = std::vector<std::uint8_t>;

// Copies into a plain vector, so that results of different types compare by value with the decoded
// test data.
template <std::size_t N> Bytes bytes_of(const SecretBytes<N>& s) {
    return Bytes(s.data(), s.data() + N);
}
template <std::size_t N> Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}
// Turns a run-time length into the static extent the _internal functions take. The span borrows
// b's storage, so b must outlive the call that uses it.
template <std::size_t N> std::span<const std::uint8_t, N> fixed(const Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

// Computes the key that a rejected ciphertext yields: SHAKE-256 over z, the last 32 bytes of the
// decapsulation key, followed by the whole ciphertext, cut to 32 bytes.
Bytes implicit_rejection_key(const Bytes& dk, const Bytes& c) {
    Bytes out(32);
    sha3::shake256({std::span(dk).last(32), c}, out);
    return out;
}

// Passing d and z in replaces the random draw, which makes the key pair reproducible byte for
// byte. The count is checked first because a file with no tests would otherwise pass without
// running the loop body.
TEST(MlKemVectors, KeyGenMatchesAcvp) {
    const auto doc = crypto_test::read_json("keygen.json");
    ASSERT_EQ(doc["tests"].size(), 25u);
    for (const auto& t : doc["tests"]) {
        SCOPED_TRACE(t["tcId"].get<int>());
        const Bytes d = hex(t["d"]), z = hex(t["z"]);
        const auto kp = mlkem768::KeyGen_internal(fixed<32>(d), fixed<32>(z));
        EXPECT_EQ(bytes_of(kp.ek), hex(t["ek"]));
        EXPECT_EQ(bytes_of(kp.dk), hex(t["dk"]));
    }
}

TEST(MlKemVectors, EncapsMatchesAcvpAndDecapsRecoversKey) {
    const auto doc = crypto_test::read_json("encaps.json");
    ASSERT_EQ(doc["tests"].size(), 25u);
    for (const auto& t : doc["tests"]) {
        SCOPED_TRACE(t["tcId"].get<int>());
        const Bytes ek = hex(t["ek"]), m = hex(t["m"]), dk = hex(t["dk"]);
        // Encaps_internal is called directly with the vector's m, so the key check is made here as
        // a separate step.
        ASSERT_TRUE(mlkem768::check_encaps_key(ek));
        const auto enc = mlkem768::Encaps_internal(fixed<kMlKemEncapsKeyBytes>(ek), fixed<32>(m));
        EXPECT_EQ(bytes_of(enc.c), hex(t["c"]));
        EXPECT_EQ(bytes_of(enc.key), hex(t["k"]));
        // The public Decaps takes the stored ciphertext rather than enc.c, so a wrong
        // encapsulation does not also upset this check.
        const auto dec = mlkem768::Decaps(dk, hex(t["c"]));
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(bytes_of(*dec), hex(t["k"]));
    }
}

TEST(MlKemVectors, DecapsMatchesAcvpIncludingImplicitRejection) {
    const auto doc = crypto_test::read_json("decaps.json");
    const Bytes dk = hex(doc["dk"]);
    ASSERT_EQ(doc["tests"].size(), 10u);
    int rejected = 0;
    for (const auto& t : doc["tests"]) {
        SCOPED_TRACE(t["tcId"].get<int>());
        const Bytes c = hex(t["c"]), k = hex(t["k"]);
        const auto dec = mlkem768::Decaps(dk, c);
        // A modified ciphertext is no error to the caller: Decaps still returns ok with a key, and
        // only the key's value differs.
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(bytes_of(*dec), k);
        const bool modified = t["reason"] == "modify ciphertext";
        // The expected key of a modified ciphertext is J(z ‖ c); of an intact one it is not.
        EXPECT_EQ(implicit_rejection_key(dk, c) == k, modified);
        rejected += modified;
    }
    // Five of the ten cases must be modified ones, so both the accepting and the rejecting path
    // are known to have run.
    EXPECT_EQ(rejected, 5);
}

TEST(MlKemVectors, ReEncryptionCompareLooksAtEveryByte) {
    auto v = crypto_test::read_assignments("strcmp_ML-KEM-768.txt");
    const auto dec = mlkem768::Decaps(v["dk"], v["c"]);
    // Success alone says little here, since a ciphertext that fails the re-encryption compare also
    // returns ok; the comparison with K is what decides.
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(bytes_of(*dec), v["K"]);
}

// Matrix coefficients come from rejection sampling, so some seeds need more SHAKE-128 output than
// usual, and a sampler with too short a fixed buffer would go wrong on them. Each stage feeds on
// the result of the one before, and the checks in between show which stage diverged first.
TEST(MlKemVectors, UnluckyMatrixSampling) {
    auto v = crypto_test::read_assignments("unluckysample_ML-KEM-768.fips203final.txt");
    const auto kp = mlkem768::KeyGen_internal(fixed<32>(v["d"]), fixed<32>(v["z"]));
    EXPECT_EQ(bytes_of(kp.ek), v["ek"]);
    EXPECT_EQ(bytes_of(kp.dk), v["dk"]);
    const auto enc = mlkem768::Encaps_internal(kp.ek, fixed<32>(v["m"]));
    EXPECT_EQ(bytes_of(enc.c), v["c"]);
    EXPECT_EQ(bytes_of(enc.key), v["K"]);
    const auto dec = mlkem768::Decaps_internal(kp.dk.span(), enc.c);
    EXPECT_EQ(bytes_of(dec), v["K"]);
}

TEST(MlKemVectors, EveryOutOfRangeCoefficientIsRejected) {
    const auto lines = crypto_test::read_gz_lines("modulus_ML-KEM-768.txt.gz");
    ASSERT_EQ(lines.size(), 780u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes ek = hex(lines[i]);
        // With the length known to be right, the refusals below can only come from the contents of
        // the key. Encaps confirms it by its message, which differs from the one for a wrong
        // length.
        ASSERT_EQ(ek.size(), kMlKemEncapsKeyBytes);
        EXPECT_FALSE(mlkem768::check_encaps_key(ek));
        const auto enc = mlkem768::Encaps(ek);
        ASSERT_FALSE(enc.ok());
        EXPECT_EQ(enc.error().message, "ML-KEM encapsulate failed");
    }
}

// Covers the public functions that draw their own randomness, where no fixed output can be
// expected; the two sides agreeing on the key is the only thing to compare.
TEST(MlKem, RandomRoundTripsAgree) {
    for (int i = 0; i < 5; ++i) {
        const auto kp = mlkem768::KeyGen();
        const auto enc = mlkem768::Encaps(kp.ek);
        ASSERT_TRUE(enc.ok());
        const auto dec = mlkem768::Decaps(bytes_of(kp.dk), enc->c);
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(bytes_of(*dec), bytes_of(enc->key));
    }
}

TEST(MlKem, MalformedInputsAreRefused) {
    const auto kp = mlkem768::KeyGen();
    const Bytes ek = bytes_of(kp.ek);
    const auto short_ek = mlkem768::Encaps(std::span(ek).first(ek.size() - 1));
    ASSERT_FALSE(short_ek.ok());
    EXPECT_EQ(short_ek.error().message, "bad ML-KEM enc key length");

    const auto enc = mlkem768::Encaps(ek);
    ASSERT_TRUE(enc.ok());
    Bytes dk = bytes_of(kp.dk);
    // A decapsulation key whose embedded encapsulation key no longer matches its hash.
    dk[1152 + 7] ^= 1;
    // The damaged byte is 1159: the secret vector fills bytes 0 to 1151, so this is byte 7 of the
    // embedded encapsulation key. The key keeps its length, and the stored hash is what gives the
    // change away.
    const auto tampered = mlkem768::Decaps(dk, enc->c);
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error().message, "ML-KEM decapsulate failed");
    // One byte short of the 1088 a ciphertext has. The intact key is used again so that the length
    // is the only reason to refuse.
    EXPECT_FALSE(mlkem768::Decaps(bytes_of(kp.dk), std::span(enc->c).first(1087)).ok());
}

} // namespace
