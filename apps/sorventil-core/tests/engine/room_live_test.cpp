// Real rooms: the development server and engines in one process, each on its own devices of the
// test sound card, inside a private network namespace. What the users would see (notifications)
// and hear (the playback files), and what travels on the wire.

#include <gtest/gtest.h>

#include <malloc.h>

#include <fstream>
#include <thread>

#include "live_room.hpp"
#include "tandrel/protocol/base64.hpp"
#include "tandrel/protocol/json.hpp"
#include "wire_observer.hpp"

namespace engine_test {
namespace {

TEST(LiveRoom, ThreeEnginesTalkChatAndRotateTheRoomKey) {
    REQUIRE_ROOM();
    LiveRoom room;
    room.feed("a", beep_talk(90));
    auto& a = room.start("a");
    auto& b = room.start("b");
    for (auto* e : {&a, &b}) {
        // The first notifications of a session, in this order.
        ASSERT_TRUE(seen_eq(e->ui, UiEvent::RoomAudio{std::nullopt, false}));
        auto first = e->ui.all();
        ASSERT_GE(first.size(), 3u) << e->id;
        EXPECT_EQ(first[0], UiEvent(UiEvent::Status{true, false})) << e->id;
        EXPECT_EQ(first[1], UiEvent(UiEvent::Channel{"Funk 1"})) << e->id;
        EXPECT_EQ(first[2], UiEvent(UiEvent::RoomAudio{std::nullopt, false})) << e->id;
    }
    ASSERT_TRUE(room.all_secure({"a", "b"}));
    // The smallest id makes generation 1 when its first session is up; both report it.
    EXPECT_TRUE(seen_eq(a.ui, UiEvent::RoomAudio{1, true}));
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::RoomAudio{1, false}));

    // A third joins: the authority rotates to 2 and hands it to everybody.
    auto& c = room.start("c");
    ASSERT_TRUE(room.all_secure({"a", "b", "c"}));
    EXPECT_TRUE(seen_eq(a.ui, UiEvent::RoomAudio{2, true}));
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::RoomAudio{2, false}));
    EXPECT_TRUE(seen_eq(c.ui, UiEvent::RoomAudio{2, false}));
    auto roster = last_of<UiEvent::Roster>(c.ui);
    ASSERT_TRUE(roster);
    ASSERT_EQ(roster->participants.size(), 3u);
    EXPECT_EQ(roster->participants[0], (Participant{"c", "Cora", true, std::nullopt, false, "Funk 1", true}));
    EXPECT_EQ(roster->participants[1], (Participant{"a", "Anna", false, "DIREKT", false, "Funk 1", true}));
    EXPECT_EQ(roster->participants[2], (Participant{"b", "Bert", false, "DIREKT", false, "Funk 1", true}));

    // Anna talks: both others hear her beeps, and see her speaking.
    a.engine->set_transmit(true);
    EXPECT_TRUE(seen_eq(a.ui, UiEvent::Status{true, true}));
    for (auto* e : {&b, &c})
        EXPECT_TRUE(e->ui.seen([](const UiEvent& ev) {
            auto* r = std::get_if<UiEvent::Roster>(&ev.v);
            return r && r->participants.size() == 3 && r->participants[1].speaking;
        })) << e->id;
    const auto heard_b = beeps_heard(room, "b");
    const auto heard_c = beeps_heard(room, "c", 2s, 0ms);
    EXPECT_GE(heard_b, 6u);
    EXPECT_GE(heard_c, 6u);
    EXPECT_EQ(beeps_heard(room, "a", 1s, 0ms), 0u); // no monitor: she does not hear herself
    a.engine->set_transmit(false);

    // Chat reaches everybody; the sender sees its own line.
    b.engine->send_chat("Hallo \"zusammen\"");
    for (auto* e : {&a, &b, &c})
        EXPECT_TRUE(seen_eq(e->ui, UiEvent::Chat{"Bert", "Hallo \"zusammen\""})) << e->id;

    // Bert asks for a rekey: everybody counts it, the authority rotates.
    b.engine->rotate_key();
    for (auto* e : {&a, &b, &c})
        EXPECT_TRUE(seen_eq(e->ui, UiEvent::Rekeyed{2, "b"})) << e->id;
    EXPECT_TRUE(room.room_audio_at({"a", "b", "c"}, 3));

    // Cora leaves: the authority rotates again.
    ASSERT_TRUE(room.drop("c"));
    EXPECT_TRUE(seen_eq(a.ui, UiEvent::RoomAudio{4, true}));
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::RoomAudio{4, false}));
    roster = last_of<UiEvent::Roster>(a.ui);
    EXPECT_TRUE(a.ui.seen([](const UiEvent& ev) {
        auto* r = std::get_if<UiEvent::Roster>(&ev.v);
        return r && r->participants.size() == 2;
    }));
}

TEST(LiveRoom, ChannelsDecideWhoHearsWhom) {
    REQUIRE_ROOM();
    LiveRoom room;
    ASSERT_TRUE(start_talking_three(room, 90));
    auto& a = room["a"];
    auto& b = room["b"];
    auto& c = room["c"];
    EXPECT_GE(beeps_heard(room, "c"), 6u);

    // Cora moves to another channel: she no longer hears Anna, Bert still does.
    c.engine->set_channel(" Lager ");
    EXPECT_TRUE(seen_eq(c.ui, UiEvent::Channel{"Lager"}));
    EXPECT_TRUE(seen_eq(a.ui, UiEvent::Channels{{"Funk 1", "Lager"}}));
    EXPECT_TRUE(a.ui.seen([](const UiEvent& ev) {
        auto* r = std::get_if<UiEvent::Roster>(&ev.v);
        return r && r->participants.size() == 3 && r->participants[2].channel == "Lager";
    }));
    EXPECT_EQ(beeps_heard(room, "c"), 0u);
    EXPECT_GE(beeps_heard(room, "b", 2s, 0ms), 6u);

    // A channel somebody is in cannot be removed.
    b.engine->remove_channel("LAGER");
    b.engine->send_chat("nach dem Entfernen");
    ASSERT_TRUE(seen_eq(b.ui, UiEvent::Chat{"Bert", "nach dem Entfernen"}));
    EXPECT_FALSE(b.ui.seen(
        [](const UiEvent& e) { return std::holds_alternative<UiEvent::ChannelRemoved>(e.v); }, 500ms));

    // Back in the default channel she hears Anna again; then the empty channel can go, everywhere.
    c.engine->set_channel("Funk 1");
    EXPECT_TRUE(seen_eq(c.ui, UiEvent::Channel{"Funk 1"}));
    EXPECT_GE(beeps_heard(room, "c"), 6u);
    EXPECT_TRUE(a.ui.seen([](const UiEvent& ev) {
        auto* r = std::get_if<UiEvent::Roster>(&ev.v);
        return r && r->participants.size() == 3 && r->participants[2].channel == "Funk 1";
    }));
    b.engine->remove_channel("LAGER");
    for (auto* e : {&a, &b, &c})
        EXPECT_TRUE(seen_eq(e->ui, UiEvent::ChannelRemoved{"lager"})) << e->id;
}

TEST(LiveRoom, AudioChatAndRoomKeysTravelSealed) {
    REQUIRE_ROOM();
    LiveRoom room;
    room.feed("a", beep_talk(60));
    auto& a = room.start("a");
    auto& b = room.start("b");
    ASSERT_TRUE(room.all_secure({"a", "b"}));
    WireObserver zz(room.ws_url(), "probe-room", "zz");
    ASSERT_TRUE(room.all_secure({"a", "b"}, {"a", "b", "zz"}));
    // The observer's sessions are up; the authority has sent it the current key, sealed.
    ASSERT_TRUE(room.room_audio_at({"a", "b"}, 2));
    const auto deadline = Clock::now() + 10s;
    auto has_key = [&] {
        for (const auto& e : zz.events())
            if (auto* k = std::get_if<MeshEvent::RoomKeyReceived>(&e.v); k && k->from == "a" && k->gen == 2)
                return true;
        return false;
    };
    while (!has_key() && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(has_key());

    a.engine->set_transmit(true);
    std::this_thread::sleep_for(1500ms);
    a.engine->set_transmit(false);
    b.engine->send_chat("nur für uns");
    const auto chat_deadline = Clock::now() + 10s;
    auto chat_seen = [&] {
        for (const auto& e : zz.events())
            if (auto* c = std::get_if<MeshEvent::Chat>(&e.v); c && c->from == "b" && c->text == "nur für uns")
                return true;
        return false;
    };
    while (!chat_seen() && Clock::now() < chat_deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(chat_seen());

    // Every audio frame: format 0x01, the generation, nonce, sealed Opus, tag. The key of the
    // observer's join seals 400 ms after it was made; until then the one before.
    auto frames = zz.payloads("a");
    ASSERT_GE(frames.size(), 50u);
    for (const auto& f : frames) {
        ASSERT_GT(f.size(), 1u + 4 + 12 + 16);
        EXPECT_EQ(f[0], 0x01);
        EXPECT_EQ((Bytes{f[1], f[2], f[3]}), (Bytes{0, 0, 0}));
        EXPECT_TRUE(f[4] == 1 || f[4] == 2) << int(f[4]);
    }
    EXPECT_EQ(frames.back()[4], 2);
    // Room keys and chat lines came inside enc; nothing of the chat text is readable.
    bool saw_enc = false;
    for (const auto& peer : {"a", "b"})
        for (const auto& text : zz.control(peer)) {
            EXPECT_EQ(text.find("nur f"), std::string::npos) << text;
            EXPECT_EQ(text.find("room-key"), std::string::npos) << text;
            saw_enc = saw_enc || text.starts_with(R"({"t":"enc")");
        }
    EXPECT_TRUE(saw_enc);

    // A room key from a participant that is not the authority is dropped without a notice; the
    // authority's next one is taken as before.
    std::array<std::uint8_t, 32> forged{};
    forged.fill(7);
    ASSERT_TRUE(zz.send_sealed("b", proto::CtrlMsg::RoomKey{50, proto::base64_encode(forged)}));
    b.engine->rotate_key();
    ASSERT_TRUE(room.room_audio_at({"a", "b"}, 3));
    EXPECT_FALSE(b.ui.seen(
        [](const UiEvent& e) {
            auto* r = std::get_if<UiEvent::RoomAudio>(&e.v);
            return r && r->gen == 50u;
        },
        100ms));
}

TEST(LiveRoom, BadSignallingInputIsDroppedAndTheNextMessageWorks) {
    REQUIRE_ROOM();
    LiveRoom room;
    auto& a = room.start("a");
    auto& b = room.start("b");
    ASSERT_TRUE(room.all_secure({"a", "b"}));
    const std::string roster_of_65 = [] {
        std::string s = R"({"t":"roster","peers":[{"user_id":"a","name":"Anna"})";
        for (int i = 0; i < 64; ++i)
            s += R"(,{"user_id":"a)" + std::to_string(100 + i) + R"(","name":"Gast )" + std::to_string(i) +
                 R"("})";
        return s + "]}";
    }();
    for (
        const std::string& line : {
            std::string("send b text {nicht json"),
            std::string(R"(send b text {"t":"nope"})"),
            std::string(R"(send b text {"t":"ptt","user_id":"a","active":1})"),
            std::string("send b binary eine Binärnachricht"),
            // An offer from nobody in the room, whose text is not SDP.
            std::string(R"(send b text {"t":"offer","from":"ghost","sdp":"kein SDP"})"),
            std::string(R"(send b text {"t":"answer","from":"ghost","sdp":"v=0"})"),
            std::string(R"(send b text {"t":"ice","from":"ghost","candidate":"{}"})"),
            // The same id twice: the later entry counts.
            std::string(
                R"(send b text {"t":"roster","peers":[{"user_id":"a","name":"Erste"},{"user_id":"a","name":"Anna"}]})"),
            "send b text " + roster_of_65,
            // An error text of 1.1 MB.
            R"(send b text {"t":"error","code":"bad-message","message":")" + std::string(1100 * 1000, 'x') +
                R"("})",
        })
        EXPECT_EQ(room.server->command(line), "ok send 1") << line;
    EXPECT_TRUE(b.ui.seen(
        [](const UiEvent& e) {
            auto* r = std::get_if<UiEvent::Roster>(&e.v);
            return r && r->participants.size() == 66;
        },
        30s));
    // Only the start of the long error text reaches the log line.
    EXPECT_TRUE(b.ui.seen(
        [](const UiEvent& e) {
            auto* l = std::get_if<UiEvent::Log>(&e.v);
            return l && l->text == "bad-message: " + std::string(300, 'x') + "…";
        },
        30s));
    EXPECT_FALSE(b.ui.seen(
        [](const UiEvent& e) {
            auto* l = std::get_if<UiEvent::Log>(&e.v);
            return l && l->text.size() > 1000;
        },
        0ms));
    auto dup = b.ui.seen([](const UiEvent& e) {
        auto* r = std::get_if<UiEvent::Roster>(&e.v);
        return r && r->participants.size() == 2 && r->participants[1].name == "Anna";
    });
    EXPECT_TRUE(dup);
    EXPECT_FALSE(b.ui.seen(
        [](const UiEvent& e) {
            auto* r = std::get_if<UiEvent::Roster>(&e.v);
            return r && r->participants.size() == 2 && r->participants[1].name == "Erste";
        },
        0ms));

    // The next good message still works, from the server and from the peer.
    ASSERT_EQ(room.server->command(R"(send b text {"t":"roster","peers":[{"user_id":"a","name":"Anna"}]})"),
              "ok send 1");
    a.engine->send_chat("noch da?");
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::Chat{"Anna", "noch da?"}, 30s));
    EXPECT_FALSE(b.ui.seen(
        [](const UiEvent& e) {
            return e == UiEvent(UiEvent::Status{false, false});
        },
        0ms));
}

TEST(LiveRoom, SignallingLossBacksOffWhileAudioFlowsAndRecovers) {
    REQUIRE_ROOM();
    LiveRoom room;
    const auto gen = start_talking_three(room, 90);
    ASSERT_TRUE(gen);
    auto& c = room["c"];

    // Cora's socket cut; once she has noticed, upgrades are refused for 10 s: her attempts 2 and
    // 6 s after the loss fail, the one 8 s later finds the server back.
    EXPECT_EQ(room.server->command("drop c"), "ok drop 1");
    ASSERT_TRUE(seen_eq(c.ui, UiEvent::Signaling{false}));
    EXPECT_EQ(room.server->command("refuse 10"), "ok refuse");
    // Meanwhile audio goes on peer to peer between the others.
    EXPECT_GE(beeps_heard(room, "b"), 6u);

    ASSERT_TRUE(seen_eq(c.ui, UiEvent::Log{"Signaling wiederverbunden."}, 30s));
    EXPECT_TRUE(seen_eq(c.ui, UiEvent::Signaling{true}, 0s));
    auto lines = log_lines(c.ui);
    auto at = std::find(lines.begin(), lines.end(), "Signaling verloren - automatischer Reconnect laeuft.");
    ASSERT_NE(at, lines.end());
    ASSERT_GE(lines.end() - at, 4);
    EXPECT_EQ(at[1], "Reconnect fehlgeschlagen (HTTP error: 503 Service Unavailable) - neuer Versuch in 4s.");
    EXPECT_EQ(at[2], "Reconnect fehlgeschlagen (HTTP error: 503 Service Unavailable) - neuer Versuch in 8s.");
    EXPECT_EQ(at[3], "Signaling wiederverbunden.");
    // The signaling notice comes before the log line.
    auto all = c.ui.all();
    auto down = std::find(all.begin(), all.end(), UiEvent(UiEvent::Signaling{false}));
    ASSERT_NE(down, all.end());
    ASSERT_NE(down + 1, all.end());
    EXPECT_EQ(down[1], UiEvent(UiEvent::Log{"Signaling verloren - automatischer Reconnect laeuft."}));

    // The others saw Cora leave (a new key) and come back (another one); the rejoin renews the
    // connections: new sessions, the newest key, and Cora hears Anna again.
    EXPECT_TRUE(room.room_audio_at({"a", "b", "c"}, *gen + 2, 30s));
    EXPECT_GE(beeps_heard(room, "c"), 6u);
}

TEST(LiveRoom, RoomFullEndsTheTaskWithOnlyTheLogLine) {
    REQUIRE_ROOM();
    LiveRoom room({"a", "b"}, {"--cap", "1"});
    auto& a = room.start("a");
    auto& b = room.start("b");
    EXPECT_TRUE(seen_eq(b.ui, UiEvent::Log{"Room voll @ 1"}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(b.ui.all(),
              (std::vector<UiEvent>{UiEvent::Status{true, false}, UiEvent::Channel{"Funk 1"},
                                    UiEvent::RoomAudio{std::nullopt, false}, UiEvent::Log{"Room voll @ 1"}}));
    // The handle stays; its commands go nowhere, its audio setters still act.
    b.engine->send_chat("hallo?");
    b.engine->set_transmit(true);
    b.engine->set_master_volume(0.5f);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.ui.all().size(), 4u);
    EXPECT_TRUE(room.drop("b"));
    EXPECT_EQ(b.ui.all().size(), 4u);
    (void)a;
}

TEST(LiveRoom, DroppedSessionsLeaveNoThreadOrDescriptor) {
    REQUIRE_ROOM();
    LiveRoom room({"a", "b"});
    room.feed("a", beep_talk(30));
    auto session = [&] {
        auto& a = room.start("a");
        room.start("b");
        ASSERT_TRUE(room.all_secure({"a", "b"}));
        a.engine->set_transmit(true);
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(room.drop("b", 20s, true));
        EXPECT_TRUE(room.drop("a"));
        // Known as ended means: the devices are closed and no pipeline thread is left.
        EXPECT_EQ(threads_named("audio-"), 0u);
    };
    // The first sessions of a process set up the shared machinery (runtime, pools, the stack).
    session();
    session();
    std::this_thread::sleep_for(500ms);
    const auto threads0 = thread_count();
    const auto fds0 = fd_count();
    for (int i = 0; i < 3; ++i) {
        session();
        if (HasFatalFailure())
            return;
    }
    std::printf("threads %zu -> %zu, descriptors %zu -> %zu right after the sessions ended\n", threads0,
                thread_count(), fds0, fd_count());
    // Right after the sessions end, the streaming threads that GStreamer's thread pool got back from
    // the stopped pipelines are still leaving; none of them runs anything of a session.
    const auto deadline = Clock::now() + 5s;
    while ((thread_count() > threads0 || fd_count() > fds0) && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(thread_count(), threads0);
    EXPECT_LE(fd_count(), fds0);
}

// This process's resident memory in KiB.
long rss_kib() {
    return static_cast<long>(test_common::resident_bytes() >> 10);
}

// The next roster that shows `id` speaking or not.
bool shows_speaking(UiLog& ui, const std::string& id, bool speaking) {
    return ui
        .next(
            [&](const UiEvent& e) {
                auto* r = std::get_if<UiEvent::Roster>(&e.v);
                return r &&
                       std::any_of(r->participants.begin(), r->participants.end(), [&](const Participant& p) {
                           return p.user_id == id && p.speaking == speaking;
                       });
            },
            60s)
        .has_value();
}

// A member that floods a peer with candidates before any answer: oversized and unparsable ones
// (29 kinds × 20, 200 KB each, "[[[", media line 65535) and 5 000 small ones. What the peer keeps
// for the connection stays small, and the next message is handled.
TEST(LiveRoom, CandidateFloodIsNotKept) {
    REQUIRE_ROOM();
    LiveRoom room({"b"});
    auto& b = room.start("b");
    auto opened = block_on([](std::string url) -> asio::awaitable<std::optional<Result<signaling::Link>>> {
        co_return co_await signaling::connect(std::move(url), std::nullopt);
    }(room.ws_url()));
    ASSERT_TRUE(*opened) << opened->error().message;
    std::optional<signaling::Link> link(std::move(**opened));
    auto& zz = *link;
    zz.tx.send(proto::ClientMsg::Join{"probe-room", "zz", "Zed", std::nullopt});
    // b offers to zz (the smaller id offers); zz never answers.
    bool offered = false;
    while (!offered) {
        auto m = zz.rx.recv_for(60s).item;
        ASSERT_TRUE(m) << "no offer from b";
        offered = std::holds_alternative<proto::ServerMsg::Offer>(m->v);
    }
    const long before = rss_kib();

    // Messages are handled in order: once b shows zz's push-to-talk, it has taken everything sent
    // before. The flood goes in steps, so that the server never has to drop b as a slow reader.
    bool talking = false;
    auto step_done = [&] {
        talking = !talking;
        zz.tx.send(proto::ClientMsg::Ptt{talking});
        return shows_speaking(b.ui, "zz", talking);
    };
    const std::string pad(200 * 1000, ' ');
    for (int round = 0; round < 20; ++round)
        for (int kind = 0; kind < 29; ++kind) {
            zz.tx.send(proto::ClientMsg::Ice{"b", R"({"candidate":"[[[)" + std::to_string(kind) + pad +
                                                      R"(","sdpMid":"","sdpMLineIndex":65535})"});
            if (kind % 10 == 9) {
                ASSERT_TRUE(step_done()) << "round " << round;
            }
        }
    for (int i = 0; i < 5000; ++i) {
        zz.tx.send(proto::ClientMsg::Ice{
            "b", R"({"candidate":"candidate:)" + std::to_string(i) + R"( 1 UDP 2015363327 10.77.0.9 )" +
                     std::to_string(10000 + i) + R"( typ host","sdpMid":"","sdpMLineIndex":0})"});
        if (i % 1000 == 999) {
            ASSERT_TRUE(step_done());
        }
    }
    ASSERT_TRUE(step_done());
    const long during = rss_kib();
    link.reset();
    ASSERT_TRUE(b.ui.next(
        [](const UiEvent& e) {
            auto* r = std::get_if<UiEvent::Roster>(&e.v);
            return r && r->participants.size() == 1;
        },
        60s));
    const long after = rss_kib();
    malloc_trim(0);
    const long trimmed = rss_kib();
    std::printf("memory of the process (KiB): %ld before, %ld with the flood taken, %ld after zz left, %ld "
                "after malloc_trim\n",
                before, during, after, trimmed);
    EXPECT_FALSE(b.ui.seen([](const UiEvent& e) { return e == UiEvent(UiEvent::Signaling{false}); }, 0ms))
        << "b lost its link during the flood";
    if (test_common::kMemoryFiguresHold) {
        EXPECT_LT(during - before, 16 * 1024) << "the connection keeps what the flood sent";
    }
}

// A member (or the server in its name) that keeps sending candidates for a connection whose
// description is set: 50 000 small, distinct host candidates reach Bert "from" Anna while she
// talks. The stack is handed only the first few of them, so what the connection keeps stays small,
// and Anna's audio and the chat keep going.
TEST(LiveRoom, CandidatesAfterTheDescriptionAreBounded) {
    REQUIRE_ROOM();
    namespace json = tandrel::protocol::json;
    LiveRoom room({"a", "b"});
    room.feed("a", beep_talk(150));
    auto& a = room.start("a");
    auto& b = room.start("b");
    ASSERT_TRUE(room.all_secure({"a", "b"}));
    a.engine->set_transmit(true);
    ASSERT_TRUE(shows_speaking(b.ui, "a", true));
    ASSERT_GE(beeps_heard(room, "b"), 6u);
    std::this_thread::sleep_for(1s);
    malloc_trim(0);
    const long before = rss_kib();
    const auto threads0 = thread_count();

    // Bert takes the server's messages in order: once he shows the injected push-to-talk of Anna,
    // he has taken every candidate sent before it.
    bool active = true;
    auto step_done = [&] {
        active = !active;
        const std::string ptt = std::string(R"(send b text {"t":"ptt","user_id":"a","active":)") +
                                (active ? "true" : "false") + "}";
        return room.server->command(ptt) == "ok send 1" && shows_speaking(b.ui, "a", active);
    };
    constexpr int kFlood = 50000;
    for (int i = 0; i < kFlood; ++i) {
        const std::string cand = R"({"candidate":"candidate:)" + std::to_string(i) +
                                 " 1 UDP 2015363327 10.77.0." + std::to_string(10 + i % 200) + " " +
                                 std::to_string(10000 + i) + R"( typ host","sdpMid":"","sdpMLineIndex":0})";
        ASSERT_EQ(room.server->command(R"(send b text {"t":"ice","from":"a","candidate":)" +
                                       json::write(json::Value::make_string(cand)) + "}"),
                  "ok send 1");
        if (i % 1000 == 999) {
            ASSERT_TRUE(step_done()) << i;
        }
    }
    const long during = rss_kib();
    const auto threads_during = thread_count();
    // The link still works: Anna is heard, and chat passes both ways.
    EXPECT_GE(beeps_heard(room, "b"), 6u);
    EXPECT_TRUE(chat_reaches(room, "a", "b", "nach den Kandidaten", 10s, 1s));
    EXPECT_TRUE(chat_reaches(room, "b", "a", "nach den Kandidaten", 10s, 1s));
    malloc_trim(0);
    const long after = rss_kib();
    const auto threads_after = thread_count();
    std::printf("%d candidates after the description: memory (KiB) %ld before, %ld after the last was "
                "taken, %ld once the link was checked; threads %zu -> %zu -> %zu\n",
                kFlood, before, during, after, threads0, threads_during, threads_after);
    EXPECT_FALSE(b.ui.seen([](const UiEvent& e) { return e == UiEvent(UiEvent::Signaling{false}); }, 0ms))
        << "b lost its link during the flood";
    EXPECT_LE(threads_after, threads0 + 4);
    if (test_common::kMemoryFiguresHold) {
        // Before the bound the stack kept about 400 bytes for each candidate: some 20 MiB here.
        EXPECT_LT(after - before, 8 * 1024) << "the connection keeps what the flood sent";
    }
}

} // namespace
} // namespace engine_test
