// Runs under valgrind's memcheck with the secrets marked as undefined memory: memcheck then
// reports every branch and every memory index that depends on them. Encapsulation (the message
// m is secret) and decapsulation (the secret vector and the rejection seed z are secret, for a
// valid and for a modified ciphertext) must produce no such report.

#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdio>

#include "mlkem768.hpp"

using namespace sorventil;

int main() {
    std::array<std::uint8_t, 32> d{1}, z{2}, m{3};
    const auto kp = mlkem768::KeyGen_internal(d, z);
    const auto valid = mlkem768::Encaps_internal(kp.ek, m);
    mlkem768::Ciphertext modified = valid.c;
    modified[5] ^= 1;

    VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
    auto enc = mlkem768::Encaps_internal(kp.ek, m);

    constexpr std::size_t kSecretVector = 1152, kZ = kMlKemDecapsKeyBytes - 32;
    VALGRIND_MAKE_MEM_UNDEFINED(kp.dk.data(), kSecretVector);
    VALGRIND_MAKE_MEM_UNDEFINED(kp.dk.data() + kZ, 32);
    auto accepted = mlkem768::Decaps_internal(kp.dk.span(), valid.c);
    auto rejected = mlkem768::Decaps_internal(kp.dk.span(), modified);

    // Declassify the results only to check that the run did what it should.
    VALGRIND_MAKE_MEM_DEFINED(enc.key.data(), 32);
    VALGRIND_MAKE_MEM_DEFINED(accepted.data(), 32);
    VALGRIND_MAKE_MEM_DEFINED(rejected.data(), 32);
    const bool ok = std::equal(accepted.data(), accepted.data() + 32, valid.key.data()) &&
                    std::equal(enc.key.data(), enc.key.data() + 32, valid.key.data()) &&
                    !std::equal(rejected.data(), rejected.data() + 32, valid.key.data());
    std::puts(ok ? "constant-time check ran" : "unexpected keys");
    return ok ? 0 : 1;
}
