#pragma once
// A router with recording stand-ins for the engine start, the self-test, the device list, the URL
// opener and the serverless session; real Engine handles whose queues the tests read.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router.hpp"

namespace tandrel_lib::testing {

using sorventil::Cmd;
using sorventil::Engine;
using sorventil::audio::DevCmd;

// An Engine made by hand, with the receiving ends of its queues and its shared settings.
struct EngineProbe {
    EngineProbe();
    std::unique_ptr<Engine> take() { return std::move(engine); }
    std::vector<Cmd> cmds();        // everything posted so far
    std::vector<DevCmd> dev_cmds(); // everything sent to the device thread so far
    bool ended();                   // the Engine was dropped (its command queue closed)

    sorventil::Receiver<DevCmd> dev_rx;
    sorventil::Receiver<Cmd> cmd_rx;
    std::shared_ptr<sorventil::audio::Gains> gains = std::make_shared<sorventil::audio::Gains>();
    sorventil::audio::SharedDsp dsp =
        std::make_shared<sorventil::audio::Locked<sorventil::audio::DspConfig>>();
    sorventil::audio::Flag monitor = std::make_shared<std::atomic<bool>>(false);
    sorventil::audio::Flag stop = std::make_shared<std::atomic<bool>>(false);
    sorventil::audio::SharedU32 bitrate = std::make_shared<std::atomic<std::uint32_t>>(0);
    sorventil::audio::Flag low_bandwidth = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<sorventil::audio::Earcon> earcon;
    std::unique_ptr<Engine> engine;
};

// A serverless session that records what reaches it.
struct FakeServerless final : ServerlessSession {
    struct Log {
        std::mutex m;
        std::vector<std::string> calls;
        void add(std::string s) {
            std::lock_guard lk(m);
            calls.push_back(std::move(s));
        }
        std::vector<std::string> get() {
            std::lock_guard lk(m);
            return calls;
        }
    };
    explicit FakeServerless(std::shared_ptr<Log> log, std::string answer_error = {})
        : log(std::move(log)), answer_error(std::move(answer_error)) {}
    ~FakeServerless() override {
        if (on_drop)
            on_drop();
    }
    void set_transmit(bool on) override { log->add(on ? "set_transmit true" : "set_transmit false"); }
    void toggle_transmit() override { log->add("toggle_transmit"); }
    void send_chat(std::string text) override { log->add("send_chat " + text); }
    boost::asio::awaitable<Result<void>> accept_answer(std::string code) override {
        log->add("accept_answer " + code);
        if (!answer_error.empty())
            co_return Error{answer_error};
        co_return Result<void>{};
    }
    std::shared_ptr<Log> log;
    std::string answer_error;
    std::function<void()> on_drop;
};

class RouterTest : public ::testing::Test {
protected:
    RouterTest();
    ~RouterTest() override;

    // Runs one command to its reply; a name the router does not know gives "not handled".
    Result<Value> call(const std::string& name, Json args = Json::object());
    // Starts a command and returns its pending reply.
    std::future<Result<Value>> start(const std::string& name, Json args = Json::object());

    // Puts an engine into the slot as a successful connect would.
    EngineProbe& connect_probe();
    std::shared_ptr<FakeServerless> put_serverless();

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    Services services;
    std::unique_ptr<Router> router;

    // What the stand-ins saw.
    std::mutex m;
    std::vector<sorventil::EngineConfig> started;
    std::vector<std::string> opened;
    std::vector<std::string> selfchecks;
    std::shared_ptr<FakeServerless::Log> serverless_log = std::make_shared<FakeServerless::Log>();
    std::vector<std::unique_ptr<EngineProbe>> probes;
    // The next engine start: an engine from this probe, or this error.
    std::unique_ptr<EngineProbe> next_engine;
    std::string next_start_error;
    std::string next_serverless_error;
};

} // namespace tandrel_lib::testing
