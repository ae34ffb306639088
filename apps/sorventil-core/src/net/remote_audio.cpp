// What runs on a connection once it is built: the link badge and the remote audio readers.
//
// The outgoing audio sender needs no RTCP reader of ours: the WebRTC stack reads and answers the
// receivers' reports itself, so there is nothing to drain.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "mesh_handlers.hpp"
#include "sorventil/mesh.hpp"

namespace sorventil::mesh {

std::string_view link_kind(std::string_view pair_text) noexcept {
    return pair_text.find("relay") != std::string_view::npos ? kRelay : kDirect;
}

std::function<std::optional<std::string>()> selected_pair_text(std::weak_ptr<rtc::PeerConnection> pc) {
    return [pc = std::move(pc)]() -> std::optional<std::string> {
        auto conn = pc.lock();
        if (!conn)
            return std::nullopt;
        auto pair = conn->selected_candidate_pair();
        if (!pair)
            return std::nullopt;
        return pair->to_string();
    };
}

asio::awaitable<std::string> selected_kind(std::function<std::optional<std::string>()> selected_pair_text,
                                           std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < kSelectedPairTries; ++i) {
        if (auto text = selected_pair_text())
            co_return std::string(link_kind(*text));
        timer.expires_after(wait);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::string(kDirect);
}

namespace {
asio::awaitable<void> report_link(Receiver<rtc::ConnectionState> states, std::string peer,
                                  std::weak_ptr<rtc::PeerConnection> pc, Sender<MeshEvent> events) {
    // One state at a time, so that a drop that comes while the link kind is looked up is reported
    // after that badge, not before it.
    while (auto st = co_await states.recv()) {
        if (*st == rtc::ConnectionState::disconnected || *st == rtc::ConnectionState::failed) {
            // It stays as it is until the mesh replaces it or it comes back; meanwhile no badge.
            (void)events.send(MeshEvent::LinkDown{peer});
        } else if (*st == rtc::ConnectionState::connected) {
            // Named, not a temporary inside the co_await: GCC 12 can destroy such a temporary twice.
            auto pair_text = selected_pair_text(pc);
            auto label = co_await selected_kind(std::move(pair_text));
            (void)events.send(MeshEvent::Badge{peer, std::move(label)});
        }
    }
}
} // namespace

std::function<void(rtc::ConnectionState)>
state_handler(std::string peer, std::weak_ptr<rtc::PeerConnection> pc, Sender<MeshEvent> events) {
    auto [tx, rx] = unbounded<rtc::ConnectionState>();
    spawn(report_link(std::move(rx), std::move(peer), std::move(pc), std::move(events)));
    // The stack's thread only queues the state (the lookup may wait up to about 2 s); the task
    // above ends when this handler is dropped.
    return [tx = std::move(tx)](rtc::ConnectionState st) { (void)tx.send(st); };
}

asio::awaitable<void> watch_link(std::weak_ptr<rtc::PeerConnection> pc, std::string peer,
                                 std::shared_ptr<LinkWatch> watch, Sender<MeshEvent> events) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool silent = false;
    for (;;) {
        timer.expires_after(kKeepAlive);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        rtc::LinkHeard heard;
        {
            auto conn = pc.lock();
            if (!conn)
                co_return;
            {
                std::lock_guard lk(watch->m);
                if (watch->stopped)
                    co_return;
            }
            conn->keep_alive();
            // Before the link is up there is nothing to judge; a link the stack gave up is reported
            // by its state.
            if (conn->connection_state() != rtc::ConnectionState::connected)
                continue;
            heard = conn->heard();
        }
        if (!heard.keeps_alive)
            continue;
        const bool quiet = Clock::now() - heard.last >= kSilence;
        if (quiet == silent)
            continue;
        silent = quiet;
        if (silent) {
            {
                std::lock_guard lk(watch->m);
                if (watch->stopped)
                    co_return;
                watch->silent_since = heard.last;
                watch->came_back = false;
            }
            (void)events.send(MeshEvent::LinkDown{peer});
        } else {
            auto pair_text = selected_pair_text(pc);
            auto label = co_await selected_kind(std::move(pair_text));
            {
                std::lock_guard lk(watch->m);
                if (watch->stopped)
                    co_return;
                watch->came_back = true;
            }
            (void)events.send(MeshEvent::LinkBack{peer, std::move(label)});
        }
    }
}

bool forward_audio(const std::string& peer, std::span<const std::uint8_t> payload, const ChanState& chan,
                   const RoomAudio& room, const Sender<audio::Inbound>& audio_tx) {
    if (payload.empty())
        return false;
    // Audio of peers we do not hear costs no decryption.
    if (!chan.hears(peer))
        return false;
    auto opened = room.open_inbound(peer, payload);
    if (!opened)
        return false;
    // A closed decoder queue drops the frame; reading goes on.
    return audio_tx.send(audio::Inbound{peer, std::move(*opened)});
}

asio::awaitable<void> read_track(std::shared_ptr<rtc::RemoteTrack> track, std::string peer,
                                 std::shared_ptr<ChanState> chan, std::shared_ptr<RoomAudio> room,
                                 Sender<audio::Inbound> audio_tx) {
    // The RTP header is not used: packets reach the decoder in the order they are read.
    for (;;) {
        auto packet = co_await track->read();
        if (!packet)
            break;
        (void)forward_audio(peer, packet->payload, *chan, *room, audio_tx);
    }
}

} // namespace sorventil::mesh
