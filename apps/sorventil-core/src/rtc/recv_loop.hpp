#pragma once
// The one thread that receives the audio of every connection once its transport has been handed
// over from the stack (see media_path.hpp). While audio flows it drains all sockets together every
// tick instead of waking for each packet: one wake-up per tick for the whole process, where the
// stack wakes one thread per packet and connection. A tick that finds nothing (nobody talks) makes
// it wait for the next packet instead.

#include "state.hpp"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorventil::rtc {

class RecvLoop {
public:
    // Process-wide; started on first use and never stopped (it sleeps while nothing is attached).
    static RecvLoop& get();

    // The context the transports' sockets are attached to; owned by the loop's thread.
    GMainContext* context() const { return ctx_; }
    // Runs `job` on the loop's thread between two drains.
    void post(std::function<void()> job);
    // Called on the loop's thread: while anything is attached the loop drains every tick, otherwise
    // it waits for jobs.
    void attached(int delta) { active_ += delta; }
    // Called on the loop's thread while it drains: the track's reader is woken after the drain,
    // together with the other readers of this batch.
    void wake_after_drain(const std::shared_ptr<RemoteTrack::Signal>& s);

    static constexpr std::chrono::milliseconds kTick{10};

private:
    RecvLoop();
    void run();
    // Wakes the readers of this batch; false when the batch had no audio.
    bool wake_batch();

    GMainContext* ctx_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> jobs_;
    int active_ = 0;                                          // loop thread only
    std::vector<std::shared_ptr<RemoteTrack::Signal>> batch_; // loop thread only
    std::thread thread_;
};

} // namespace sorventil::rtc
