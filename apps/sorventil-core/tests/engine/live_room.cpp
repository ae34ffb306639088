#include "live_room.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

namespace engine_test {

namespace {

// The id "b" gives "b_in" and "b_out". config() and the playback methods build the same names, so
// the suffixes must change together.
audio::testing::TestSoundCardOptions devices_for(const std::vector<std::string>& ids) {
    audio::testing::TestSoundCardOptions o;
    for (const auto& id : ids) {
        o.extra.push_back({id + "_in", audio::host::Direction::Input, 48000, 1, "S16_LE", 0});
        o.extra.push_back({id + "_out", audio::host::Direction::Output, 48000, 1, "S16_LE", 0});
    }
    return o;
}

} // namespace

LiveRoom::LiveRoom(std::vector<std::string> ids, std::vector<std::string> server_args)
    : card(std::make_unique<audio::testing::TestSoundCard>(devices_for(ids))),
      server(std::make_unique<testing_support::DevServer>(std::move(server_args))) {}

LiveRoom::~LiveRoom() {
    // The later ones first, as people leave.
    while (!engines.empty())
        (void)drop(std::prev(engines.end())->first);
}

std::string LiveRoom::name_of(const std::string& id) {
    static const std::map<std::string, std::string> names{
        {"a", "Anna"}, {"b", "Bert"}, {"c", "Cora"}, {"d", "Dora"}};
    auto it = names.find(id);
    // An id outside the table still gets a usable name: "e" becomes "Name e".
    return it != names.end() ? it->second : "Name " + id;
}

EngineConfig LiveRoom::config(const std::string& id) const {
    EngineConfig c;
    c.server = server->ws_url();
    c.room = "probe-room";
    c.user_id = id;
    c.name = name_of(id);
    c.input_device = id + "_in";
    c.output_device = id + "_out";
    return c;
}

void LiveRoom::feed(const std::string& id, const std::vector<float>& mono) {
    card->feed(id + "_in", mono);
}

LiveEngine& LiveRoom::start(const std::string& id, const std::optional<std::string>& server) {
    auto e = std::make_unique<LiveEngine>();
    e->id = id;
    e->name = name_of(id);
    auto cfg = config(id);
    if (server)
        cfg.server = *server;
    auto made = block_on(sorventil::start(cfg, e->ui.sink()));
    EXPECT_TRUE(made) << id << ": " << made.error().message;
    if (made) {
        e->engine = std::move(*made);
        e->end = e->engine->session_end();
        // The talk-start click would count as a beep in the playback checks.
        e->engine->set_earcon(false);
    }
    auto& ref = *e;
    std::lock_guard lk(starting);
    engines[id] = std::move(e);
    return ref;
}

// Returns false for an unknown id or when the session does not end within the limit. An entry
// whose start failed has no session end and counts as ended.
bool LiveRoom::drop(const std::string& id, std::chrono::milliseconds limit, bool from_task) {
    auto it = engines.find(id);
    if (it == engines.end())
        return false;
    // Copied first, because the wait comes after the engine has been destroyed.
    auto end = it->second->end;
    it->second->engine.reset();
    const bool ended = !end || (from_task ? block_on(end->async_wait_for(limit)) : end->wait_for(limit));
    // Kept so that the log can still be read after the person has left.
    dropped.push_back(std::move(it->second));
    // The destructor passes this entry's own key as id, so id must not be used after the erase.
    engines.erase(it);
    return ended;
}

bool LiveRoom::all_secure(const std::vector<std::string>& ids, const std::vector<std::string>& members,
                          std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (const auto& id : ids) {
        auto& e = *engines.at(id);
        // Each engine gets what is left of the timeout: if the first takes 4 of 10 seconds, the
        // second has 6. The minimum of 1 ms keeps the value from going negative.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto roster = e.ui.seen(
            [&](const UiEvent& ev) {
                auto* r = std::get_if<UiEvent::Roster>(&ev.v);
                if (!r || r->participants.size() != members.size())
                    return false;
                // Each row must be secure and belong to an expected member. A badge is required
                // for the others but not for the engine's own row.
                return std::all_of(r->participants.begin(), r->participants.end(), [&](const Participant& p) {
                    return p.secure && (p.you || p.badge) &&
                           std::find(members.begin(), members.end(), p.user_id) != members.end();
                });
            },
            std::max(left, std::chrono::milliseconds(1)));
        if (!roster)
            return false;
    }
    return true;
}

bool LiveRoom::room_audio_at(const std::vector<std::string>& ids, std::uint32_t gen,
                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (const auto& id : ids) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto ev = engines.at(id)->ui.seen(
            [&](const UiEvent& e) {
                auto* r = std::get_if<UiEvent::RoomAudio>(&e.v);
                // The generation in the event is optional, and an empty one does not equal any
                // number.
                return r && r->gen == gen;
            },
            std::max(left, std::chrono::milliseconds(1)));
        if (!ev)
            return false;
    }
    return true;
}

namespace {
std::optional<std::uint32_t> last_gen(UiLog& ui) {
    std::optional<std::uint32_t> g;
    for (const auto& e : ui.all())
        if (auto* r = std::get_if<UiEvent::RoomAudio>(&e.v))
            g = r->gen;
    // The latest event wins even when it carries no generation, so a room that lost its shared
    // audio gives an empty result.
    return g;
}
} // namespace

std::optional<std::uint32_t> LiveRoom::agreed_generation(const std::string& authority,
                                                         const std::vector<std::string>& ids,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // The authority's value is read afresh in each round, so the target may move while
        // waiting. With the authority at 3 and the others at 3 and 2, polling goes on until the
        // last one reports 3. An empty value is not agreement.
        const auto g = last_gen(engines.at(authority)->ui);
        bool agreed = g.has_value();
        for (const auto& id : ids)
            agreed = agreed && last_gen(engines.at(id)->ui) == g;
        if (agreed)
            return g;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// The caller's position moves to the end on each call, so samples are returned once. With from at
// 48000 and 72000 samples played, 24000 come back and from becomes 72000.
std::vector<float> LiveRoom::played_since(const std::string& id, std::size_t& from) {
    auto all = card->played(id + "_out").channel(0);
    std::vector<float> out;
    if (from < all.size())
        out.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    from = all.size();
    return out;
}

std::size_t LiveRoom::played_now(const std::string& id) {
    return card->played(id + "_out").frames();
}

std::size_t beeps_heard(LiveRoom& room, const std::string& id, std::chrono::milliseconds window,
                        std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    std::size_t from = room.played_now(id);
    std::this_thread::sleep_for(window);
    return beeps_in(room.played_since(id, from));
}

std::optional<std::uint32_t> start_talking_three(LiveRoom& room, double talk_seconds) {
    room.feed("a", beep_talk(talk_seconds));
    for (const auto& id : {"a", "b", "c"})
        room.start(id);
    if (!room.all_secure({"a", "b", "c"}))
        return std::nullopt;
    room["a"].engine->set_transmit(true);
    return room.agreed_generation("a", {"b", "c"});
}

bool chat_reaches(LiveRoom& room, const std::string& from, const std::string& to, const std::string& tag,
                  std::chrono::milliseconds limit, std::chrono::milliseconds resend) {
    const auto deadline = Clock::now() + limit;
    for (int i = 0; Clock::now() < deadline; ++i) {
        const std::string text = tag + " " + std::to_string(i);
        room[from].engine->send_chat(text);
        if (seen_eq(room[to].ui, UiEvent::Chat{room[from].name, text}, resend))
            return true;
    }
    return false;
}

std::vector<std::string> log_lines(UiLog& ui) {
    std::vector<std::string> out;
    for (const auto& e : ui.all())
        if (auto* l = std::get_if<UiEvent::Log>(&e.v))
            out.push_back(l->text);
    return out;
}

std::vector<float> beep_talk(double seconds) {
    // One beep for each 0.25 s, the sum of 0.1 and 0.15. The cast cuts off the rest: 2.0 gives 8
    // beeps, 1.9 gives 7 and less than 0.25 gives none.
    return audio::testing::beeps(48000, static_cast<int>(seconds / 0.25), 0.1, 0.15, 1000, 0.5);
}

std::size_t beeps_in(const std::vector<float>& samples) {
    // The rate must match the 48000 of the devices. The 0.05 is a tenth of the 0.5 that beep_talk
    // uses.
    return audio::testing::onsets(std::span<const float>(samples), 48000, 0.05f).size();
}

} // namespace engine_test
