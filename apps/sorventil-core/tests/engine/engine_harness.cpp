#include "engine_harness.hpp"

#include <algorithm>

namespace engine_test {

// ---- ManualClock ----

Clock::time_point ManualClock::now() const {
    std::lock_guard lk(m_);
    return now_;
}

// The time check and the registration share one lock, so advance() comes either before both, and
// the new time is seen here, or after both, and the waker is notified. A deadline equal to the
// current time already counts as reached.
asio::awaitable<void> ManualClock::wait(Waker& waker, std::optional<Clock::time_point> deadline) {
    {
        std::lock_guard lk(m_);
        if (deadline && now_ >= *deadline)
            co_return;
        // A wait that will return at once (a notification is waiting) does not show the task idle.
        waiting_.push_back({&waker, epoch_, deadline, !waker.pending()});
        cv_.notify_all();
    }
    // The lock is released before suspending; otherwise advance() and settle() could not run while
    // the task sleeps.
    co_await waker.wait();
    std::lock_guard lk(m_);
    // Entries are found by waker alone, so one waker must not serve two waits at the same time.
    std::erase_if(waiting_, [&](const Waiting& w) { return w.waker == &waker; });
}

void ManualClock::advance(Clock::duration d) {
    std::lock_guard lk(m_);
    now_ += d;
    // Waits registered before this point keep their older epoch, so settle() no longer counts them
    // even if their task has not woken yet.
    ++epoch_;
    // Under the lock, so that no waiter can go away meanwhile; notify never blocks.
    for (auto& w : waiting_)
        w.waker->notify();
}

bool ManualClock::settle(std::size_t waiters, std::chrono::milliseconds timeout) {
    // A new epoch: only waits begun after everything the test did so far count.
    advance(Clock::duration::zero());
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
                       // A wait with a deadline 2 s ahead counts; once the time has moved by 2 s
                       // it is due and does not, until the task has handled it and begun a new
                       // wait.
                       return w.blocking && w.epoch == epoch_ && (!w.deadline || *w.deadline > now_);
                   })) >= waiters;
    });
}

// ---- FakeMesh ----

void FakeMesh::record(std::string line) {
    std::lock_guard lk(s_->m);
    s_->calls.push_back(std::move(line));
}

void FakeMesh::add_turn(std::vector<std::string> urls, std::string username, std::string credential) {
    record("turn " + (urls.empty() ? std::string() : urls.front()) + " " + username + " " + credential);
}
// The peer is entered before the error is returned, so peer_ids() names it although the call
// failed, and it stays there until on_left().
asio::awaitable<Result<void>> FakeMesh::on_peer(std::string peer) {
    record("on_peer " + peer);
    {
        std::lock_guard lk(s_->m);
        s_->peers.insert(peer);
    }
    co_return Error{"not a real mesh"};
}
asio::awaitable<Result<void>> FakeMesh::on_offer(std::string from, std::string sdp) {
    record("offer " + from + " " + sdp);
    {
        std::lock_guard lk(s_->m);
        s_->peers.insert(from);
    }
    co_return Error{"not a real mesh"};
}
asio::awaitable<Result<void>> FakeMesh::on_answer(std::string from, std::string sdp) {
    record("answer " + from + " " + sdp);
    co_return Result<void>{};
}
void FakeMesh::on_ice(const std::string& from, std::string candidate) {
    record("ice " + from + " " + candidate);
}
asio::awaitable<void> FakeMesh::on_left(std::string peer) {
    record("on_left " + peer);
    {
        std::lock_guard lk(s_->m);
        s_->peers.erase(peer);
    }
    co_return;
}
asio::awaitable<Result<void>> FakeMesh::rekey() {
    record("rekey");
    co_return Result<void>{};
}
asio::awaitable<bool> FakeMesh::renew(std::string peer) {
    record("renew " + peer);
    std::lock_guard lk(s_->m);
    co_return s_->renews;
}
// Called on every secure link; not recorded, so that the call lists stay those of the room.
void FakeMesh::resend_chat(const std::string&) {}
void FakeMesh::send_room_key(const std::string& peer, const RoomKey& key) {
    record("room_key " + peer + " " + std::to_string(key.gen));
}
void FakeMesh::broadcast_chat(const proto::ChatMsg& chat) {
    record("chat " + chat.text + " " + std::to_string(chat.ts));
}
void FakeMesh::broadcast_channel(const std::string& name) {
    record("channel " + name);
}
// Each name is put in brackets so that names with spaces stay apart: "channels [Funk 1] [Funk 2]".
// An empty list gives just "channels".
void FakeMesh::broadcast_channels(const std::vector<std::string>& names) {
    std::string line = "channels";
    for (const auto& n : names)
        line += " [" + n + "]";
    record(line);
}
void FakeMesh::broadcast_channel_removed(const std::string& canon) {
    record("channel_removed " + canon);
}
std::vector<std::string> FakeMesh::peer_ids() {
    std::lock_guard lk(s_->m);
    return {s_->peers.begin(), s_->peers.end()};
}
engine::ByteTotals FakeMesh::byte_totals() {
    std::lock_guard lk(s_->m);
    return s_->bytes;
}
asio::awaitable<void> FakeMesh::release_all() {
    std::lock_guard lk(s_->m);
    s_->released = true;
    co_return;
}

// ---- Harness ----

Harness::Harness(std::string own_id, std::string own_name, bool relay)
    : crypto(std::make_shared<PeerCrypto>(own_id)),
      earcon(std::make_shared<audio::Earcon>(buffers, std::make_shared<std::atomic<bool>>(true))) {
    auto [to_server, from_engine] = unbounded<proto::ClientMsg>();
    auto [to_engine, from_server] = unbounded<proto::ServerMsg>();
    server = ServerSide{std::move(from_engine), std::move(to_engine)};
    auto [ev_tx, ev_rx] = unbounded<MeshEvent>();
    auto [c_tx, c_rx] = unbounded<Cmd>();
    auto [o_tx, o_rx] = unbounded<proto::ClientMsg>();
    auto [p_tx, p_rx] = unbounded<std::uint32_t>();
    events_tx = std::move(ev_tx);
    cmd_tx = std::move(c_tx);
    mesh_out_tx = std::move(o_tx);

    engine::EngineIo io;
    io.mesh = std::make_unique<FakeMesh>(mesh);
    io.sink = ui.sink();
    io.link = signaling::Link{std::move(to_server), std::move(from_server)};
    io.mesh_out = std::move(o_rx);
    io.mesh_events = std::move(ev_rx);
    io.cmds = std::move(c_rx);
    io.promote_rx = std::move(p_rx);
    // Copied before the move below, so that both the test and the task hold a sender for the same
    // queue.
    promote_tx = p_tx;
    io.promote_tx = std::move(p_tx);
    io.rejoin = engine::RejoinData{"ws://127.0.0.1:9/ws", "room", own_id, own_name, std::nullopt, "abc"};
    io.relay_enabled = relay;
    io.chan = chan;
    io.crypto = crypto;
    io.room = room;
    io.transmit = transmit;
    io.earcon = earcon;
    io.clock = clock;
    // The lambda captures this and runs inside the task, so the harness must stay alive until the
    // task has ended; the destructor therefore calls end().
    io.connect = [this](std::string url,
                        std::optional<std::string> pin) -> asio::awaitable<Result<signaling::Link>> {
        std::optional<std::string> error;
        {
            std::lock_guard lk(connect_m_);
            attempts_.push_back({url, pin, clock->now()});
            error = connect_error_;
        }
        if (error)
            co_return Error{*error};
        auto [tx, from_engine] = unbounded<proto::ClientMsg>();
        auto [to_engine, rx] = unbounded<proto::ServerMsg>();
        // Replacing the server side drops the ends of the previous link. This happens on the
        // task's side, so a test should wait for the notification of the new connection before it
        // uses server.
        server = ServerSide{std::move(from_engine), std::move(to_engine)};
        co_return signaling::Link{std::move(tx), std::move(rx)};
    };
    done = asio::co_spawn(task_executor(), engine::engine_loop(std::move(io)), asio::use_future);
}

Harness::~Harness() {
    (void)end();
}

// Empty when nothing arrives within the timeout, and also when the link is closed with nothing
// left in it.
std::optional<proto::ClientMsg> Harness::server_next(std::chrono::milliseconds timeout) {
    return server.from_engine.recv_for(timeout).item;
}

// Copying and clearing happen under one lock, so a call recorded meanwhile is either in this
// result or kept for the next one.
std::vector<std::string> Harness::calls(bool clear) {
    std::lock_guard lk(mesh->m);
    auto out = mesh->calls;
    if (clear)
        mesh->calls.clear();
    return out;
}

// Polls every 2 ms and leaves the line in the record. A line from earlier also matches, so clear
// with calls() first when waiting for a repeat.
bool Harness::wait_call(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lk(mesh->m);
            if (std::find(mesh->calls.begin(), mesh->calls.end(), line) != mesh->calls.end())
                return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

std::vector<UiEvent> Harness::cmd_probe() {
    cmd(Cmd::SendChat{"(probe)"});
    auto before = ui.until([](const UiEvent& e) {
        auto* c = std::get_if<UiEvent::Chat>(&e.v);
        return c && c->text == "(probe)";
    });
    std::lock_guard lk(mesh->m);
    // The probe is broadcast to the mesh like any chat, so its line is taken out again. Only the
    // prefix is compared because the timestamp follows the text.
    std::erase_if(mesh->calls, [](const std::string& c) { return c.starts_with("chat (probe) "); });
    return before;
}

std::vector<UiEvent> Harness::server_probe() {
    server_send(proto::ServerMsg::Error{"probe", "-"});
    return ui.until([](const UiEvent& e) {
        auto* l = std::get_if<UiEvent::Log>(&e.v);
        return l && l->text == "probe: -";
    });
}

std::vector<UiEvent> Harness::mesh_probe() {
    mesh_event(MeshEvent::Chat{"(probe)", "-"});
    return ui.until([](const UiEvent& e) {
        auto* c = std::get_if<UiEvent::Chat>(&e.v);
        return c && c->from == "(probe)" && c->text == "-";
    });
}

// Assigning an empty sender drops the one the harness holds, which closes the queue. Waiting does
// not consume the future, so the destructor can call this again after a test has done so.
bool Harness::end(std::chrono::milliseconds timeout) {
    cmd_tx = Sender<Cmd>();
    return !done.valid() || done.wait_for(timeout) == std::future_status::ready;
}

// Emptying the buffer makes the next call report only a click started after this one.
bool Harness::clicked() {
    std::lock_guard lk(buffers->mutex);
    auto it = buffers->value.find(std::string(audio::kEarconKey));
    const bool any = it != buffers->value.end() && !it->second.empty();
    if (any)
        it->second.clear();
    return any;
}

// Applies to every attempt from now on, not just the next one, until it is set again.
void Harness::connect_result(std::optional<std::string> error) {
    std::lock_guard lk(connect_m_);
    connect_error_ = std::move(error);
}

std::vector<Harness::Attempt> Harness::attempts() {
    std::lock_guard lk(connect_m_);
    return attempts_;
}

Participant row(std::string id, std::string name, std::string channel, std::optional<std::string> badge,
                bool speaking, bool secure) {
    // Filled by position: the channel comes after the speaking flag here, unlike in the parameter
    // list.
    return Participant{std::move(id), std::move(name),    false, std::move(badge),
                       speaking,      std::move(channel), secure};
}

} // namespace engine_test
