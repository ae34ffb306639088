#pragma once
// End-to-end encryption of the voice engine.
//
// Peers: every pair of participants runs a hybrid handshake (ML-KEM-768 + X25519) over its control
// channel; the resulting Session seals the private control messages with ChaCha20-Poly1305, a send
// counter and a 64-counter replay window. PeerCrypto keeps the sessions and pending handshakes of
// one running engine.
//
// Room: one room key seals every audio frame; RoomAudio holds the sending key and the two newest
// accepted keys.
//
// Key material lives in fixed-size SecretBytes that are wiped when they go away or are moved from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tandrel/result.hpp"

namespace sorventil {

using tandrel::Error;
using tandrel::Result;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMlKemEncapsKeyBytes = 1184;
inline constexpr std::size_t kMlKemDecapsKeyBytes = 2400;
inline constexpr std::size_t kMlKemCiphertextBytes = 1088;
inline constexpr std::size_t kX25519Bytes = 32;
inline constexpr std::size_t kKeyBytes = 32;

// Overwrites memory in a way the optimiser cannot drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

// A fixed-size secret: zero-initialised, wiped on destruction, and wiped in the source of a move.
template <std::size_t N> class SecretBytes {
public:
    SecretBytes() noexcept { bytes_.fill(0); }
    explicit SecretBytes(std::span<const std::uint8_t, N> from) noexcept {
        for (std::size_t i = 0; i < N; ++i)
            bytes_[i] = from[i];
    }
    SecretBytes(const SecretBytes&) noexcept = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(const SecretBytes&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    void wipe() noexcept { wipe_bytes(bytes_.data(), N); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept {
        return std::span<const std::uint8_t, N>(bytes_);
    }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // In constant time: how far two secrets agree says nothing.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        std::uint8_t diff = 0;
        for (std::size_t i = 0; i < N; ++i)
            diff |= static_cast<std::uint8_t>(a.bytes_[i] ^ b.bytes_[i]);
        return diff == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key = SecretBytes<kKeyBytes>;

// User ids compare byte-wise: unsigned bytes of the common prefix, then the shorter id first.
bool id_less(std::string_view a, std::string_view b) noexcept;

// ---- Peer handshake and sessions ----

// kem-hello: what the initiating side sends.
struct Hello {
    Bytes kem_pk;                                  // ML-KEM-768 encapsulation key, 1184 bytes
    std::array<std::uint8_t, kX25519Bytes> x_pk{}; // X25519 public key
};

// kem-reply: what the responding side answers.
struct Reply {
    std::array<std::uint8_t, kX25519Bytes> x_pk{}; // X25519 public key
    Bytes kem_ct;                                  // ML-KEM-768 ciphertext, 1088 bytes
};

// One peer's established keys. Sealed message: counter (8 bytes big-endian) ‖ ciphertext ‖ tag.
class Session {
public:
    Key send_key;
    Key recv_key;
    std::uint64_t send_ctr = 0;
    std::uint64_t recv_max = 0;
    std::uint64_t recv_window = 0; // bit k: counter recv_max - k was accepted
    std::array<std::uint8_t, 4> send_prefix{};
    std::array<std::uint8_t, 4> recv_prefix{};

    Session() = default;
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Bytes seal(ByteView plaintext);
    // Nothing for short input, a replayed or too old counter, or a bad tag; then no state changes.
    std::optional<Bytes> open(ByteView sealed);
};

// A handshake that this side started and that is not answered yet.
class Initiator {
public:
    std::string my_id;
    std::string peer_id;
    Hello hello;
    SecretBytes<kMlKemDecapsKeyBytes> kem_dk;
    SecretBytes<kX25519Bytes> x_secret;

    Initiator(Initiator&&) noexcept = default;
    Initiator& operator=(Initiator&&) noexcept = default;
    Initiator(const Initiator&) = delete;
    Initiator& operator=(const Initiator&) = delete;

    static std::pair<Initiator, Hello> start(std::string my_id, std::string peer_id);
    // Consumes the handshake whether it succeeds or not.
    Result<Session> finish(const Reply& reply) &&;

private:
    Initiator() = default;
};

// Responder side of the handshake.
Result<std::pair<Reply, Session>> respond(std::string_view peer_id, std::string_view my_id,
                                          const Hello& hello);

// Both sides' key derivation: transcript hash, HKDF-SHA256, two directional keys and nonce prefixes.
Session derive(bool initiator, std::span<const std::uint8_t, 32> x_shared,
               std::span<const std::uint8_t, 32> kem_shared, std::string_view initiator_id,
               std::string_view responder_id, const Hello& hello, const Reply& reply);

// All sessions and pending handshakes of one running engine; shared between tasks.
// Lock order: the two mutexes are never held together.
class PeerCrypto {
public:
    explicit PeerCrypto(std::string my_id);
    PeerCrypto(const PeerCrypto&) = delete;
    PeerCrypto& operator=(const PeerCrypto&) = delete;

    const std::string& my_id() const noexcept { return my_id_; }

    // Only the side with the byte-wise smaller id initiates; drops any session with the peer.
    std::optional<Hello> begin(std::string_view peer_id);
    std::optional<Reply> on_hello(std::string_view peer_id, const Hello& hello);
    bool on_reply(std::string_view peer_id, const Reply& reply);
    std::optional<Bytes> seal(std::string_view peer_id, ByteView plaintext);
    std::optional<Bytes> open(std::string_view peer_id, ByteView sealed);
    bool is_secure(std::string_view peer_id) const;
    void remove(std::string_view peer_id);

private:
    std::string my_id_;
    mutable std::mutex sessions_mutex_;
    std::map<std::string, Session, std::less<>> sessions_;
    std::mutex pending_mutex_;
    std::map<std::string, Initiator, std::less<>> pending_;
};

// ---- Room keys and audio frames ----

// Associated data of an audio frame: 0x01 followed by the sender's user id.
Bytes room_aad(std::string_view sender_id);

struct RoomKey {
    std::string creator; // breaks ties between keys of one generation
    Key key;
    std::uint32_t gen = 0;

    static RoomKey generate(std::uint32_t gen, std::string creator);
    // nonce (12 random bytes) ‖ ciphertext ‖ tag
    Bytes seal_audio(std::string_view sender_id, ByteView payload) const;
    std::optional<Bytes> open_audio(std::string_view sender_id, ByteView sealed) const;
};

// Audio frame: 0x00 ‖ payload, or 0x01 ‖ generation (4 bytes big-endian) ‖ nonce ‖ ciphertext ‖ tag.
// Lock order: current before previous, current or previous before send.
class RoomAudio {
public:
    RoomAudio() = default;
    RoomAudio(const RoomAudio&) = delete;
    RoomAudio& operator=(const RoomAudio&) = delete;

    Bytes seal_outbound(std::string_view my_id, ByteView payload) const;
    std::optional<Bytes> open_inbound(std::string_view sender_id, ByteView frame) const;
    bool stage(RoomKey key);
    void promote(std::uint32_t gen);
    std::optional<std::uint32_t> generation() const;
    std::optional<std::uint32_t> sending_generation() const;
    bool has_send() const;
    std::optional<RoomKey> current() const;

private:
    mutable std::mutex send_mutex_;
    std::optional<RoomKey> send_slot_;
    mutable std::mutex current_mutex_;
    std::optional<RoomKey> current_slot_;
    mutable std::mutex previous_mutex_;
    std::optional<RoomKey> previous_slot_;
};

} // namespace sorventil
