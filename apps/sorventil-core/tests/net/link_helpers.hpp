#pragma once
// Opening real links from plain test threads and waiting for what arrives on them.

#include <chrono>
#include <optional>
#include <string>

#include "signaling_internal.hpp"

namespace link_helpers {

namespace sig = sorventil::signaling;
using tandrel::protocol::ClientMsg;
using tandrel::protocol::ServerMsg;

// block_on needs a default-constructible result, which Result is not; an optional carries it.
inline tandrel::Result<sig::Link> wait_for(sorventil::asio::awaitable<tandrel::Result<sig::Link>> attempt) {
    auto wrapped = [](sorventil::asio::awaitable<tandrel::Result<sig::Link>> a)
        -> sorventil::asio::awaitable<std::optional<tandrel::Result<sig::Link>>> {
        co_return co_await std::move(a);
    };
    return std::move(*sorventil::block_on(wrapped(std::move(attempt))));
}

inline tandrel::Result<sig::Link> open(const std::string& url,
                                       std::optional<std::string> pin = std::nullopt) {
    return wait_for(sig::connect(url, std::move(pin)));
}

inline ClientMsg join(const std::string& room, const std::string& user,
                      std::optional<std::string> token = std::nullopt) {
    return ClientMsg::Join{room, user, "Name " + user, std::move(token)};
}

// The next message, or none when the queue closed or nothing came within the timeout.
inline std::optional<ServerMsg> next(sig::Link& link,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto p = link.rx.recv_for(timeout);
    return std::move(p.item);
}

// Whether the incoming queue reports closed within the timeout (messages before it are skipped).
inline bool closes(sig::Link& link, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        auto p = link.rx.recv_for(until - std::chrono::steady_clock::now());
        if (p.closed)
            return true;
    }
    return false;
}

template <class T> const T* as(const std::optional<ServerMsg>& m) {
    return m ? std::get_if<T>(&m->v) : nullptr;
}

} // namespace link_helpers
