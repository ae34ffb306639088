// Which signalling URLs the program accepts, and where a WebSocket URL leads.

#include <algorithm>

#include "signaling_internal.hpp"

namespace sorventil::signaling {

namespace {

// The authority after "://" up to the first "/", "?" or "#"; none without "://".
std::optional<std::string_view> authority_of(std::string_view url) {
    // Without a scheme separator there is no authority, so a bare "localhost" gives url_host()
    // nothing and is_loopback() is false for it.
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    auto rest = url.substr(sep + 3);
    return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

// The last '@' ends the user part, so "a@b@host" leaves "host".
std::string_view strip_user(std::string_view authority) {
    const auto at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Host (brackets removed) and the text after it.
std::pair<std::string_view, std::string_view> split_host(std::string_view hostport) {
    // An IPv6 literal has colons of its own, so the bracket ends the host, not the first colon:
    // "[::1]:8443" gives "::1" and ":8443".
    if (hostport.starts_with('[')) {
        auto inner = hostport.substr(1);
        const auto close = inner.find(']');
        if (close == std::string_view::npos)
            return {inner, {}};
        return {inner.substr(0, close), inner.substr(close + 1)};
    }
    const auto colon = hostport.find(':');
    if (colon == std::string_view::npos)
        return {hostport, {}};
    // The colon stays with the second part, which lets parse_ws_url() tell "host" (default port)
    // from "host:" (an error).
    return {hostport.substr(0, colon), hostport.substr(colon)};
}

// A byte that must never reach the request line or a header: a CR/LF in a link would add headers
// or whole requests of the link's choosing, a space would split the request line.
bool has_control_byte(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

} // namespace

std::optional<std::string> url_host(std::string_view url) {
    const auto authority = authority_of(url);
    if (!authority)
        return std::nullopt;
    const auto host = split_host(strip_user(*authority)).first;
    if (host.empty())
        return std::nullopt;
    std::string out(host);
    // Folds ASCII letters only, whatever the locale; is_loopback() needs this to match
    // "LOCALHOST".
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Compares text and resolves no name, so a host spelled other than these three ways does not count
// as loopback.
bool is_loopback(std::string_view url) {
    const auto host = url_host(url);
    return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

bool server_url_ok(std::string_view url) {
    const auto u = detail::trim(url);
    if (has_control_byte(u))
        return false;
    if (u.starts_with("wss://"))
        return u.size() > 6 && url_host(u).has_value();
    if (u.starts_with("ws://"))
        return is_loopback(u);
    return false;
}

namespace detail {

Result<WsTarget> parse_ws_url(std::string_view url) {
    if (has_control_byte(url))
        return Error{"URL error: control character or space in the URL"};
    // Only the exact lower-case schemes: a capitalised "WS://" must never slip past the loopback rule.
    WsTarget t;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        t.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return Error{"URL error: unsupported URL scheme"};
    }
    const auto end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto hostport = strip_user(rest.substr(0, end));
    const auto [host, after] = split_host(hostport);
    if (host.empty())
        return Error{"URL error: no host name in the URL"};
    t.host = std::string(host);
    if (after.empty()) {
        t.port = t.tls ? "443" : "80";
    } else if (after.starts_with(':') && after.size() > 1 &&
               after.substr(1).find_first_not_of("0123456789") == std::string_view::npos &&
               after.size() <= 6) {
        t.port = std::string(after.substr(1));
    } else {
        return Error{"URL error: invalid port in the URL"};
    }
    t.host_header = std::string(hostport);
    auto path = rest.substr(end);
    path = path.substr(0, std::min(path.find('#'), path.size()));
    if (path.empty())
        t.target = "/";
    else if (path.front() == '?')
        t.target = "/" + std::string(path);
    else
        t.target = std::string(path);
    return t;
}

} // namespace detail

} // namespace sorventil::signaling
