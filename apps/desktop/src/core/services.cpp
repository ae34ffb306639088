// What the commands reach in the real program: the engine, the self-test, the device layer, the
// desktop's URL opener and the serverless session.

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "router.hpp"
#include "sorventil/serverless.hpp"

extern char** environ;

namespace tandrel_lib {

namespace {

namespace asio = boost::asio;

class ProgramServerless final : public ServerlessSession {
public:
    explicit ProgramServerless(std::shared_ptr<sorventil::Serverless> s) : s_(std::move(s)) {}
    void set_transmit(bool on) override { s_->set_transmit(on); }
    void toggle_transmit() override { s_->toggle_transmit(); }
    void send_chat(std::string text) override { s_->send_chat(std::move(text)); }
    asio::awaitable<Result<void>> accept_answer(std::string code) override {
        auto keep = s_; // the completion works on its own reference
        co_return co_await keep->accept_answer(std::move(code));
    }

private:
    std::shared_ptr<sorventil::Serverless> s_;
};

Result<ServerlessStarted> wrap(Result<sorventil::ServerlessStart> r) {
    if (!r.ok())
        return std::move(r).error();
    auto started = std::move(r).value();
    return ServerlessStarted{std::make_shared<ProgramServerless>(std::move(started.session)),
                             std::move(started.code)};
}

// Starts xdg-open with the URL as its one argument (no shell), standard streams inherited, and reaps
// it in the background; a missing opener is ignored.
void open_with_desktop(const std::string& url) {
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

Services program_services(std::function<sorventil::UiSink()> make_sink, std::string download_url) {
    Services s;
    s.start_engine = [](sorventil::EngineConfig c, sorventil::UiSink sink) {
        return sorventil::start(std::move(c), std::move(sink));
    };
    s.selfcheck = [](std::string url) { return sorventil::selfcheck::run(std::move(url)); };
    s.list_devices = [] { return sorventil::audio::list_devices(); };
    s.open_url = open_with_desktop;
    s.make_sink = std::move(make_sink);
    s.serverless_offer = [](std::string name,
                            sorventil::UiSink sink) -> asio::awaitable<Result<ServerlessStarted>> {
        co_return wrap(co_await sorventil::Serverless::create_offer(std::move(name), std::move(sink)));
    };
    s.serverless_accept_offer = [](std::string name, std::string code,
                                   sorventil::UiSink sink) -> asio::awaitable<Result<ServerlessStarted>> {
        co_return wrap(
            co_await sorventil::Serverless::accept_offer(std::move(name), std::move(code), std::move(sink)));
    };
    s.download_url = std::move(download_url);
    return s;
}

} // namespace tandrel_lib
