#pragma once
// The notifications of one engine as a test sees them: every one in order, waited for by predicate.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sorventil/ui_event.hpp"

namespace engine_test {

using namespace sorventil;
using namespace std::chrono_literals;

// Every notification, in order, thread-safe.
class UiLog {
public:
    UiSink sink();
    // The next notification not taken yet that satisfies `pred`; the ones before it are skipped.
    std::optional<UiEvent> next(const std::function<bool(const UiEvent&)>& pred,
                                std::chrono::milliseconds timeout = 10s);
    template <class E> std::optional<E> next_of(std::chrono::milliseconds timeout = 10s) {
        auto ev = next([](const UiEvent& e) { return std::holds_alternative<E>(e.v); }, timeout);
        if (!ev)
            return std::nullopt;
        return std::get<E>(ev->v);
    }
    // The next notification, whatever it is.
    std::optional<UiEvent> take(std::chrono::milliseconds timeout = 10s);
    // Everything not taken yet, after waiting `settle` for late ones.
    std::vector<UiEvent> rest(std::chrono::milliseconds settle = 100ms);
    // Every notification so far, taken or not.
    std::vector<UiEvent> all();
    // Waits until any notification so far, taken or not, satisfies `pred`; takes nothing.
    std::optional<UiEvent> seen(const std::function<bool(const UiEvent&)>& pred,
                                std::chrono::milliseconds timeout = 10s);
    // The notifications before the next one that satisfies `pred` (which is taken too).
    std::vector<UiEvent> until(const std::function<bool(const UiEvent&)>& pred,
                               std::chrono::milliseconds timeout = 10s);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<UiEvent> events_;
    std::size_t taken_ = 0;
};

} // namespace engine_test
