// Opening the signalling link: URL rules, TCP/TLS/WebSocket set-up, and the split of the socket
// into the writer's and the reader's half.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <exception>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "signaling_internal.hpp"

namespace sorventil::signaling {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Completion errors come back as a value in the tuple instead of being thrown, so each awaited
// operation below has to look at its own error code.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The socket both halves share; it closes (without a Close frame) when the last half is gone.
template <class Ws> struct Conn {
    std::shared_ptr<const TlsConfig> cfg; // outlives the stream that uses its context
    Ws ws;

    explicit Conn(asio::any_io_executor ex) requires std::is_same_v<Ws, PlainWs> : ws(ex) {}
    // The parameter is moved from before ws is built, so the context is read through the member.
    // That works because cfg is declared, and so initialised, before ws; the reverse order of
    // destruction then lets the stream go first.
    Conn(asio::any_io_executor ex, std::shared_ptr<const TlsConfig> c) requires std::is_same_v<Ws, TlsWs>
        : cfg(std::move(c)), ws(ex, cfg->context()) {}
};

template <class Ws> class SendHalf final : public detail::FrameSink {
public:
    explicit SendHalf(std::shared_ptr<Conn<Ws>> c) : c_(std::move(c)) {}
    asio::awaitable<error_code> ping() override {
        auto [ec] = co_await c_->ws.async_ping({}, as_result);
        co_return ec;
    }
    // The buffer only refers to data. Taking the string by value keeps it in this coroutine's
    // frame until the write has completed. Beast allows one write at a time, so a caller awaits
    // this before it sends the next text.
    asio::awaitable<error_code> text(std::string data) override {
        c_->ws.text(true);
        auto [ec, n] = co_await c_->ws.async_write(asio::buffer(data), as_result);
        (void)n;
        co_return ec;
    }
    // Shuts the TCP socket down directly, below TLS and WebSocket, so a read pending in the other
    // half completes with an error. The error code is dropped because the connection may be down
    // already.
    void shutdown() override {
        error_code ec;
        beast::get_lowest_layer(c_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    std::shared_ptr<Conn<Ws>> c_;
};

template <class Ws> class RecvHalf final : public detail::FrameSource {
public:
    explicit RecvHalf(std::shared_ptr<Conn<Ws>> c) : c_(std::move(c)) {}
    // Gives one whole message per call, however many WebSocket frames it came in. A close by the
    // server also arrives as an error in ec, and then text and data are left as Frame initialises
    // them.
    asio::awaitable<detail::Frame> next() override {
        beast::flat_buffer buf;
        auto [ec, n] = co_await c_->ws.async_read(buf, as_result);
        (void)n;
        detail::Frame f;
        f.ec = ec;
        if (!ec) {
            f.text = c_->ws.got_text();
            f.data = beast::buffers_to_string(buf.data());
        }
        co_return f;
    }

private:
    std::shared_ptr<Conn<Ws>> c_;
};

// Nobody awaits the task, so an exception that escapes it has no receiver and ends the process.
// Expected failures have to travel as values.
void spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) {
            std::fprintf(stderr, "signalling task failed\n");
            std::terminate();
        }
    });
}

// The TCP connect and the TLS handshake share one time budget, the WebSocket upgrade has its own:
// a server that accepts and then stays silent must not hold the caller for ever.
asio::awaitable<Result<void>> open_tcp(beast::tcp_stream& stream, const detail::WsTarget& t,
                                       Clock::duration timeout) {
    tcp::resolver resolver(stream.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, as_result);
    if (rec)
        co_return Error{"IO error: " + rec.message()};
    // The deadline starts after the name is resolved and stays armed when this function returns.
    // With a timeout of 10 s and 3 s spent connecting, the TLS handshake in open_tls has 7 s left.
    stream.expires_after(timeout);
    auto [cec, ep] = co_await stream.async_connect(endpoints, as_result);
    (void)ep;
    if (cec)
        co_return Error{"IO error: " + cec.message()};
    co_return Result<void>{};
}

template <class Ws>
asio::awaitable<Result<void>> ws_handshake(Ws& ws, const detail::WsTarget& t, Clock::duration timeout) {
    // Ends the deadline that open_tcp armed; left in place it would later cut off the running
    // link. From here the WebSocket stream's own timer bounds the upgrade.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout opt;
    opt.handshake_timeout = timeout;
    // A quiet link is not closed by the stream itself, and it sends no pings of its own; pings go
    // out only through SendHalf::ping.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    // Keeps the server's reply, so that a refused upgrade can be reported with its status, such as
    // "HTTP error: 403 Forbidden".
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, as_result);
    if (ec == websocket::error::upgrade_declined)
        co_return Error{"HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason())};
    if (ec)
        co_return Error{"WebSocket protocol error: " + ec.message()};
    co_return Result<void>{};
}

// The whole set-up runs on the strand the link will live on: the timeouts of the TCP stream fire
// there, and the handshakes' inner steps must not run beside them on another thread.
asio::awaitable<Result<Link>> on_link_strand(asio::awaitable<Result<Link>> setup) {
    // co_spawn needs a result type with a default value to pass along beside an exception, and
    // optional provides one whatever Result<Link> allows. The lambda captures nothing: the task is
    // a parameter and so lives in the coroutine's frame.
    auto wrapped = [](asio::awaitable<Result<Link>> a) -> asio::awaitable<std::optional<Result<Link>>> {
        co_return co_await std::move(a);
    };
    auto r =
        co_await asio::co_spawn(asio::make_strand(runtime()), wrapped(std::move(setup)), asio::use_awaitable);
    // Filled whenever this line is reached, since wrapped returns a value and an exception would
    // have been rethrown by the co_await.
    co_return std::move(*r);
}

// Both tasks run on the stream's executor, the strand of on_link_strand, so they share the socket
// without a lock. Once this returns, the two halves hold the only references to conn, and the
// socket lives until both tasks have let go of theirs.
template <class Ws> Link start_link(std::shared_ptr<Conn<Ws>> conn) {
    auto [out_tx, out_rx] = unbounded<ClientMsg>();
    auto [in_tx, in_rx] = bounded<ServerMsg>(kInboundQueued);
    auto ex = conn->ws.get_executor();
    spawn_on(ex, signaling_writer(std::make_shared<SendHalf<Ws>>(conn), std::move(out_rx)));
    spawn_on(ex, signaling_reader(std::make_shared<RecvHalf<Ws>>(std::move(conn)), std::move(in_tx)));
    return Link{std::move(out_tx), std::move(in_rx)};
}

// Must run through on_link_strand, because the stream takes the executor of the current coroutine
// for good. An early return drops conn and with it the socket.
asio::awaitable<Result<Link>> open_plain(detail::WsTarget t, Clock::duration timeout) {
    auto conn = std::make_shared<Conn<PlainWs>>(co_await asio::this_coro::executor);
    if (auto r = co_await open_tcp(conn->ws.next_layer(), t, timeout); !r)
        co_return std::move(r).error();
    if (auto r = co_await ws_handshake(conn->ws, t, timeout); !r)
        co_return std::move(r).error();
    co_return start_link(std::move(conn));
}

asio::awaitable<Result<Link>> open_tls(detail::WsTarget t, std::shared_ptr<const TlsConfig> cfg,
                                       Clock::duration timeout) {
    // Read now because cfg is moved into the connection on the next line.
    const bool pinned = cfg->pin() != nullptr;
    auto conn = std::make_shared<Conn<TlsWs>>(co_await asio::this_coro::executor, std::move(cfg));
    auto& tls = conn->ws.next_layer();
    SSL* ssl = tls.native_handle();
    error_code aec;
    const auto addr = asio::ip::make_address(t.host, aec);
    if (aec) {
        SSL_set_tlsext_host_name(ssl, t.host.c_str());
        if (!pinned) {
            // Only the subjectAltName names a host: a certificate without one must not pass on its
            // subject's common name.
            SSL_set_hostflags(ssl,
                              X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            SSL_set1_host(ssl, t.host.c_str());
        }
    } else if (!pinned) {
        // An address is matched against the certificate's IP entries, not its DNS names.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr.to_string().c_str());
    }
    if (auto r = co_await open_tcp(beast::get_lowest_layer(conn->ws), t, timeout); !r)
        co_return std::move(r).error();
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_result);
    // The handshake error alone does not say why a certificate was refused, so OpenSSL's verify
    // result goes into the text as well.
    if (hec)
        co_return Error{detail::tls_error_text(hec, SSL_get_verify_result(ssl), pinned)};
    if (auto r = co_await ws_handshake(conn->ws, t, timeout); !r)
        co_return std::move(r).error();
    co_return start_link(std::move(conn));
}

} // namespace

asio::awaitable<Result<Link>> connect(std::string url, std::optional<std::string> pin) {
    std::shared_ptr<const TlsConfig> cfg;
    if (url.starts_with("wss://")) {
        auto c = pin ? pinned_connector(*pin) : default_connector();
        if (!c)
            co_return std::move(c).error();
        cfg = std::move(*c);
    } else if (url.starts_with("ws://")) {
        if (!is_loopback(url))
            co_return Error{"ws:// nur für Loopback erlaubt — nutze wss:// (Nichts verlässt unverschlüsselt "
                            "den Rechner)"};
    }
    co_return co_await detail::connect_with(url, std::move(cfg));
}

namespace detail {

asio::awaitable<Result<Link>> connect_with(std::string url, std::shared_ptr<const TlsConfig> cfg,
                                           Clock::duration timeout) {
    auto target = parse_ws_url(url);
    if (!target)
        co_return std::move(target).error();
    if (target->tls) {
        // Stops before any socket is opened; open_tls dereferences cfg at once.
        if (!cfg)
            co_return Error{"TLS error: no TLS configuration"};
        // The set-up coroutine starts only when the strand runs it, so it takes the target and the
        // configuration by value.
        co_return co_await on_link_strand(open_tls(std::move(*target), std::move(cfg), timeout));
    }
    co_return co_await on_link_strand(open_plain(std::move(*target), timeout));
}

} // namespace detail

} // namespace sorventil::signaling
