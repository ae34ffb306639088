// The two tasks of a signalling link: the writer (queue → text frames, keep-alive pings) and the
// reader (text frames → queue).

#include <array>
#include <functional>

#include "signaling_internal.hpp"

namespace sorventil::signaling {

asio::awaitable<void> signaling_writer(std::shared_ptr<detail::FrameSink> half, Receiver<ClientMsg> rx,
                                       Clock::duration period) {
    auto waker = rx.waker();
    // The first ping is due at once; a late tick moves the next one a full period past it, so a
    // stalled writer never sends a burst of pings.
    auto next_tick = Clock::now();
    std::optional<ClientMsg> msg;
    bool closed = false;
    const std::array<std::function<bool()>, 2> branches{
        [&] {
            auto p = rx.try_recv();
            if (p.item) {
                msg = std::move(p.item);
                return true;
            }
            closed = p.closed;
            return closed;
        },
        [&] { return Clock::now() >= next_tick; },
    };
    for (;;) {
        const auto ready = co_await select(*waker, branches, next_tick);
        if (ready == 1) {
            next_tick = Clock::now() + period;
            if (co_await half->ping())
                break;
            continue;
        }
        if (closed) {
            // Nobody can send on this link any more: end the connection now rather than leave the
            // reader holding the socket until the server happens to write.
            half->shutdown();
            break;
        }
        std::string text;
        try {
            text = tandrel::protocol::write_client_msg(*msg);
        } catch (const std::exception&) {
            // Writing is not expected to fail; a message that cannot be written is dropped.
            msg.reset();
            continue;
        }
        msg.reset();
        if (co_await half->text(std::move(text)))
            break;
    }
    // No Close frame: dropping this half is all the writer does on the way out.
}

asio::awaitable<void> signaling_reader(std::shared_ptr<detail::FrameSource> half, Sender<ServerMsg> tx) {
    for (;;) {
        auto frame = co_await half->next();
        if (frame.ec)
            break;
        if (!frame.text)
            continue;
        auto msg = tandrel::protocol::read_server_msg(frame.data);
        if (!msg)
            continue;
        // While the engine has kInboundQueued messages to take, no more is read from the socket:
        // TCP then slows the server down, however fast it sends.
        if (!co_await tx.send_when_room(std::move(*msg)))
            break;
    }
}

} // namespace sorventil::signaling
