// The signalling relay: rooms of joined sockets; offers, answers and candidates go to the named
// member, push-to-talk states to the others, rekeys to everyone. The sender of a relayed message
// is always the user id its socket joined with, never what the message claims.

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <sstream>

#include "devserver.hpp"

namespace devserver {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Lengths are compared with std::string::size(), so these limits count UTF-8 bytes, not
// characters.
constexpr std::size_t k_max_id = 64;
constexpr std::size_t k_max_text = 128;

// Writes compact JSON on one line, with keys in insertion order so that "t" comes first. Invalid
// UTF-8 is replaced, where the library's default would throw.
std::string dump(const ojson& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_msg(const std::string& code, const std::string& message) {
    return dump(ojson{{"t", "error"}, {"code", code}, {"message", message}});
}

// Returns null for a missing key as well as for a value of another type. The pointer refers into j
// and is valid only as long as j is.
const std::string* str_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// TURN REST credentials: username "<expiry>:<user id>", credential base64(HMAC-SHA1(secret, username)).
ojson turn_creds(const Config& cfg, const std::string& user_id) {
    // The expiry is a Unix time in seconds: issued at 1000000 with a ttl of 86400, the username
    // for "ann" is "1086400:ann".
    const auto expiry = static_cast<long long>(std::time(nullptr)) + cfg.turn_ttl;
    const std::string username = std::to_string(expiry) + ":" + user_id;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), cfg.turn_secret.data(), static_cast<int>(cfg.turn_secret.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &mac_len);
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. The 20 bytes of SHA-1
    // need 4 * (22 / 3) + 1 = 29, and the resize then cuts the string to the 28 characters of
    // text.
    std::string b64(4 * ((mac_len + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(mac_len));
    b64.resize(static_cast<std::size_t>(n));
    return ojson{{"t", "turn"},
                 {"urls", cfg.turn_urls},
                 {"username", username},
                 {"credential", b64},
                 {"ttl", cfg.turn_ttl}};
}

} // namespace

// Quoting and escaping keep a name with spaces or line breaks within one parseable part of a
// stdout line.
std::string json_text(const std::string& s) {
    return dump(ojson(s));
}

// An empty except reaches the whole room, because on_join admits no empty user id.
void Relay::to_others(const Members& room, const std::string& except, const std::string& text) {
    for (const auto& [id, p] : room)
        if (id != except)
            p->send(text);
}

void Relay::on_text(const std::shared_ptr<Peer>& peer, const std::string& text) {
    const json msg = json::parse(text, nullptr, false);
    const std::string* tag = msg.is_object() ? str_field(msg, "t") : nullptr;
    if (!peer->joined) {
        // Nothing but a join opens a connection; anything else ends it.
        if (!tag || *tag != "join") {
            peer->send(error_msg("bad-join",
                                 msg.is_discarded() ? "malformed JSON" : "the first message must be a join"));
            peer->finish();
            return;
        }
        on_join(peer, msg);
        return;
    }
    if (!tag) {
        peer->send(error_msg("bad-message", msg.is_discarded() ? "malformed JSON" : "no message type"));
        return;
    }
    auto& room = rooms_[peer->room];
    if (*tag == "offer" || *tag == "answer" || *tag == "ice") {
        const char* body = *tag == "ice" ? "candidate" : "sdp";
        const auto* to = str_field(msg, "to");
        const auto* value = str_field(msg, body);
        if (!to || !value) {
            peer->send(error_msg("bad-message", "missing or mistyped field"));
            return;
        }
        // A target that is not (or no longer) in the room is skipped silently: it may just have left.
        if (auto it = room.find(*to); it != room.end()) {
            if (*tag == "ice")
                note_candidate(peer->user_id, *to, *value);
            it->second->send(dump(ojson{{"t", *tag}, {"from", peer->user_id}, {body, *value}}));
        }
    } else if (*tag == "ptt") {
        auto it = msg.find("active");
        if (it == msg.end() || !it->is_boolean()) {
            peer->send(error_msg("bad-message", "missing or mistyped field"));
            return;
        }
        to_others(room, peer->user_id,
                  dump(ojson{{"t", "ptt"}, {"user_id", peer->user_id}, {"active", it->get<bool>()}}));
    } else if (*tag == "rekey") {
        to_others(room, "", dump(ojson{{"t", "rekey"}, {"by", peer->user_id}}));
    } else if (*tag == "leave") {
        leave(peer);
        peer->finish();
    } else if (*tag == "join") {
        peer->send(error_msg("bad-join", "already joined"));
    } else {
        peer->send(error_msg("bad-message", "unknown message type"));
    }
}

// Checks run from the fields through the token to the cap, and each refusal sends its reason
// before finish(). A socket already held by the same user is removed only after the token matched,
// so a join with a wrong token can't push a member out.
void Relay::on_join(const std::shared_ptr<Peer>& peer, const json& msg) {
    const auto* room_name = str_field(msg, "room");
    const auto* user_id = str_field(msg, "user_id");
    const auto* name = str_field(msg, "name");
    const auto token_it = msg.find("token");
    const bool token_ok = token_it != msg.end() && (token_it->is_null() || token_it->is_string());
    if (!room_name || !user_id || !name || !token_ok || room_name->empty() || user_id->empty() ||
        room_name->size() > k_max_text || user_id->size() > k_max_id || name->size() > k_max_text) {
        peer->send(error_msg("bad-join", "join needs room, user_id, name and token"));
        peer->finish();
        return;
    }
    const std::string token = token_it->is_string() ? token_it->get<std::string>() : std::string();
    const auto want = tokens_.find(*room_name);
    // A room without a registered token accepts only null or an empty string; any other token is
    // refused there.
    const bool token_matches = want == tokens_.end() ? token.empty() : equal_secret(want->second, token);
    if (!token_matches) {
        peer->send(error_msg("bad-token", "wrong or missing room token"));
        peer->finish();
        return;
    }
    if (auto rit = rooms_.find(*room_name); rit != rooms_.end()) {
        if (auto old = rit->second.find(*user_id); old != rit->second.end()) {
            // The same user again (a reconnect the server has not noticed yet): the old socket goes.
            auto stale = old->second;
            // The shared_ptr copy above is needed because leave erases the map entry. Leaving
            // before the join also frees the place, so a reconnect into a full room succeeds, and
            // the others see peer-left and then peer-joined.
            leave(stale);
            stale->drop();
        }
    }
    // Looked up afresh because leave may have erased the room together with its last member. A new
    // room is empty and the command line requires a cap of at least 1, so it isn't refused as full
    // and left behind empty.
    auto& room = rooms_[*room_name];
    if (room.size() >= cfg_.cap) {
        peer->send(dump(ojson{{"t", "room-full"}, {"cap", cfg_.cap}}));
        peer->finish();
        return;
    }
    // Built before the newcomer is inserted, so the roster lists only the others.
    ojson peers = ojson::array();
    for (const auto& [id, p] : room)
        peers.push_back(ojson{{"user_id", id}, {"name", p->name}});
    peer->joined = true;
    peer->room = *room_name;
    peer->user_id = *user_id;
    peer->name = *name;
    peer->send(dump(ojson{{"t", "roster"}, {"peers", peers}}));
    if (!cfg_.turn_urls.empty() && !cfg_.turn_secret.empty())
        peer->send(dump(turn_creds(cfg_, *user_id)));
    // Sent before the insertion so that the newcomer doesn't hear of its own arrival.
    to_others(room, "", dump(ojson{{"t", "peer-joined"}, {"user_id", *user_id}, {"name", *name}}));
    room.emplace(*user_id, peer);
    // Repeated at each join from the threshold on and sent to the newcomer as well: with a cap of
    // 8 and warn_at 6, the joins that bring the room to 6, 7 and 8 members each warn.
    if (room.size() >= cfg_.warn_at)
        to_others(room, "", dump(ojson{{"t", "warn"}, {"size", room.size()}, {"cap", cfg_.cap}}));
    emit("joined " + json_text(*room_name) + " " + json_text(*user_id));
}

// May be called repeatedly for one peer: clearing joined makes later calls return at once, so
// peer-left is announced a single time.
void Relay::leave(const std::shared_ptr<Peer>& peer) {
    if (!peer->joined)
        return;
    peer->joined = false;
    auto rit = rooms_.find(peer->room);
    if (rit == rooms_.end())
        return;
    auto& room = rit->second;
    // Comparing the pointer ensures that a peer removes only its own entry, not one that another
    // socket holds under the same user id.
    if (auto it = room.find(peer->user_id); it != room.end() && it->second == peer) {
        room.erase(it);
        to_others(room, "", dump(ojson{{"t", "peer-left"}, {"user_id", peer->user_id}}));
        emit("left " + json_text(peer->room) + " " + json_text(peer->user_id));
    }
    if (room.empty())
        rooms_.erase(rit);
}

void Relay::on_closed(const std::shared_ptr<Peer>& peer) {
    leave(peer);
}

// Peers are collected first because leave erases from the very maps being walked. A user id can be
// present in several rooms, once in each, and the count covers them all.
std::size_t Relay::drop_user(const std::string& user_id) {
    std::vector<std::shared_ptr<Peer>> victims;
    for (auto& [name, room] : rooms_)
        if (auto it = room.find(user_id); it != room.end())
            victims.push_back(it->second);
    for (auto& p : victims) {
        // The room hears peer-left right here; when the closed socket later reaches on_closed,
        // leave finds joined cleared.
        leave(p);
        p->drop();
    }
    return victims.size();
}

void Relay::note_candidate(const std::string& from, const std::string& to, const std::string& candidate) {
    // For the link cut of the fault controls: {"candidate":"candidate:<f> <c> UDP <prio> <addr> <port> typ
    // ...}.
    constexpr std::size_t k_max_ports = 64;
    constexpr std::size_t k_max_pairs = 1024;
    const json init = json::parse(candidate, nullptr, false);
    const std::string* line = init.is_object() ? str_field(init, "candidate") : nullptr;
    if (!line)
        return;
    std::istringstream in(*line);
    std::string foundation, component, transport, priority, address;
    unsigned port = 0;
    if (!(in >> foundation >> component >> transport >> priority >> address >> port) || port == 0 ||
        port > 65535 || (transport != "UDP" && transport != "udp"))
        return;
    if (ports_.size() >= k_max_pairs && !ports_.contains({from, to}))
        return;
    auto& ports = ports_[{from, to}];
    if (ports.size() < k_max_ports)
        ports.insert(static_cast<std::uint16_t>(port));
}

std::set<std::uint16_t> Relay::candidate_ports(const std::string& from, const std::string& to) const {
    auto it = ports_.find({from, to});
    return it != ports_.end() ? it->second : std::set<std::uint16_t>{};
}

// Passes data on without parsing or checking it, so tests can send malformed frames. The result
// counts the sockets addressed, 0 for an unknown user, not completed deliveries.
std::size_t Relay::send_raw(const std::string& user_id, const std::string& data, bool binary) {
    std::size_t n = 0;
    for (auto& [name, room] : rooms_)
        if (auto it = room.find(user_id); it != room.end()) {
            it->second->send(data, binary);
            ++n;
        }
    return n;
}

} // namespace devserver
