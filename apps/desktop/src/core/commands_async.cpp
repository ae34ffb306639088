// The commands that run as tasks on the task runtime and reply when they end: connect, the network
// self-test and the three serverless steps.

#include "app_state.hpp"
#include "checks.hpp"
#include "router_impl.hpp"
#include "sorventil/channels.hpp"
#include "sorventil/signaling.hpp"

namespace tandrel_lib::commands {

namespace {

namespace asio = boost::asio;

// Declares `var` in the calling coroutine, or ends that coroutine with the reader's error as the
// reply. It expands to several statements, so it cannot be the body of an unbraced if, and each
// use also leaves a `var_read` in the scope.
#define ARG(var, expr)                                                                                       \
    auto var##_read = (expr);                                                                                \
    if (!var##_read)                                                                                         \
        co_return Error{var##_read.error().message};                                                         \
    auto var = std::move(*var##_read)

// Step 2 of the router, inside the task: every argument by key, in the command's order.
Result<ConnectArgs> read_connect(const Json& args) {
    // The reader only refers to `args`, which stays alive in connect's coroutine frame during this
    // call.
    ArgReader a("connect", args);
    ConnectArgs c;
    struct Text {
        const char* key;
        std::string* out;
    };
    // The order of this list decides which error the page gets when several arguments are bad:
    // with both `server` and `userId` missing, the reply is the one for `server`.
    for (auto [key, out] : {Text{"server", &c.server}, Text{"room", &c.room}, Text{"userId", &c.user_id},
                            Text{"name", &c.name}}) {
        auto v = a.text(key);
        if (!v)
            return Error{v.error().message};
        *out = std::move(*v);
    }
    struct OptText {
        const char* key;
        std::optional<std::string>* out;
    };
    for (auto [key, out] :
         {OptText{"token", &c.token}, OptText{"certSha256", &c.cert_sha256},
          OptText{"inputDevice", &c.input_device}, OptText{"outputDevice", &c.output_device}}) {
        auto v = a.opt_text(key);
        if (!v)
            return Error{v.error().message};
        *out = std::move(*v);
    }
    auto relay = a.opt_boolean("relayEnabled");
    if (!relay)
        return Error{relay.error().message};
    c.relay_enabled = *relay;
    return c;
}

asio::awaitable<Result<Value>> connect(std::shared_ptr<Router::Impl> r, Json args) {
    auto c = read_connect(args);
    if (!c)
        co_return Error{c.error().message};
    // Arguments are refused before a session is opened, so a bad one leaves the running engine and
    // the session sinks untouched.
    auto config = engine_config(*c);
    if (!config)
        co_return Error{config.error().message};
    // The sink has to exist before the engine starts, because it is handed over with the start;
    // what the engine says until make_current is held in the session.
    auto session = r->sessions.open(r->services.make_sink());
    auto started = co_await r->services.start_engine(std::move(*config), r->sessions.sink(session));
    if (!started) {
        // The engine already in the slot and its session go on as before when the new one fails to
        // start.
        r->sessions.discard(session);
        co_return Error{started.error().message};
    }
    {
        // The order matters. make_current silences the old session first, so nothing the old
        // engine says while reset() destroys it reaches the page. It also sends out the held
        // notifications; a command the page sends in answer waits for this lock and then finds the
        // new engine. The locks are taken in the order engine slot, then the sinks' mutex.
        std::lock_guard lk(r->state->engine.mutex);
        r->sessions.make_current(session);
        r->state->engine.value.reset();
        r->state->engine.value = std::move(*started);
    }
    co_return Value(nullptr);
}

asio::awaitable<Result<Value>> net_selfcheck(std::shared_ptr<Router::Impl> r, Json args) {
    ArgReader a("net_selfcheck", args);
    ARG(server, a.text("server"));
    auto url = sorventil::trim_white_space(server);
    if (!sorventil::signaling::server_url_ok(url))
        co_return Error{std::string(kBadSelfcheckServer)};
    auto check = co_await r->services.selfcheck(std::move(url));
    // to_json gives text while the reply is a JSON value, hence the parsing; a parse error would
    // be thrown and turned into an "internal error" reply by run_async.
    co_return Value::parse(sorventil::selfcheck::to_json(check));
}

// A new session replaces the one in the slot only once it is built.
Result<Value> keep_session(Router::Impl& r, Result<ServerlessStarted> started) {
    if (!started)
        return Error{started.error().message};
    {
        std::lock_guard lk(r.state->serverless.mutex);
        r.state->serverless.value = std::move(started->session);
    }
    return Value(std::move(started->code));
}

asio::awaitable<Result<Value>> serverless_offer(std::shared_ptr<Router::Impl> r, Json args) {
    ArgReader a("serverless_offer", args);
    ARG(name, a.text("name"));
    // This sink goes straight to the session, without SessionSinks: notifications are not held
    // back and can reach the page before the reply with the code does.
    auto started = co_await r->services.serverless_offer(std::move(name), r->services.make_sink());
    co_return keep_session(*r, std::move(started));
}

asio::awaitable<Result<Value>> serverless_accept_offer(std::shared_ptr<Router::Impl> r, Json args) {
    ArgReader a("serverless_accept_offer", args);
    ARG(name, a.text("name"));
    ARG(code, a.text("code"));
    auto started = co_await r->services.serverless_accept_offer(std::move(name), std::move(code),
                                                                r->services.make_sink());
    co_return keep_session(*r, std::move(started));
}

asio::awaitable<Result<Value>> serverless_accept_answer(std::shared_ptr<Router::Impl> r, Json args) {
    ArgReader a("serverless_accept_answer", args);
    ARG(code, a.text("code"));
    std::shared_ptr<ServerlessSession> session;
    {
        // Only the pointer is copied under the lock. A std::mutex must not be held across the
        // co_await, since the task may resume on another thread, and commands that use this slot
        // would be blocked until the answer is processed.
        std::lock_guard lk(r->state->serverless.mutex);
        session = r->state->serverless.value;
    }
    if (!session)
        co_return Error{"keine offene Serverless-Sitzung"};
    auto done = co_await session->accept_answer(std::move(code));
    if (!done)
        co_return Error{done.error().message};
    co_return Value(nullptr);
}

#undef ARG

// dispatch tells the two kinds of command apart by the `async` pointer, so an entry here needs its
// handler in the third field.
const Command kAsync[] = {
    {"connect", nullptr, connect},
    {"net_selfcheck", nullptr, net_selfcheck},
    {"serverless_offer", nullptr, serverless_offer},
    {"serverless_accept_offer", nullptr, serverless_accept_offer},
    {"serverless_accept_answer", nullptr, serverless_accept_answer},
};

} // namespace

std::span<const Command> async_commands() {
    return kAsync;
}

} // namespace tandrel_lib::commands
