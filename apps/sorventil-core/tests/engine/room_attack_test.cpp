// Rooms under attack: a member or the signalling server itself sends what it likes. After the
// attack the good peers talk and chat again, and what the attack made them hold is given back.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <functional>

#include <random>
#include <thread>

#include "foreign_sdp.hpp"
#include "live_room.hpp"
#include "tandrel/protocol/json.hpp"
#include "wire_observer.hpp"

namespace engine_test {
namespace {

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

// Waits until threads, descriptors and memory are back near `base`. Memory: what the attacks made
// an engine keep before the mends was hundreds of MiB and growing; what the stack and the allocator
// keep of a flood that was taken and dropped is 5–20 MiB, depending on the machine's load.
bool back_near(const Usage& base, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const Usage now;
        if (now.threads <= base.threads + 4 && now.fds <= base.fds + 8 &&
            (!test_common::kMemoryFiguresHold || now.mib <= base.mib + 32))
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

// How long after the attack the room worked again.
struct Recovery {
    long long audio_ms = 0;
    long long chat_ms = 0;
};

// What an engine last showed of its room key and its links: for a failure that has to be read
// from a log.
void describe_keys_and_links(LiveRoom& room, const std::string& id) {
    std::string line = id + ":";
    if (auto k = last_of<UiEvent::RoomAudio>(room[id].ui))
        line += " room key " + (k->gen ? std::to_string(*k->gen) : std::string("none")) +
                (k->authority ? " (authority)" : "");
    if (auto r = last_of<UiEvent::Roster>(room[id].ui))
        for (const auto& p : r->participants)
            if (!p.you)
                line += " | " + p.user_id + (p.secure ? " secure" : " not secure") +
                        (p.badge ? " " + *p.badge : "");
    std::printf("%s\n", line.c_str());
}

// Audio from Anna and chat lines reach the members of `ids` again. With `within` zero the room
// still works: each listener hears six beeps in the next 2 s, and one line of each member reaches
// each within 5 s. Otherwise every listener hears Anna again (three beeps a second) within
// `within`, and lines are resent until one passes, each within 5 s; then six beeps in 2 s.
Recovery works_again(LiveRoom& room, const std::vector<std::string>& ids, const std::string& tag,
                     std::chrono::milliseconds within = 0ms) {
    const auto start = Clock::now();
    auto ms_since = [&] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    std::vector<std::string> listeners;
    for (const auto& id : ids)
        if (id != "a")
            listeners.push_back(id);
    Recovery took;
    if (within > 0ms) {
        bool heard = false;
        while (!heard && Clock::now() - start < within) {
            std::map<std::string, std::size_t> from;
            for (const auto& id : listeners)
                from[id] = room.played_now(id);
            std::this_thread::sleep_for(1s);
            heard = std::all_of(listeners.begin(), listeners.end(), [&](const std::string& id) {
                return beeps_in(room.played_since(id, from[id])) >= 3;
            });
        }
        took.audio_ms = ms_since();
        EXPECT_TRUE(heard) << tag << ": no audio " << took.audio_ms << " ms after the attack";
        if (!heard)
            for (const auto& id : ids)
                describe_keys_and_links(room, id);
    }
    for (const auto& from : ids)
        for (const auto& to : ids)
            EXPECT_TRUE(chat_reaches(room, from, to, tag + " von " + from, 5s, within > 0ms ? 300ms : 5s))
                << tag << ": " << from << " -> " << to;
    took.chat_ms = ms_since();
    for (const auto& id : listeners)
        EXPECT_GE(beeps_heard(room, id, 2s, 0ms), 6u) << tag << ": " << id << " hears Anna";
    return took;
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
    ASSERT_TRUE(start_talking_three(room, 150));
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
    works_again(room, good, "Flut");
    std::size_t back = 0;
    for (const auto& id : good)
        back += zz->control_count(id);
    std::printf("removals sent %zu, control messages sent back to the attacker %zu\n", sent, back - back0);
    EXPECT_GT(sent, test_common::kSanitized ? 10'000u : 50'000u);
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
    // The lines still in flight behind the flood reach each page, some of them at least.
    const auto werbung = [](const UiEvent& e) {
        auto* c = std::get_if<UiEvent::Chat>(&e.v);
        return c && c->text == "Werbung";
    };
    for (const auto& id : good)
        (void)room[id].ui.seen(werbung, 30s);
    const std::chrono::duration<double> chat_secs = Clock::now() - chat_start;
    const auto allowed =
        static_cast<std::size_t>(mesh::kCtrlBurst + mesh::kCtrlPerSecond * chat_secs.count());
    for (const auto& id : good) {
        std::size_t shown = 0;
        for (const auto& e : room[id].ui.all())
            if (werbung(e))
                ++shown;
        std::printf("%s: chat lines sent %zu, shown %zu (allowed %zu)\n", id.c_str(), chats_sent / 3, shown,
                    allowed);
        EXPECT_LE(shown, allowed) << id;
        // A sanitized engine that talks may still be taking the flood when the lines come: none of
        // them need to be shown then, only never more than the budget.
        if (!test_common::kSanitized) {
            EXPECT_GT(shown, 0u) << id;
        }
    }
    works_again(room, good, "nach dem Geplapper");

    // The attacker goes: every engine takes its departure and the next room key.
    zz.reset();
    EXPECT_TRUE(room.room_audio_at(good, *gen + 1, 10s));
    works_again(room, good, "danach");
    EXPECT_TRUE(back_near(base));
    print("after the attacker left", Usage{});
    // Every session ends completely, no connection left stopping.
    for (const auto& id : {"c", "b", "a"})
        EXPECT_TRUE(room.drop(id)) << id;
}

TEST(RoomUnderAttack, MembersARosterNoLongerNamesAreReleased) {
    REQUIRE_ROOM();
    LiveRoom room;
    const auto gen = start_talking_three(room, 150);
    ASSERT_TRUE(gen);
    auto& b = room["b"];
    auto& c = room["c"];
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
    works_again(room, {"a", "b", "c"}, "ohne Geister");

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

// The server's relay of a description "from" a member, as the dev server sends it to `to`.
std::string relayed(const std::string& to, const std::string& kind, const std::string& from,
                    const std::string& sdp) {
    namespace json = tandrel::protocol::json;
    return "send " + to + " text {\"t\":\"" + kind + "\",\"from\":\"" + from +
           "\",\"sdp\":" + json::write(json::Value::make_string(sdp)) + "}";
}

TEST(RoomUnderAttack, BadDescriptionsFromAPeerLeaveItsWorkingLinkAlone) {
    REQUIRE_ROOM();
    LiveRoom room({"a", "b"});
    room.feed("a", beep_talk(90));
    auto& a = room.start("a");
    auto& b = room.start("b");
    ASSERT_TRUE(room.all_secure({"a", "b"}));
    a.engine->set_transmit(true);
    ASSERT_GE(beeps_heard(room, "b"), 6u);

    using test_common::keep_payloads;
    const std::string browser = test_common::foreign_sdp("chromium_offer.sdp");
    const std::string cut = browser.substr(0, browser.find("a=rtpmap:111") + 8);
    const struct {
        std::string to, kind, from, sdp;
    } bad[] = {
        {"b", "offer", "a", "kein SDP"},
        {"b", "offer", "a", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n"},
        {"b", "offer", "a", keep_payloads(browser, {"0"})},
        {"b", "offer", "a", keep_payloads(browser, {"63", "9", "0", "8", "13", "110", "126"})},
        {"b", "offer", "a", cut},
        {"a", "answer", "b", keep_payloads(test_common::foreign_sdp("chromium_answer.sdp"), {"0"})},
    };
    const auto heard_from = room.played_now("b");
    for (const auto& d : bad)
        ASSERT_EQ(room.server->command(relayed(d.to, d.kind, d.from, d.sdp)), "ok send 1") << d.sdp;
    // Each is dropped with a line in the log of the one it reached.
    for (const auto& [who, from, count] : {std::tuple{&b, "Anna", 5}, std::tuple{&a, "Bert", 1}}) {
        const std::string prefix =
            std::string("Verbindungsbeschreibung von ") + from + " verworfen (invalid SDP";
        auto refused = [&] {
            const auto lines = log_lines(who->ui);
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(prefix); });
        };
        const auto deadline = Clock::now() + 20s;
        while (refused() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(refused(), count) << who->id;
    }
    // The link stays as it was: Anna's talk goes on without a gap, and chat passes.
    std::size_t from = heard_from;
    std::this_thread::sleep_for(2s);
    EXPECT_GE(beeps_in(room.played_since("b", from)), 6u);
    EXPECT_GE(beeps_heard(room, "b", 2s, 0ms), 6u);
    EXPECT_TRUE(chat_reaches(room, "a", "b", "noch verbunden?", 10s, 10s));
}

TEST(RoomUnderAttack, RekeyFloodFromAMemberLeavesTheRoomWorkingWithinSeconds) {
    REQUIRE_ROOM();
    LiveRoom room;
    ASSERT_TRUE(start_talking_three(room, 180));
    // Zorro joins with a plain socket and never answers anyone.
    testing_support::RawWs z(room.server->port());
    z.send_text(R"({"t":"join","room":"probe-room","user_id":"z","name":"Zorro","token":null})");
    for (const auto& id : {"a", "b", "c"})
        ASSERT_TRUE(room[id].ui.seen([](const UiEvent& e) {
            auto* r = std::get_if<UiEvent::Roster>(&e.v);
            return r && r->participants.size() == 4;
        })) << id;
    ASSERT_GE(beeps_heard(room, "b"), 6u);
    ASSERT_GE(beeps_heard(room, "c", 2s, 0ms), 6u);
    std::this_thread::sleep_for(2s);
    const auto threads0 = thread_count();
    const auto rss0 = test_common::resident_bytes();

    // Fifty rekey requests a second for three seconds; the server hands each to everybody.
    std::map<std::string, std::size_t> flood_mark;
    for (const auto& id : {"a", "b", "c"})
        flood_mark[id] = room[id].ui.all().size();
    const auto flood_start = Clock::now();
    for (int i = 0; i < 150; ++i) {
        z.send_text(R"({"t":"rekey"})");
        std::this_thread::sleep_for(20ms);
    }
    const auto flood_end = Clock::now();
    const auto threads_flood = thread_count();
    const auto rss_flood = test_common::resident_bytes();

    // Within seconds the good members hear and read each other again, and keep doing so.
    // An offer whose answer was lost to the flood is given up after the answer wait; a sanitized
    // build, several times slower, may need that wait and a second rebuild.
    const auto took =
        works_again(room, {"a", "b", "c"}, "nach der Flut", test_common::kSanitized ? 30s : 10s);
    // The good links show as they are again: secure, with their badge. While one was being rebuilt it
    // showed none.
    for (const auto& id : {"a", "b", "c"}) {
        auto healthy = [&] {
            auto r = last_of<UiEvent::Roster>(room[id].ui);
            return r && r->participants.size() == 4 &&
                   std::all_of(r->participants.begin(), r->participants.end(), [](const Participant& p) {
                       return p.you || p.user_id == "z" || (p.secure && p.badge);
                   });
        };
        const auto deadline = Clock::now() + 10s;
        while (!healthy() && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(healthy()) << id;
        auto all = room[id].ui.all();
        EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(flood_mark.at(id)), all.end(),
                                [](const UiEvent& e) {
                                    auto* r = std::get_if<UiEvent::Roster>(&e.v);
                                    return r && std::any_of(r->participants.begin(), r->participants.end(),
                                                            [](const Participant& p) {
                                                                return !p.you && p.user_id != "z" && !p.badge;
                                                            });
                                }))
            << id;
    }
    std::this_thread::sleep_for(3s);
    const auto threads1 = thread_count();
    const auto rss1 = test_common::resident_bytes();
    std::printf(
        "rekey flood of %lld ms: audio back %lld ms and chat %lld ms after its end; threads %zu -> %zu "
        "(flood end) -> %zu, RSS %zu -> %zu -> %zu KiB\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(flood_end - flood_start).count()),
        took.audio_ms, took.chat_ms, threads0, threads_flood, threads1, rss0 / 1024, rss_flood / 1024,
        rss1 / 1024);
    EXPECT_LE(threads1, threads0 + 8);
    if (test_common::kMemoryFiguresHold) {
        EXPECT_LE(rss1, rss0 + (32u << 20));
    }
}

// A hostile server that sends valid offers (a browser's, with ".local" host names) as fast as the
// socket takes them, each replacing the connection before: once the socket takes no more, the
// engine still stops at once and lets go of the connection, and what it held is given back.
TEST(RoomUnderAttack, EngineStopsAtOnceWhileAServerFloodsIt) {
    REQUIRE_ROOM();
    namespace json = tandrel::protocol::json;
    LiveRoom room({"a"});
    constexpr std::size_t kOffers = 20'000;
    std::vector<std::string> frames{roster_json({"0"})};
    const std::string offer =
        R"({"t":"offer","from":"0","sdp":)" +
        json::write(json::Value::make_string(test_common::foreign_sdp("chromium_offer.sdp"))) + "}";
    for (std::size_t i = 0; i < kOffers; ++i)
        frames.push_back(offer);
    // A first session sets up the shared machinery (runtime, pools, the stack).
    room.start("a");
    ASSERT_TRUE(room.drop("a"));
    const Usage base;
    testing_support::FloodServer server(std::move(frames));
    auto& a = room.start("a", server.ws_url());
    ASSERT_TRUE(roster_of(a.ui, 2));
    const auto deadline = Clock::now() + 60s;
    while (!server.done() && !(server.stalled() && server.written() > 2000) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const Usage during;
    const auto written = server.written();
    print("before the flood", base);
    print("socket full", during);
    EXPECT_FALSE(server.done());
    ASSERT_TRUE(room.drop("a"));
    const auto cut = Clock::now() + 20s;
    while (!server.cut_off() && Clock::now() < cut)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.cut_off()) << "the connection outlived the engine";
    std::printf("offers written by the server %zu of %zu\n", written, kOffers);
    EXPECT_TRUE(back_near(base));
    if (test_common::kMemoryFiguresHold) {
        EXPECT_LE(during.mib, base.mib + 32);
    }
}

// Whether the last roster of `at` shows `who` with a badge (and secure, when asked).
bool shows_link(LiveRoom& room, const std::string& at, const std::string& who, bool secure = false) {
    auto r = last_of<UiEvent::Roster>(room[at].ui);
    if (!r)
        return false;
    return std::any_of(r->participants.begin(), r->participants.end(), [&](const Participant& p) {
        return p.user_id == who && p.badge && (!secure || p.secure);
    });
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::size_t chats_shown(LiveRoom& room, const std::string& at, const UiEvent::Chat& want) {
    auto all = room[at].ui.all();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const UiEvent& e) {
        auto* c = std::get_if<UiEvent::Chat>(&e.v);
        return c && *c == want;
    }));
}

// A long cut of one link (the development server drops the packets of Anna's and Bert's
// connection for 40 s): only that link goes silent, both pages show it without its badge while
// nothing passes, and once the path is back audio plays at once and the chat lines written during
// the cut arrive within seconds, each once. (Without the link's own watch the pages showed the
// link healthy all along, and its data channel waited for a retransmission timer that had grown
// through the cut: the lines came 11 to 28 s later.)
TEST(RoomUnderAttack, AfterALongCutOfOneLinkChatComesBackWithTheAudio) {
    REQUIRE_ROOM();
    LiveRoom room;
    ASSERT_TRUE(start_talking_three(room, 150));
    auto& a = room["a"];
    auto& b = room["b"];
    ASSERT_GE(beeps_heard(room, "b"), 6u);

    ASSERT_EQ(room.server->command("cut a b 40").substr(0, 7), "ok cut ");
    EXPECT_EQ(beeps_heard(room, "b", 2s), 0u);
    EXPECT_GE(beeps_heard(room, "c", 2s, 0ms), 6u);
    a.engine->send_chat("waehrend von Anna");
    b.engine->send_chat("waehrend von Bert");
    // Nothing passes, and the two pages say so; Cora's links stay as they were.
    EXPECT_TRUE(wait_until([&] { return !shows_link(room, "a", "b") && !shows_link(room, "b", "a"); }, 20s));
    EXPECT_TRUE(shows_link(room, "c", "a", true) && shows_link(room, "c", "b", true));
    EXPECT_TRUE(seen_eq(room["c"].ui, UiEvent::Chat{"Anna", "waehrend von Anna"}, 5s));
    EXPECT_TRUE(seen_eq(room["c"].ui, UiEvent::Chat{"Bert", "waehrend von Bert"}, 5s));

    ASSERT_TRUE(room.server->wait_line([](const std::string& l) { return l == "cut ended"; }, 60s));
    const auto back_at = Clock::now();
    a.engine->send_chat("danach von Anna");
    std::size_t from = room.played_now("b");
    while (beeps_in(room.played_since("b", from)) == 0 && Clock::now() - back_at < 10s)
        std::this_thread::sleep_for(50ms);
    const std::chrono::duration<double> audio_back = Clock::now() - back_at;
    // A sanitized build is several times slower, to play as to build the fresh connection.
    EXPECT_LT(audio_back.count(), test_common::kSanitized ? 10.0 : 2.0);

    const auto limit = test_common::kSanitized ? 30s : 8s;
    const UiEvent::Chat lines_at_b[] = {{"Anna", "waehrend von Anna"}, {"Anna", "danach von Anna"}};
    for (const auto& want : lines_at_b)
        EXPECT_TRUE(
            seen_eq(b.ui, want,
                    std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - back_at))))
            << want.text;
    EXPECT_TRUE(
        seen_eq(a.ui, UiEvent::Chat{"Bert", "waehrend von Bert"},
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - back_at))));
    const std::chrono::duration<double> chat_back = Clock::now() - back_at;
    std::printf("after a 40 s cut: audio back in %.1f s, chat in %.1f s\n", audio_back.count(),
                chat_back.count());

    // The link shows as it is again, audio keeps coming, and no line was shown twice.
    EXPECT_TRUE(
        wait_until([&] { return shows_link(room, "a", "b", true) && shows_link(room, "b", "a", true); },
                   test_common::kSanitized ? 30s : 10s));
    EXPECT_GE(beeps_heard(room, "b", 2s, 0ms), 6u);
    EXPECT_TRUE(chat_reaches(room, "b", "a", "wieder da", 5s));
    for (const auto& want : lines_at_b)
        EXPECT_EQ(chats_shown(room, "b", want), 1u) << want.text;
    EXPECT_EQ(chats_shown(room, "a", UiEvent::Chat{"Bert", "waehrend von Bert"}), 1u);
    EXPECT_EQ(chats_shown(room, "c", UiEvent::Chat{"Anna", "waehrend von Anna"}), 1u);
}

} // namespace
} // namespace engine_test
