// Decapsulation of arbitrary ciphertexts must never crash and, unless the input is the one
// valid ciphertext, must give the implicit-rejection key J(z ‖ c).

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mlkem768.hpp"
#include "sha3.hpp"

using namespace sorventil;

namespace {

struct Fixture {
    mlkem768::KeyPair kp;
    mlkem768::Encapsulation valid;
    Fixture()
        : kp(mlkem768::KeyGen_internal(std::array<std::uint8_t, 32>{1}, std::array<std::uint8_t, 32>{2})),
          valid(mlkem768::Encaps_internal(kp.ek, std::array<std::uint8_t, 32>{3})) {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    // Malformed lengths are refused, never read past.
    const auto wrong = mlkem768::Decaps(f.kp.dk.span(), ByteView(data, size));
    if (size != kMlKemCiphertextBytes && wrong.ok())
        std::abort();

    mlkem768::Ciphertext c{};
    std::memcpy(c.data(), data, size < c.size() ? size : c.size());
    const auto key = mlkem768::Decaps_internal(f.kp.dk.span(), c);

    std::array<std::uint8_t, 32> rejected;
    sha3::shake256({f.kp.dk.span().subspan(kMlKemDecapsKeyBytes - 32), c}, rejected);

    const bool is_valid = c == f.valid.c;
    const auto& expected = is_valid ? f.valid.key.span() : std::span<const std::uint8_t, 32>(rejected);
    if (!std::ranges::equal(key.span(), expected))
        std::abort();
    return 0;
}
