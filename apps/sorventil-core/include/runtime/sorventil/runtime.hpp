#pragma once
// The process-wide task runtime and the one queue type of the program.
//
// Tasks are C++20 coroutines (asio::awaitable) on one thread pool. Queues are multi-producer and
// send never blocks; the receiving end can be awaited by a task or waited for by a plain thread. A
// queue closes when its last Sender is gone, and the receiver sees "closed" only after it has taken
// every queued item. A Receiver that is dropped makes further sends fail. A queue made by
// bounded(n) also lets a task await room: send_when_room waits while n items are queued, so that a
// producer fed from outside (a socket) stops taking input until the receiver catches up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tandrel/result.hpp"

namespace sorventil {

namespace asio = boost::asio;
using tandrel::Error;
using tandrel::Result;
using Clock = std::chrono::steady_clock;

// The one thread pool of the process (one worker per usable processor).
asio::thread_pool& runtime();
inline asio::any_io_executor executor() {
    return runtime().get_executor();
}

// Each task runs on a strand of its own: its steps never run on two threads at once, also when it
// waits on two operations together (a queue and a deadline) that complete on different threads.
inline asio::strand<asio::thread_pool::executor_type> task_executor() {
    return asio::make_strand(runtime());
}

// A small pool of its own for work that blocks (stopping a media pipeline, joining threads), so that
// it never holds up the runtime's workers.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the calling task with its result once it has returned.
template <class F> auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // The spawned task is named before the co_await: GCC 12 may destroy a temporary there twice.
    if constexpr (std::is_void_v<R>) {
        auto task = [](F g) -> asio::awaitable<void> {
            g();
            co_return;
        }(std::move(f));
        co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
    } else {
        // Wrapped: the spawned task's result must be default-constructible.
        auto task = [](F g) -> asio::awaitable<std::optional<R>> {
            co_return std::optional<R>(g());
        }(std::move(f));
        auto r = co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
        co_return std::move(*r);
    }
}

// Starts a task on the runtime; it runs until it returns. Exceptions escaping a task end the process,
// since tasks are expected to handle their own failures.
void spawn(asio::awaitable<void> task);

// Runs a task on the runtime and waits for it from a plain thread (never from a runtime worker).
template <class T> T block_on(asio::awaitable<T> task) {
    std::promise<T> result;
    auto done = result.get_future();
    asio::co_spawn(
        task_executor(),
        [](asio::awaitable<T> t, std::promise<T>& out) -> asio::awaitable<void> {
            try {
                out.set_value(co_await std::move(t));
            } catch (...) {
                out.set_exception(std::current_exception());
            }
        }(std::move(task), result),
        asio::detached);
    return done.get();
}
void block_on(asio::awaitable<void> task);

// A wake-up signal for one waiting task. Notifications are remembered until the next wait, so a
// notify that lands between polling and waiting is never lost; extra wake-ups are harmless.
class Waker {
public:
    Waker();
    void notify();
    // Returns when notified or when the deadline passes.
    asio::awaitable<void> wait(std::optional<Clock::time_point> deadline = std::nullopt);
    // Whether a notification is waiting to be taken by the next wait.
    bool pending() const;

private:
    mutable asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

namespace detail {
template <class T> struct Chan {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Waker> waker;
    std::size_t bound = std::numeric_limits<std::size_t>::max(); // for send_when_room only
    std::vector<std::shared_ptr<Waker>> room_waiters;            // senders waiting for room

    void wake(std::unique_lock<std::mutex>& lk) {
        auto w = waker;
        lk.unlock();
        cv.notify_one();
        if (w)
            w->notify();
    }
    // Under the lock: the waiting senders to wake once there is room or nobody receives any more.
    std::vector<std::shared_ptr<Waker>> room_made() {
        if (room_waiters.empty() || (receiver_alive && items.size() >= bound))
            return {};
        return std::exchange(room_waiters, {});
    }
};
inline void notify_all(const std::vector<std::shared_ptr<Waker>>& ws) {
    for (const auto& w : ws)
        w->notify();
}
} // namespace detail

template <class T> class Receiver;

template <class T> class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : c_(o.c_) { acquire(); }
    Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(c_, o.c_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiving end is gone; the item is then dropped.
    bool send(T item) const {
        if (!c_)
            return false;
        std::unique_lock lk(c_->m);
        if (!c_->receiver_alive)
            return false;
        c_->items.push_back(std::move(item));
        c_->wake(lk);
        return true;
    }
    // For tasks, on a queue made by bounded(n): waits while n items are queued, then queues the
    // item. False when the receiving end is gone, also while waiting; the item is then dropped.
    asio::awaitable<bool> send_when_room(T item) const {
        if (!c_)
            co_return false;
        std::shared_ptr<Waker> room;
        for (;;) {
            {
                std::unique_lock lk(c_->m);
                if (!c_->receiver_alive)
                    co_return false;
                if (c_->items.size() < c_->bound) {
                    c_->items.push_back(std::move(item));
                    c_->wake(lk);
                    co_return true;
                }
                if (!room)
                    room = std::make_shared<Waker>();
                c_->room_waiters.push_back(room);
            }
            co_await room->wait();
        }
    }
    bool is_closed() const {
        if (!c_)
            return true;
        std::lock_guard lk(c_->m);
        return !c_->receiver_alive;
    }
    explicit operator bool() const noexcept { return c_ != nullptr; }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> unbounded();
    template <class U> friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
    explicit Sender(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
    void acquire() {
        if (c_) {
            std::lock_guard lk(c_->m);
            ++c_->senders;
        }
    }
    void release() {
        if (!c_)
            return;
        std::unique_lock lk(c_->m);
        if (--c_->senders == 0)
            c_->wake(lk);
        c_.reset();
    }
    std::shared_ptr<detail::Chan<T>> c_;
};

// What a non-waiting receive finds.
template <class T> struct Polled {
    std::optional<T> item; // set when an item was taken
    bool closed = false;   // no item and no sender left
};

template <class T> class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    Polled<T> try_recv() {
        Polled<T> p;
        if (!c_) {
            p.closed = true;
            return p;
        }
        std::unique_lock lk(c_->m);
        p.item = take(lk);
        if (!p.item)
            p.closed = c_->senders == 0;
        auto room = c_->room_made();
        lk.unlock();
        detail::notify_all(room);
        return p;
    }

    // For plain threads: waits for an item; nullopt once the queue is closed and empty.
    std::optional<T> recv_blocking() {
        if (!c_)
            return std::nullopt;
        std::unique_lock lk(c_->m);
        c_->cv.wait(lk, [&] { return !c_->items.empty() || c_->senders == 0; });
        auto item = take(lk);
        auto room = c_->room_made();
        lk.unlock();
        detail::notify_all(room);
        return item;
    }

    // For plain threads: waits at most `timeout`. Polled::closed tells a closed queue from a timeout.
    template <class Rep, class Period> Polled<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        Polled<T> p;
        if (!c_) {
            p.closed = true;
            return p;
        }
        std::unique_lock lk(c_->m);
        c_->cv.wait_for(lk, timeout, [&] { return !c_->items.empty() || c_->senders == 0; });
        p.item = take(lk);
        p.closed = !p.item && c_->senders == 0;
        auto room = c_->room_made();
        lk.unlock();
        detail::notify_all(room);
        return p;
    }

    // How many items wait to be taken.
    std::size_t queued() const {
        if (!c_)
            return 0;
        std::lock_guard lk(c_->m);
        return c_->items.size();
    }

    // For tasks: nullopt once the queue is closed and empty.
    asio::awaitable<std::optional<T>> recv() {
        auto w = waker();
        for (;;) {
            auto p = try_recv();
            if (p.item || p.closed)
                co_return std::move(p.item);
            co_await w->wait();
        }
    }

    // The waker notified on every push and on closing; several receivers may share one, which is
    // how one task waits on several queues at once.
    std::shared_ptr<Waker> waker() {
        if (!c_)
            return std::make_shared<Waker>();
        std::lock_guard lk(c_->m);
        if (!c_->waker)
            c_->waker = std::make_shared<Waker>();
        return c_->waker;
    }
    void set_waker(std::shared_ptr<Waker> w) {
        if (!c_)
            return;
        std::lock_guard lk(c_->m);
        c_->waker = std::move(w);
    }

    explicit operator bool() const noexcept { return c_ != nullptr; }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> unbounded();
    template <class U> friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
    explicit Receiver(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (c_->items.empty())
            return std::nullopt;
        std::optional<T> v(std::move(c_->items.front()));
        c_->items.pop_front();
        return v;
    }
    void close() {
        if (!c_)
            return;
        std::deque<T> dropped;
        std::vector<std::shared_ptr<Waker>> room;
        {
            std::lock_guard lk(c_->m);
            c_->receiver_alive = false;
            dropped.swap(c_->items);
            c_->waker.reset();
            room = c_->room_made();
        }
        // A sender waiting for room learns that nobody receives any more.
        detail::notify_all(room);
        c_.reset();
    }
    std::shared_ptr<detail::Chan<T>> c_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto c = std::make_shared<detail::Chan<T>>();
    return {Sender<T>(c), Receiver<T>(c)};
}

// A queue whose send_when_room waits while `n` (at least 1) items are queued; send still queues at
// once.
template <class T> std::pair<Sender<T>, Receiver<T>> bounded(std::size_t n) {
    auto c = std::make_shared<detail::Chan<T>>();
    c->bound = n > 0 ? n : 1;
    return {Sender<T>(c), Receiver<T>(c)};
}

// Waiting on several inputs at once. Each branch is a poll function that returns true when its
// input is ready (and has taken it). The branches are polled in an order that starts at a random
// one, so that no input can starve the others; when none is ready the task sleeps until the waker
// fires or the nearest deadline passes. Returns the index of the ready branch.
asio::awaitable<std::size_t> select(Waker& waker, std::span<const std::function<bool()>> branches,
                                    std::optional<Clock::time_point> deadline = std::nullopt);

// The same with the pause between two rounds of polling supplied by the caller: `sleep` returns
// when an input may have become ready (a task with its own clock waits on that clock there).
asio::awaitable<std::size_t> select(std::span<const std::function<bool()>> branches,
                                    const std::function<asio::awaitable<void>()>& sleep);

// A uniformly random index in [0, n), from a per-thread generator.
std::size_t random_index(std::size_t n);

} // namespace sorventil
