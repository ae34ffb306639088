/*
 * Sets up what router tests run against: fake services that record their arguments and return
 * scripted results, and a Router built over them. A test sends a command by name through start()
 * or call(), then inspects the recorded calls and the commands an engine left in its EngineProbe.
 * The push-to-talk and channel bindings and the pending link outlive a single test, so the
 * constructor resets them under their own locks.
 */
#include "router_fixture.hpp"

namespace tandrel_lib::testing {

namespace {
// The stores as the program starts with them, taken before any test runs: each case starts from the
// product's own defaults, so a wrong default shows in every case that relies on it.
const Bindings kPttAtStart = [] {
    std::lock_guard lk(ptt_bindings().mutex);
    return ptt_bindings().value;
}();
const Bindings kChanAtStart = [] {
    std::lock_guard lk(chan_bindings().mutex);
    return chan_bindings().value;
}();
} // namespace

EngineProbe::EngineProbe() {
    // The sending halves move into the engine and the receiving halves stay in the probe, so
    // commands queue up until a test reads them.
    auto [dtx, drx] = sorventil::unbounded<DevCmd>();
    auto [ctx, crx] = sorventil::unbounded<Cmd>();
    dev_rx = std::move(drx);
    cmd_rx = std::move(crx);
    auto buffers = std::make_shared<sorventil::audio::PeerBuffers>();
    earcon = std::make_shared<sorventil::audio::Earcon>(buffers, std::make_shared<std::atomic<bool>>(true));
    engine = std::make_unique<Engine>(std::move(dtx), std::move(ctx), gains, dsp, monitor, stop, bitrate,
                                      low_bandwidth, earcon);
}

std::vector<Cmd> EngineProbe::cmds() {
    std::vector<Cmd> out;
    // Drains without waiting: with two commands queued, this call returns both and an immediate
    // second call returns none.
    while (auto p = cmd_rx.try_recv().item)
        out.push_back(std::move(*p));
    return out;
}

std::vector<DevCmd> EngineProbe::dev_cmds() {
    std::vector<DevCmd> out;
    while (auto p = dev_rx.try_recv().item)
        out.push_back(std::move(*p));
    return out;
}

bool EngineProbe::ended() {
    // This takes a queued command off the channel if there is one, so call cmds() first when the
    // commands matter.
    return cmd_rx.try_recv().closed;
}

RouterTest::RouterTest() {
    services.start_engine =
        [this](sorventil::EngineConfig c,
               sorventil::UiSink) -> boost::asio::awaitable<Result<std::unique_ptr<Engine>>> {
        std::unique_ptr<EngineProbe> probe;
        std::string error;
        {
            std::lock_guard lk(m);
            // Recorded before the error check, so a start that is told to fail still shows up
            // here.
            started.push_back(c);
            probe = std::move(next_engine);
            // The exchange empties the stored error, so it fails one start and the next one
            // succeeds again.
            error = std::exchange(next_start_error, {});
        }
        if (!error.empty())
            co_return Error{error};
        if (!probe)
            probe = std::make_unique<EngineProbe>();
        // take() has to come before the probe is moved into the list; the router gets the engine
        // while the fixture keeps the probe for reading.
        auto engine = probe->take();
        {
            std::lock_guard lk(m);
            probes.push_back(std::move(probe));
        }
        co_return std::move(engine);
    };
    services.selfcheck = [this](std::string url) -> boost::asio::awaitable<sorventil::selfcheck::SelfCheck> {
        {
            std::lock_guard lk(m);
            selfchecks.push_back(url);
        }
        co_return sorventil::selfcheck::SelfCheck{true, false, true, false};
    };
    services.list_devices = [] {
        return std::pair<std::vector<std::string>, std::vector<std::string>>{{"mic a", "mic b"}, {"speaker"}};
    };
    services.open_url = [this](const std::string& url) {
        std::lock_guard lk(m);
        opened.push_back(url);
    };
    services.make_sink = [] { return sorventil::UiSink([](sorventil::UiEvent) {}); };
    services.serverless_offer =
        [this](std::string name, sorventil::UiSink) -> boost::asio::awaitable<Result<ServerlessStarted>> {
        serverless_log->add("offer " + name);
        // Both serverless services use up the same stored error, so it hits whichever runs first,
        // after its log entry is written.
        if (!next_serverless_error.empty())
            co_return Error{std::exchange(next_serverless_error, {})};
        co_return ServerlessStarted{std::make_shared<FakeServerless>(serverless_log), "OFFER-" + name};
    };
    services.serverless_accept_offer =
        [this](std::string name, std::string code,
               sorventil::UiSink) -> boost::asio::awaitable<Result<ServerlessStarted>> {
        serverless_log->add("accept_offer " + name + " " + code);
        if (!next_serverless_error.empty())
            co_return Error{std::exchange(next_serverless_error, {})};
        // The reply is built from the code, not the name: code "X" gives "ANSWER-X", which shows
        // that the code got through.
        co_return ServerlessStarted{std::make_shared<FakeServerless>(serverless_log), "ANSWER-" + code};
    };
    services.download_url = "https://tandrel.example/download/";
    router = std::make_unique<Router>(state, services);
    // The process-wide stores start as at program start.
    {
        std::lock_guard lk(pending_deeplink().mutex);
        pending_deeplink().value.reset();
    }
    {
        std::lock_guard lk(ptt_bindings().mutex);
        ptt_bindings().value = kPttAtStart;
    }
    {
        std::lock_guard lk(chan_bindings().mutex);
        chan_bindings().value = kChanAtStart;
    }
}

RouterTest::~RouterTest() {
    std::lock_guard lk(state->engine.mutex);
    // Runs before any member is destroyed, so the engine goes while the fixture's probes still
    // exist.
    state->engine.value.reset();
}

std::future<Result<Value>> RouterTest::start(const std::string& name, Json args) {
    // Shared because the callback may run after start() has returned, and a promise can't be
    // copied.
    auto promise = std::make_shared<std::promise<Result<Value>>>();
    auto reply = promise->get_future();
    if (!router->dispatch(name, std::move(args),
                          [promise](Result<Value> r) { promise->set_value(std::move(r)); }))
        promise->set_value(Error{"not handled"});
    return reply;
}

Result<Value> RouterTest::call(const std::string& name, Json args) {
    auto reply = start(name, std::move(args));
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Marks the test as failed without stopping it, so the caller still gets an error result
        // instead of hanging.
        ADD_FAILURE() << name << " did not reply";
        return Error{"no reply"};
    }
    return reply.get();
}

EngineProbe& RouterTest::connect_probe() {
    auto probe = std::make_unique<EngineProbe>();
    // Taken before the pointer moves; the probe itself stays put on the heap, so the reference
    // holds as long as the list keeps it.
    auto& ref = *probe;
    {
        std::lock_guard lk(state->engine.mutex);
        state->engine.value = probe->take();
    }
    probes.push_back(std::move(probe));
    return ref;
}

std::shared_ptr<FakeServerless> RouterTest::put_serverless() {
    auto s = std::make_shared<FakeServerless>(serverless_log);
    std::lock_guard lk(state->serverless.mutex);
    state->serverless.value = s;
    return s;
}

} // namespace tandrel_lib::testing
