// The engine task's view of the mesh, over the real Mesh.

#include "engine_task.hpp"

namespace sorventil::engine {

namespace {

// Owns the Mesh behind the engine's MeshPort interface. Most calls go straight through; peer_ids,
// byte_totals and release_all are worked out here from the mesh's peers(). No method tests m_, so
// release_all, which empties it, has to be the last call on this object.
class RealMesh final : public MeshPort {
public:
    explicit RealMesh(std::unique_ptr<Mesh> m) : m_(std::move(m)) {}

    void add_turn(std::vector<std::string> urls, std::string username, std::string credential) override {
        m_->add_turn(std::move(urls), std::move(username), std::move(credential));
    }
    // The strings come by value because a coroutine runs on after its caller's expression: they
    // live in its frame, not in a temporary that may be gone at the first suspension.
    asio::awaitable<Result<void>> on_peer(std::string peer) override {
        auto r = co_await m_->on_peer(std::move(peer));
        co_return r;
    }
    asio::awaitable<Result<void>> on_offer(std::string from, std::string sdp) override {
        auto r = co_await m_->on_offer(std::move(from), std::move(sdp));
        co_return r;
    }
    asio::awaitable<Result<void>> on_answer(std::string from, std::string sdp) override {
        auto r = co_await m_->on_answer(std::move(from), std::move(sdp));
        co_return r;
    }
    void on_ice(const std::string& from, std::string candidate) override {
        m_->on_ice(from, std::move(candidate));
    }
    asio::awaitable<void> on_left(std::string peer) override { co_await m_->on_left(std::move(peer)); }
    asio::awaitable<Result<void>> rekey() override {
        auto r = co_await m_->rekey();
        co_return r;
    }
    asio::awaitable<bool> renew(std::string peer) override {
        const bool r = co_await m_->renew(std::move(peer));
        co_return r;
    }
    void resend_chat(const std::string& peer) override { m_->resend_chat(peer); }
    void send_room_key(const std::string& peer, const RoomKey& key) override { m_->send_room_key(peer, key); }
    void broadcast_chat(const proto::ChatMsg& chat) override { m_->broadcast_chat(chat); }
    void broadcast_channel(const std::string& name) override { m_->broadcast_channel(name); }
    void broadcast_channels(const std::vector<std::string>& names) override { m_->broadcast_channels(names); }
    void broadcast_channel_removed(const std::string& canon) override {
        m_->broadcast_channel_removed(canon);
    }

    // A copy of the ids: on_roster goes on to await on_left for some of them, and so holds no
    // iterator into the mesh's peers while it is suspended.
    std::vector<std::string> peer_ids() override {
        std::vector<std::string> ids;
        for (const auto& [id, conn] : m_->peers())
            ids.push_back(id);
        return ids;
    }

    // Counts the connections of the moment only. With two peers at 100 and 50 bytes sent the total
    // is 150, and 50 once the first is no longer among the peers, so it can fall between two
    // calls.
    ByteTotals byte_totals() override {
        ByteTotals t;
        for (const auto& [id, conn] : m_->peers()) {
            const auto b = conn->pc->bytes();
            t.sent += b.sent;
            t.received += b.received;
        }
        return t;
    }

    asio::awaitable<void> release_all() override {
        // Stopped here, one after another, so that the session's end is known once this returns;
        // the peers are not told (they learn it from the server's peer-left).
        std::vector<std::shared_ptr<rtc::PeerConnection>> pcs;
        // Shares are gathered before the first stop, since the peers may change while a stop is
        // awaited; they also keep each connection alive until its stop has returned.
        for (const auto& [id, conn] : m_->peers())
            pcs.push_back(conn->pc);
        for (const auto& pc : pcs)
            co_await pc->stop();
        // Only now, with the last stop finished, does the mesh itself go.
        m_.reset();
    }

private:
    std::unique_ptr<Mesh> m_;
};

} // namespace

std::unique_ptr<MeshPort> mesh_port(std::unique_ptr<Mesh> mesh) {
    return std::make_unique<RealMesh>(std::move(mesh));
}

} // namespace sorventil::engine
