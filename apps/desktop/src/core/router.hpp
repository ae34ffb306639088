#pragma once
// The command router: the interface's named commands, each with its argument reading, checks and
// hand-off to the engine, the self-test, the device list or the shell's own stores. Free of any
// window code, so that every rule can be tested without one.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "sorventil/engine.hpp"
#include "sorventil/selfcheck.hpp"

namespace tandrel_lib {

using Json = nlohmann::json;          // arguments, as the page sent them
using Value = nlohmann::ordered_json; // replies, keys in the order they were written
using tandrel::Error;
using tandrel::Result;

// Called exactly once with the command's value (null when it has none) or its error text. Sync
// commands call it before dispatch returns; async ones from a runtime thread.
using Reply = std::function<void(Result<Value>)>;

struct ServerlessStarted {
    std::shared_ptr<ServerlessSession> session;
    std::string code;
};

// What the commands hand their work to; the router tests replace each of these.
struct Services {
    std::function<boost::asio::awaitable<Result<std::unique_ptr<sorventil::Engine>>>(sorventil::EngineConfig,
                                                                                     sorventil::UiSink)>
        start_engine;
    std::function<boost::asio::awaitable<sorventil::selfcheck::SelfCheck>(std::string url)> selfcheck;
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> list_devices;
    std::function<void(const std::string& url)> open_url;
    std::function<sorventil::UiSink()> make_sink;
    std::function<boost::asio::awaitable<Result<ServerlessStarted>>(std::string name, sorventil::UiSink)>
        serverless_offer;
    std::function<boost::asio::awaitable<Result<ServerlessStarted>>(std::string name, std::string code,
                                                                    sorventil::UiSink)>
        serverless_accept_offer;
    std::string download_url;
};

// The engine, the self-test, the device layer, xdg-open and the serverless session of the program.
Services program_services(std::function<sorventil::UiSink()> make_sink, std::string download_url);

class Router {
public:
    Router(std::shared_ptr<AppState> state, Services services);

    // False for a name that is not a command; nothing runs and `reply` is not called.
    bool dispatch(std::string_view name, Json args, Reply reply);

    // Every name the router answers.
    static std::span<const std::string_view> command_names();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tandrel_lib
