/*
 * Builds the program's settings from environment variables with built-in defaults, and derives
 * from them the JSON for the page and its content security policy. Each value, overridden or built
 * in, passes the check for its kind, and the first that fails ends the loading with an error. The
 * functions that write the JSON and the policy do not test the values again, so they rely on a
 * Settings that came through load_settings.
 */
#include "settings.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorventil/signaling.hpp"

namespace tandrel_lib {

namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "host[:port]": a DNS name or dotted address, or an IPv6 address in brackets.
bool host_port_ok(std::string_view s) {
    // `i` ends just past the host, and what follows must be nothing or a port. For "[::1]:8080"
    // the bracket closes at 4, so `i` is 5 and s[5] is the colon.
    std::size_t i = 0;
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        for (char c : s.substr(1, close - 1))
            if (!(is_alnum(c) || c == ':' || c == '.'))
                return false;
        i = close + 1;
    } else {
        while (i < s.size() && (is_alnum(s[i]) || s[i] == '.' || s[i] == '-'))
            ++i;
        if (i == 0)
            return false;
    }
    if (i == s.size())
        return true;
    // A colon needs one to five characters after it. Five digits give at most 99999, so `port`
    // cannot overflow, and the range check at the end refuses 0 and 65536 upwards.
    if (s[i] != ':' || i + 1 == s.size() || s.size() - i - 1 > 5)
        return false;
    unsigned port = 0;
    for (char c : s.substr(i + 1)) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + unsigned(c - '0');
    }
    return port >= 1 && port <= 65535;
}

struct Split {
    std::string scheme;
    std::string authority;
    std::string rest; // path, query: everything after the authority
};

std::optional<Split> split_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    Split s;
    s.scheme = std::string(url.substr(0, sep));
    auto after = url.substr(sep + 3);
    auto slash = after.find('/');
    s.authority = std::string(after.substr(0, slash));
    if (slash != std::string_view::npos)
        s.rest = std::string(after.substr(slash));
    return s;
}

// Plain text (http, ws) only to this machine, the development server's place; the rule `connect`
// applies to signalling URLs.
bool scheme_ok(const Split& s, std::string_view secure, std::string_view plain) {
    // Schemes are compared as written, so "HTTPS" is refused.
    return s.scheme == secure ||
           (s.scheme == plain && sorventil::signaling::is_loopback(s.scheme + "://" + s.authority));
}

// A base URL (https, or http to loopback): scheme and authority only; trailing slashes are dropped.
std::optional<std::string> base_url(std::string_view v) {
    while (!v.empty() && v.back() == '/')
        v.remove_suffix(1);
    auto s = split_url(v);
    if (!s || !s->rest.empty() || !host_port_ok(s->authority) || !scheme_ok(*s, "https", "http"))
        return std::nullopt;
    return std::string(v);
}

std::optional<std::string> ws_url(std::string_view v) {
    auto s = split_url(v);
    if (!s || !scheme_ok(*s, "wss", "ws") || !host_port_ok(s->authority))
        return std::nullopt;
    // The path and query are kept as given, but characters outside this list, such as quotes,
    // spaces and "#", refuse the whole URL.
    for (char c : s->rest)
        if (!(is_alnum(c) || std::string_view("-._~/%?=&+").find(c) != std::string_view::npos))
            return std::nullopt;
    return std::string(v);
}

std::optional<std::string> repo_path(std::string_view v) {
    auto slash = v.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == v.size())
        return std::nullopt;
    // Only the first slash is exempt from the character test, so a second one fails it: "a/b"
    // passes, "a/b/c" does not.
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != slash && !(is_alnum(v[i]) || v[i] == '.' || v[i] == '_' || v[i] == '-'))
            return std::nullopt;
    return std::string(v);
}

// At least two dot-separated elements of letters, digits, "_" and "-", none starting with a digit.
std::optional<std::string> app_id(std::string_view v) {
    if (v.empty() || v.size() > 255)
        return std::nullopt;
    std::size_t elements = 0;
    std::size_t start = 0;
    for (;;) {
        auto dot = v.find('.', start);
        auto e = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty test covers leading, trailing and doubled dots. After "a.b." `start` equals
        // the size, for which substr still gives an empty view instead of throwing.
        if (e.empty() || (e[0] >= '0' && e[0] <= '9'))
            return std::nullopt;
        for (char c : e)
            if (!(is_alnum(c) || c == '_' || c == '-'))
                return std::nullopt;
        ++elements;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (elements < 2)
        return std::nullopt;
    return std::string(v);
}

std::string origin_of(const std::string& url) {
    auto s = split_url(url);
    return s ? s->scheme + "://" + s->authority : url;
}

// Keeps the first occurrence and its place, so two settings with the same origin give one entry in
// the policy.
void add_unique(std::vector<std::string>& list, std::string v) {
    for (const auto& x : list)
        if (x == v)
            return;
    list.push_back(std::move(v));
}

} // namespace

Result<Settings> load_settings(const GetEnv& getenv) {
    Settings s;
    struct Item {
        const char* var;
        const char* fallback;
        std::string* out;
        // A plain function pointer, so a lambda used as a check cannot capture anything.
        std::optional<std::string> (*check)(std::string_view);
    };
    const Item items[] = {
        {"TANDREL_APP_ID", TANDREL_DEFAULT_APP_ID, &s.app_id, app_id},
        {"TANDREL_SERVICE_BASE", TANDREL_DEFAULT_SERVICE_BASE, &s.service_base, base_url},
        {"TANDREL_SIGNALING_URL", TANDREL_DEFAULT_SIGNALING_URL, &s.signaling_url, ws_url},
        {"TANDREL_SECOND_SIGNALING_HOST", TANDREL_DEFAULT_SECOND_SIGNALING_HOST, &s.second_signaling_host,
         [](std::string_view v) { return host_port_ok(v) ? std::optional<std::string>(v) : std::nullopt; }},
        {"TANDREL_RELEASES_API_BASE", TANDREL_DEFAULT_RELEASES_API_BASE, &s.releases_api_base, base_url},
        {"TANDREL_RAW_BASE", TANDREL_DEFAULT_RAW_BASE, &s.raw_base, base_url},
        {"TANDREL_REPO", TANDREL_DEFAULT_REPO, &s.repo, repo_path},
    };
    for (const auto& item : items) {
        const char* env = getenv(item.var);
        // An empty variable counts as unset and selects the built-in value.
        const bool overridden = env && *env;
        auto v = item.check(overridden ? env : item.fallback);
        if (!v) {
            const std::string_view given = overridden ? env : item.fallback;
            // The hint goes only to values that start with a plain scheme and do not point to this
            // machine; a malformed https value gets the bare message.
            const bool plain = (given.starts_with("http://") || given.starts_with("ws://")) &&
                               !sorventil::signaling::is_loopback(given);
            return Error{std::string(item.var) + (overridden ? " (from the environment)" : " (built in)") +
                         " is not a valid value: \"" + std::string(given) + "\"" +
                         (plain ? " (unencrypted only to this machine: localhost, 127.0.0.1, [::1])" : "")};
        }
        *item.out = std::move(*v);
    }
    return s;
}

Result<Settings> load_settings() {
    return load_settings([](const char* name) -> const char* { return std::getenv(name); });
}

std::string page_settings_json(const Settings& s) {
    // ordered_json keeps the keys in the order written here. The app id and the second signalling
    // host are not part of this JSON.
    nlohmann::ordered_json j;
    j["serviceBase"] = s.service_base;
    j["signalingUrl"] = s.signaling_url;
    j["releasesApiBase"] = s.releases_api_base;
    j["rawBase"] = s.raw_base;
    j["repo"] = s.repo;
    return j.dump();
}

bool gets_bridge(std::string_view label) {
    return label == "main" || label == "overlay";
}

std::string content_security_policy(const Settings& s) {
    std::vector<std::string> connect{"'self'", "ipc:"};
    const auto service = origin_of(s.service_base);
    add_unique(connect, service);
    // The product host's WebSocket origin: wss beside https, ws beside a plain-http development server.
    add_unique(connect, (service.rfind("https:", 0) == 0 ? "wss" : "ws") + service.substr(service.find(':')));
    // Not the self-test's signalling origin: the self-test runs in the program, the page opens no
    // WebSocket to it.
    add_unique(connect, "https://" + s.second_signaling_host);
    add_unique(connect, "wss://" + s.second_signaling_host);
    add_unique(connect, origin_of(s.releases_api_base));
    add_unique(connect, origin_of(s.raw_base));
    // Sources are separated by spaces and directives by semicolons; the host and port checks in
    // load_settings admit neither character, so an origin stays a single source.
    std::string connect_src = "connect-src";
    for (const auto& c : connect)
        connect_src += " " + c;
    // Kinds of content without a directive of their own fall back to default-src, the page's own
    // origin. Inline code is allowed for styles but not for scripts.
    return "default-src 'self'; " + connect_src +
           "; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
           "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

} // namespace tandrel_lib
