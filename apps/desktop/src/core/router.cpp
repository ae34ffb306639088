/*
 * Looks a command up by name in the sync and async tables, runs its handler and passes the result
 * to the reply. A sync handler runs inside dispatch; an async one becomes a task that shares
 * ownership of the state, so it can outlive the router. In both cases arguments that are not an
 * object are refused before a handler runs.
 */
#include "router.hpp"

#include <array>
#include <exception>

#include "router_impl.hpp"

namespace tandrel_lib {

using commands::Command;

namespace {

const Command* find_command(std::string_view name) {
    for (auto list : {commands::sync_commands(), commands::async_commands()})
        for (const auto& c : list)
            if (c.name == name)
                return &c;
    return nullptr;
}

boost::asio::awaitable<void> run_async(commands::Async handler, std::shared_ptr<Router::Impl> impl, Json args,
                                       Reply reply) {
    // This value stands until the handler returns, and it is what the catch-all below leaves as
    // the reply.
    Result<Value> result = Error{"internal error"};
    try {
        result = co_await handler(std::move(impl), std::move(args));
    } catch (const std::exception& e) {
        result = Error{std::string("internal error: ") + e.what()};
    } catch (...) {
    }
    // Outside the try, so an exception from `reply` itself does not lead to a second call.
    reply(std::move(result));
}

} // namespace

Router::Router(std::shared_ptr<AppState> state, Services services)
    : impl_(std::make_shared<Impl>(Impl{std::move(state), std::move(services), {}})) {}

bool Router::dispatch(std::string_view name, Json args, Reply reply) {
    const Command* c = find_command(name);
    if (!c)
        return false;
    if (c->async) {
        // The shape is checked before `args` is moved into the task, because the reader only
        // refers to it.
        ArgReader shape(c->name, args);
        if (auto ok = shape.check_object(); !ok) {
            reply(Error{ok.error().message});
            return true;
        }
        sorventil::spawn(run_async(c->async, impl_, std::move(args), std::move(reply)));
        return true;
    }
    ArgReader reader(c->name, args);
    if (auto ok = reader.check_object(); !ok) {
        reply(Error{ok.error().message});
        return true;
    }
    reply(c->sync(*impl_, reader));
    return true;
}

std::span<const std::string_view> Router::command_names() {
    static const auto names = [] {
        std::vector<std::string_view> all;
        for (auto list : {commands::sync_commands(), commands::async_commands()})
            for (const auto& c : list)
                all.push_back(c.name);
        return all;
    }();
    return names;
}

} // namespace tandrel_lib
