#pragma once
// Local signalling relay and session service for tests and try-out. Single-threaded: all the state
// below is touched only from the one io_context thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace devserver {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Config {
    std::uint16_t port = 0;
    std::string cert_file, key_file;
    std::size_t cap = 8;     // members per room
    std::size_t warn_at = 6; // room size from which everyone is warned
    std::vector<std::string> turn_urls;
    std::string turn_secret; // shared secret of a TURN server's REST credentials
    std::uint32_t turn_ttl = 86400;
    std::vector<std::string> origins; // page origins the session service answers CORS requests for
    std::chrono::seconds session_ttl{3600};
    unsigned max_pin_failures = 5;
};

// One line on stdout, flushed at once (tests read it).
void emit(const std::string& line);
// A text as a JSON string, as the lines on stdout quote names.
std::string json_text(const std::string& s);

// Random bytes from the system's CSPRNG, as lower-case hex / from an alphabet.
std::string random_hex(std::size_t bytes);
std::string random_from(std::string_view alphabet, std::size_t n);
bool equal_secret(std::string_view a, std::string_view b);

// One WebSocket client of the relay.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void send(std::string data, bool binary = false) = 0;
    // Closes the TCP connection at once, without a Close frame (a lost network, as the client sees it).
    virtual void drop() = 0;
    // Closes the TCP connection once the queued frames are written (a refusal with its reason).
    virtual void finish() = 0;

    bool joined = false;
    std::string room, user_id, name;
};

class Relay {
public:
    explicit Relay(const Config& cfg) : cfg_(cfg) {}
    void set_room_token(const std::string& room, const std::string& token) { tokens_[room] = token; }
    void on_text(const std::shared_ptr<Peer>& peer, const std::string& text);
    void on_closed(const std::shared_ptr<Peer>& peer);

    std::size_t drop_user(const std::string& user_id);
    // The UDP ports of the candidates `from` has sent to `to` so far.
    std::set<std::uint16_t> candidate_ports(const std::string& from, const std::string& to) const;
    std::size_t send_raw(const std::string& user_id, const std::string& data, bool binary);
    void refuse_for(std::chrono::seconds d) { refuse_until_ = Clock::now() + d; }
    bool refusing() const { return Clock::now() < refuse_until_; }

private:
    using Members = std::map<std::string, std::shared_ptr<Peer>>;
    void on_join(const std::shared_ptr<Peer>& peer, const nlohmann::json& msg);
    void leave(const std::shared_ptr<Peer>& peer);
    void to_others(const Members& room, const std::string& except, const std::string& text);
    void note_candidate(const std::string& from, const std::string& to, const std::string& candidate);

    const Config& cfg_;
    std::map<std::string, Members> rooms_;
    std::map<std::string, std::string> tokens_;
    Clock::time_point refuse_until_{};
    std::map<std::pair<std::string, std::string>, std::set<std::uint16_t>> ports_; // (from, to)
};

struct HttpReply {
    unsigned status = 200;
    std::string body; // JSON, empty for none
};

class Sessions {
public:
    Sessions(const Config& cfg, Relay& relay) : cfg_(cfg), relay_(relay) {}
    void set_urls(std::string http_base, std::string ws_url) {
        http_base_ = std::move(http_base);
        ws_url_ = std::move(ws_url);
    }
    HttpReply handle(boost::beast::http::verb method, std::string_view path, std::string_view body);

private:
    struct Session {
        std::string pin, room, token;
        Clock::time_point expires;
        unsigned failures = 0;
    };
    HttpReply create();
    HttpReply join(const std::string& code, std::string_view body);
    void expire();

    const Config& cfg_;
    Relay& relay_;
    std::string http_base_, ws_url_;
    std::map<std::string, Session> sessions_;
};

struct Server {
    explicit Server(Config c) : cfg(std::move(c)), relay(cfg), sessions(cfg, relay) {}
    Config cfg;
    asio::io_context io;
    std::optional<asio::ssl::context> tls;
    Relay relay;
    Sessions sessions;
};

// One accepted TCP connection: TLS when configured, then HTTP requests or a WebSocket upgrade on /ws.
asio::awaitable<void> serve_connection(Server& server, asio::ip::tcp::socket socket);

// Reads control commands from stdin on its own thread and runs them on the server's thread.
void start_control(Server& server);

} // namespace devserver
