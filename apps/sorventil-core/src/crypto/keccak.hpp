#pragma once
// Keccak-f[1600] and the four SHA-3 functions that ML-KEM needs. Our own sponge because the
// matrix sampling squeezes SHAKE-128 block by block, which OpenSSL 3.0's EVP interface cannot do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorventil::keccak {

void permute(std::array<std::uint64_t, 25>& state) noexcept;

// One sponge with a fixed rate and domain byte: absorb everything, then squeeze whole blocks or bytes.
class Sponge {
public:
    Sponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}
    ~Sponge();
    Sponge(const Sponge&) = delete;
    Sponge& operator=(const Sponge&) = delete;

    void absorb(std::span<const std::uint8_t> in) noexcept;
    // Pads and switches to squeezing; called once, before the first squeeze.
    void finish() noexcept;
    // Squeezes exactly out.size() bytes, continuing where the previous squeeze stopped.
    void squeeze(std::span<std::uint8_t> out) noexcept;
    std::size_t rate() const noexcept { return rate_; }

private:
    std::array<std::uint64_t, 25> state_{};
    std::size_t rate_;
    std::size_t pos_ = 0;
    std::uint8_t domain_;
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

inline Sponge shake128() noexcept {
    return Sponge(kShake128Rate, 0x1f);
}
inline Sponge shake256() noexcept {
    return Sponge(kShake256Rate, 0x1f);
}

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept;
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

} // namespace sorventil::keccak
