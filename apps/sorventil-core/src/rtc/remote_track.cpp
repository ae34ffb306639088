// Reading a remote track. Tracks of the stack's own media path wait on their queue's waker; the
// adapter's own tracks wait on a signal that the receive thread fires once per receive batch.

#include "state.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorventil::rtc {

RemoteTrack::RemoteTrack(Receiver<Packet> rx, std::shared_ptr<Signal> signal)
    : rx_(std::move(rx)), signal_(std::move(signal)) {}

namespace {
template <class Handler> struct WaitingFor final : RemoteTrack::Signal::Waiting {
    explicit WaitingFor(Handler h) : handler(std::move(h)) {}
    void resume(bool together) override {
        auto ex = asio::get_associated_executor(handler);
        // Deferred from a runtime job, the reader runs on that job's thread once the job is done,
        // without waking another thread.
        if (together)
            asio::defer(ex, std::move(handler));
        else
            asio::post(ex, std::move(handler));
    }
    Handler handler;
};
} // namespace

asio::awaitable<std::optional<RemoteTrack::Packet>> RemoteTrack::read() {
    if (!signal_) {
        auto p = co_await rx_.recv();
        co_return p;
    }
    // Named and holding a plain pointer (this track keeps the signal): GCC 12 may destroy
    // temporaries of a co_await expression twice.
    Signal* s = signal_.get();
    auto wait = [s]<class Handler>(Handler handler) {
        auto w = std::make_unique<WaitingFor<Handler>>(std::move(handler));
        std::unique_lock lk(s->m);
        if (!s->ready) {
            s->waiting = std::move(w);
            return;
        }
        s->ready = false; // something came between looking and waiting
        lk.unlock();
        w->resume(false);
    };
    for (;;) {
        auto p = rx_.try_recv();
        if (p.item || p.closed)
            co_return std::move(p.item);
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(wait, asio::use_awaitable);
    }
}

void RemoteTrack::Signal::wake(bool together) {
    std::unique_ptr<Waiting> w;
    {
        std::lock_guard lk(m);
        if (!waiting) {
            ready = true;
            return;
        }
        w = std::move(waiting);
    }
    w->resume(together);
}

} // namespace sorventil::rtc
