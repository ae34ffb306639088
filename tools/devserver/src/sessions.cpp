// The session service: the host creates a session (link, code, PIN, room, token); a player joins
// with code and PIN and gets the room and its token. Wrong PINs are counted per session, and a
// session that has seen too many is locked for good.

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "devserver.hpp"

namespace devserver {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace http = boost::beast::http;

namespace {
constexpr std::size_t k_max_sessions = 10000;
// These 32 symbols leave out l, o, 0 and 1, which are easily misread when a code is copied by
// hand.
constexpr std::string_view k_code_alphabet = "abcdefghijkmnpqrstuvwxyz23456789";

HttpReply status(unsigned code, const std::string& message) {
    return {code, ojson{{"error", message}}.dump()};
}
} // namespace

void emit(const std::string& line) {
    // fwrite takes the length from the string, so embedded zero bytes are written too; the flush
    // lets a process reading a pipe see the line at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("no randomness");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The alphabet must hold 1 to 256 symbols: an empty one divides by zero, and a longer one makes
// the limit 0, so the loop never ends.
std::string random_from(std::string_view alphabet, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1)
            throw std::runtime_error("no randomness");
        // Rejection sampling keeps every symbol equally likely.
        const unsigned limit = 256 - 256 % alphabet.size();
        // With ten digits the limit is 250, so bytes 250 to 255 are drawn again; otherwise 0 to 5
        // would each have 26 source bytes and 6 to 9 only 25.
        if (b < limit)
            out += alphabet[b % alphabet.size()];
    }
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't show how much
    // of a guess matched. It needs equal lengths, hence the size test first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Sessions::expire() {
    const auto now = Clock::now();
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= now; });
}

HttpReply Sessions::handle(http::verb method, std::string_view path, std::string_view body) {
    // Expired entries go before routing, so they neither count toward the cap in create() nor can
    // be found by join().
    expire();
    if (path == "/session") {
        if (method != http::verb::post)
            return status(405, "method not allowed");
        return create();
    }
    constexpr std::string_view prefix = "/session/";
    constexpr std::string_view suffix = "/join";
    // The size test rejects "/session/join", where prefix and suffix share a slash: its 13
    // characters are fewer than 9 + 5, and the length computed below would wrap around.
    if (path.starts_with(prefix) && path.ends_with(suffix) && path.size() > prefix.size() + suffix.size()) {
        if (method != http::verb::post)
            return status(405, "method not allowed");
        return join(std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size())),
                    body);
    }
    return status(404, "not found");
}

HttpReply Sessions::create() {
    if (sessions_.size() >= k_max_sessions)
        return status(503, "too many sessions");
    std::string code;
    // Codes are redrawn until unused, because emplace would leave an existing entry in place and
    // drop the new session.
    do
        code = random_from(k_code_alphabet, 8);
    while (sessions_.count(code));
    Session s;
    s.pin = random_from("0123456789", 6);
    s.room = "s-" + random_hex(8);
    s.token = random_hex(16);
    s.expires = Clock::now() + cfg_.session_ttl;
    relay_.set_room_token(s.room, s.token);
    // The reply copies the session's fields here, before the move into the map empties them.
    ojson reply{{"link", http_base_ + "/j/" + code},
                {"pin", s.pin},
                {"code", code},
                {"ws", ws_url_},
                {"room", s.room},
                {"token", s.token}};
    sessions_.emplace(code, std::move(s));
    return {200, reply.dump()};
}

HttpReply Sessions::join(const std::string& code, std::string_view body) {
    auto it = sessions_.find(code);
    if (it == sessions_.end())
        return status(404, "session not found or expired");
    auto& s = it->second;
    // This comes before the PIN check, so a locked session refuses even the right PIN.
    if (s.failures >= cfg_.max_pin_failures)
        return status(429, "too many attempts");
    // With exceptions off, malformed JSON yields a discarded value, which fails is_object() and
    // gets the 400 below without counting as a failure.
    const json req = json::parse(body, nullptr, false);
    auto pin = req.is_object() ? req.find("pin") : req.end();
    if (!req.is_object() || pin == req.end() || !pin->is_string())
        return status(400, "body must be {\"pin\": text}");
    if (!equal_secret(pin->get_ref<const std::string&>(), s.pin)) {
        // The attempt that reaches the limit is already answered as locked.
        ++s.failures;
        return s.failures >= cfg_.max_pin_failures ? status(429, "too many attempts")
                                                   : status(403, "wrong PIN");
    }
    return {200, ojson{{"ws", ws_url_}, {"room", s.room}, {"token", s.token}}.dump()};
}

} // namespace devserver
