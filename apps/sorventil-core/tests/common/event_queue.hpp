#pragma once
// Events that something reports to a test, taken by what the test is waiting for: an event passed
// over while looking for another stays for later takes.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "sorventil/runtime.hpp"

namespace test_common {

template <class Event> class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Where the events go in; thread-safe, never blocks.
    sorventil::Sender<Event> sender() const { return q_.first; }
    std::function<void(Event)> sink() const {
        return [tx = q_.first](Event e) { (void)tx.send(std::move(e)); };
    }

    // The next event that matches, from the ones passed over before or from new ones.
    std::optional<Event> take(const std::function<bool(const Event&)>& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
            if (pred(*it)) {
                Event e = std::move(*it);
                backlog_.erase(it);
                return e;
            }
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto p = q_.second.recv_for(deadline - Clock::now());
            if (!p.item)
                break;
            if (pred(*p.item))
                return std::move(p.item);
            backlog_.push_back(std::move(*p.item));
        }
        return std::nullopt;
    }

    // The next event of one variant (that matches `pred`, when given).
    template <class E>
    std::optional<E> take_of(std::function<bool(const E&)> pred = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto ev = take(
            [&](const Event& e) {
                auto* x = std::get_if<E>(&e.v);
                return x && (!pred || pred(*x));
            },
            timeout);
        if (!ev)
            return std::nullopt;
        return std::get<E>(ev->v);
    }

    // Every event not taken yet, after waiting `settle` for late ones.
    std::vector<Event> rest(std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
        const auto deadline = Clock::now() + settle;
        while (Clock::now() < deadline) {
            auto p = q_.second.recv_for(deadline - Clock::now());
            if (p.item)
                backlog_.push_back(std::move(*p.item));
            else if (p.closed)
                break;
        }
        return std::exchange(backlog_, {});
    }

private:
    std::pair<sorventil::Sender<Event>, sorventil::Receiver<Event>> q_ = sorventil::unbounded<Event>();
    std::vector<Event> backlog_;
};

} // namespace test_common
