// Connections: TLS (when configured), HTTP for the session service with CORS for the page's
// origins, and the WebSocket upgrade on /ws that hands the socket to the relay.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>

#include "devserver.hpp"

namespace devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Results arrive as a tuple led by the error code instead of as an exception, so the coroutines
// below test ec and end quietly on failure.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

// What one member may have waiting to be sent: several of the largest frames the relay takes.
constexpr std::size_t k_max_queued_bytes = 4 * 1024 * 1024;

// Frames queue here and one write loop sends them in order. The loop holds a shared_ptr to the
// peer, so the peer must be owned by a shared_ptr before send is called.
template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
public:
    explicit WsPeer(Stream&& s) : ws(std::move(s)) {}

    void send(std::string data, bool binary) override {
        if (dead_)
            return;
        // A member that does not read would make us keep everything the room sends it.
        if (queued_bytes_ + data.size() > k_max_queued_bytes) {
            emit("slow " + json_text(room) + " " + json_text(user_id));
            kill();
            return;
        }
        queued_bytes_ += data.size();
        queue_.emplace_back(std::move(data), binary);
        // Beast allows only one outstanding write per stream, so a running loop picks up the new
        // frame and a second loop is never started.
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
        }
    }
    void drop() override { kill(); }
    void finish() override {
        // With a write in progress, the loop closes the socket after emptying the queue.
        closing_ = true;
        if (!writing_)
            kill();
    }
    void kill() {
        if (dead_)
            return;
        // Set first, so later sends and kills do nothing. Closing the socket makes a pending read
        // or write complete with an error, which ends its coroutine.
        dead_ = true;
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(ws).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
    bool closing() const { return closing_ || dead_; }

    websocket::stream<Stream> ws;

private:
    static asio::awaitable<void> write_loop(std::shared_ptr<WsPeer> self) {
        while (!self->queue_.empty() && !self->dead_) {
            // Moved out before the wait: the buffer must outlive the write, while send may append
            // to the queue meanwhile.
            auto [data, binary] = std::move(self->queue_.front());
            self->queue_.pop_front();
            self->ws.binary(binary);
            auto [ec, n] = co_await self->ws.async_write(asio::buffer(data), as_result);
            (void)n;
            // Subtracted only after the write, so the limit also counts the frame in flight.
            self->queued_bytes_ -= data.size();
            if (ec)
                self->kill();
        }
        // Nothing suspends between the last empty check and this line, so on the single thread no
        // frame can be queued and left without a loop.
        self->writing_ = false;
        if (self->closing_)
            self->kill();
    }

    std::deque<std::pair<std::string, bool>> queue_;
    std::size_t queued_bytes_ = 0; // queued or being written
    bool writing_ = false, closing_ = false, dead_ = false;
};

template <class Stream>
asio::awaitable<void> run_peer(Server& server, Stream stream, http::request<http::string_body> req) {
    auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream));
    peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A larger message fails the read and ends the connection. At this size, 16 full frames fill a
    // 4 MiB send queue.
    peer->ws.read_message_max(256 * 1024);
    auto [ec] = co_await peer->ws.async_accept(req, as_result);
    if (ec)
        co_return;
    beast::flat_buffer buf;
    while (!peer->closing()) {
        auto [rec, n] = co_await peer->ws.async_read(buf, as_result);
        (void)n;
        if (rec)
            break;
        // Binary frames carry nothing the relay understands; they are ignored.
        if (peer->ws.got_text())
            server.relay.on_text(peer, beast::buffers_to_string(buf.data()));
        // Reads append to the buffer, so ignored binary frames must be consumed too, or they would
        // prefix the next text.
        buf.consume(buf.size());
    }
    // Reached however the loop ends. A peer that is finishing is not killed below, because its
    // write loop still has frames to send.
    server.relay.on_closed(peer);
    if (!peer->closing())
        peer->kill();
}

bool origin_allowed(const Config& cfg, std::string_view origin) {
    return !origin.empty() && std::find(cfg.origins.begin(), cfg.origins.end(), origin) != cfg.origins.end();
}

template <class Stream> asio::awaitable<void> serve_http(Server& server, Stream stream) {
    // Kept across requests, since a read may already hold the start of the next one.
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8 * 1024);
        parser.body_limit(4 * 1024);
        // Renewed each round, this limits the wait for a request and the write of its reply
        // together.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto [ec, n] = co_await http::async_read(stream, buf, parser, as_result);
        (void)n;
        if (ec)
            co_return;
        auto req = parser.release();
        const std::string_view target = req.target();
        // Without a query, find gives npos and min cuts it to the full length: "/ws?x=1" and "/ws"
        // both yield "/ws".
        const auto path = target.substr(0, std::min(target.find('?'), target.size()));

        http::response<http::string_body> res;
        res.version(req.version());
        if (websocket::is_upgrade(req) && path == "/ws" && !server.relay.refusing()) {
            // The WebSocket stream runs its own timeouts, and the 30 second deadline would
            // otherwise cut a live peer.
            beast::get_lowest_layer(stream).expires_never();
            co_await run_peer(server, std::move(stream), std::move(req));
            co_return;
        }
        if (websocket::is_upgrade(req)) {
            // While refusing, /ws gets 503; an upgrade on another path gets 404 at any time.
            res.result(path == "/ws" ? http::status::service_unavailable : http::status::not_found);
            // The response copies this flag below, so the connection closes after the refusal.
            req.keep_alive(false);
        } else {
            const std::string origin(req[http::field::origin]);
            const bool cors = origin_allowed(server.cfg, origin);
            // Preflights never reach the session service. An origin not on the list still gets
            // 204, but without the headers a browser needs to go on.
            if (req.method() == http::verb::options) {
                res.result(http::status::no_content);
                if (cors) {
                    res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
                    res.set(http::field::access_control_allow_headers, "content-type");
                    res.set(http::field::access_control_max_age, "600");
                }
            } else {
                auto reply = server.sessions.handle(req.method(), path, req.body());
                res.result(reply.status);
                res.set(http::field::content_type, "application/json");
                res.body() = std::move(reply.body);
            }
            if (cors)
                res.set(http::field::access_control_allow_origin, origin);
            // Set for refused origins too, so a cache does not reuse one origin's reply for
            // another.
            res.set(http::field::vary, "Origin");
        }
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, as_result);
        (void)wn;
        if (wec || !res.keep_alive())
            co_return;
    }
}

} // namespace

asio::awaitable<void> serve_connection(Server& server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!server.tls) {
        co_await serve_http(server, std::move(stream));
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *server.tls);
    // Bounds the handshake; serve_http then sets its own deadline.
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_result);
    if (ec)
        co_return;
    co_await serve_http(server, std::move(tls));
}

} // namespace devserver
