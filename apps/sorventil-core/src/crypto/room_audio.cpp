// Room keys and the sealed audio frames they protect.

#include <cstring>

#include "bytes_be.hpp"
#include "primitives.hpp"
#include "sorventil/crypto.hpp"

namespace sorventil {
namespace {

// The first byte of a frame picks its layout: plain is this byte and then the payload, sealed is
// this byte, a 4-byte generation, nonce, ciphertext and tag. seal_outbound and open_inbound must
// agree on it.
constexpr std::uint8_t kFramePlain = 0x00;
constexpr std::uint8_t kFrameSealed = 0x01;
constexpr std::size_t kGenBytes = 4;
constexpr std::size_t kSealOverhead = primitives::kNonceBytes + primitives::kTagBytes;

// room_aad without a heap allocation for ids of ordinary length; this runs for every frame.
class Aad {
public:
    explicit Aad(std::string_view sender_id) {
        // The marker byte takes one place, so ids up to 127 bytes stay inline. A 36-byte id gives
        // 37 bytes of associated data, a 128-byte id goes to the heap. Both paths must yield the
        // same bytes as room_aad, or frames would fail to authenticate.
        if (1 + sender_id.size() <= inline_.size()) {
            inline_[0] = 0x01;
            if (!sender_id.empty())
                std::memcpy(inline_.data() + 1, sender_id.data(), sender_id.size());
            view_ = std::span<const std::uint8_t>(inline_.data(), 1 + sender_id.size());
        } else {
            heap_ = room_aad(sender_id);
            view_ = heap_;
        }
    }
    std::span<const std::uint8_t> bytes() const { return view_; }

private:
    std::array<std::uint8_t, 128> inline_;
    Bytes heap_;
    // Points into this object's own inline_ or heap_, so a copied Aad would still view the
    // original's bytes.
    std::span<const std::uint8_t> view_;
};

// out: nonce ‖ ciphertext ‖ tag, exactly payload.size() + 28 bytes.
void seal_into(const RoomKey& key, std::string_view sender_id, ByteView payload,
               std::span<std::uint8_t> out) {
    const auto nonce = out.first<primitives::kNonceBytes>();
    primitives::random_nonce(nonce);
    // The temporary Aad lives until the whole condition has been evaluated, so its view stays
    // valid during the call.
    if (!primitives::aead_seal(key.key.span(), nonce, Aad(sender_id).bytes(), payload,
                               out.subspan(primitives::kNonceBytes)))
        primitives::fatal("aead encrypt");
}

} // namespace

Bytes room_aad(std::string_view sender_id) {
    Bytes aad;
    aad.reserve(1 + sender_id.size());
    aad.push_back(0x01);
    aad.insert(aad.end(), sender_id.begin(), sender_id.end());
    return aad;
}

// The creator is kept beside the key because stage uses it to break a tie between two keys of one
// generation.
RoomKey RoomKey::generate(std::uint32_t gen, std::string creator) {
    RoomKey k;
    k.creator = std::move(creator);
    primitives::random_bytes(k.key.span());
    k.gen = gen;
    return k;
}

Bytes RoomKey::seal_audio(std::string_view sender_id, ByteView payload) const {
    Bytes out(payload.size() + kSealOverhead);
    seal_into(*this, sender_id, payload, out);
    return out;
}

std::optional<Bytes> RoomKey::open_audio(std::string_view sender_id, ByteView sealed) const {
    // Shorter than a nonce and a tag: nothing can authenticate.
    if (sealed.size() < kSealOverhead)
        return std::nullopt;
    const auto nonce = sealed.first<primitives::kNonceBytes>();
    // Exactly 28 sealed bytes are accepted here and stand for an empty payload.
    Bytes payload(sealed.size() - kSealOverhead);
    if (!primitives::aead_open(key.span(), nonce, Aad(sender_id).bytes(),
                               sealed.subspan(primitives::kNonceBytes), payload))
        return std::nullopt;
    return payload;
}

Bytes RoomAudio::seal_outbound(std::string_view my_id, ByteView payload) const {
    std::lock_guard lock(send_mutex_);
    if (!send_slot_) {
        Bytes frame(1 + payload.size());
        frame[0] = kFramePlain;
        if (!payload.empty())
            std::memcpy(frame.data() + 1, payload.data(), payload.size());
        return frame;
    }
    // With a 100-byte payload the frame is 1 + 4 + 100 + 28 = 133 bytes.
    Bytes frame(1 + kGenBytes + payload.size() + kSealOverhead);
    frame[0] = kFrameSealed;
    be::put32(frame.data() + 1, send_slot_->gen);
    seal_into(*send_slot_, my_id, payload, std::span(frame).subspan(1 + kGenBytes));
    return frame;
}

std::optional<Bytes> RoomAudio::open_inbound(std::string_view sender_id, ByteView frame) const {
    if (frame.empty())
        return std::nullopt;
    if (frame[0] == kFramePlain)
        return Bytes(frame.begin() + 1, frame.end());
    // The length is checked before the generation is read. A frame of exactly 5 bytes passes here
    // with an empty sealed part, which open_audio then refuses as too short.
    if (frame[0] != kFrameSealed || frame.size() < 1 + kGenBytes)
        return std::nullopt;
    const std::uint32_t gen = be::get32(frame.data() + 1);
    const auto sealed = frame.subspan(1 + kGenBytes);
    {
        std::lock_guard lock(current_mutex_);
        if (current_slot_ && current_slot_->gen == gen)
            if (auto payload = current_slot_->open_audio(sender_id, sealed))
                return payload;
    }
    // Also after a failed current key: two keys of one generation from different creators can
    // be held at once.
    std::lock_guard lock(previous_mutex_);
    if (previous_slot_ && previous_slot_->gen == gen)
        return previous_slot_->open_audio(sender_id, sealed);
    return std::nullopt;
}

// Returns whether the key became current. A higher generation wins, and on a tie the creator that
// id_less puts first, so clients that receive the same two keys in different order settle on the
// same one. With generation 5 held, 6 is accepted and 4 refused. The send slot is left alone until
// promote.
bool RoomAudio::stage(RoomKey key) {
    std::lock_guard lock(current_mutex_);
    if (!current_slot_) {
        current_slot_ = std::move(key);
        return true;
    }
    const RoomKey& cur = *current_slot_;
    const bool accepted = key.gen > cur.gen || (key.gen == cur.gen && id_less(key.creator, cur.creator));
    if (!accepted)
        return false;
    {
        // Taken while current_mutex_ is held. Locks nest in the order current, previous, send, and
        // taking them the other way round elsewhere could deadlock.
        std::lock_guard previous_lock(previous_mutex_);
        // The replaced key stays available to open_inbound for frames still sealed with it. The
        // one before it is dropped, so at most two keys can open frames.
        previous_slot_ = std::move(current_slot_);
    }
    current_slot_ = std::move(key);
    return true;
}

// Copies the staged key of this generation into the send slot. If neither slot holds the
// generation, because newer keys have pushed it out, sending goes on unchanged.
void RoomAudio::promote(std::uint32_t gen) {
    {
        std::lock_guard lock(current_mutex_);
        if (current_slot_ && current_slot_->gen == gen) {
            std::lock_guard send_lock(send_mutex_);
            send_slot_ = *current_slot_;
            return;
        }
    }
    // A newer key may have been staged since this generation was, which moves the wanted key to
    // the previous slot.
    std::lock_guard lock(previous_mutex_);
    if (previous_slot_ && previous_slot_->gen == gen) {
        std::lock_guard send_lock(send_mutex_);
        send_slot_ = *previous_slot_;
    }
}

std::optional<std::uint32_t> RoomAudio::generation() const {
    std::lock_guard lock(current_mutex_);
    if (!current_slot_)
        return std::nullopt;
    return current_slot_->gen;
}

std::optional<std::uint32_t> RoomAudio::sending_generation() const {
    std::lock_guard lock(send_mutex_);
    if (!send_slot_)
        return std::nullopt;
    return send_slot_->gen;
}

bool RoomAudio::has_send() const {
    std::lock_guard lock(send_mutex_);
    return send_slot_.has_value();
}

std::optional<RoomKey> RoomAudio::current() const {
    std::lock_guard lock(current_mutex_);
    return current_slot_;
}

} // namespace sorventil
