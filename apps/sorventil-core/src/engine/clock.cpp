// The engine's real time source, and sleeping on any engine clock.

#include <chrono>

#include "engine_task.hpp"

namespace sorventil::engine {

namespace {

class SystemClock final : public EngineClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::uint64_t unix_seconds() const override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    }
    asio::awaitable<void> wait(Waker& waker, std::optional<Clock::time_point> deadline) override {
        co_await waker.wait(deadline);
    }
};

} // namespace

std::shared_ptr<EngineClock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

asio::awaitable<void> sleep_for(std::shared_ptr<EngineClock> clock, Clock::duration d) {
    // A waker nobody else knows: only the deadline ends each wait (a test clock also wakes it when
    // it moves).
    Waker waker;
    const auto deadline = clock->now() + d;
    while (clock->now() < deadline)
        co_await clock->wait(waker, deadline);
}

} // namespace sorventil::engine
