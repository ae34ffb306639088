#pragma once
// Several real meshes in one process, their signalling wired to each other in memory, talking over
// the veth link of the test's private network namespace (scripts/netns-run).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_queue.hpp"
#include "sorventil/mesh.hpp"

namespace mesh_test {

using namespace sorventil;
using namespace std::chrono_literals;
namespace proto = tandrel::protocol;

bool in_netns();

#define REQUIRE_NETNS()                                                                                      \
    do {                                                                                                     \
        if (!mesh_test::in_netns())                                                                          \
            GTEST_SKIP() << "needs a private network namespace: run as root through scripts/netns-run";      \
    } while (0)

// One participant: its mesh and everything the engine task would hold; the events its mesh
// reports are taken through the EventQueue base. Every call into the mesh
// goes through one task, as in the engine.
class Node : public test_common::EventQueue<MeshEvent> {
public:
    Node(std::shared_ptr<rtc::Api> api, std::string id);
    ~Node();

    // Runs `op` on the node's task and waits for its result.
    template <class T> T call(std::function<asio::awaitable<T>(Mesh&)> op) {
        auto done = std::make_shared<std::promise<T>>();
        auto fut = done->get_future();
        post([op = std::move(op), done](Mesh& m) -> asio::awaitable<void> {
            // Bound to a name first: GCC 12 may destroy a co_await result used as an argument twice.
            T value = co_await op(m);
            done->set_value(std::move(value));
        });
        return fut.get();
    }
    void run(std::function<void(Mesh&)> op);
    void post(std::function<asio::awaitable<void>(Mesh&)> op);

    std::optional<audio::Inbound> next_audio(std::chrono::milliseconds timeout);
    std::shared_ptr<rtc::PeerConnection> pc_of(const std::string& peer);

    const std::string id;
    std::shared_ptr<ChanState> chan = std::make_shared<ChanState>();
    std::shared_ptr<PeerCrypto> crypto;
    std::shared_ptr<RoomAudio> room = std::make_shared<RoomAudio>();
    std::shared_ptr<rtc::LocalTrack> track = rtc::local_track();
    std::pair<Sender<proto::ClientMsg>, Receiver<proto::ClientMsg>> out = unbounded<proto::ClientMsg>();
    std::atomic<int> errors{0}; // failed mesh operations on routed messages

private:
    std::unique_ptr<Mesh> mesh_;
    std::pair<Sender<audio::Inbound>, Receiver<audio::Inbound>> audio_ = unbounded<audio::Inbound>();
    using Op = std::function<asio::awaitable<void>(Mesh&)>;
    std::pair<Sender<Op>, Receiver<Op>> inbox_ = unbounded<Op>();
    std::future<void> loop_;
};

// Carries each node's outgoing signalling to the addressed node, as the server would.
class Room {
public:
    explicit Room(std::vector<std::string> ids);
    ~Room();
    Node& operator[](const std::string& id) { return *nodes_.at(id); }
    // The roster every node gets on joining: each calls on_peer for every other node.
    void join_all();
    // Waits until every pair reports Secure on both sides.
    void expect_all_secure();
    // Every candidate text that went through the room so far.
    std::vector<std::string> candidates();

private:
    void route();
    std::shared_ptr<rtc::Api> api_;
    std::map<std::string, std::unique_ptr<Node>> nodes_;
    std::atomic<bool> stop_{false};
    std::mutex candidates_m_;
    std::vector<std::string> candidates_;
    std::thread router_;
};

} // namespace mesh_test
