/*
 * Batches events behind one mutex that guards the queue, its byte count and two flags. An emit
 * that finds `scheduled_` clear sets it and calls `wake_`; take swaps the queue out and clears the
 * flag again. The sink from make_sink shares ownership of the hub, so the hub lives as long as the
 * sink does.
 */
#include "event_hub.hpp"

namespace tandrel_lib {

EventHub::EventHub(std::function<void()> wake) : wake_(std::move(wake)) {}

bool EventHub::emit(std::string event, std::string payload_json, std::optional<std::string> target) {
    bool wake = false;
    {
        std::lock_guard lk(m_);
        const auto size = event.size() + payload_json.size();
        // A total of exactly 32 MiB is still accepted and one byte more is dropped; the target
        // label is not counted.
        if (closed_ || bytes_ + size > kMaxQueuedBytes)
            return false;
        bytes_ += size;
        queued_.push_back(Emitted{std::move(target), std::move(event), std::move(payload_json)});
        wake = !scheduled_;
        scheduled_ = true;
    }
    // The lock is released first, because a wake that led straight to take would lock the same
    // non-recursive mutex again.
    if (wake && wake_)
        wake_();
    return true;
}

std::vector<Emitted> EventHub::take() {
    std::lock_guard lk(m_);
    std::vector<Emitted> out;
    out.swap(queued_);
    bytes_ = 0;
    // Cleared under the same lock as the swap, so an event either joins this batch or triggers a
    // new wake.
    scheduled_ = false;
    return out;
}

void EventHub::close() {
    std::lock_guard lk(m_);
    closed_ = true;
    queued_.clear();
    bytes_ = 0;
}

sorventil::UiSink make_sink(std::shared_ptr<EventHub> hub) {
    return [hub = std::move(hub)](sorventil::UiEvent event) {
        try {
            hub->emit("ui", sorventil::to_json(event));
        } catch (...) {
            // A notification that cannot be written is lost; the engine never sees a failure.
        }
    };
}

} // namespace tandrel_lib
