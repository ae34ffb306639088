#pragma once
// Events on their way to the windows' pages. Any thread may emit; emitting only appends under a
// short lock, never waits for the GUI. The first event after a delivery asks the GUI thread (through
// `wake`) for one delivery turn, which takes every event queued until then, so the page sees one call
// per turn however many events arrived. Undeliverable events are lost, never retried.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorventil/ui_event.hpp"

namespace tandrel_lib {

// The JSON text of a value that may hold outside text (process arguments, device names): bytes that
// are not UTF-8 become U+FFFD instead of an exception, which must never reach a GLib callback.
template <class J> std::string json_text(const J& v) {
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

struct Emitted {
    std::optional<std::string> target; // a window label; none = every window
    std::string event;
    std::string payload; // JSON text
};

class EventHub {
public:
    // Called outside the lock, from the emitting thread, once per batch.
    explicit EventHub(std::function<void()> wake);

    // False when the event was dropped: the hub is closed or too much is waiting already.
    bool emit(std::string event, std::string payload_json, std::optional<std::string> target = std::nullopt);
    // Everything queued, in emitting order; the next emit starts a new batch.
    std::vector<Emitted> take();
    // From now on every event is dropped.
    void close();

    // A GUI that stops taking must not make the emitters grow memory without end.
    static constexpr std::size_t kMaxQueuedBytes = 32u << 20;

private:
    std::mutex m_;
    std::vector<Emitted> queued_;
    std::size_t bytes_ = 0;
    bool scheduled_ = false;
    bool closed_ = false;
    std::function<void()> wake_;
};

// The UiSink of one session: every notification becomes the event "ui" to every window.
sorventil::UiSink make_sink(std::shared_ptr<EventHub> hub);

} // namespace tandrel_lib
