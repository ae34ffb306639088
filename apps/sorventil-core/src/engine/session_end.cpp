// Knowing when a session has ended: its tasks hold shares, its audio threads are joined.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "sorventil/engine.hpp"

namespace sorventil {

SessionEnd::SessionEnd(std::shared_ptr<audio::PipelineThreads> threads) : threads_(std::move(threads)) {}

std::shared_ptr<void> SessionEnd::hold() {
    {
        std::lock_guard lk(holds_->m);
        ++holds_->count;
    }
    // The deleter keeps the counter alive: a task may let go after the SessionEnd is gone.
    return std::shared_ptr<void>(nullptr, [h = holds_](void*) {
        std::lock_guard lk(h->m);
        --h->count;
        h->cv.notify_all();
    });
}

bool SessionEnd::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    {
        std::unique_lock lk(holds_->m);
        if (!holds_->cv.wait_until(lk, deadline, [&] { return holds_->count == 0; }))
            return false;
    }
    if (!threads_)
        return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return threads_->join_for(std::max(left, std::chrono::milliseconds(0)));
}

asio::awaitable<bool> SessionEnd::async_wait_for(std::chrono::milliseconds timeout) {
    // Looked at now and then rather than waited for on the blocking pool: the session's own
    // teardown may need that pool, and a waiter there would hold it up.
    const auto deadline = Clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        bool idle = false;
        {
            std::lock_guard lk(holds_->m);
            idle = holds_->count == 0;
        }
        // Once every thread has returned, joining them takes no time.
        if (idle && (!threads_ || threads_->join_for(std::chrono::milliseconds(0))))
            co_return true;
        if (Clock::now() >= deadline)
            co_return false;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace sorventil
