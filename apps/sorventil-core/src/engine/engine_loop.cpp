// The engine task's loop: seven inputs waited on together, each handled to the end before the next
// wait; the statistics, the supervision of the signalling link, and the dispatch of server
// messages, mesh events and commands.

#include <cmath>
#include <limits>
#include <type_traits>

#include "sorventil/channels.hpp"
#include "task.hpp"

namespace sorventil::engine {

namespace {

constexpr auto kStatsPeriod = std::chrono::seconds(2);

// How much of a server's error text reaches the log line: a server may send megabytes.
constexpr std::size_t kMaxServerCodeChars = 64;
constexpr std::size_t kMaxServerTextChars = 300;

std::string server_text(const std::string& text, std::size_t max_chars) {
    auto cut = cut_chars(text, max_chars);
    if (cut.size() < text.size())
        cut += "…";
    return cut;
}

// Joins several lambdas into one visitor for std::visit. An alternative without a matching lambda
// fails to compile, so a new command or mesh event cannot be forgotten here.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

// The key of a received room key as a wiped buffer, whatever form the event carries it in.
template <class K> Key key_of(const K& k) {
    if constexpr (std::is_same_v<K, Key>)
        return k;
    else
        return Key(std::span<const std::uint8_t, kKeyBytes>(k));
}

} // namespace

// Successive waits run 2, 4, 8, 16, 30. At 16 the half-limit of 15 is reached and the cap is
// returned, and testing before doubling also rules out overflow.
std::uint32_t next_backoff(std::uint32_t secs) {
    return secs >= kMaxBackoffSecs / 2 ? kMaxBackoffSecs : secs * 2;
}

double stats_seconds(Clock::duration elapsed) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // Whole seconds and the remainder are converted apart to keep precision: 2,000,500,000 ns
    // gives 2 + 0.0005. The lower bound keeps rate_kbps from dividing by zero.
    const double secs =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return std::max(secs, 0.001);
}

std::uint32_t rate_kbps(std::uint64_t now_bytes, std::uint64_t then_bytes, double seconds) {
    const std::uint64_t diff = now_bytes >= then_bytes ? now_bytes - then_bytes : 0;
    // 250,000 bytes over 2 seconds give 1000 kbit/s.
    const double rate = static_cast<double>(diff) * 8.0 / 1000.0 / seconds;
    // Written as a negation so that NaN, which fails every comparison, also ends here.
    if (!(rate > 0.0))
        return 0;
    // Converting a double outside the range of the integer type is undefined, so large rates are
    // capped first.
    if (rate >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

EngineTask::EngineTask(EngineIo io) : io_(std::move(io)) {
    signal_tx_ = std::move(io_.link.tx);
    signal_rx_.emplace(std::move(io_.link.rx));
    // One waker for every input, so that one wait covers them all.
    signal_rx_->set_waker(waker_);
    io_.mesh_out.set_waker(waker_);
    io_.mesh_events.set_waker(waker_);
    io_.cmds.set_waker(waker_);
    io_.promote_rx.set_waker(waker_);
}

// While the link is down the message is dropped, not kept for the next link.
void EngineTask::send_to_server(proto::ClientMsg msg) const {
    // A closed queue discards it; the loss of the link shows on the receiving side.
    if (online())
        (void)signal_tx_.send(std::move(msg));
}

asio::awaitable<void> EngineTask::run() {
    notify(UiEvent::Channel{std::string(kDefaultChannel)});
    notify(UiEvent::RoomAudio{std::nullopt, false});
    const auto start = io_.clock->now();
    next_tick_ = start;
    stats_at_ = start;
    stats_primed_ = false;

    std::optional<proto::ClientMsg> out_msg;
    std::optional<proto::ServerMsg> server_msg;
    bool link_closed = false;
    std::optional<MeshEvent> mesh_ev;
    std::optional<Cmd> cmd;
    bool cmds_closed = false;
    std::optional<std::uint32_t> promoted;

    const std::array<std::function<bool()>, 8> branches{
        [&] { return io_.clock->now() >= next_tick_; },
        [&] {
            // A closed queue is not an input: the mesh holds its sender for as long as we run.
            out_msg = io_.mesh_out.try_recv().item;
            return out_msg.has_value();
        },
        [&] { return reconnect_at_ && io_.clock->now() >= *reconnect_at_; },
        [&] {
            if (!signal_rx_)
                return false;
            auto p = signal_rx_->try_recv();
            server_msg = std::move(p.item);
            link_closed = p.closed;
            return server_msg.has_value() || link_closed;
        },
        [&] {
            mesh_ev = io_.mesh_events.try_recv().item;
            return mesh_ev.has_value();
        },
        [&] {
            auto p = io_.cmds.try_recv();
            cmd = std::move(p.item);
            cmds_closed = p.closed;
            return cmd.has_value() || cmds_closed;
        },
        [&] {
            promoted = io_.promote_rx.try_recv().item;
            return promoted.has_value();
        },
        [&] { return rebuild_at_ && io_.clock->now() >= *rebuild_at_; },
    };
    const std::function<asio::awaitable<void>()> sleep = [&]() {
        std::optional<Clock::time_point> deadline = next_tick_;
        if (reconnect_at_ && *reconnect_at_ < *deadline)
            deadline = reconnect_at_;
        if (rebuild_at_ && *rebuild_at_ < *deadline)
            deadline = rebuild_at_;
        return io_.clock->wait(*waker_, deadline);
    };

    while (!ended_) {
        const std::size_t ready = co_await select(branches, sleep);
        switch (ready) {
        case 0:
            co_await on_stats_tick();
            break;
        case 1:
            send_to_server(std::move(*out_msg));
            break;
        case 2:
            co_await on_reconnect_due();
            break;
        case 3:
            if (link_closed) {
                on_link_lost();
            } else {
                auto msg = std::move(*server_msg);
                co_await on_server(std::move(msg));
            }
            break;
        case 4:
            co_await on_mesh_event(std::move(*mesh_ev));
            break;
        case 5:
            if (cmds_closed) {
                notify(UiEvent::Status{false, false});
                ended_ = true;
            } else {
                on_cmd(std::move(*cmd));
            }
            break;
        case 6:
            on_promote(*promoted);
            break;
        case 7:
            // While offline the offers would go nowhere; the roster after the reconnection renews
            // every connection anyway.
            if (online())
                co_await rebuild_for_rekey();
            else
                rebuild_at_.reset();
            break;
        }
        out_msg.reset();
        server_msg.reset();
        mesh_ev.reset();
        cmd.reset();
        promoted.reset();
    }

    // Nothing is said to the server or the peers: the link is dropped and the connections released.
    signal_tx_ = Sender<proto::ClientMsg>();
    signal_rx_.reset();
    co_await io_.mesh->release_all();
    io_.mesh.reset();
}

asio::awaitable<void> EngineTask::on_stats_tick() {
    // A tick that fell due while a handler ran is not repeated: dt is measured anyway.
    const auto now = io_.clock->now();
    // Adding the period keeps ticks on a fixed grid: due at 10 s and handled at 10.3 s, the next
    // is due at 12 s. Handled at 15 s instead, 12 s has already passed, so the next is due at 17
    // s.
    next_tick_ += kStatsPeriod;
    if (next_tick_ <= now)
        next_tick_ = now + kStatsPeriod;
    const ByteTotals t = io_.mesh->byte_totals();
    // The first sample only stores the totals. A rate needs two samples, so no Net event is sent
    // yet.
    if (!stats_primed_) {
        stats_sent_ = t.sent;
        stats_received_ = t.received;
        stats_at_ = now;
        stats_primed_ = true;
        co_return;
    }
    const double dt = stats_seconds(now - stats_at_);
    const std::uint32_t up = rate_kbps(t.sent, stats_sent_, dt);
    const std::uint32_t down = rate_kbps(t.received, stats_received_, dt);
    stats_sent_ = t.sent;
    stats_received_ = t.received;
    stats_at_ = now;
    notify(UiEvent::Net{members_.size(), up, down});
}

// Drops both ends of the link and schedules the first attempt 2 seconds ahead. The mesh and the
// member list are not touched here.
void EngineTask::on_link_lost() {
    signal_rx_.reset();
    // Dropping the sender ends the writer.
    signal_tx_ = Sender<proto::ClientMsg>();
    backoff_secs_ = kFirstBackoffSecs;
    reconnect_at_ = io_.clock->now() + std::chrono::seconds(backoff_secs_);
    notify(UiEvent::Signaling{false});
    notify(UiEvent::Log{"Signaling verloren - automatischer Reconnect laeuft."});
}

asio::awaitable<void> EngineTask::on_reconnect_due() {
    // Awaited here: while the attempt runs, every other input waits.
    auto link = co_await io_.connect(io_.rejoin.server, io_.rejoin.cert_sha256);
    if (!link) {
        // Doubled before it is used, so the first failure is followed by a wait of 4 seconds. The
        // deadline is taken from the clock after the attempt, so a slow attempt does not eat into
        // the wait.
        backoff_secs_ = next_backoff(backoff_secs_);
        reconnect_at_ = io_.clock->now() + std::chrono::seconds(backoff_secs_);
        notify(UiEvent::Log{"Reconnect fehlgeschlagen (" + link.error().message + ") - neuer Versuch in " +
                            std::to_string(backoff_secs_) + "s."});
        co_return;
    }
    // Only the join goes again; what follows comes from the server.
    const auto& r = io_.rejoin;
    (void)link->tx.send(proto::ClientMsg::Join{r.room, r.user_id, r.name, r.token});
    // The join was queued before the sender becomes signal_tx_, so it goes ahead of anything else
    // the task sends on this link.
    signal_tx_ = std::move(link->tx);
    signal_rx_.emplace(std::move(link->rx));
    // The waker belongs to the receiver, and this is a new one. Without it, messages on the new
    // link would not end the loop's sleep.
    signal_rx_->set_waker(waker_);
    // Left set, the deadline would stay in the past and start another connection at once.
    reconnect_at_.reset();
    backoff_secs_ = kFirstBackoffSecs;
    notify(UiEvent::Signaling{true});
    notify(UiEvent::Log{"Signaling wiederverbunden."});
}

asio::awaitable<void> EngineTask::on_server(proto::ServerMsg msg) {
    using S = proto::ServerMsg;
    if (auto* m = std::get_if<S::Roster>(&msg.v)) {
        co_await on_roster(std::move(m->peers));
    } else if (auto* m = std::get_if<S::Turn>(&msg.v)) {
        if (io_.relay_enabled)
            io_.mesh->add_turn(std::move(m->creds.urls), std::move(m->creds.username),
                               std::move(m->creds.credential));
        else
            notify(UiEvent::Log{"TURN-Relay angeboten, aber deaktiviert (nur direkt/STUN)."});
    } else if (auto* m = std::get_if<S::PeerJoined>(&msg.v)) {
        co_await on_peer_joined(std::move(m->user_id), std::move(m->name));
    } else if (auto* m = std::get_if<S::PeerLeft>(&msg.v)) {
        co_await on_peer_left(std::move(m->user_id));
    } else if (auto* m = std::get_if<S::Offer>(&msg.v)) {
        const std::string from = m->from;
        auto r = co_await io_.mesh->on_offer(std::move(m->from), std::move(m->sdp));
        log_refused_description(from, r);
    } else if (auto* m = std::get_if<S::Answer>(&msg.v)) {
        const std::string from = m->from;
        auto r = co_await io_.mesh->on_answer(std::move(m->from), std::move(m->sdp));
        log_refused_description(from, r);
    } else if (auto* m = std::get_if<S::Ice>(&msg.v)) {
        io_.mesh->on_ice(m->from, std::move(m->candidate));
    } else if (auto* m = std::get_if<S::Ptt>(&msg.v)) {
        on_ptt(m->user_id, m->active);
    } else if (auto* m = std::get_if<S::Rekey>(&msg.v)) {
        co_await on_rekey_requested();
        if (rekey_count_ != std::numeric_limits<std::uint32_t>::max())
            ++rekey_count_;
        notify(UiEvent::Rekeyed{rekey_count_, m->by});
        key_after_change();
    } else if (auto* m = std::get_if<S::RoomFull>(&msg.v)) {
        notify(UiEvent::Log{"Room voll @ " + std::to_string(m->cap)});
        ended_ = true;
    } else if (auto* m = std::get_if<S::Warn>(&msg.v)) {
        notify(UiEvent::Log{"Room " + std::to_string(m->size) + "/" + std::to_string(m->cap) +
                            " — Audioqualität kann leiden"});
    } else if (auto* m = std::get_if<S::Error>(&msg.v)) {
        notify(UiEvent::Log{server_text(m->code, kMaxServerCodeChars) + ": " +
                            server_text(m->message, kMaxServerTextChars)});
    }
}

asio::awaitable<void> EngineTask::on_rekey_requested() {
    const auto now = io_.clock->now();
    if (!rebuilt_at_ || now - *rebuilt_at_ >= kRekeyGap) {
        co_await rebuild_for_rekey();
        co_return;
    }
    // Served by one rebuild once the gap is over: it starts after this request, so the keys it
    // makes are still newer than the request.
    if (!rebuild_at_)
        rebuild_at_ = *rebuilt_at_ + kRekeyGap;
}

asio::awaitable<void> EngineTask::rebuild_for_rekey() {
    rebuild_at_.reset();
    auto r = co_await io_.mesh->rekey();
    (void)r;
    // Measured from the end: a rebuild that took long is not followed by another at once.
    rebuilt_at_ = io_.clock->now();
}

void EngineTask::log_refused_description(const std::string& from, const Result<void>& r) {
    // Other failures of the mesh stay unreported; a description refused unread is the peer's fault
    // and worth a line, since the link to it stays as it was.
    if (r || !r.error().message.starts_with("invalid SDP"))
        return;
    auto it = members_.find(from);
    const std::string who = it != members_.end() ? it->second.name : from;
    notify(UiEvent::Log{"Verbindungsbeschreibung von " + who + " verworfen (" + r.error().message + ")"});
}

asio::awaitable<void> EngineTask::on_mesh_event(MeshEvent ev) {
    using E = MeshEvent;
    if (auto* back = std::get_if<E::LinkBack>(&ev.v)) {
        co_await on_link_back(back->peer, std::move(back->label));
        co_return;
    }
    std::visit(
        Overloaded{
            [&](E::Chat& e) {
                auto it = members_.find(e.from);
                notify(UiEvent::Chat{it != members_.end() ? it->second.name : e.from, std::move(e.text)});
            },
            [&](E::Badge& e) { on_badge(e.peer, std::move(e.label)); },
            [&](E::LinkDown& e) { on_link_down(e.peer); },
            [](E::LinkBack&) {},
            [&](E::PeerChannel& e) { on_peer_channel(e.peer, std::move(e.name)); },
            [&](E::Channels& e) { on_channels(std::move(e.names)); },
            [&](E::ChannelRemoved& e) { on_channel_removed(e.name); },
            [&](E::Secure& e) { on_secure(e.peer); },
            [&](E::RoomKeyReceived& e) { on_room_key(e.from, key_of(e.key), e.gen); },
        },
        ev.v);
}

// Applies the new state without comparing it with the old one, so callers decide whether there is
// a change. The shared flag is set first, then the server, the UI and the roster are told.
void EngineTask::set_transmit(bool on) {
    io_.transmit->store(on);
    if (on)
        io_.earcon->click();
    send_to_server(proto::ClientMsg::Ptt{on});
    // Connected while the task runs, also while the link is down: that is reported apart.
    notify(UiEvent::Status{true, on});
    emit_roster();
}

void EngineTask::on_cmd(Cmd c) {
    std::visit(Overloaded{
                   [&](Cmd::ToggleTransmit&) { set_transmit(!io_.transmit->load()); },
                   [&](Cmd::SetTransmit& s) {
                       // Repeating the present state does nothing, which avoids a second click and
                       // a duplicate Ptt message.
                       if (io_.transmit->load() != s.on)
                           set_transmit(s.on);
                   },
                   [&](Cmd::SendChat& s) {
                       // The broadcast must come before the echo, because the echo moves the text
                       // out of the command.
                       io_.mesh->broadcast_chat(proto::ChatMsg{s.text, io_.clock->unix_seconds()});
                       // The local echo, also with nobody to hear it.
                       notify(UiEvent::Chat{io_.rejoin.name, std::move(s.text)});
                   },
                   // The rotation itself follows the server's rekey, which reaches everybody.
                   [&](Cmd::RotateKey&) { send_to_server(proto::ClientMsg::Rekey{}); },
                   [&](Cmd::Reconnect&) {
                       if (online())
                           return;
                       backoff_secs_ = kFirstBackoffSecs;
                       // Marks the attempt as due now, and the loop starts it in a later round.
                       // This also cuts short a running back-off, and if the attempt fails the
                       // next wait is 4 seconds.
                       reconnect_at_ = io_.clock->now();
                   },
                   [&](Cmd::SetChannel& s) { set_own_channel(s.name); },
                   [&](Cmd::RemoveChannel& s) { remove_channel(s.name); },
               },
               c.v);
}

asio::awaitable<void> engine_loop(EngineIo io) {
    // The coroutine owns the task, so it stays alive across every suspension until run has
    // finished.
    auto task = std::make_unique<EngineTask>(std::move(io));
    co_await task->run();
}

} // namespace sorventil::engine
