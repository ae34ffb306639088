#pragma once
// The engine task on its own: a clock moved by hand, a mesh that records what it is asked to do,
// the signalling server as two in-memory queues, and a notification log.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_task.hpp"
#include "ui_log.hpp"

namespace engine_test {

using namespace sorventil;
using namespace std::chrono_literals;
namespace proto = tandrel::protocol;
using engine::EngineClock;

// Time moves only when the test says so. A wait registers itself, so that the test can also tell
// when the engine has looked at the new time and gone back to sleep (settle).
class ManualClock final : public EngineClock {
public:
    Clock::time_point now() const override;
    std::uint64_t unix_seconds() const override { return 1'700'000'000; }
    asio::awaitable<void> wait(Waker& waker, std::optional<Clock::time_point> deadline) override;

    void advance(Clock::duration d);
    // Moves to a new epoch without moving the time, then waits until `waiters` waits have begun in
    // it that will block, none of them due: whatever was put into the task's queues before, and
    // whatever the time has made due, has been handled. False on timeout.
    bool settle(std::size_t waiters = 1, std::chrono::milliseconds timeout = 10s);

private:
    struct Waiting {
        Waker* waker;
        std::uint64_t epoch;
        std::optional<Clock::time_point> deadline;
        bool blocking;
    };
    mutable std::mutex m_;
    std::condition_variable cv_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1000);
    std::uint64_t epoch_ = 0;
    std::vector<Waiting> waiting_;
};

// Records every call as one line, e.g. "on_peer b", "room_key b 1", "chat hallo 1700000000".
class FakeMesh final : public engine::MeshPort {
public:
    struct Shared {
        std::mutex m;
        std::vector<std::string> calls;
        std::set<std::string> peers; // told by on_peer or on_offer, not yet by on_left
        engine::ByteTotals bytes;
        bool released = false;
        bool renews = true; // what renew answers: whether this side rebuilds the link
    };
    explicit FakeMesh(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    void add_turn(std::vector<std::string> urls, std::string username, std::string credential) override;
    asio::awaitable<Result<void>> on_peer(std::string peer) override;
    asio::awaitable<Result<void>> on_offer(std::string from, std::string sdp) override;
    asio::awaitable<Result<void>> on_answer(std::string from, std::string sdp) override;
    void on_ice(const std::string& from, std::string candidate) override;
    asio::awaitable<void> on_left(std::string peer) override;
    asio::awaitable<Result<void>> rekey() override;
    asio::awaitable<bool> renew(std::string peer) override;
    void resend_chat(const std::string& peer) override;
    void send_room_key(const std::string& peer, const RoomKey& key) override;
    void broadcast_chat(const proto::ChatMsg& chat) override;
    void broadcast_channel(const std::string& name) override;
    void broadcast_channels(const std::vector<std::string>& names) override;
    void broadcast_channel_removed(const std::string& canon) override;
    std::vector<std::string> peer_ids() override;
    engine::ByteTotals byte_totals() override;
    asio::awaitable<void> release_all() override;

private:
    void record(std::string line);
    std::shared_ptr<Shared> s_;
};

// One engine task with everything around it. The server side of the link and a stand-in connector
// are the test's; each successful reconnection hands the test a new server side.
class Harness {
public:
    explicit Harness(std::string own_id = "m", std::string own_name = "Mia", bool relay = false);
    ~Harness();

    // The server's side of the current link.
    struct ServerSide {
        Receiver<proto::ClientMsg> from_engine;
        Sender<proto::ServerMsg> to_engine;
    };

    void server_send(proto::ServerMsg msg) { server.to_engine.send(std::move(msg)); }
    // Closes the link as a lost connection does.
    void lose_link() { server = ServerSide{}; }
    std::optional<proto::ClientMsg> server_next(std::chrono::milliseconds timeout = 5s);
    void mesh_event(MeshEvent ev) { events_tx.send(std::move(ev)); }
    void cmd(Cmd c) { cmd_tx.send(std::move(c)); }
    void mesh_out(proto::ClientMsg m) { mesh_out_tx.send(std::move(m)); }
    // A promotion as a key's timer delivers it.
    void promote(std::uint32_t gen) { promote_tx.send(gen); }
    // The mesh calls recorded so far; `clear` forgets them.
    std::vector<std::string> calls(bool clear = true);
    // Waits until the mesh has recorded `line`.
    bool wait_call(const std::string& line, std::chrono::milliseconds timeout = 10s);
    // Everything given to the task so far has been handled and nothing is due (see ManualClock).
    bool settle(std::size_t waiters = 1) { return clock->settle(waiters); }
    // Each queue is handled in order, so a probe put behind earlier inputs shows when they have
    // been handled: these return the notifications that came before the probe's own.
    std::vector<UiEvent> cmd_probe();
    std::vector<UiEvent> server_probe();
    std::vector<UiEvent> mesh_probe();
    // Closes the Cmd queue and waits for the task to end.
    bool end(std::chrono::milliseconds timeout = 10s);
    bool ended(std::chrono::milliseconds timeout = 10s) {
        return done.wait_for(timeout) == std::future_status::ready;
    }
    // Whether the talk-start click was (re)started since the last call.
    bool clicked();

    // What the stand-in connector does next: fail with this text, or succeed when empty.
    void connect_result(std::optional<std::string> error);
    struct Attempt {
        std::string url;
        std::optional<std::string> pin;
        Clock::time_point at;
    };
    std::vector<Attempt> attempts();

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeMesh::Shared> mesh = std::make_shared<FakeMesh::Shared>();
    std::shared_ptr<ChanState> chan = std::make_shared<ChanState>();
    std::shared_ptr<PeerCrypto> crypto;
    std::shared_ptr<RoomAudio> room = std::make_shared<RoomAudio>();
    audio::Flag transmit = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<audio::PeerBuffers> buffers = std::make_shared<audio::PeerBuffers>();
    std::shared_ptr<audio::Earcon> earcon;
    UiLog ui;
    ServerSide server;
    Sender<MeshEvent> events_tx;
    Sender<Cmd> cmd_tx;
    Sender<proto::ClientMsg> mesh_out_tx;
    Sender<std::uint32_t> promote_tx;
    std::future<void> done;

private:
    std::mutex connect_m_;
    std::optional<std::string> connect_error_ = "IO error: Connection refused";
    std::vector<Attempt> attempts_;
};

// A roster row of a member, for comparisons.
Participant row(std::string id, std::string name, std::string channel = "Funk 1",
                std::optional<std::string> badge = std::nullopt, bool speaking = false, bool secure = false);

} // namespace engine_test
