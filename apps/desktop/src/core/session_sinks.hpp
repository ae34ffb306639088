#pragma once
// The notifications of the voice sessions that connect starts, one sink per session. A session's
// notifications wait while it starts and reach the page only once its engine is the one in the slot,
// so that what the page answers to them (the commands sent on connecting) reaches that engine. Once a
// newer session is the current one, the older one is quiet for good: whatever its task still says
// while it ends would otherwise reach the page as the new session's. The page learns of the end of a
// replaced session that it last heard as connected by one status "not connected" in its name.

#include <memory>
#include <mutex>

#include "sorventil/ui_event.hpp"

namespace tandrel_lib {

class SessionSinks {
public:
    struct Session;

    // A session about to start; its notifications go to `out` once it is current.
    std::shared_ptr<Session> open(sorventil::UiSink out);
    // The sink to hand to the session's engine.
    sorventil::UiSink sink(const std::shared_ptr<Session>& s);
    // The session's engine is going into the slot (the caller holds the slot's lock): the one before
    // goes quiet, this one's held notifications go out in order, and later ones go out at once.
    void make_current(const std::shared_ptr<Session>& s);
    // The session did not start: what it said is dropped, and so is anything it says later.
    void discard(const std::shared_ptr<Session>& s);

    // A start that never finishes must not make its sink hold notifications without end.
    static constexpr std::size_t kMaxHeld = 1024;

private:
    static void deliver(Session& s, sorventil::UiEvent ev);

    std::shared_ptr<std::mutex> m_ = std::make_shared<std::mutex>();
    std::shared_ptr<Session> current_;
};

} // namespace tandrel_lib
