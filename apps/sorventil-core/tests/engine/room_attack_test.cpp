// A room of three engines attacked from outside: a fourth member or the signalling server itself
// sends what it likes. After the attack the good peers talk and chat again, and what the attack
// made them hold is given back.

#include <gtest/gtest.h>

#include <malloc.h>

#include <random>
#include <thread>

#include "live_room.hpp"
#include "wire_observer.hpp"

namespace engine_test {
namespace {

#define REQUIRE_ROOM()                                                                                       \
    do {                                                                                                     \
        if (!in_netns())                                                                                     \
            GTEST_SKIP() << "needs a private network namespace: run as root through scripts/netns-run";      \
    } while (0)

// Resident memory is read after the allocator has given back what it holds free, so that it
// shows what the process still keeps.
std::size_t kept_mib() {
    ::malloc_trim(0);
    return resident_bytes() >> 20;
}

struct Usage {
    std::size_t threads = thread_count();
    std::size_t fds = fd_count();
    std::size_t mib = kept_mib();
};

void print(const char* what, const Usage& u) {
    std::printf("%-28s threads %zu, descriptors %zu, resident %zu MiB\n", what, u.threads, u.fds, u.mib);
}

// Waits until threads, descriptors and memory are back near `base`.
bool back_near(const Usage& base, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const Usage now;
        if (now.threads <= base.threads + 4 && now.fds <= base.fds + 8 && now.mib <= base.mib + 16)
            return true;
        if (Clock::now() >= deadline) {
            print("not back", now);
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

bool roster_of(UiLog& ui, std::size_t rows, std::chrono::milliseconds timeout = 20s) {
    return ui
        .seen(
            [&](const UiEvent& e) {
                auto* r = std::get_if<UiEvent::Roster>(&e.v);
                return r && r->participants.size() == rows;
            },
            timeout)
        .has_value();
}

// Audio from Anna and chat lines reach the others again, within the bound each wait states.
void room_works(LiveRoom& room, const std::vector<std::string>& ids, const std::string& tag) {
    for (const auto& id : ids) {
        if (id == "a")
            continue;
        EXPECT_GE(beeps_heard(room, id, 2s, 0ms), 6u) << tag << ": " << id << " hears Anna";
    }
    for (const auto& from : ids) {
        const std::string text = tag + " von " + from;
        room[from].engine->send_chat(text);
        for (const auto& to : ids) {
            EXPECT_TRUE(seen_eq(room[to].ui, UiEvent::Chat{LiveRoom::name_of(from), text}, 5s))
                << tag << ": " << from << " -> " << to;
        }
    }
}

std::string roster_json(const std::vector<std::string>& ids) {
    std::string s = R"({"t":"roster","peers":[)";
    for (std::size_t i = 0; i < ids.size(); ++i)
        s += (i ? "," : "") + std::string(R"({"user_id":")") + ids[i] + R"(","name":")" +
             LiveRoom::name_of(ids[i]) + R"("})";
    return s + "]}";
}

TEST(RoomUnderAttack, AFloodOfChannelRemovalsIsNeitherKeptNorSentOn) {
    REQUIRE_ROOM();
    LiveRoom room;
    room.feed("a", beep_talk(150));
    auto& a = room.start("a");
    room.start("b");
    room.start("c");
    ASSERT_TRUE(room.all_secure({"a", "b", "c"}));
    a.engine->set_transmit(true);
    std::this_thread::sleep_for(1s);
    const Usage base;
    print("before the attacker", base);

    auto zz = std::make_unique<WireObserver>(room.ws_url(), "probe-room", "zz");
    ASSERT_TRUE(room.all_secure({"a", "b", "c"}, {"a", "b", "c", "zz"}));
    const auto gen = room.agreed_generation("a", {"b", "c"});
    ASSERT_TRUE(gen);
    zz->keep_control(false);
    const std::vector<std::string> good{"a", "b", "c"};
    std::size_t back0 = 0;
    for (const auto& id : good)
        back0 += zz->control_count(id);

    // Ten plain removals of names nobody has, every millisecond, to each engine, for 5 s.
    std::mt19937_64 rng(7);
    std::size_t sent = 0;
    const auto flood_end = Clock::now() + 5s;
    auto next = Clock::now();
    while (Clock::now() < flood_end) {
        for (const auto& id : good)
            for (int i = 0; i < 10; ++i)
                sent += zz->send_plain(id, R"({"t":"channel-removed","name":"x)" + std::to_string(rng()) +
                                               R"("})");
        next += 1ms;
        std::this_thread::sleep_until(next);
    }
    print("flood over", Usage{});
    // The room still works while the attacker is in it.
    room_works(room, good, "Flut");
    std::size_t back = 0;
    for (const auto& id : good)
        back += zz->control_count(id);
    std::printf("removals sent %zu, control messages sent back to the attacker %zu\n", sent, back - back0);
    EXPECT_GT(sent, 50'000u);
    // What came back is what the room says anyway (chat lines), nothing of the flood.
    EXPECT_LT(back - back0, 100u);

    // Chat lines at the same pace for 2 s: the page is shown no more of them than one member's
    // budget allows (a burst, then a steady rate), whatever the attacker sends.
    const auto chat_start = Clock::now();
    const auto chat_end = chat_start + 2s;
    std::size_t chats_sent = 0;
    next = Clock::now();
    while (Clock::now() < chat_end) {
        for (const auto& id : good)
            for (int i = 0; i < 10; ++i)
                chats_sent += zz->send_plain(id, proto::write_ctrl_msg(proto::CtrlMsg::Chat{{"Werbung", 0}}));
        next += 1ms;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(1s);
    const std::chrono::duration<double> chat_secs = Clock::now() - chat_start;
    const auto allowed =
        static_cast<std::size_t>(mesh::kCtrlBurst + mesh::kCtrlPerSecond * chat_secs.count());
    for (const auto& id : good) {
        std::size_t shown = 0;
        for (const auto& e : room[id].ui.all())
            if (auto* c = std::get_if<UiEvent::Chat>(&e.v); c && c->text == "Werbung")
                ++shown;
        std::printf("%s: chat lines sent %zu, shown %zu (allowed %zu)\n", id.c_str(), chats_sent / 3, shown,
                    allowed);
        EXPECT_LE(shown, allowed) << id;
        EXPECT_GT(shown, 0u) << id;
    }
    room_works(room, good, "nach dem Geplapper");

    // The attacker goes: every engine takes its departure and the next room key.
    zz.reset();
    EXPECT_TRUE(room.room_audio_at(good, *gen + 1, 10s));
    room_works(room, good, "danach");
    EXPECT_TRUE(back_near(base));
    print("after the attacker left", Usage{});
    // Every session ends completely, no connection left stopping.
    for (const auto& id : {"c", "b", "a"})
        EXPECT_TRUE(room.drop(id)) << id;
}

TEST(RoomUnderAttack, MembersARosterNoLongerNamesAreReleased) {
    REQUIRE_ROOM();
    LiveRoom room;
    room.feed("a", beep_talk(150));
    auto& a = room.start("a");
    auto& b = room.start("b");
    auto& c = room.start("c");
    ASSERT_TRUE(room.all_secure({"a", "b", "c"}));
    const auto gen = room.agreed_generation("a", {"b", "c"});
    ASSERT_TRUE(gen);
    a.engine->set_transmit(true);
    std::this_thread::sleep_for(1s);
    const Usage base;
    print("before the ghosts", base);

    // A hostile server lists 60 ghosts to Cora, half of them above her id (she offers to those),
    // then only the two real members.
    std::vector<std::string> ids{"a", "b"};
    for (int i = 0; i < 30; ++i) {
        ids.push_back("b" + std::to_string(100 + i));
        ids.push_back("g" + std::to_string(100 + i));
    }
    ASSERT_EQ(room.server->command("send c text " + roster_json(ids)), "ok send 1");
    ASSERT_TRUE(roster_of(c.ui, 63));
    // The ghosts' connections are being built; give them the time to take what they take.
    std::this_thread::sleep_for(3s);
    const Usage ghosts;
    print("with 60 ghosts", ghosts);
    EXPECT_GT(ghosts.threads, base.threads + 30);

    ASSERT_EQ(room.server->command("send c text " + roster_json({"a", "b"})), "ok send 1");
    ASSERT_TRUE(roster_of(c.ui, 3));
    EXPECT_TRUE(back_near(base));
    print("after the roster of two", Usage{});
    room_works(room, {"a", "b", "c"}, "ohne Geister");

    // A roster that leaves out the authority: Anna has left as far as Bert and Cora are told.
    // Bert is the authority now and makes a key of his own, which Cora takes.
    ASSERT_EQ(room.server->command("send b text " + roster_json({"c"})), "ok send 1");
    ASSERT_EQ(room.server->command("send c text " + roster_json({"b"})), "ok send 1");
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::RoomAudio{*gen + 1, true}));
    EXPECT_TRUE(seen_eq(c.ui, UiEvent::RoomAudio{*gen + 1, false}));
    b.engine->send_chat("ohne Anna");
    EXPECT_TRUE(seen_eq(c.ui, UiEvent::Chat{"Bert", "ohne Anna"}, 5s));
    for (const auto& id : {"c", "b", "a"})
        EXPECT_TRUE(room.drop(id)) << id;
}

} // namespace
} // namespace engine_test

namespace engine_test {
namespace {

// The development server's link cut: only the connection of the two users goes silent, and audio
// comes back at once when it ends. Chat waits for the data channel's own retransmission.
TEST(RoomUnderAttack, ALinkCutSilencesOnlyThatLink) {
    REQUIRE_ROOM();
    LiveRoom room;
    room.feed("a", beep_talk(150));
    auto& a = room.start("a");
    auto& b = room.start("b");
    room.start("c");
    ASSERT_TRUE(room.all_secure({"a", "b", "c"}));
    ASSERT_TRUE(room.agreed_generation("a", {"b", "c"}));
    a.engine->set_transmit(true);
    ASSERT_GE(beeps_heard(room, "b"), 6u);

    ASSERT_EQ(room.server->command("cut a b 10").substr(0, 7), "ok cut ");
    EXPECT_EQ(beeps_heard(room, "b", 2s), 0u);
    EXPECT_GE(beeps_heard(room, "c", 2s, 0ms), 6u);
    a.engine->send_chat("waehrend");
    ASSERT_TRUE(room.server->wait_line([](const std::string& l) { return l == "cut ended"; }, 20s));
    const auto back_at = Clock::now();
    a.engine->send_chat("danach");
    std::size_t from = room.played_now("b");
    while (beeps_in(room.played_since("b", from)) == 0 && Clock::now() - back_at < 10s)
        std::this_thread::sleep_for(50ms);
    const std::chrono::duration<double> audio_back = Clock::now() - back_at;
    EXPECT_LT(audio_back.count(), 2.0);
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::Chat{"Anna", "waehrend"}, 60s));
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::Chat{"Anna", "danach"}, 60s));
    const std::chrono::duration<double> chat_back = Clock::now() - back_at;
    std::printf("after a 10 s cut: audio back in %.1f s, chat in %.1f s\n", audio_back.count(),
                chat_back.count());
}

} // namespace
} // namespace engine_test
