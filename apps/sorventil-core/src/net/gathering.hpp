#pragma once
// Waiting for a connection's candidates, for the descriptions that carry every one of them (the
// serverless code, the self-test's loopback): none is sent afterwards.

#include <functional>

#include "sorventil/rtc.hpp"

namespace sorventil {

// Until gathering has completed (or the connection went first: closed without an item), or until
// `until`, whichever comes first.
inline asio::awaitable<void> await_gathering(Receiver<bool>& gathered, Clock::time_point until) {
    const std::function<bool()> branches[] = {
        [&] {
            auto p = gathered.try_recv();
            return p.item || p.closed;
        },
        [&] { return Clock::now() >= until; },
    };
    // Named, not a temporary inside the co_await: GCC 12 can destroy such a temporary twice.
    const auto waker = gathered.waker();
    (void)co_await select(*waker, branches, until);
}

} // namespace sorventil
