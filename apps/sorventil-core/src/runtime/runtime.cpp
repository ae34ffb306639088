/*
 * Starts coroutines, provides two shared thread pools and lets a coroutine wait for one of several
 * conditions. The pools are created on first use. spawn() detaches a task, while block_on() holds
 * the calling thread until its task ends. select() tests its branches and sleeps between rounds,
 * in one form on a Waker, so whoever changes a tested condition must call notify() afterwards.
 */
#include "sorventil/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <random>
#include <thread>

namespace sorventil {

asio::thread_pool& runtime() {
    // hardware_concurrency() may return 0 when the count is unknown, and the pool needs at least
    // one thread.
    static asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

void spawn(asio::awaitable<void> task) {
    asio::co_spawn(task_executor(), std::move(task), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "task failed: %s\n", ex.what());
            } catch (...) {
                std::fprintf(stderr, "task failed\n");
            }
            // A detached task has no caller to receive its exception, so a failure ends the
            // process.
            std::terminate();
        }
    });
}

void block_on(asio::awaitable<void> task) {
    asio::co_spawn(task_executor(), std::move(task), asio::use_future).get();
}

Waker::Waker() : signal_(runtime().get_executor(), 1) {}

void Waker::notify() {
    // The channel holds one signal: a notify without a waiter is kept for the next wait, and
    // further ones merge into it.
    signal_.try_send(boost::system::error_code{});
}

bool Waker::pending() const {
    return signal_.ready();
}

asio::awaitable<void> Waker::wait(std::optional<Clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    if (!deadline) {
        co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    if (*deadline <= Clock::now())
        co_return;
    asio::steady_timer timer(ex, *deadline);
    co_await (signal_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

asio::awaitable<std::size_t> select(std::span<const std::function<bool()>> branches,
                                    const std::function<asio::awaitable<void>()>& sleep) {
    const std::size_t n = branches.size();
    for (;;) {
        const std::size_t start = random_index(n);
        for (std::size_t k = 0; k < n; ++k) {
            // With n = 3 and start = 2 the order is 2, 0, 1; the random start keeps low indexes
            // from winning whenever several branches are ready.
            const std::size_t i = (start + k) % n;
            if (branches[i]())
                co_return i;
        }
        co_await sleep();
    }
}

asio::awaitable<std::size_t> select(Waker& waker, std::span<const std::function<bool()>> branches,
                                    std::optional<Clock::time_point> deadline) {
    // After the deadline wait() returns at once, so a branch must then be true or the loop spins.
    const std::function<asio::awaitable<void>()> sleep = [&]() { return waker.wait(deadline); };
    co_return co_await select(branches, sleep);
}

} // namespace sorventil
