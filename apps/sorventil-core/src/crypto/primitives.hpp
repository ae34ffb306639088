#pragma once
// The primitives that come from OpenSSL's libcrypto: the operating system's random source,
// X25519, SHA-256, HKDF-SHA256 and ChaCha20-Poly1305. Nothing outside src/crypto sees OpenSSL.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorventil::primitives {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Stops the program: for failures that cannot happen with valid sizes (a broken library).
[[noreturn]] void fatal(const char* what) noexcept;

void random_bytes(std::span<std::uint8_t> out) noexcept;
// A fresh 12-byte nonce for an audio frame. Nonces are public, so they come from a per-thread
// buffer that is refilled from the random source in bulk: one draw per frame costs more than
// the frame's whole encryption.
void random_nonce(std::span<std::uint8_t, kNonceBytes> out) noexcept;

void x25519_public(std::span<const std::uint8_t, 32> secret, std::span<std::uint8_t, 32> out) noexcept;
// False when the library refuses the peer key (an all-zero result from a small-order point).
bool x25519_shared(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer_public,
                   std::span<std::uint8_t, 32> out) noexcept;
// The same with the own public key already known (computed when the secret was made): loading
// the secret alone would make the library compute it again.
bool x25519_shared_known_public(std::span<const std::uint8_t, 32> secret,
                                std::span<const std::uint8_t, 32> own_public,
                                std::span<const std::uint8_t, 32> peer_public,
                                std::span<std::uint8_t, 32> out) noexcept;
// Both at once from one key object (the library computes the public key whenever it loads a
// secret, so this saves a scalar multiplication over calling the two above).
bool x25519_public_and_shared(std::span<const std::uint8_t, 32> secret,
                              std::span<const std::uint8_t, 32> peer_public,
                              std::span<std::uint8_t, 32> public_out,
                              std::span<std::uint8_t, 32> shared_out) noexcept;

// Incremental SHA-256.
class Sha256 {
public:
    Sha256() noexcept;
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data) noexcept;
    void final(std::span<std::uint8_t, 32> out) noexcept;

private:
    void* ctx_;
};

void sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) noexcept;

void hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, 32> prk) noexcept;
bool hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) noexcept;

// out receives ciphertext ‖ tag and must be plaintext.size() + 16 bytes long. False on a library failure.
bool aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::span<std::uint8_t> out) noexcept;
// sealed is ciphertext ‖ tag (at least 16 bytes); out must be sealed.size() - 16 bytes long.
// False when authentication fails; out is then wiped.
bool aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::span<std::uint8_t> out) noexcept;

} // namespace sorventil::primitives
