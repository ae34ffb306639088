/*
 * Gates each session's notifications by its phase: held while starting, passed on while current,
 * dropped once replaced. The sinks and the phase changes share one mutex, so a notification is
 * handled wholly before or wholly after a change of session. A session is opened, tied to an
 * engine through its sink, then made current or discarded.
 */
#include "session_sinks.hpp"

#include <utility>
#include <vector>

namespace tandrel_lib {

using sorventil::UiEvent;

struct SessionSinks::Session {
    enum class Phase { starting, current, replaced };
    sorventil::UiSink out;
    Phase phase = Phase::starting;
    std::vector<UiEvent> held;
    bool connected = false; // what the page last heard from this session
};

std::shared_ptr<SessionSinks::Session> SessionSinks::open(sorventil::UiSink out) {
    auto s = std::make_shared<Session>();
    s->out = std::move(out);
    return s;
}

void SessionSinks::deliver(Session& s, UiEvent ev) {
    if (const auto* st = std::get_if<UiEvent::Status>(&ev.v))
        s.connected = st->connected;
    if (s.out)
        s.out(std::move(ev));
}

sorventil::UiSink SessionSinks::sink(const std::shared_ptr<Session>& s) {
    // The engine may outlive this object: the sink keeps the lock and its session alive itself.
    return [m = m_, s](UiEvent ev) {
        // `out` is called with this lock held, which keeps the order; it must not call back into
        // one of these sinks, as the mutex is not recursive.
        std::lock_guard lk(*m);
        switch (s->phase) {
        case Session::Phase::starting:
            if (s->held.size() < kMaxHeld)
                s->held.push_back(std::move(ev));
            break;
        case Session::Phase::current:
            deliver(*s, std::move(ev));
            break;
        case Session::Phase::replaced:
            break;
        }
    };
}

void SessionSinks::make_current(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(*m_);
    if (current_ && current_ != s) {
        current_->phase = Session::Phase::replaced;
        if (current_->connected)
            deliver(*current_, UiEvent::Status{false, false});
    }
    s->phase = Session::Phase::current;
    auto held = std::exchange(s->held, {});
    // A notification arriving now waits for the lock, so it cannot overtake the held ones.
    for (auto& ev : held)
        deliver(*s, std::move(ev));
    current_ = s;
}

void SessionSinks::discard(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(*m_);
    if (s == current_)
        return;
    s->phase = Session::Phase::replaced;
    s->held.clear();
}

} // namespace tandrel_lib
