// The room model: members, the roster notification, the room authority, and the engine task's
// reactions to membership, push-to-talk and what the mesh learns about each peer.

#include <algorithm>

#include "task.hpp"

namespace sorventil::engine {

bool am_authority(std::string_view own_id, const Members& members) {
    return std::all_of(members.begin(), members.end(),
                       [&](const auto& m) { return id_less(own_id, m.first); });
}

bool is_authority_peer(std::string_view peer, std::string_view own_id, const Members& members) {
    if (!id_less(peer, own_id))
        return false;
    // The peer need not be a member; its own entry is skipped.
    return std::none_of(members.begin(), members.end(),
                        [&](const auto& m) { return m.first != peer && id_less(m.first, peer); });
}

std::vector<Participant> roster_rows(const Members& members, const std::string& own_id,
                                     const std::string& own_name, const std::string& own_channel,
                                     bool transmitting) {
    std::vector<Participant> rows;
    rows.reserve(members.size() + 1);
    for (const auto& [id, m] : members)
        rows.push_back(Participant{id, m.name, false, m.badge, m.speaking, m.channel, m.secure});
    // std::string compares bytes as unsigned values, shorter first on a common prefix.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Participant& a, const Participant& b) { return a.name < b.name; });
    rows.insert(rows.begin(),
                Participant{own_id, own_name, true, std::nullopt, transmitting, own_channel, true});
    return rows;
}

bool channel_in_use(std::string_view canon, std::string_view own_channel, const Members& members) {
    if (canon == canon_channel(own_channel))
        return true;
    return std::any_of(members.begin(), members.end(),
                       [&](const auto& m) { return canon == canon_channel(m.second.channel); });
}

Member EngineTask::new_member(const std::string& id, std::string name) const {
    Member m;
    m.name = std::move(name);
    m.channel = io_.chan->peer(id).value_or(std::string(kDefaultChannel));
    m.secure = io_.crypto->is_secure(id);
    return m;
}

void EngineTask::emit_roster() const {
    notify(UiEvent::Roster{
        roster_rows(members_, io_.rejoin.user_id, io_.rejoin.name, own_channel_, io_.transmit->load())});
}

asio::awaitable<void> EngineTask::on_roster(std::vector<proto::PeerInfo> peers) {
    // Made before the mesh hears of the peers, so "secure" reflects the sessions as they were.
    Members fresh;
    for (auto& p : peers)
        fresh.insert_or_assign(p.user_id, new_member(p.user_id, p.name));
    // The roster is the truth about who is in the room: whoever it no longer names has left, with
    // its connection, its session and its channel; so has a connection to anybody not named.
    std::set<std::string> gone;
    for (const auto& [id, m] : members_)
        if (!fresh.contains(id))
            gone.insert(id);
    const bool member_left = !gone.empty();
    for (auto& id : io_.mesh->peer_ids())
        if (!fresh.contains(id))
            gone.insert(std::move(id));
    members_ = std::move(fresh);
    for (const auto& id : gone) {
        io_.chan->remove_peer(id);
        co_await io_.mesh->on_left(id);
    }
    for (auto& p : peers) {
        auto r = co_await io_.mesh->on_peer(p.user_id);
        (void)r;
    }
    emit_roster();
    // As after a departure: a new authority does not hand on the key of one that has gone.
    if (member_left)
        key_after_change();
}

asio::awaitable<void> EngineTask::on_peer_joined(std::string id, std::string name) {
    members_.insert_or_assign(id, new_member(id, std::move(name)));
    auto r = co_await io_.mesh->on_peer(id);
    (void)r;
    emit_roster();
    key_on_join();
}

asio::awaitable<void> EngineTask::on_peer_left(std::string id) {
    members_.erase(id);
    io_.chan->remove_peer(id);
    co_await io_.mesh->on_left(id);
    emit_roster();
    key_after_change();
}

void EngineTask::on_ptt(const std::string& id, bool active) {
    auto it = members_.find(id);
    const bool was = it != members_.end() && it->second.speaking;
    if (it != members_.end())
        it->second.speaking = active;
    // Also for a speaker the server knows and we do not: its channel counts as the default one.
    if (active && !was && io_.chan->hears(id))
        io_.earcon->click();
    emit_roster();
}

void EngineTask::on_badge(const std::string& peer, std::string label) {
    if (auto it = members_.find(peer); it != members_.end()) {
        it->second.badge = std::move(label);
        // A link that is up again with the session it had (a rebuild keeps it until the new
        // handshake replaces it) is secure again.
        it->second.secure = it->second.secure || io_.crypto->is_secure(peer);
    }
    emit_roster();
}

void EngineTask::on_link_down(const std::string& peer) {
    // Shown as it is: a link being rebuilt or lost carries nothing until its successor is up.
    auto it = members_.find(peer);
    if (it == members_.end() || (!it->second.badge && !it->second.secure))
        return;
    it->second.badge.reset();
    it->second.secure = false;
    emit_roster();
}

asio::awaitable<void> EngineTask::on_link_back(const std::string& peer, std::string label) {
    // Offline the offer would go nowhere: the link that carries again is kept as it is. (Not one
    // condition: GCC 12 miscompiles a co_await on the right of &&.)
    if (online()) {
        const bool renewed = co_await io_.mesh->renew(peer);
        if (renewed)
            co_return;
    }
    on_badge(peer, std::move(label));
}

void EngineTask::on_peer_channel(const std::string& peer, std::string name) {
    // The control channel has recorded it in ChanState already.
    if (auto it = members_.find(peer); it != members_.end())
        it->second.channel = std::move(name);
    emit_roster();
}

void EngineTask::on_secure(const std::string& peer) {
    if (auto it = members_.find(peer); it != members_.end())
        it->second.secure = true;
    emit_roster();
    key_on_secure(peer);
    io_.mesh->resend_chat(peer);
}

} // namespace sorventil::engine
