#pragma once
// The signalling link: one WebSocket connection to the signalling server, turned into two queues.
// ClientMsg values put into the outgoing queue leave as JSON text frames; every text frame that
// reads as a ServerMsg lands in the incoming queue. The incoming queue closing is the only way the
// loss of the connection shows.
//
// Plain ws:// is accepted only towards the own machine. A wss:// server may be pinned by the
// SHA-256 digest of its end-entity certificate; without a pin the server is checked against a
// root list built into the program (the system's certificate store is not consulted).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorventil/runtime.hpp"
#include "tandrel/protocol/signaling_msg.hpp"

namespace sorventil::signaling {

using tandrel::protocol::ClientMsg;
using tandrel::protocol::ServerMsg;

// The lower-cased host of a URL ("scheme://[user@]host[:port]..."), or none.
std::optional<std::string> url_host(std::string_view url);

// Whether the URL's host names the own machine: localhost, 127.0.0.1 or ::1.
bool is_loopback(std::string_view url);

// Whether a signalling URL is acceptable: wss:// with a host, or ws:// to the own machine.
bool server_url_ok(std::string_view url);

// Verifier of a pinned server certificate. The pinned certificate is trusted as it is, in place
// of the chain, name and validity checks; the handshake signature is still verified against the
// presented certificate's public key by the TLS library, so a server that shows the certificate
// without holding its private key fails.
struct PinnedCert {
    std::array<std::uint8_t, 32> sha256{};

    // Compares the digest of the end-entity certificate's DER bytes with the pin; fails with
    // "certificate pin mismatch".
    Result<void> verify_end_entity(std::span<const std::uint8_t> der) const;

    // Diagnostic form: PinnedCert { sha256: [b0, b1, ...] }.
    std::string debug_string() const;
};

// A TLS client configuration (an OpenSSL context with its verifier); immutable once made and
// shared by the connections that use it.
class TlsConfig;

// The pinned configuration from the digest as hex text (blanks around it are ignored).
Result<std::shared_ptr<const TlsConfig>> pinned_connector(std::string_view hex);

// Installs the process-wide TLS provider (OpenSSL's library state); a second call changes nothing.
void install_tls_provider();

// The default configuration: the built-in root list, chain, host-name and validity checks.
Result<std::shared_ptr<const TlsConfig>> default_connector();

// Server messages the incoming queue holds before the link stops reading from the socket until
// some are taken. A server sends a few at a time (a roster, an offer and its candidates); one that
// sends faster than the engine handles them is held back by TCP, not kept in memory.
inline constexpr std::size_t kInboundQueued = 256;

// What a successful connect hands back: the sending end of the outgoing queue (unbounded; only the
// engine feeds it) and the receiving end of the incoming queue (at most kInboundQueued waiting;
// nothing is dropped). Once every sender of the outgoing queue is gone the connection is closed
// (without a Close frame) and the incoming queue closes too.
struct Link {
    Sender<ClientMsg> tx;
    Receiver<ServerMsg> rx;
};

// One connection attempt (never retried). `url` is used as given; `pin` is the certificate digest
// as hex text and is ignored for ws://. Nothing is sent: the caller queues the join first.
asio::awaitable<Result<Link>> connect(std::string url, std::optional<std::string> pin);

} // namespace sorventil::signaling
