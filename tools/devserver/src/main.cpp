// tandrel-devserver: signalling relay and session service on loopback, for tests and try-out.
// The first line on stdout is the port it listens on.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <unistd.h>

#include "devserver.hpp"

namespace {

using namespace devserver;
using tcp = asio::ip::tcp;

constexpr const char* k_usage =
    "usage: tandrel-devserver [options]\n"
    "  --port N               listen on 127.0.0.1:N (default 0: any free port)\n"
    "  --cert FILE --key FILE serve wss:// and https:// with this PEM certificate chain and key\n"
    "  --cap N                members per room (default 8)\n"
    "  --warn-at N            warn the room from this many members on (default 6)\n"
    "  --turn-url URL         TURN server handed to joiners (repeatable; needs --turn-secret-file)\n"
    "  --turn-secret-file F   shared secret of the TURN server's REST credentials\n"
    "  --turn-ttl S           lifetime of TURN credentials in seconds (default 86400)\n"
    "  --allow-origin O       page origin allowed to call the session service (repeatable)\n"
    "  --session-ttl S        lifetime of a session's code and PIN (default 3600)\n"
    "  --max-pin-failures N   wrong PINs before a session locks (default 5)\n";

// Exits with status 2, so callers may rely on it not returning; startup failures in main return 1
// instead.
[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "tandrel-devserver: %s\n%s", what.c_str(), k_usage);
    std::exit(2);
}

// Parses the whole text or ends the program. "80x" fails because characters are left over, 70000
// as a port because it overflows 16 bits, and "-1" for an unsigned type because from_chars takes
// no minus sign there.
template <class T> T number(const std::string& flag, const std::string& text, T min) {
    T v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size() || v < min)
        usage_error("bad value for " + flag + ": " + text);
    return v;
}

// Options are read as flag and value pairs, help being the one flag without a value. Checks that
// involve two options wait until after the loop, so the order on the command line doesn't matter.
Config parse_args(int argc, char** argv) {
    Config cfg;
    bool warn_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(k_usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            usage_error("missing value for " + flag);
        const std::string v = argv[++i];
        if (flag == "--port")
            cfg.port = number<std::uint16_t>(flag, v, 0);
        else if (flag == "--cert")
            cfg.cert_file = v;
        else if (flag == "--key")
            cfg.key_file = v;
        else if (flag == "--cap")
            cfg.cap = number<std::size_t>(flag, v, 1);
        else if (flag == "--warn-at") {
            cfg.warn_at = number<std::size_t>(flag, v, 1);
            warn_given = true;
        } else if (flag == "--turn-url")
            cfg.turn_urls.push_back(v);
        else if (flag == "--turn-secret-file") {
            // Only the first line is used, and getline drops its newline, so a file ending in one
            // doesn't change the secret.
            std::ifstream f(v);
            if (!f || !std::getline(f, cfg.turn_secret) || cfg.turn_secret.empty())
                usage_error("cannot read a secret from " + v);
        } else if (flag == "--turn-ttl")
            cfg.turn_ttl = number<std::uint32_t>(flag, v, 1);
        else if (flag == "--allow-origin")
            cfg.origins.push_back(v);
        else if (flag == "--session-ttl")
            cfg.session_ttl = std::chrono::seconds(number<long>(flag, v, 1));
        else if (flag == "--max-pin-failures")
            cfg.max_pin_failures = number<unsigned>(flag, v, 1);
        else
            usage_error("unknown option " + flag);
    }
    if (cfg.cert_file.empty() != cfg.key_file.empty())
        usage_error("--cert and --key go together");
    if (!cfg.turn_urls.empty() && cfg.turn_secret.empty())
        usage_error("--turn-url needs --turn-secret-file");
    // A cap of 8 gives 6 and a cap of 3 gives 1. Caps of 1 and 2 take the fallback of 1, as the
    // unsigned subtraction would wrap around or give 0.
    if (!warn_given) // by default the room is warned two members before it is full
        cfg.warn_at = cfg.cap > 2 ? cfg.cap - 2 : 1;
    return cfg;
}

// Each connection runs as its own coroutine, so a slow client doesn't hold up accepting others. An
// accept error ends the loop.
asio::awaitable<void> accept_loop(Server& server, tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        // The handler receives what escaped the connection's coroutine and logs it, so one failed
        // connection leaves the rest running.
        asio::co_spawn(server.io, serve_connection(server, std::move(socket)), [](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    std::fprintf(stderr, "connection failed: %s\n", ex.what());
                }
            }
        });
    }
}

} // namespace

// Setup runs in a fixed order: TLS context, listening socket, session URLs, port line, accept
// loop. Nothing is served until io.run(), so connections and control commands that arrive earlier
// simply wait.
int main(int argc, char** argv) {
    Server server(parse_args(argc, argv));
    try {
        if (!server.cfg.cert_file.empty()) {
            // serve_connection chooses TLS by whether this optional is filled, so it must be set
            // before connections are accepted. An unreadable certificate or key throws and ends
            // the start with status 1.
            server.tls.emplace(asio::ssl::context::tls_server);
            server.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                    asio::ssl::context::no_tlsv1_1);
            server.tls->use_certificate_chain_file(server.cfg.cert_file);
            server.tls->use_private_key_file(server.cfg.key_file, asio::ssl::context::pem);
        }
        // This constructor opens, binds and listens, and throws if the port is taken.
        tcp::acceptor acceptor(server.io,
                               tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.cfg.port));
        // Asked of the socket because a configured port of 0 lets the system choose; the session
        // URLs need the real number.
        const auto port = acceptor.local_endpoint().port();
        const std::string authority = "127.0.0.1:" + std::to_string(port);
        const bool tls = server.tls.has_value();
        server.sessions.set_urls((tls ? "https://" : "http://") + authority,
                                 (tls ? "wss://" : "ws://") + authority + "/ws");
        // Printed only once the socket listens, so a test can connect as soon as it has read the
        // line.
        emit(std::to_string(port));
        asio::co_spawn(server.io, accept_loop(server, std::move(acceptor)), asio::detached);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tandrel-devserver: %s\n", e.what());
        return 1;
    }
    asio::signal_set signals(server.io, SIGINT, SIGTERM);
    // The pending wait also counts as work, so io.run() keeps going even if the accept loop has
    // ended.
    signals.async_wait([&](auto, int) { server.io.stop(); });
    start_control(server);
    server.io.run();
    // _exit skips both stdio flushing and destructors, so buffered output has to go out here.
    // Skipping destructors also keeps server alive for the detached control thread, which holds a
    // reference to it.
    std::fflush(stdout);
    // The control thread may still block on stdin; end without waiting for it.
    _exit(0);
}
