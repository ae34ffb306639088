#pragma once
// The engine task's state and handlers. The loop lives in engine_loop.cpp; the room model, the
// channel management and the room-key policy each have a file of their own.

#include "engine_task.hpp"

namespace sorventil::engine {

class EngineTask {
public:
    explicit EngineTask(EngineIo io);
    asio::awaitable<void> run();

private:
    bool online() const { return static_cast<bool>(signal_tx_); }
    void notify(UiEvent ev) const { io_.sink(std::move(ev)); }
    void send_to_server(proto::ClientMsg msg) const;

    // engine_loop.cpp: the branches of the wait.
    asio::awaitable<void> on_stats_tick();
    asio::awaitable<void> on_reconnect_due();
    void on_link_lost();
    asio::awaitable<void> on_server(proto::ServerMsg msg);
    asio::awaitable<void> on_mesh_event(MeshEvent ev);
    asio::awaitable<void> on_link_back(const std::string& peer, std::string label);
    void on_cmd(Cmd cmd);
    asio::awaitable<void> on_rekey_requested();
    asio::awaitable<void> rebuild_for_rekey();
    void log_refused_description(const std::string& from, const Result<void>& r);
    void set_transmit(bool on);

    // room.cpp
    Member new_member(const std::string& id, std::string name) const;
    void emit_roster() const;
    asio::awaitable<void> on_roster(std::vector<proto::PeerInfo> peers);
    asio::awaitable<void> on_peer_joined(std::string id, std::string name);
    asio::awaitable<void> on_peer_left(std::string id);
    void on_ptt(const std::string& id, bool active);
    void on_badge(const std::string& peer, std::string label);
    void on_link_down(const std::string& peer);
    void on_peer_channel(const std::string& peer, std::string name);
    void on_secure(const std::string& peer);

    // channel_mgmt.cpp
    void set_own_channel(const std::string& name);
    void remove_channel(const std::string& name);
    void on_channels(std::vector<std::string> names);
    void on_channel_removed(const std::string& name);
    void publish_dir();
    bool is_removed(std::string_view canon) const;
    void mark_removed(const std::string& canon);

    // key_policy.cpp
    void adopt_room_key(RoomKey key);
    void rotate_room_key();
    void notify_room_audio(std::optional<std::uint32_t> gen, bool authority) const;
    void key_on_secure(const std::string& peer);
    void key_on_join();
    void key_after_change();
    void on_room_key(const std::string& from, const Key& key, std::uint32_t gen);
    void on_promote(std::uint32_t gen);

    EngineIo io_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

    // The signalling link; both absent while offline.
    Sender<proto::ClientMsg> signal_tx_;
    std::optional<Receiver<proto::ServerMsg>> signal_rx_;
    std::optional<Clock::time_point> reconnect_at_;
    std::uint32_t backoff_secs_ = kFirstBackoffSecs;

    Clock::time_point next_tick_;
    std::uint64_t stats_sent_ = 0;
    std::uint64_t stats_received_ = 0;
    Clock::time_point stats_at_;
    bool stats_primed_ = false;

    Members members_;
    std::string own_channel_{kDefaultChannel};
    std::vector<std::string> channel_dir_{std::string(kDefaultChannel)};
    // Removal marks, oldest first; at most as many as the directory holds names.
    std::deque<std::string> removed_channels_;

    std::uint32_t max_key_gen_ = 0;
    std::uint32_t rekey_count_ = 1;
    // When the last rekey rebuild ran, and when the one serving the requests since is due.
    std::optional<Clock::time_point> rebuilt_at_;
    std::optional<Clock::time_point> rebuild_at_;

    bool ended_ = false;
};

} // namespace sorventil::engine
