#include "sorventil/engine.hpp"

namespace sorventil {

// Until the engine task exists a session cannot start.
asio::awaitable<Result<std::unique_ptr<Engine>>> start(EngineConfig, UiSink) {
    co_return Error{"voice sessions are not available yet"};
}

} // namespace sorventil
