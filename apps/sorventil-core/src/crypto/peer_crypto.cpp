// The per-peer handshake (ML-KEM-768 + X25519), the key derivation and the sealed control messages.

#include <cstring>

#include "bytes_be.hpp"
#include "mlkem768.hpp"
#include "primitives.hpp"
#include "sorventil/crypto.hpp"

namespace sorventil {
namespace {

// Both peers must use the same labels; changing any of them makes old and new clients unable
// to talk to each other.
constexpr char kProtocolLabel[] = "sorventil-pq-hybrid-1";
// Separate labels give each direction its own key and nonce prefix, so both sides can count from
// the same numbers without ever sharing a key and nonce pair.
constexpr char kInitiatorToResponder[] = "i->r";
constexpr char kResponderToInitiator[] = "r->i";
// The calls in derive pass 21 and 4 as literal lengths. These checks stop the build if a label is
// edited without them, and the "- 1" leaves the terminating NUL out of what is hashed.
static_assert(sizeof kProtocolLabel - 1 == 21);
static_assert(sizeof kInitiatorToResponder - 1 == 4 && sizeof kResponderToInitiator - 1 == 4);

// Associated data of every sealed control message.
constexpr std::uint8_t kMessageAad[] = {0x02};
constexpr std::size_t kCounterBytes = 8;

std::span<const std::uint8_t> label(const char* text, std::size_t n) {
    return {reinterpret_cast<const std::uint8_t*>(text), n};
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The big-endian length goes in before the id so that neighbouring ids cannot run together: "ab"
// then "c" hashes differently from "a" then "bc".
void hash_id(primitives::Sha256& h, std::string_view id) {
    std::uint8_t len[4];
    be::put32(len, static_cast<std::uint32_t>(id.size()));
    h.update(len);
    h.update(text_bytes(id));
}

// Builds the 12-byte nonce as the 4-byte session prefix followed by the 8 counter bytes exactly as
// they travel in the message, so sender and receiver get the same value without converting the
// counter.
std::array<std::uint8_t, primitives::kNonceBytes> nonce_of(const std::array<std::uint8_t, 4>& prefix,
                                                           const std::uint8_t* counter) {
    std::array<std::uint8_t, primitives::kNonceBytes> n{};
    std::memcpy(n.data(), prefix.data(), 4);
    std::memcpy(n.data() + 4, counter, kCounterBytes);
    return n;
}

} // namespace

// Turns the two shared secrets and the whole handshake into one key set per direction. Both sides
// must pass the ids in initiator, responder order whichever side they are; only the flag differs.
// A change in any id, key or ciphertext changes the transcript hash and so every derived key.
Session derive(bool initiator, std::span<const std::uint8_t, 32> x_shared,
               std::span<const std::uint8_t, 32> kem_shared, std::string_view initiator_id,
               std::string_view responder_id, const Hello& hello, const Reply& reply) {
    std::array<std::uint8_t, 32> th;
    {
        primitives::Sha256 h;
        h.update(label(kProtocolLabel, 21));
        hash_id(h, initiator_id);
        hash_id(h, responder_id);
        // Keys and ciphertext are hashed without a length. That stays unambiguous because respond
        // and finish reject wrong ML-KEM sizes before they call derive.
        h.update(hello.kem_pk);
        h.update(hello.x_pk);
        h.update(reply.x_pk);
        h.update(reply.kem_ct);
        h.final(th);
    }
    // The X25519 secret fills bytes 0 to 31 and the ML-KEM secret bytes 32 to 63. The order is
    // part of the protocol, and the transcript hash serves as the HKDF salt.
    SecretBytes<64> ikm;
    std::memcpy(ikm.data(), x_shared.data(), 32);
    std::memcpy(ikm.data() + 32, kem_shared.data(), 32);
    SecretBytes<32> prk;
    primitives::hkdf_extract(th, ikm.span(), prk.span());
    // Each 36-byte output is a 32-byte AEAD key followed by a 4-byte nonce prefix.
    SecretBytes<36> okm1, okm2;
    if (!primitives::hkdf_expand(prk.span(), label(kInitiatorToResponder, 4), okm1.span()) ||
        !primitives::hkdf_expand(prk.span(), label(kResponderToInitiator, 4), okm2.span()))
        primitives::fatal("hkdf expand");

    // The initiator sends with the "i->r" output and the responder receives with it, so the choice
    // is mirrored on the two sides.
    const SecretBytes<36>& send = initiator ? okm1 : okm2;
    const SecretBytes<36>& recv = initiator ? okm2 : okm1;
    Session s;
    std::memcpy(s.send_key.data(), send.data(), 32);
    std::memcpy(s.send_prefix.data(), send.data() + 32, 4);
    std::memcpy(s.recv_key.data(), recv.data(), 32);
    std::memcpy(s.recv_prefix.data(), recv.data() + 32, 4);
    return s;
}

// The result is the 8-byte counter, the ciphertext and the 16-byte tag; a 5-byte plaintext gives
// 29 bytes. The counter travels in clear but feeds the nonce, so altering it makes authentication
// fail.
Bytes Session::seal(ByteView plaintext) {
    // The counter advances before anything else happens, so a number is not used twice under one
    // key. The increment is not atomic; PeerCrypto::seal calls this with the sessions lock held.
    const std::uint64_t c = send_ctr++;
    Bytes out(kCounterBytes + plaintext.size() + primitives::kTagBytes);
    be::put64(out.data(), c);
    const auto nonce = nonce_of(send_prefix, out.data());
    if (!primitives::aead_seal(send_key.span(), nonce, kMessageAad, plaintext,
                               std::span(out).subspan(kCounterBytes)))
        primitives::fatal("aead encrypt");
    return out;
}

// Accepts messages out of order but each counter only once. Bit d of recv_window stands for
// counter recv_max - d, which covers the newest 64 counters. Rejected input leaves the session
// unchanged.
std::optional<Bytes> Session::open(ByteView sealed) {
    if (sealed.size() < kCounterBytes)
        return std::nullopt;
    const std::uint64_t c = be::get64(sealed.data());
    if (c <= recv_max) {
        const std::uint64_t d = recv_max - c;
        // With recv_max at 100, counter 37 gives d = 63 and can still be accepted, while 36 is too
        // old. Testing d first also keeps the shift below 64, beyond which it would be undefined.
        if (d > 63 || ((recv_window >> d) & 1) != 0)
            return std::nullopt;
    }
    const auto body = sealed.subspan(kCounterBytes);
    // Without this check the subtraction below would wrap around for a short body and ask for a
    // huge buffer.
    if (body.size() < primitives::kTagBytes)
        return std::nullopt;
    Bytes plain(body.size() - primitives::kTagBytes);
    const auto nonce = nonce_of(recv_prefix, sealed.data());
    if (!primitives::aead_open(recv_key.span(), nonce, kMessageAad, body, plain))
        return std::nullopt;
    // The window moves only for messages that authenticated.
    if (c > recv_max) {
        const std::uint64_t s = c - recv_max;
        // Going from 10 to 13 shifts by 3, so the bit for 10 moves to position 3 and bit 0 marks
        // 13. A jump of 64 or more leaves nothing of the old window, and shifting by that much
        // would be undefined, so it restarts at 1.
        recv_window = s <= 63 ? (recv_window << s) | 1 : 1;
        recv_max = c;
    } else {
        recv_window |= std::uint64_t{1} << (recv_max - c);
    }
    return plain;
}

// Creates both fresh key pairs and returns the secret half, to be kept, together with the public
// half, to be sent.
std::pair<Initiator, Hello> Initiator::start(std::string my_id, std::string peer_id) {
    auto kp = mlkem768::KeyGen();
    Initiator ini;
    ini.my_id = std::move(my_id);
    ini.peer_id = std::move(peer_id);
    ini.kem_dk = std::move(kp.dk);
    primitives::random_bytes(ini.x_secret.span());
    Hello hello;
    hello.kem_pk.assign(kp.ek.begin(), kp.ek.end());
    primitives::x25519_public(ini.x_secret.span(), hello.x_pk);
    // A copy stays behind because finish hashes the hello exactly as sent and reuses its X25519
    // public key.
    ini.hello = hello;
    return {std::move(ini), std::move(hello)};
}

// Callable only on an rvalue, since it consumes the handshake: a second reply cannot be run
// against the same secrets.
Result<Session> Initiator::finish(const Reply& reply) && {
    // Taken over here so that the handshake's secrets are wiped when this returns, either way.
    const Initiator self = std::move(*this);
    if (reply.kem_ct.size() != kMlKemCiphertextBytes)
        return Error{"bad ML-KEM ciphertext length"};
    auto kem_shared = mlkem768::Decaps(self.kem_dk.span(), reply.kem_ct);
    if (!kem_shared)
        return Error{"ML-KEM decapsulate failed"};
    SecretBytes<32> x_shared;
    if (!primitives::x25519_shared_known_public(self.x_secret.span(), self.hello.x_pk, reply.x_pk,
                                                x_shared.span()))
        return Error{"X25519 key agreement failed"};
    Session s =
        derive(true, x_shared.span(), kem_shared->span(), self.my_id, self.peer_id, self.hello, reply);
    x_shared.wipe();
    return s;
}

// The responder's half in a single step: it keeps no pending state, because the session is
// complete as soon as the reply exists.
Result<std::pair<Reply, Session>> respond(std::string_view peer_id, std::string_view my_id,
                                          const Hello& hello) {
    if (hello.kem_pk.size() != kMlKemEncapsKeyBytes)
        return Error{"bad ML-KEM enc key length"};
    auto enc = mlkem768::Encaps(hello.kem_pk);
    if (!enc)
        return std::move(enc).error();
    Reply reply;
    reply.kem_ct.assign(enc->c.begin(), enc->c.end());
    SecretBytes<32> x_secret, x_shared;
    primitives::random_bytes(x_secret.span());
    if (!primitives::x25519_public_and_shared(x_secret.span(), hello.x_pk, reply.x_pk, x_shared.span()))
        return Error{"X25519 key agreement failed"};
    // The peer is the initiator here, so its id goes first, matching the order used in finish.
    Session s = derive(false, x_shared.span(), enc->key.span(), peer_id, my_id, hello, reply);
    x_shared.wipe();
    return std::pair<Reply, Session>(std::move(reply), std::move(s));
}

PeerCrypto::PeerCrypto(std::string my_id) : my_id_(std::move(my_id)) {}

// Only the side with the smaller id starts, so two peers with different ids do not both open a
// handshake. A new attempt replaces a pending one and drops the current session, so seal and open
// return nothing until on_reply succeeds.
std::optional<Hello> PeerCrypto::begin(std::string_view peer_id) {
    if (!id_less(my_id_, peer_id))
        return std::nullopt;
    auto [initiator, hello] = Initiator::start(my_id_, std::string(peer_id));
    {
        std::lock_guard lock(pending_mutex_);
        pending_.insert_or_assign(std::string(peer_id), std::move(initiator));
    }
    {
        std::lock_guard lock(sessions_mutex_);
        if (auto it = sessions_.find(peer_id); it != sessions_.end())
            sessions_.erase(it);
    }
    // Structured bindings are not moved implicitly on return; without std::move the hello would be
    // copied.
    return std::move(hello);
}

std::optional<Reply> PeerCrypto::on_hello(std::string_view peer_id, const Hello& hello) {
    if (id_less(my_id_, peer_id))
        return std::nullopt;
    // The costly key work runs before the lock is taken, and a failed hello leaves any existing
    // session in place.
    auto result = respond(peer_id, my_id_, hello);
    if (!result)
        return std::nullopt;
    auto& [reply, session] = *result;
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.insert_or_assign(std::string(peer_id), std::move(session));
    }
    return std::move(reply);
}

// Removes the pending handshake under the lock, then computes without it. The entry is gone even
// if finish fails, so a repeated reply returns false and another try needs a new begin.
bool PeerCrypto::on_reply(std::string_view peer_id, const Reply& reply) {
    std::optional<Initiator> initiator;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(peer_id);
        if (it == pending_.end())
            return false;
        initiator.emplace(std::move(it->second));
        pending_.erase(it);
    }
    auto session = std::move(*initiator).finish(reply);
    initiator.reset();
    if (!session)
        return false;
    std::lock_guard lock(sessions_mutex_);
    sessions_.insert_or_assign(std::string(peer_id), std::move(*session));
    return true;
}

std::optional<Bytes> PeerCrypto::seal(std::string_view peer_id, ByteView plaintext) {
    // Held through the encryption, not just the lookup: sealing changes the counter, and another
    // thread could erase the session meanwhile.
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(peer_id);
    if (it == sessions_.end())
        return std::nullopt;
    return it->second.seal(plaintext);
}

std::optional<Bytes> PeerCrypto::open(std::string_view peer_id, ByteView sealed) {
    // Opening updates the replay window, so it needs the same lock for its whole length.
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(peer_id);
    if (it == sessions_.end())
        return std::nullopt;
    return it->second.open(sealed);
}

bool PeerCrypto::is_secure(std::string_view peer_id) const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.find(peer_id) != sessions_.end();
}

// The two locks are taken one after the other, never nested. begin takes them in the opposite
// order, which would risk a deadlock if either held both at once.
void PeerCrypto::remove(std::string_view peer_id) {
    {
        std::lock_guard lock(sessions_mutex_);
        if (auto it = sessions_.find(peer_id); it != sessions_.end())
            sessions_.erase(it);
    }
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(peer_id); it != pending_.end())
        pending_.erase(it);
}

} // namespace sorventil
