#pragma once
// The engine task of one voice session: the room as this client sees it (members, channels, room
// keys), the signalling link it supervises, and the one loop that handles every input in turn.
// Internal to the engine module; the tests drive it with stand-ins for the clock, the mesh and the
// signalling server.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sorventil/audio.hpp"
#include "sorventil/channels.hpp"
#include "sorventil/crypto.hpp"
#include "sorventil/engine.hpp"
#include "sorventil/mesh.hpp"
#include "sorventil/mesh_event.hpp"
#include "sorventil/runtime.hpp"
#include "sorventil/signaling.hpp"
#include "sorventil/ui_event.hpp"

namespace sorventil::engine {

namespace proto = tandrel::protocol;

// ---- time ----

// The engine's time source. The real one is the monotonic clock and the wall clock; tests move a
// clock of their own by hand, so that back-off and key promotion need no sleeping.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual Clock::time_point now() const = 0;
    // Whole seconds since the Unix epoch; 0 when the clock reads earlier.
    virtual std::uint64_t unix_seconds() const = 0;
    // Returns once `waker` has fired or `deadline` (on this clock) has passed.
    virtual asio::awaitable<void> wait(Waker& waker, std::optional<Clock::time_point> deadline) = 0;
};

std::shared_ptr<EngineClock> system_clock();

// Sleeps for `d` on `clock`.
asio::awaitable<void> sleep_for(std::shared_ptr<EngineClock> clock, Clock::duration d);

// ---- the mesh, as the engine task uses it ----

struct ByteTotals {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

// The operations of the room's peer connections that the engine task calls; errors are the
// mesh's, and the task discards them.
class MeshPort {
public:
    virtual ~MeshPort() = default;
    virtual void add_turn(std::vector<std::string> urls, std::string username, std::string credential) = 0;
    virtual asio::awaitable<Result<void>> on_peer(std::string peer) = 0;
    virtual asio::awaitable<Result<void>> on_offer(std::string from, std::string sdp) = 0;
    virtual asio::awaitable<Result<void>> on_answer(std::string from, std::string sdp) = 0;
    virtual void on_ice(const std::string& from, std::string candidate) = 0;
    virtual asio::awaitable<void> on_left(std::string peer) = 0;
    virtual asio::awaitable<Result<void>> rekey() = 0;
    // A link back after a silence: true when the mesh rebuilds it.
    virtual asio::awaitable<bool> renew(std::string peer) = 0;
    virtual void resend_chat(const std::string& peer) = 0;
    virtual void send_room_key(const std::string& peer, const RoomKey& key) = 0;
    virtual void broadcast_chat(const proto::ChatMsg& chat) = 0;
    virtual void broadcast_channel(const std::string& name) = 0;
    virtual void broadcast_channels(const std::vector<std::string>& names) = 0;
    virtual void broadcast_channel_removed(const std::string& canon) = 0;
    // The peers the mesh holds a connection to.
    virtual std::vector<std::string> peer_ids() = 0;
    // What the ICE transports of all connections have carried, added up one connection after another.
    virtual ByteTotals byte_totals() = 0;
    // The end of the session: every connection stopped without a word to the peer, then released.
    virtual asio::awaitable<void> release_all() = 0;
};

std::unique_ptr<MeshPort> mesh_port(std::unique_ptr<Mesh> mesh);

// ---- what the task starts with ----

// How a reconnection opens a new link: signaling::connect, or a stand-in.
using Connector =
    std::function<asio::awaitable<Result<signaling::Link>>(std::string url, std::optional<std::string> pin)>;

// What the task needs to reconnect and rejoin, and its own identity.
struct RejoinData {
    std::string server;
    std::string room;
    std::string user_id;
    std::string name;
    std::optional<std::string> cert_sha256;
    std::optional<std::string> token;
};

struct EngineIo {
    std::unique_ptr<MeshPort> mesh;
    UiSink sink;
    signaling::Link link;
    Receiver<proto::ClientMsg> mesh_out;
    Receiver<MeshEvent> mesh_events;
    Receiver<Cmd> cmds;
    Receiver<std::uint32_t> promote_rx;
    Sender<std::uint32_t> promote_tx;
    RejoinData rejoin;
    bool relay_enabled = false;
    std::shared_ptr<ChanState> chan;
    std::shared_ptr<PeerCrypto> crypto;
    std::shared_ptr<RoomAudio> room;
    audio::Flag transmit;
    std::shared_ptr<audio::Earcon> earcon;
    std::shared_ptr<EngineClock> clock;
    Connector connect;
    // Held while the task and its promotion timers run (see SessionEnd).
    std::shared_ptr<void> session;
};

// The engine task. Ends when the Cmd queue closes (after status {connected: false}) or when the
// server says the room is full (after the log line only).
asio::awaitable<void> engine_loop(EngineIo io);

// ---- the room model ----

struct Member {
    std::string name;
    std::string channel; // as the peer announced it; "Funk 1" until it does
    std::optional<std::string> badge;
    bool speaking = false;
    bool secure = false;
    friend bool operator==(const Member&, const Member&) = default;
};

// Keyed by user id, in byte-wise order of the ids.
using Members = std::map<std::string, Member, std::less<>>;

// The authority is the participant with the byte-wise smallest user id among the own user and the
// members.
bool am_authority(std::string_view own_id, const Members& members);
bool is_authority_peer(std::string_view peer, std::string_view own_id, const Members& members);

// The own row first, then the members sorted by display name, byte-wise, stable.
std::vector<Participant> roster_rows(const Members& members, const std::string& own_id,
                                     const std::string& own_name, const std::string& own_channel,
                                     bool transmitting);

// Whether `canon` is the own channel or any member's (canonical forms compared).
bool channel_in_use(std::string_view canon, std::string_view own_channel, const Members& members);

// ---- small rules with numbers ----

inline constexpr std::uint32_t kFirstBackoffSecs = 2;
// Rekey requests rebuild the connections at most this often; the requests in between are served
// together by one rebuild at the end of the gap, so that a burst of them cannot keep the room
// rebuilding (each rebuild takes the links down until their new handshakes are through).
inline constexpr std::chrono::milliseconds kRekeyGap{2000};
inline constexpr std::uint32_t kMaxBackoffSecs = 30;
// The wait after a failed attempt: twice the last one, at most 30 s.
std::uint32_t next_backoff(std::uint32_t secs);

// The generation a rotation makes: one above the highest, saturating at 4294967295.
std::uint32_t next_generation(std::uint32_t max_key_gen);

inline constexpr std::uint32_t kKeyWindow = 1024;
// The highest generation a received key may have: max_key_gen + 1024, saturating.
std::uint32_t key_acceptance_limit(std::uint32_t max_key_gen);

// Seconds between two statistics samples, at least 0.001.
double stats_seconds(Clock::duration elapsed);
// kbit/s from two byte totals (0 when the total went down), truncated into 32 bits (NaN and
// negative give 0, too large gives 4294967295).
std::uint32_t rate_kbps(std::uint64_t now_bytes, std::uint64_t then_bytes, double seconds);

} // namespace sorventil::engine
