#pragma once
// A real room in one process: the development signalling server, and engines started with
// sorventil::start, each on devices of its own on the test sound card ("<id>_in", "<id>_out"),
// talking over the veth link of the test's private network namespace (scripts/netns-run).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh_fixture.hpp"
#include "process_counts.hpp"
#include "sorventil/engine.hpp"
#include "test_sound_card.hpp"
#include "test_support.hpp"
#include "ui_log.hpp"

namespace engine_test {

using mesh_test::in_netns;

#define REQUIRE_ROOM()                                                                                       \
    do {                                                                                                     \
        if (!::engine_test::in_netns())                                                                      \
            GTEST_SKIP() << "needs a private network namespace: run as root through scripts/netns-run";      \
    } while (0)

struct LiveEngine {
    std::string id;
    std::string name;
    UiLog ui;
    std::unique_ptr<Engine> engine;
    std::shared_ptr<SessionEnd> end;
};

using test_common::fd_count;
using test_common::resident_bytes;
using test_common::thread_count;
using test_common::threads_named;

class LiveRoom {
public:
    // `ids`: whose devices the card gets; `server_args`: options of the development server.
    explicit LiveRoom(std::vector<std::string> ids = {"a", "b", "c"},
                      std::vector<std::string> server_args = {});
    ~LiveRoom();

    std::string ws_url() const { return server->ws_url(); }
    static std::string name_of(const std::string& id);
    EngineConfig config(const std::string& id) const;

    // Feeds `mono` to the engine's capture device; call it before starting that engine.
    void feed(const std::string& id, const std::vector<float>& mono);
    // Starts the engine of `id` (on the signalling server at `server`, this room's by default); a
    // failed start fails the test. Several may start at once, from threads of their own.
    LiveEngine& start(const std::string& id, const std::optional<std::string>& server = std::nullopt);
    LiveEngine& operator[](const std::string& id) { return *engines.at(id); }
    // Drops the engine and waits until its session has ended completely (from a task of the
    // runtime, as the shell's asynchronous commands would, when `from_task`).
    bool drop(const std::string& id, std::chrono::milliseconds limit = 20s, bool from_task = false);

    // Waits until a roster of each engine in `ids` has listed them all, every one secure with a badge
    // (notifications are looked at, not taken).
    bool all_secure(const std::vector<std::string>& ids, std::chrono::milliseconds timeout = 20s) {
        return all_secure(ids, ids, timeout);
    }
    // The same for a room of `members`, some of which are not engines of this room.
    bool all_secure(const std::vector<std::string>& ids, const std::vector<std::string>& members,
                    std::chrono::milliseconds timeout = 20s);
    // The generation the authority `authority` reported last, once each engine in `ids` has
    // reported it too; none when they do not agree in time.
    std::optional<std::uint32_t> agreed_generation(const std::string& authority,
                                                   const std::vector<std::string>& ids,
                                                   std::chrono::milliseconds timeout = 20s);
    // Waits until each engine in `ids` has reported room_audio with generation `gen`.
    bool room_audio_at(const std::vector<std::string>& ids, std::uint32_t gen,
                       std::chrono::milliseconds timeout = 20s);

    // The samples the engine's playback device has played since sample `from`; `from` moves to the end.
    std::vector<float> played_since(const std::string& id, std::size_t& from);
    // Where the engine's playback stands now (a sample index for played_since).
    std::size_t played_now(const std::string& id);

    std::unique_ptr<audio::testing::TestSoundCard> card;
    std::unique_ptr<testing_support::DevServer> server;
    std::map<std::string, std::unique_ptr<LiveEngine>> engines;
    std::mutex starting; // held while a start puts its engine into `engines`
    // Dropped ones, kept so that their notifications can still be looked at.
    std::vector<std::unique_ptr<LiveEngine>> dropped;
};

// The last notification of kind E, if any.
template <class E> std::optional<E> last_of(UiLog& ui) {
    std::optional<E> last;
    for (const auto& e : ui.all())
        if (auto* x = std::get_if<E>(&e.v))
            last = *x;
    return last;
}

// Waits until a notification equal to `want` has been seen.
template <class E> bool seen_eq(UiLog& ui, const E& want, std::chrono::milliseconds timeout = 20s) {
    return ui
        .seen(
            [&](const UiEvent& e) {
                auto* x = std::get_if<E>(&e.v);
                return x && *x == want;
            },
            timeout)
        .has_value();
}

// Starts Anna, Bert and Cora, Anna's microphone saying beeps for `talk_seconds`, and once each of
// them lists all three secure has Anna talk. The room key generation they then agree on; none when
// they are not secure or do not agree in time.
std::optional<std::uint32_t> start_talking_three(LiveRoom& room, double talk_seconds);

// Whether `to` shows a chat line of `from` within `limit`. Numbered lines "<tag> <n>" are sent, a
// new one each `resend` until one is shown; `resend` of `limit` sends one line only.
bool chat_reaches(LiveRoom& room, const std::string& from, const std::string& to, const std::string& tag,
                  std::chrono::milliseconds limit, std::chrono::milliseconds resend = 300ms);

// The texts of the log lines the engine has shown.
std::vector<std::string> log_lines(UiLog& ui);

// The beeps played by `id` in the next `window`, after `settle` for audio under way to pass.
std::size_t beeps_heard(LiveRoom& room, const std::string& id, std::chrono::milliseconds window = 2s,
                        std::chrono::milliseconds settle = 400ms);

// Beeps (1 kHz, 0.1 s on, 0.15 s off) for `seconds`: what a talker says in these tests.
std::vector<float> beep_talk(double seconds);
// How many beeps a stretch of playback holds.
std::size_t beeps_in(const std::vector<float>& samples);

} // namespace engine_test
