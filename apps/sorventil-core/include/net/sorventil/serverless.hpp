#pragma once
// A two-party call without any server: each side builds one peer connection and its own audio
// pipeline, and the session descriptions travel by hand as base64 codes.

#include <memory>
#include <string>

#include "sorventil/runtime.hpp"
#include "sorventil/ui_event.hpp"

namespace sorventil {

class Serverless;

// A new session and the code its user passes to the other side.
struct ServerlessStart {
    std::shared_ptr<Serverless> session;
    std::string code;
};

class Serverless {
public:
    // Side A: a new session and its offer code.
    static asio::awaitable<Result<ServerlessStart>> create_offer(std::string name, UiSink sink);
    // Side B: a new session from A's offer code, and its answer code.
    static asio::awaitable<Result<ServerlessStart>> accept_offer(std::string name, std::string code,
                                                                 UiSink sink);
    // Side A: completes the session with B's answer code.
    asio::awaitable<Result<void>> accept_answer(std::string code);

    void set_transmit(bool on);
    void toggle_transmit();
    // Sends one chat line (already cut and checked by the caller) and echoes it locally.
    void send_chat(std::string text);
};

} // namespace sorventil
