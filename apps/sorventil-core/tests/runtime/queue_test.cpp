/*
 * Runs the runtime's queues, `select` and `block_on` with real threads and pool tasks. A queue
 * closes for its receiver when the last copy of its sender is gone, so the tests overwrite their
 * own sender with an empty one before they wait for the end. The other direction is tested by
 * moving the receiver into a scope that ends. In the select cases the branch functions take the
 * item themselves, and the returned index only tells which of them succeeded.
 */
#include "sorventil/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

using namespace sorventil;
using namespace std::chrono_literals;

TEST(Queue, EightProducersOneConsumerLoseAndDuplicateNothing) {
    constexpr int kProducers = 8;
    constexpr int kEach = 20000;
    auto [tx, rx] = unbounded<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx] {
            // The value carries its origin: producer 3 sends its item 5 as 3 * 20000 + 5 = 60005.
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(tx.send(p * kEach + i));
        });
    }
    tx = Sender<int>{}; // only the producers' copies keep the queue open
    std::vector<int> seen;
    // Ends on the empty result that follows the close. With the test's own sender still alive,
    // this would block for good after the last item.
    while (auto v = rx.recv_blocking())
        seen.push_back(*v);
    for (auto& t : producers)
        t.join();
    // Both checks are needed: one lost and one doubled item would leave the size at 160000, and
    // only the set would come out smaller.
    ASSERT_EQ(seen.size(), std::size_t(kProducers * kEach));
    std::set<int> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size());
    // Each producer's items keep their order.
    std::vector<int> last(kProducers, -1);
    // 60005 decodes to producer 60005 / 20000 = 3 and item 60005 % 20000 = 5. Starting at -1 lets
    // item 0 pass.
    for (int v : seen) {
        EXPECT_GT(v % kEach, last[v / kEach]);
        last[v / kEach] = v % kEach;
    }
}

TEST(Queue, AwaitingTaskSeesItemsThenCloseOnLastSender) {
    auto [tx, rx] = unbounded<int>();
    std::promise<std::vector<int>> got;
    // The lambda captures nothing and gets all it needs as parameters, since those live in the
    // coroutine's frame while captures would die with the temporary lambda. `got` goes in by
    // reference and has to outlive the task.
    spawn([](Receiver<int> r, std::promise<std::vector<int>>& out) -> asio::awaitable<void> {
        std::vector<int> items;
        while (auto v = co_await r.recv())
            items.push_back(*v);
        out.set_value(items);
    }(std::move(rx), got));
    auto tx2 = tx;
    std::this_thread::sleep_for(20ms); // let the task start waiting on an empty queue
    tx.send(1);
    tx2.send(2);
    tx.send(3);
    tx = Sender<int>{};
    std::this_thread::sleep_for(20ms);
    // The last sender goes here; until now `tx2` kept the queue open, so the task's loop could not
    // end.
    tx2 = Sender<int>{};
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<int>{1, 2, 3}));
}

TEST(Queue, BlockedThreadWakesOnClose) {
    auto [tx, rx] = unbounded<std::string>();
    std::promise<bool> closed;
    std::thread t([r = std::move(rx), &closed]() mutable {
        auto first = r.recv_blocking();
        auto second = r.recv_blocking();
        closed.set_value(first == "last" && !second);
    });
    std::this_thread::sleep_for(20ms);
    tx.send("last");
    // The item is queued before the close and must still come out first: the thread expects
    // "last", then an empty result.
    tx = Sender<std::string>{};
    auto fut = closed.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    t.join();
}

TEST(Queue, DroppedReceiverMakesSendFail) {
    auto [tx, rx] = unbounded<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    // Fails although item 1 was accepted and never taken: what counts is that the receiver is
    // gone.
    EXPECT_FALSE(tx.send(2));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, RecvForTellsTimeoutFromClose) {
    auto [tx, rx] = unbounded<int>();
    // A missing item alone is ambiguous; `closed` tells whether waiting again can make sense.
    auto p = rx.recv_for(10ms);
    EXPECT_FALSE(p.item);
    EXPECT_FALSE(p.closed);
    tx.send(7);
    p = rx.recv_for(10ms);
    EXPECT_EQ(p.item, 7);
    tx = Sender<int>{};
    p = rx.recv_for(10ms);
    EXPECT_FALSE(p.item);
    EXPECT_TRUE(p.closed);
}

// Four tasks on the pool send into a queue of room for 4 while a plain thread and a task take
// turns at taking: never more than 4 wait, nothing is lost or doubled, each sender's order holds.
// A sender waiting for room learns when the receiver goes.
TEST(Queue, BoundedSendersWaitForRoomLoseNothingAndEndWhenTheReceiverGoes) {
    constexpr int kSenders = 4;
    constexpr int kEach = 5000;
    auto [tx, rx] = bounded<int>(4);
    std::atomic<int> finished{0};
    for (int p = 0; p < kSenders; ++p)
        asio::co_spawn(
            task_executor(),
            [](Sender<int> s, int p, std::atomic<int>& done) -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i)
                    if (!co_await s.send_when_room(p * kEach + i))
                        co_return;
                // Counted before the coroutine's own sender is destroyed, so once the queue
                // reports its close the count is complete.
                ++done;
            }(tx, p, finished),
            asio::detached);
    tx = Sender<int>{};
    std::vector<int> seen;
    std::size_t most = 0;
    // Stops by count, not by close, so that the close can be checked on its own below.
    while (seen.size() < std::size_t(kSenders * kEach)) {
        most = std::max(most, rx.queued());
        std::optional<int> v;
        // An odd count takes on this plain thread, an even one through a task. The reference to
        // `rx` is good because `block_on` returns only when the task has finished.
        if (seen.size() % 2)
            v = rx.recv_blocking();
        else
            v = block_on([](Receiver<int>& r) -> asio::awaitable<std::optional<int>> {
                co_return co_await r.recv();
            }(rx));
        ASSERT_TRUE(v) << "closed after " << seen.size();
        seen.push_back(*v);
    }
    EXPECT_FALSE(rx.recv_blocking()) << "the queue closes once every sender is done";
    EXPECT_EQ(finished.load(), kSenders);
    EXPECT_LE(most, 4u);
    std::set<int> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size());
    std::vector<int> last(kSenders, -1);
    for (int v : seen) {
        EXPECT_GT(v % kEach, last[v / kEach]);
        last[v / kEach] = v % kEach;
    }

    // A second queue, filled to its room of 2 with nobody taking, so the next sender has to wait.
    auto [tx2, rx2] = bounded<int>(2);
    ASSERT_TRUE(tx2.send(1));
    ASSERT_TRUE(tx2.send(2));
    std::promise<bool> sent;
    asio::co_spawn(
        task_executor(),
        [](Sender<int> s, std::promise<bool>& out) -> asio::awaitable<void> {
            out.set_value(co_await s.send_when_room(3));
        }(tx2, sent),
        asio::detached);
    auto fut = sent.get_future();
    // The third waits for room; once the receiver is gone it gives up.
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(rx2); }
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(fut.get());
}

TEST(Select, WakesOnAnyQueueAndOnDeadline) {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = unbounded<int>();
    auto waker = std::make_shared<Waker>();
    arx.set_waker(waker);
    brx.set_waker(waker);

    auto result = std::async(std::launch::async, [&] {
        return block_on([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> order;
            const auto deadline = Clock::now() + 200ms;
            bool tick = false;
            std::optional<int> a, b;
            // Each queue branch stores the item and reports whether there was one, so `a` or `b`
            // is set when its index comes back. The tick branch succeeds once: `tick` then blocks
            // it.
            const std::function<bool()> branches[] = {
                [&] { return bool(a = arx.try_recv().item); },
                [&] { return bool(b = brx.try_recv().item); },
                [&] { return !tick && (tick = Clock::now() >= deadline); },
            };
            while (order.size() < 3) {
                // After the tick no deadline is passed any more, as the old one would already be
                // over.
                auto i = co_await select(*waker, branches, tick ? std::nullopt : std::optional(deadline));
                order.push_back(i == 0   ? "a" + std::to_string(*a)
                                : i == 1 ? "b" + std::to_string(*b)
                                         : "tick");
            }
            co_return order;
        }());
    });
    std::this_thread::sleep_for(30ms);
    btx.send(2);
    std::this_thread::sleep_for(30ms);
    atx.send(1);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<std::string>{"b2", "a1", "tick"}));
}

TEST(Select, RandomStartReachesEveryReadyBranch) {
    std::array<int, 4> hits{};
    auto waker = std::make_shared<Waker>();
    block_on([&]() -> asio::awaitable<void> {
        // With every branch ready, a fair start gives about 100 hits each in 400 rounds; a fixed
        // start at the first would give 400, 0, 0, 0.
        const std::function<bool()> always[] = {[] { return true; }, [] { return true; }, [] { return true; },
                                                [] { return true; }};
        for (int i = 0; i < 400; ++i)
            ++hits[co_await select(*waker, always)];
    }());
    for (int h : hits)
        EXPECT_GT(h, 40);
}

TEST(BlockOn, ReturnsValuesWithoutADefaultAndPassesExceptions) {
    auto ok = block_on([]() -> asio::awaitable<Result<std::string>> { co_return std::string("fertig"); }());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "fertig");
    auto failed = block_on([]() -> asio::awaitable<Result<std::string>> { co_return Error{"kaputt"}; }());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "kaputt");
    EXPECT_THROW(block_on([]() -> asio::awaitable<int> {
                     throw std::runtime_error("boom");
                     // Never reached, but it makes the lambda a coroutine. Without it the
                     // exception would leave the lambda call itself, before `block_on` runs.
                     co_return 1;
                 }()),
                 std::runtime_error);
}

TEST(Select, DeadlineAndQueueRacingFromOtherThreadsKeepTheTaskOnOneThread) {
    // A select with a deadline while another thread pushes: the task's steps must never overlap.
    auto [tx, rx] = unbounded<int>();
    auto waker = rx.waker();
    std::thread pusher([tx = tx] {
        for (int i = 0; i < 2000; ++i) {
            tx.send(i);
            // Bursts of 16 with short pauses let the queue run empty, so that both items and
            // deadlines get to wake the task.
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    tx = Sender<int>{};
    int got = block_on([&]() -> asio::awaitable<int> {
        int n = 0;
        bool closed = false;
        auto deadline = Clock::now();
        // Succeeds on the close too, otherwise the loop would never learn of it; only real items
        // are counted.
        const std::function<bool()> branches[] = {[&] {
                                                      auto p = rx.try_recv();
                                                      closed = p.closed;
                                                      if (p.item)
                                                          ++n;
                                                      return p.item.has_value() || p.closed;
                                                  },
                                                  [&] { return Clock::now() >= deadline; }};
        while (!closed) {
            // The deadline starts out due and moves on by 100 µs each time it wins. Left in place,
            // its branch would stay ready for good.
            if (co_await select(*waker, branches, deadline) == 1)
                deadline = Clock::now() + std::chrono::microseconds(100);
        }
        co_return n;
    }());
    pusher.join();
    // `n` is a plain int without a lock, so the exact count relies on the task's steps not
    // overlapping.
    EXPECT_EQ(got, 2000);
}
