#pragma once
// Internals of the signalling link that the tests reach directly; not part of the public interface.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "sorventil/signaling.hpp"

namespace sorventil::signaling {

class TlsConfig {
public:
    explicit TlsConfig(std::shared_ptr<const PinnedCert> pin);
    // The context is only configured before the config is shared; streams need it non-const.
    asio::ssl::context& context() const { return ctx_; }
    const PinnedCert* pin() const { return pin_.get(); }

private:
    mutable asio::ssl::context ctx_;
    std::shared_ptr<const PinnedCert> pin_;
};

namespace detail {

// ASCII white space off both ends: what users paste around URLs and digests.
inline std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Where a ws:// or wss:// URL leads.
struct WsTarget {
    bool tls = false;
    std::string host;        // without brackets
    std::string port;        // "80"/"443" when not given
    std::string host_header; // authority without user part, as given
    std::string target;      // path and query, "/" when empty
};
Result<WsTarget> parse_ws_url(std::string_view url);

// Default verification against the given root store (the built-in list in production).
Result<std::shared_ptr<const TlsConfig>> default_connector_with(X509_STORE* roots);
// How many certificates the built-in list holds.
std::size_t builtin_root_count();

// The text of a failed TLS handshake, naming the verifier's reason when it refused the peer.
std::string tls_error_text(const boost::system::error_code& ec, long verify_result, bool pinned);

// The sending half of a link's socket, as the writer sees it.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual asio::awaitable<boost::system::error_code> ping() = 0;
    virtual asio::awaitable<boost::system::error_code> text(std::string data) = 0;
    // Ends the connection for both halves (no Close frame), so that the reader ends too.
    virtual void shutdown() {}
};

// The receiving half: one data frame per call (control frames are answered below this level).
struct Frame {
    boost::system::error_code ec;
    bool text = false;
    std::string data;
};
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual asio::awaitable<Frame> next() = 0;
};

inline constexpr std::chrono::seconds ping_period{25};
// Budget of the TCP connect with the TLS handshake, and of the WebSocket upgrade.
inline constexpr std::chrono::seconds handshake_timeout{30};

// Opens the link with the given TLS configuration (used for wss://), without the URL rules of
// connect; connect calls it after choosing the configuration.
asio::awaitable<Result<Link>> connect_with(std::string url, std::shared_ptr<const TlsConfig> cfg,
                                           Clock::duration timeout = handshake_timeout);

} // namespace detail

asio::awaitable<void> signaling_writer(std::shared_ptr<detail::FrameSink> half, Receiver<ClientMsg> rx,
                                       Clock::duration period = detail::ping_period);
asio::awaitable<void> signaling_reader(std::shared_ptr<detail::FrameSource> half, Sender<ServerMsg> tx);

} // namespace sorventil::signaling
