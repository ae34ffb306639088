#pragma once
// ML-KEM-768 (FIPS 203). Everything that touches secret values runs in constant time: no branch
// and no memory index depends on a secret; the re-encryption check and the choice of the
// implicit-rejection key are masked selects. The *_internal functions take their randomness as
// arguments so that known-answer tests can drive them.

#include <array>
#include <cstdint>
#include <span>

#include "sorventil/crypto.hpp"

namespace sorventil::mlkem768 {

using EncapsKey = std::array<std::uint8_t, kMlKemEncapsKeyBytes>;
using DecapsKey = SecretBytes<kMlKemDecapsKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kMlKemCiphertextBytes>;
using SharedKey = SecretBytes<32>;
using Seed = std::span<const std::uint8_t, 32>;

struct KeyPair {
    EncapsKey ek;
    DecapsKey dk;
};

struct Encapsulation {
    SharedKey key;
    Ciphertext c;
};

KeyPair KeyGen_internal(Seed d, Seed z);
// Key pair from the operating system's random source.
KeyPair KeyGen();

// ek must have passed check_encaps_key.
Encapsulation Encaps_internal(std::span<const std::uint8_t, kMlKemEncapsKeyBytes> ek, Seed m);
// Length and modulus check: every coefficient of the encoded vector must be below q.
bool check_encaps_key(ByteView ek);
// Checks ek, then encapsulates with fresh randomness.
Result<Encapsulation> Encaps(ByteView ek);

// The hash check: the stored H(ek) must match the embedded ek.
bool check_decaps_key(std::span<const std::uint8_t, kMlKemDecapsKeyBytes> dk);
// dk must have passed check_decaps_key. A ciphertext that does not re-encrypt to itself yields the
// implicit-rejection key J(z ‖ c).
SharedKey Decaps_internal(std::span<const std::uint8_t, kMlKemDecapsKeyBytes> dk,
                          std::span<const std::uint8_t, kMlKemCiphertextBytes> c);
// Length checks and the hash check, then decapsulation.
Result<SharedKey> Decaps(ByteView dk, ByteView c);

} // namespace sorventil::mlkem768
