#pragma once
// A voice session: `start` assembles the audio pipeline, the WebRTC side, the signalling link and the
// engine task that owns the room, and hands back the Engine through which the shell steers it.
// Dropping the Engine ends the session.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "sorventil/audio.hpp"
#include "sorventil/runtime.hpp"
#include "sorventil/ui_event.hpp"

namespace sorventil {

// What a voice session starts with. The shell has checked and trimmed every value.
struct EngineConfig {
    std::string server; // "wss://…", or "ws://" to a loopback host
    std::string room;
    std::string user_id;
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> cert_sha256; // 64 hex digits
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    bool relay_enabled = false;
};

// A request from the Engine to the engine task.
struct Cmd {
    struct ToggleTransmit {
        friend bool operator==(const ToggleTransmit&, const ToggleTransmit&) = default;
    };
    struct SetTransmit {
        bool on = false;
        friend bool operator==(const SetTransmit&, const SetTransmit&) = default;
    };
    struct SendChat {
        std::string text;
        friend bool operator==(const SendChat&, const SendChat&) = default;
    };
    struct RotateKey {
        friend bool operator==(const RotateKey&, const RotateKey&) = default;
    };
    struct Reconnect {
        friend bool operator==(const Reconnect&, const Reconnect&) = default;
    };
    struct SetChannel {
        std::string name;
        friend bool operator==(const SetChannel&, const SetChannel&) = default;
    };
    struct RemoveChannel {
        std::string name;
        friend bool operator==(const RemoveChannel&, const RemoveChannel&) = default;
    };
    using Variant =
        std::variant<ToggleTransmit, SetTransmit, SendChat, RotateKey, Reconnect, SetChannel, RemoveChannel>;

    Variant v;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> Cmd(T&& x) : v(std::forward<T>(x)) {}
    friend bool operator==(const Cmd&, const Cmd&) = default;
};

// How a caller learns that a dropped session has ended completely: its engine task and outbound
// audio task have finished, its peer connections are stopped and the threads of its audio pipeline
// are joined, so its audio devices are closed. Take it from the Engine before dropping the Engine.
class SessionEnd {
public:
    explicit SessionEnd(std::shared_ptr<audio::PipelineThreads> threads);
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // A share held by one task of the session; the session has not ended while any is held.
    std::shared_ptr<void> hold();
    // Waits at most `timeout`; true once everything has ended. For plain threads, not runtime workers.
    bool wait_for(std::chrono::milliseconds timeout);
    // The same for a task; it holds no thread while it waits.
    asio::awaitable<bool> async_wait_for(std::chrono::milliseconds timeout);

private:
    struct Holds {
        std::mutex m;
        std::condition_variable cv;
        std::size_t count = 0;
    };
    std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
    std::shared_ptr<audio::PipelineThreads> threads_;
};

// The handle of one running session. Its methods never block (set_dsp waits only for the settings'
// mutex) and never fail: a request whose receiver is gone is dropped.
class Engine {
public:
    Engine(Sender<audio::DevCmd> dev_tx, Sender<Cmd> cmd_tx, std::shared_ptr<audio::Gains> gains,
           audio::SharedDsp dsp, audio::Flag monitor, audio::Flag stop, audio::SharedU32 bitrate,
           audio::Flag low_bandwidth, std::shared_ptr<audio::Earcon> earcon,
           std::shared_ptr<SessionEnd> end = nullptr);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Stops the audio pipeline first, then closes the command queue so that the engine task ends.
    ~Engine();

    void toggle_transmit();
    void set_transmit(bool on);
    void send_chat(std::string text);
    void rotate_key();
    void reconnect();
    void set_channel(std::string name);
    void remove_channel(std::string name);

    void set_peer_volume(const std::string& user_id, float volume);
    void set_master_volume(float volume);
    void set_dsp(const audio::DspConfig& cfg);
    void set_monitor(bool on);
    void set_earcon(bool on);
    // Non-finite gives 1.0; otherwise clamped to 0.0..2.0.
    void set_earcon_volume(float volume);
    // On: 14 kbit/s and the low-bandwidth mode; off: the encoder's automatic bitrate.
    void set_low_bandwidth(bool on);
    void set_input_device(std::optional<std::string> name);
    void set_output_device(std::optional<std::string> name);

    // What tells when this session has ended after the Engine is dropped (none for a hand-made one).
    std::shared_ptr<SessionEnd> session_end() const { return end_; }

private:
    Sender<audio::DevCmd> dev_tx_;
    Sender<Cmd> cmd_tx_;
    std::shared_ptr<audio::Gains> gains_;
    audio::SharedDsp dsp_;
    audio::Flag monitor_;
    audio::Flag stop_;
    audio::SharedU32 bitrate_;
    audio::Flag low_bandwidth_;
    std::shared_ptr<audio::Earcon> earcon_;
    std::shared_ptr<SessionEnd> end_;
};

// Starts a voice session. Runs on the task runtime; fails with the failing step's text, and then
// leaves no audio device open and no thread of its own running.
asio::awaitable<Result<std::unique_ptr<Engine>>> start(EngineConfig config, UiSink sink);

} // namespace sorventil
