#include "recv_loop.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

namespace sorventil::rtc {

RecvLoop& RecvLoop::get() {
    // Never destroyed: transports may be handed back from it until the very end of the process.
    static RecvLoop* loop = new RecvLoop();
    return *loop;
}

RecvLoop::RecvLoop() : ctx_(g_main_context_new()) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
}

void RecvLoop::post(std::function<void()> job) {
    {
        std::lock_guard lk(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    g_main_context_wakeup(ctx_); // in case the loop waits for a packet
}

void RecvLoop::wake_after_drain(const std::shared_ptr<RemoteTrack::Signal>& s) {
    if (s->in_batch)
        return;
    s->in_batch = true;
    batch_.push_back(s);
}

bool RecvLoop::wake_batch() {
    if (batch_.empty())
        return false;
    // One runtime job wakes every reader of the batch; they then run on its thread.
    for (auto& sig : batch_)
        sig->in_batch = false;
    asio::post(runtime(), [batch = std::move(batch_)] {
        for (auto& sig : batch)
            sig->wake(true);
    });
    batch_.clear();
    return true;
}

void RecvLoop::run() {
    pthread_setname_np(pthread_self(), "rtc-recv");
    // Owning the context for good lets libnice call us directly while we dispatch.
    g_main_context_acquire(ctx_);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::function<void()>> jobs;
        {
            std::unique_lock lk(m_);
            if (active_ == 0)
                cv_.wait(lk, [&] { return !jobs_.empty(); });
            jobs.swap(jobs_);
        }
        for (auto& j : jobs)
            j();
        jobs.clear();
        // One pass: every socket with data is read to its end. What arrives meanwhile waits for
        // the next tick (a second pass would mostly find nothing and cost a poll of every socket).
        g_main_context_iteration(ctx_, FALSE);
        bool audio = wake_batch();
        if (active_ == 0)
            continue;
        if (!audio) {
            {
                // A job posted while the last ones ran has spent its wake-up on the pass above.
                std::lock_guard lk(m_);
                if (!jobs_.empty())
                    continue;
            }
            // Nobody talks: wait for the next packet (or a job) instead of ticking. The stack's
            // RTCP and connectivity checks do not count: ticking on after one of them would hold
            // the next audio packet back by up to a tick, and the mixer keeps every such delay
            // for the rest of the call.
            g_main_context_iteration(ctx_, TRUE);
            audio = wake_batch();
            next = std::chrono::steady_clock::now();
            if (!audio)
                continue; // a job, or no audio again: look at once
        }
        const auto now = std::chrono::steady_clock::now();
        next = next + kTick > now ? next + kTick : now + kTick;
        std::this_thread::sleep_until(next);
    }
}

} // namespace sorventil::rtc
