// Building, negotiating and tearing down the room's peer connections.

#include <utility>

#include "mesh_handlers.hpp"
#include "sorventil/mesh.hpp"

namespace sorventil {

namespace proto = tandrel::protocol;

Mesh::Mesh(std::shared_ptr<rtc::Api> api, std::shared_ptr<rtc::LocalTrack> track, std::string my_id,
           Sender<proto::ClientMsg> out_tx, Sender<audio::Inbound> audio_tx, Sender<MeshEvent> events,
           std::shared_ptr<ChanState> chan, std::shared_ptr<PeerCrypto> crypto,
           std::shared_ptr<RoomAudio> room)
    : api_(std::move(api)), track_(std::move(track)),
      my_id_(std::move(my_id)), ice_servers_{rtc::IceServer{{rtc::stun_url()}, "", ""}},
      out_tx_(std::move(out_tx)), audio_tx_(std::move(audio_tx)), events_(std::move(events)),
      chan_(std::move(chan)), crypto_(std::move(crypto)), room_(std::move(room)) {}

// The connections are released, not closed: the stack tears each down on the runtime once its
// last reference is gone.
Mesh::~Mesh() = default;

rtc::Configuration Mesh::config() const {
    return rtc::Configuration{ice_servers_, rtc::IceTransportPolicy::all};
}

void Mesh::add_turn(std::vector<std::string> urls, std::string username, std::string credential) {
    ice_servers_.push_back(rtc::IceServer{std::move(urls), std::move(username), std::move(credential)});
}

Result<void> Mesh::ensure(const std::string& peer) {
    if (peers_.contains(peer))
        return {};
    auto made = api_->new_peer_connection(config());
    if (!made)
        return made.error();
    std::shared_ptr<rtc::PeerConnection> pc = std::move(*made);
    if (auto r = pc->add_track(track_); !r)
        return r.error();
    // The stack reads and answers the RTCP arriving on the outgoing audio itself; no reader of
    // ours is needed for it.

    pc->on_local_candidate([out = out_tx_, peer](std::optional<rtc::IceCandidateInit> c) {
        // The end of gathering is not announced to the peer.
        if (!c)
            return;
        (void)out.send(proto::ClientMsg::Ice{peer, mesh::local_candidate_json(*c)});
    });
    pc->on_connection_state_change(mesh::state_handler(peer, pc, events_));
    pc->on_track([audio = audio_tx_, peer, chan = chan_, room = room_](std::shared_ptr<rtc::RemoteTrack> t) {
        spawn(mesh::read_track(std::move(t), peer, chan, room, audio));
    });
    auto slot = std::make_shared<mesh::CtrlSlot>();
    pc->on_data_channel([slot, peer, events = events_, chan = chan_, crypto = crypto_,
                         seen = seen_](std::shared_ptr<rtc::DataChannel> ch) {
        mesh::wire_ctrl(peer, slot, std::move(ch), events, chan, crypto, seen);
    });
    auto conn = std::make_shared<PeerConn>(pc, std::move(slot));
    spawn(mesh::watch_link(pc, peer, conn->watch, events_));
    peers_.emplace(peer, std::move(conn));
    return {};
}

asio::awaitable<bool> Mesh::tear_down(std::string peer, bool drop_session) {
    auto it = peers_.find(peer);
    if (it == peers_.end())
        co_return false;
    auto old = std::move(it->second);
    peers_.erase(it);
    keep_unsent(peer, *old);
    if (drop_session)
        crypto_->remove(peer);
    (void)events_.send(MeshEvent::LinkDown{peer});
    co_await old->pc->close();
    co_return true;
}

asio::awaitable<Result<void>> Mesh::on_peer(std::string peer) {
    if (!mesh::is_offerer(my_id_, peer))
        co_return ensure(peer);
    auto r = co_await offer(std::move(peer));
    co_return r;
}

asio::awaitable<Result<void>> Mesh::offer(std::string peer) {
    // Every roster and join renews the connection, and with it the end-to-end session.
    co_await tear_down(peer, true);
    if (auto r = ensure(peer); !r)
        co_return r;
    const auto conn = peers_.at(peer);
    auto ch = conn->pc->create_data_channel("chat");
    if (!ch)
        co_return ch.error();
    mesh::wire_ctrl(peer, conn->ctrl, std::move(*ch), events_, chan_, crypto_, seen_);
    auto offer = co_await conn->pc->create_offer();
    if (!offer)
        co_return offer.error();
    if (auto r = co_await conn->pc->set_local_description(*offer); !r)
        co_return r;
    (void)out_tx_.send(proto::ClientMsg::Offer{peer, offer->sdp()});
    conn->offered_at = Clock::now();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Mesh::on_offer(std::string from, std::string sdp) {
    // Read and checked before anything of a working connection is given up: a bad offer changes
    // nothing.
    auto desc = rtc::SessionDescription::parse_offer(std::move(sdp));
    if (!desc)
        co_return desc.error();
    if (auto r = rtc::check_audio(*desc); !r)
        co_return r;
    // A connection that was negotiated before is replaced; one still waiting for its description
    // answers this offer with the candidates it has queued.
    if (auto it = peers_.find(from); it != peers_.end() && it->second->remote_set())
        co_await tear_down(from, true);
    if (auto r = ensure(from); !r)
        co_return r;
    const auto conn = peers_.at(from);
    if (auto r = co_await conn->pc->set_remote_description(std::move(*desc)); !r)
        co_return r;
    conn->flush_ice();
    auto answer = co_await conn->pc->create_answer();
    if (!answer)
        co_return answer.error();
    if (auto r = co_await conn->pc->set_local_description(*answer); !r)
        co_return r;
    (void)out_tx_.send(proto::ClientMsg::Answer{from, answer->sdp()});
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Mesh::on_answer(std::string from, std::string sdp) {
    auto it = peers_.find(from);
    if (it == peers_.end())
        co_return Result<void>{};
    const auto conn = it->second;
    auto desc = rtc::SessionDescription::parse_answer(std::move(sdp));
    if (!desc)
        co_return desc.error();
    if (auto r = rtc::check_audio(*desc); !r)
        co_return r;
    // A second answer for the same connection fails in the stack.
    if (auto r = co_await conn->pc->set_remote_description(std::move(*desc)); !r)
        co_return r;
    conn->flush_ice();
    co_return Result<void>{};
}

void Mesh::on_ice(const std::string& from, std::string candidate) {
    if (auto it = peers_.find(from); it != peers_.end())
        it->second->add_or_queue_ice(std::move(candidate));
}

asio::awaitable<void> Mesh::on_left(std::string peer) {
    crypto_->remove(peer);
    co_await tear_down(peer, false);
    sent_.erase(peer);
    unsent_.erase(peer);
    seen_->forget(peer);
}

asio::awaitable<bool> Mesh::renew(std::string peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end())
        co_return false;
    bool back = false;
    {
        auto& watch = *it->second->watch;
        std::lock_guard lk(watch.m);
        back = std::exchange(watch.came_back, false);
    }
    if (!back || !mesh::is_offerer(my_id_, peer))
        co_return false;
    // As a rekey does: the session stays until the new channel's handshake replaces it. A failed
    // offer leaves the peer without a link, which LinkDown has shown.
    co_await tear_down(peer, false);
    (void)co_await on_peer(std::move(peer));
    co_return true;
}

asio::awaitable<Result<void>> Mesh::rekey() {
    std::vector<std::string> ids;
    for (const auto& [id, conn] : peers_)
        ids.push_back(id);
    for (const auto& id : ids) {
        // Peers with a smaller id rebuild their side; we follow when their offer arrives.
        if (!mesh::is_offerer(my_id_, id))
            continue;
        // An offer still waiting for its answer is fresh already: a second one would leave two
        // answers on the way that nothing tells apart, and the first would be applied to the
        // second connection. One that waited too long is given up.
        if (const auto& conn = peers_.at(id);
            !conn->remote_set() && conn->offered_at && Clock::now() - *conn->offered_at < mesh::kAnswerWait)
            continue;
        // The session stays until the new channel's handshake replaces it.
        co_await tear_down(id, false);
        if (auto r = co_await on_peer(id); !r)
            co_return r;
    }
    co_return Result<void>{};
}

} // namespace sorventil
