#include "sorventil/serverless.hpp"

namespace sorventil {

// Placeholder until serverless sessions are built.
asio::awaitable<Result<ServerlessStart>> Serverless::create_offer(std::string, UiSink) {
    co_return Error{"serverless sessions are not available yet"};
}
asio::awaitable<Result<ServerlessStart>> Serverless::accept_offer(std::string, std::string, UiSink) {
    co_return Error{"serverless sessions are not available yet"};
}
asio::awaitable<Result<void>> Serverless::accept_answer(std::string) {
    co_return Error{"serverless sessions are not available yet"};
}
void Serverless::set_transmit(bool) {}
void Serverless::toggle_transmit() {}
void Serverless::send_chat(std::string) {}

} // namespace sorventil
