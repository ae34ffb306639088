/*
 * Runs several meshes in one process and hands their signalling from one to the other. A Node puts
 * all work on its mesh into an inbox that a single coroutine empties one operation at a time, so
 * callers on other threads post work instead of touching the mesh. A Room owns the nodes and a
 * router thread, which polls each node's outgoing queue and posts offers, answers and candidates
 * to the addressed node's inbox. Results of routed operations reach the tests through the error
 * counters. Teardown runs from the router to the nodes, and in each node from the inbox to the
 * mesh.
 */
#include "mesh_fixture.hpp"

#include <cstdlib>

namespace mesh_test {

bool in_netns() {
    const char* v = std::getenv("TANDREL_NETNS");
    return v && std::string(v) == "inside";
}

// The crypto is built from the member `id`, which is declared before it and so already set; `id_`
// has been moved from by then. The queues have default initialisers and exist before the body
// hands their senders to the mesh.
Node::Node(std::shared_ptr<rtc::Api> api, std::string id_)
    : id(std::move(id_)), crypto(std::make_shared<PeerCrypto>(id)) {
    mesh_ = std::make_unique<Mesh>(std::move(api), track, id, out.first, audio_.first, sender(), chan, crypto,
                                   room);
    loop_ = asio::co_spawn(
        runtime(),
        [this]() -> asio::awaitable<void> {
            for (;;) {
                // An empty result means the inbox was closed. Each operation is awaited to its end
                // before the next is taken, so two never overlap on one mesh, and `op` keeps the
                // captures alive meanwhile.
                auto op = co_await inbox_.second.recv();
                if (!op)
                    break;
                co_await (*op)(*mesh_);
            }
        },
        asio::use_future);
}

// Moving the sender into a block-local variable destroys it at the closing brace, which ends the
// loop's recv. The wait then lets a running operation finish before its mesh goes.
Node::~Node() {
    { auto close = std::move(inbox_.first); }
    loop_.wait();
    // `audio_` is declared after `mesh_` and would be destroyed first, so the mesh is released
    // here while its queues still exist.
    mesh_.reset();
}

void Node::post(std::function<asio::awaitable<void>(Mesh&)> op) {
    inbox_.first.send(std::move(op));
}

// Wraps a plain function as an operation with a dummy int, because call() needs a value to move
// into its promise. It blocks until `op` has returned, so captures by reference are fine, but
// calling it from the node's own task would deadlock.
void Node::run(std::function<void(Mesh&)> op) {
    call<int>([op = std::move(op)](Mesh& m) -> asio::awaitable<int> {
        op(m);
        co_return 0;
    });
}

std::optional<audio::Inbound> Node::next_audio(std::chrono::milliseconds timeout) {
    return audio_.second.recv_for(timeout).item;
}

std::shared_ptr<rtc::PeerConnection> Node::pc_of(const std::string& peer) {
    return call<std::shared_ptr<rtc::PeerConnection>>(
        [peer](Mesh& m) -> asio::awaitable<std::shared_ptr<rtc::PeerConnection>> {
            std::shared_ptr<rtc::PeerConnection> pc;
            // An unknown peer gives a null pointer.
            if (auto it = m.peers().find(peer); it != m.peers().end())
                pc = it->second->pc;
            co_return pc;
        });
}

Room::Room(std::vector<std::string> ids) {
    auto api = rtc::build_api();
    if (!api) {
        // Without an API there are no nodes and no router, so operator[] then throws from at().
        ADD_FAILURE() << api.error().message;
        return;
    }
    api_ = *api;
    for (auto& id : ids)
        nodes_.emplace(id, std::make_unique<Node>(api_, id));
    // Started last: the router walks `nodes_` without a lock, which works because the map stays
    // unchanged until the thread is joined.
    router_ = std::thread([this] { route(); });
}

Room::~Room() {
    // The router must be joined before the nodes go, since it posts through raw Node pointers.
    stop_ = true;
    if (router_.joinable())
        router_.join();
    nodes_.clear();
}

void Room::route() {
    while (!stop_) {
        bool moved = false;
        for (auto& [from, node] : nodes_) {
            for (auto p = node->out.second.try_recv(); p.item; p = node->out.second.try_recv()) {
                moved = true;
                std::visit(
                    [&, from = from](auto& m) {
                        using M = std::decay_t<decltype(m)>;
                        if constexpr (std::is_same_v<M, proto::ClientMsg::Offer> ||
                                      std::is_same_v<M, proto::ClientMsg::Answer> ||
                                      std::is_same_v<M, proto::ClientMsg::Ice>) {
                            // A message to an id outside the room is dropped, so a test may use
                            // peers that have no node.
                            auto it = nodes_.find(m.to);
                            if (it == nodes_.end())
                                return;
                            Node* to = it->second.get();
                            if constexpr (std::is_same_v<M, proto::ClientMsg::Offer>)
                                to->post([to, from, sdp = m.sdp](Mesh& mesh) -> asio::awaitable<void> {
                                    auto r = co_await mesh.on_offer(from, sdp);
                                    if (!r)
                                        ++to->errors;
                                });
                            else if constexpr (std::is_same_v<M, proto::ClientMsg::Answer>)
                                to->post([to, from, sdp = m.sdp](Mesh& mesh) -> asio::awaitable<void> {
                                    auto r = co_await mesh.on_answer(from, sdp);
                                    if (!r)
                                        ++to->errors;
                                });
                            else {
                                {
                                    // The test thread may copy the list in candidates() while the
                                    // router appends.
                                    std::lock_guard lk(candidates_m_);
                                    candidates_.push_back(m.candidate);
                                }
                                to->post([from, c = m.candidate](Mesh& mesh) -> asio::awaitable<void> {
                                    mesh.on_ice(from, c);
                                    co_return;
                                });
                            }
                        }
                    },
                    p.item->v);
            }
        }
        if (!moved)
            std::this_thread::sleep_for(2ms);
    }
}

std::vector<std::string> Room::candidates() {
    std::lock_guard lk(candidates_m_);
    return candidates_;
}

void Room::join_all() {
    // Posts one operation per ordered pair and returns without waiting: three nodes give six calls
    // of on_peer.
    for (auto& [id, node] : nodes_)
        for (auto& [other, _] : nodes_)
            if (other != id)
                node->post([other = other, n = node.get()](Mesh& m) -> asio::awaitable<void> {
                    auto r = co_await m.on_peer(other);
                    if (!r)
                        ++n->errors;
                });
}

void Room::expect_all_secure() {
    for (auto& [id, node] : nodes_)
        for (auto& [other, _] : nodes_)
            if (other != id) {
                EXPECT_TRUE(node->take_of<MeshEvent::Secure>([&](auto& e) { return e.peer == other; }))
                    << id << " never became secure with " << other;
            }
}

} // namespace mesh_test
