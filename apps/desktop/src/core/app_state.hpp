#pragma once
// The shell's state: the running voice session and the serverless session, each in its own slot
// behind its own mutex (no code holds both), and the process-wide stores of the direct link found at
// start and of the hotkey bindings.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sorventil/engine.hpp"
#include "sorventil/runtime.hpp"

namespace tandrel_lib {

using tandrel::Result;

// What the shell needs of a serverless two-party session. The program's own is the engine's
// Serverless; the router tests put recording fakes in the slot.
class ServerlessSession {
public:
    virtual ~ServerlessSession() = default;
    virtual void set_transmit(bool on) = 0;
    virtual void toggle_transmit() = 0;
    virtual void send_chat(std::string text) = 0;
    virtual boost::asio::awaitable<Result<void>> accept_answer(std::string code) = 0;
};

template <class T> struct Slot {
    std::mutex mutex;
    T value{};
};

struct AppState {
    // An Engine that leaves this slot is dropped while its lock is held.
    Slot<std::unique_ptr<sorventil::Engine>> engine;
    // Shared: a running accept_answer keeps its own reference.
    Slot<std::shared_ptr<ServerlessSession>> serverless;
};

using Binding = std::optional<std::string>;
using Bindings = std::array<Binding, 2>;

// The direct link of the process arguments until the page takes it.
Slot<std::optional<std::string>>& pending_deeplink();
// Push-to-talk keys (slot 0 starts as "F8") and channel keys (previous, next).
Slot<Bindings>& ptt_bindings();
Slot<Bindings>& chan_bindings();

} // namespace tandrel_lib
