#pragma once
// Inside the router: the shared state the handlers work on and the two handler shapes.

#include "args.hpp"
#include "router.hpp"
#include "session_sinks.hpp"

namespace tandrel_lib {

struct Router::Impl {
    std::shared_ptr<AppState> state;
    Services services;
    SessionSinks sessions;
};

namespace commands {

using Sync = Result<Value> (*)(Router::Impl&, const ArgReader&);
// Async handlers read their arguments inside the task.
using Async = boost::asio::awaitable<Result<Value>> (*)(std::shared_ptr<Router::Impl>, Json);

struct Command {
    std::string_view name;
    Sync sync = nullptr;
    Async async = nullptr;
};

// The sync commands, then the async ones.
std::span<const Command> sync_commands();
std::span<const Command> async_commands();

// Runs `f` on the engine in its slot, under the slot's lock; nothing when the slot is empty.
template <class F> void with_engine(Router::Impl& r, F&& f) {
    std::lock_guard lk(r.state->engine.mutex);
    if (r.state->engine.value)
        f(*r.state->engine.value);
}

// The serverless session goes first: when one is in its slot it gets the call (under the serverless
// lock) and the engine is not looked at; otherwise the serverless lock is released before the engine
// slot is locked.
template <class S, class E> void serverless_first(Router::Impl& r, S&& on_serverless, E&& on_engine) {
    {
        std::lock_guard lk(r.state->serverless.mutex);
        if (r.state->serverless.value) {
            on_serverless(*r.state->serverless.value);
            return;
        }
    }
    with_engine(r, std::forward<E>(on_engine));
}

} // namespace commands
} // namespace tandrel_lib
