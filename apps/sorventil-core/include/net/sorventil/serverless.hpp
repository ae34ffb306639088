#pragma once
// A two-party call without any server: each side builds one peer connection and its own audio
// pipeline, and the session descriptions travel by hand as base64 codes.
//
// Audio travels as plain Opus packets and chat as bare chat lines on the offerer's "chat" channel;
// both are protected by the transport's encryption only. The session ends when its last reference
// goes: its pipeline stops and its connection is stopped, so nothing of it outlives the session.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "sorventil/runtime.hpp"
#include "sorventil/ui_event.hpp"

namespace sorventil {

namespace rtc {
class PeerConnection;
}
namespace serverless {
class ChatSlot;

// The SDP text of a code: the code trimmed of white space, strictly decoded from padded standard
// base64, as UTF-8. Fails with "ungültiger Code (kein base64)" or "ungültiger Code (kein UTF-8)".
Result<std::string> decode_code(std::string_view code);
// The code of a description: its SDP text as padded standard base64, on one line.
std::string encode_code(std::string_view sdp);
} // namespace serverless

class Serverless;

// A new session and the code its user passes to the other side.
struct ServerlessStart {
    std::shared_ptr<Serverless> session;
    std::string code;
};

class Serverless {
    struct Key {}; // only this class makes sessions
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

    using Flag = std::shared_ptr<std::atomic<bool>>;
    Serverless(Key, std::string name, std::shared_ptr<rtc::PeerConnection> pc, Flag transmit,
               std::shared_ptr<serverless::ChatSlot> chat, UiSink sink, Flag stop);
    // Stops the audio pipeline and releases (and so stops) the connection.
    ~Serverless();
    Serverless(const Serverless&) = delete;
    Serverless& operator=(const Serverless&) = delete;

private:
    // The session's pipeline, connection and handlers; a failure after the pipeline started stops it.
    static Result<std::shared_ptr<Serverless>> build(std::string name, UiSink sink);

    std::string name_;
    std::shared_ptr<rtc::PeerConnection> pc_;
    Flag transmit_;
    std::shared_ptr<serverless::ChatSlot> chat_;
    UiSink sink_;
    Flag stop_;
};

} // namespace sorventil
