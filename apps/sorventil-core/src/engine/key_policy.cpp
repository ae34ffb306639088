// The room-key policy: the authority makes and hands out the room keys, everybody else adopts keys
// only from the participant it sees as the authority and only within a bounded step of generations.
// A new key seals at once when there is no sending key yet, otherwise 400 ms later.

#include <chrono>
#include <limits>

#include "task.hpp"

namespace sorventil::engine {

namespace {

constexpr std::uint32_t kMaxGen = std::numeric_limits<std::uint32_t>::max();
constexpr auto kPromotionDelay = std::chrono::milliseconds(400);

asio::awaitable<void> promote_later(std::shared_ptr<EngineClock> clock, Sender<std::uint32_t> tx,
                                    std::uint32_t gen, std::shared_ptr<void> session) {
    co_await sleep_for(std::move(clock), kPromotionDelay);
    // The engine may have ended meanwhile; then nobody takes it.
    (void)tx.send(gen);
    session.reset();
}

} // namespace

std::uint32_t next_generation(std::uint32_t max_key_gen) {
    return max_key_gen == kMaxGen ? kMaxGen : max_key_gen + 1;
}

std::uint32_t key_acceptance_limit(std::uint32_t max_key_gen) {
    return max_key_gen > kMaxGen - kKeyWindow ? kMaxGen : max_key_gen + kKeyWindow;
}

void EngineTask::notify_room_audio(std::optional<std::uint32_t> gen, bool authority) const {
    notify(UiEvent::RoomAudio{gen, authority});
}

void EngineTask::adopt_room_key(RoomKey key) {
    const bool had_send = io_.room->has_send();
    if (!io_.room->stage(std::move(key)))
        return;
    const auto g = io_.room->generation();
    if (!g)
        return;
    max_key_gen_ = std::max(max_key_gen_, *g);
    if (!had_send) {
        io_.room->promote(*g);
        return;
    }
    // Receivers open the new generation as soon as they have staged it; sending follows once
    // everybody has had the time to stage it.
    spawn(promote_later(io_.clock, io_.promote_tx, *g, io_.session));
}

void EngineTask::rotate_room_key() {
    adopt_room_key(RoomKey::generate(next_generation(max_key_gen_), io_.rejoin.user_id));
    // The current key after staging: the new one, unless staging refused it.
    const auto k = io_.room->current();
    if (!k)
        return;
    std::vector<std::string> secure;
    for (const auto& [id, m] : members_)
        if (io_.crypto->is_secure(id))
            secure.push_back(id);
    for (const auto& id : secure)
        io_.mesh->send_room_key(id, *k);
}

void EngineTask::key_on_secure(const std::string& peer) {
    if (!am_authority(io_.rejoin.user_id, members_))
        return;
    if (!io_.room->generation()) {
        // The first key of a run: generation 1, sealing at once.
        max_key_gen_ = std::max(max_key_gen_, 1u);
        adopt_room_key(RoomKey::generate(max_key_gen_, io_.rejoin.user_id));
    }
    // Only this peer gets the key; no new generation.
    if (const auto k = io_.room->current())
        io_.mesh->send_room_key(peer, *k);
    notify_room_audio(io_.room->generation(), true);
}

void EngineTask::key_on_join() {
    // Before the first key exists a join changes nothing: the first secure session makes it.
    if (!am_authority(io_.rejoin.user_id, members_) || !io_.room->generation())
        return;
    rotate_room_key();
    notify_room_audio(io_.room->generation(), true);
}

void EngineTask::key_after_change() {
    // A departure or a rekey: a new generation in any case (the first one when none exists).
    if (!am_authority(io_.rejoin.user_id, members_))
        return;
    rotate_room_key();
    notify_room_audio(io_.room->generation(), true);
}

void EngineTask::on_room_key(const std::string& from, const Key& key, std::uint32_t gen) {
    if (!is_authority_peer(from, io_.rejoin.user_id, members_) || gen > key_acceptance_limit(max_key_gen_))
        return;
    RoomKey k;
    k.creator = from;
    k.key = key;
    k.gen = gen;
    adopt_room_key(std::move(k));
    // Also when staging refused the key.
    notify_room_audio(io_.room->generation(), am_authority(io_.rejoin.user_id, members_));
}

void EngineTask::on_promote(std::uint32_t gen) {
    // Each new key has a timer of its own, and under load two may fire out of order: the sending
    // key only ever moves on. Sealing with the older one again would leave the listeners, who keep
    // only the two newest keys they have, without a key for it once a newer one reaches them.
    if (const auto sending = io_.room->sending_generation(); sending && gen < *sending)
        return;
    io_.room->promote(gen);
    notify_room_audio(io_.room->sending_generation(), am_authority(io_.rejoin.user_id, members_));
}

} // namespace sorventil::engine
