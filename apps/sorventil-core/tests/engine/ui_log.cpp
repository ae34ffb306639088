/*
 * Records the notifications an engine pushes through the sink and lets a test wait for the ones it
 * cares about. The sink appends under `m_` and wakes the waiters. The reading methods share one
 * cursor, `taken_`: next, take, rest and until move it forward, while all and seen look at the
 * whole record and leave it alone.
 */
#include "ui_log.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace engine_test {

UiSink UiLog::sink() {
    // The function keeps a plain `this`, so the log has to outlive every copy of the sink.
    return [this](UiEvent e) {
        std::lock_guard lk(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    };
}

std::optional<UiEvent> UiLog::next(const std::function<bool(const UiEvent&)>& pred,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    std::optional<UiEvent> found;
    // `pred` runs with `m_` held and must not call back into the log. Skipped notifications stay
    // taken even on a timeout: with A, B, C and a match on B, `taken_` ends at 2; with no match it
    // ends at 3.
    cv_.wait_for(lk, timeout, [&] {
        while (taken_ < events_.size()) {
            auto& e = events_[taken_++];
            if (pred(e)) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<UiEvent> UiLog::take(std::chrono::milliseconds timeout) {
    return next([](const UiEvent&) { return true; }, timeout);
}

std::vector<UiEvent> UiLog::rest(std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    std::lock_guard lk(m_);
    std::vector<UiEvent> out(events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.end());
    taken_ = events_.size();
    return out;
}

std::vector<UiEvent> UiLog::all() {
    std::lock_guard lk(m_);
    return events_;
}

std::optional<UiEvent> UiLog::seen(const std::function<bool(const UiEvent&)>& pred,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    std::optional<UiEvent> found;
    cv_.wait_for(lk, timeout, [&] {
        for (const auto& e : events_)
            if (pred(e)) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<UiEvent> UiLog::until(const std::function<bool(const UiEvent&)>& pred,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    std::vector<UiEvent> before;
    const bool found = cv_.wait_for(lk, timeout, [&] {
        while (taken_ < events_.size()) {
            auto& e = events_[taken_++];
            if (pred(e))
                return true;
            before.push_back(e);
        }
        return false;
    });
    // On a timeout the test fails but goes on, and `before` then holds everything that was passed
    // over.
    EXPECT_TRUE(found) << "the probe did not come back";
    return before;
}

} // namespace engine_test
