// The engine task's loop with stand-ins around it: first notifications, statistics, the signalling
// link's loss and recovery on a clock moved by hand, server messages, commands and how the task ends.

#include "engine_harness.hpp"

namespace engine_test {
namespace {

using S = proto::ServerMsg;
using C = proto::ClientMsg;

template <class E> E expect_next(UiLog& ui) {
    auto ev = ui.take();
    EXPECT_TRUE(ev) << "no notification";
    if (!ev)
        return E{};
    EXPECT_TRUE(std::holds_alternative<E>(ev->v)) << to_json(*ev);
    return std::holds_alternative<E>(ev->v) ? std::get<E>(ev->v) : E{};
}

std::string log_text(UiLog& ui) {
    auto l = ui.next_of<UiEvent::Log>();
    return l ? l->text : "<no log>";
}

TEST(EngineLoop, FirstNotificationsThenStatisticsEveryTwoSeconds) {
    Harness h;
    EXPECT_EQ(expect_next<UiEvent::Channel>(h.ui), (UiEvent::Channel{"Funk 1"}));
    EXPECT_EQ(expect_next<UiEvent::RoomAudio>(h.ui), (UiEvent::RoomAudio{std::nullopt, false}));
    // The first tick only primes the sample.
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest().empty());
    {
        std::lock_guard lk(h.mesh->m);
        h.mesh->bytes = {250'000, 50'000};
    }
    h.clock->advance(2s);
    EXPECT_EQ(expect_next<UiEvent::Net>(h.ui), (UiEvent::Net{0, 1000, 200}));
    // Totals that went down (a connection closed) give 0, not a negative rate.
    {
        std::lock_guard lk(h.mesh->m);
        h.mesh->bytes = {1000, 50'000};
    }
    h.server_send(S::PeerJoined{"x", "Xaver"});
    ASSERT_TRUE(h.wait_call("on_peer x"));
    h.clock->advance(2s);
    EXPECT_EQ(h.ui.next_of<UiEvent::Net>(), (UiEvent::Net{1, 0, 0}));
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest().empty());
}

TEST(EngineLoop, LostLinkBacksOffTwoFourEightSixteenThirtyThirty) {
    Harness h;
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    const auto lost = h.clock->now();
    h.lose_link();
    EXPECT_EQ(expect_next<UiEvent::Signaling>(h.ui), (UiEvent::Signaling{false}));
    EXPECT_EQ(expect_next<UiEvent::Log>(h.ui).text, "Signaling verloren - automatischer Reconnect laeuft.");
    // Attempts at 2, 6, 14, 30, 60 and 90 s after the loss; nothing in between.
    const int due[] = {2, 6, 14, 30, 60, 90};
    const int waits[] = {4, 8, 16, 30, 30, 30};
    int t = 0;
    for (std::size_t i = 0; i < std::size(due); ++i) {
        while (t + 1 < due[i]) {
            h.clock->advance(1s);
            ++t;
            ASSERT_TRUE(h.settle());
            ASSERT_EQ(h.attempts().size(), i) << "attempt too early at " << t << " s";
        }
        h.clock->advance(1s);
        ++t;
        EXPECT_EQ(log_text(h.ui),
                  "Reconnect fehlgeschlagen (IO error: Connection refused) - neuer Versuch in " +
                      std::to_string(waits[i]) + "s.");
        auto a = h.attempts();
        ASSERT_EQ(a.size(), i + 1);
        EXPECT_EQ(a.back().at - lost, std::chrono::seconds(due[i]));
        EXPECT_EQ(a.back().url, "ws://127.0.0.1:9/ws");
    }

    // A mesh message while offline is lost, not kept for the next link.
    h.mesh_out(C::Offer{"x", "v=0 lost"});
    ASSERT_TRUE(h.settle());
    h.connect_result(std::nullopt);
    h.clock->advance(30s);
    EXPECT_EQ(h.ui.next_of<UiEvent::Signaling>(), (UiEvent::Signaling{true}));
    EXPECT_EQ(log_text(h.ui), "Signaling wiederverbunden.");
    // Only the join goes again, and it comes first on the new link.
    EXPECT_EQ(h.server_next(), C(C::Join{"room", "m", "Mia", "abc"}));
    h.mesh_out(C::Answer{"x", "v=0 new"});
    EXPECT_EQ(h.server_next(), C(C::Answer{"x", "v=0 new"}));

    // Reconnect while online does nothing.
    const auto n = h.attempts().size();
    h.cmd(Cmd::Reconnect{});
    h.cmd(Cmd::SendChat{"probe"});
    ASSERT_TRUE(h.ui.next_of<UiEvent::Chat>());
    EXPECT_EQ(h.attempts().size(), n);

    // Lost again, and the back-off has grown to 8 s: Reconnect while offline tries at once and starts
    // the back-off from 2 again, so the next wait is 4 s, not 16.
    h.connect_result("IO error: Connection refused");
    h.lose_link();
    ASSERT_TRUE(h.ui.next_of<UiEvent::Signaling>());
    EXPECT_EQ(log_text(h.ui), "Signaling verloren - automatischer Reconnect laeuft.");
    for (int wait : {2, 4}) {
        h.clock->advance(std::chrono::seconds(wait));
        EXPECT_EQ(log_text(h.ui),
                  "Reconnect fehlgeschlagen (IO error: Connection refused) - neuer Versuch in " +
                      std::to_string(2 * wait) + "s.");
    }
    EXPECT_EQ(h.attempts().size(), n + 2);
    h.clock->advance(1s);
    h.cmd(Cmd::Reconnect{});
    EXPECT_EQ(log_text(h.ui),
              "Reconnect fehlgeschlagen (IO error: Connection refused) - neuer Versuch in 4s.");
    EXPECT_EQ(h.attempts().size(), n + 3);
    // The next attempt follows the reset back-off: 4 s after the one Reconnect asked for.
    const auto asked = h.attempts().back().at;
    h.clock->advance(3s);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.attempts().size(), n + 3);
    h.clock->advance(1s);
    EXPECT_EQ(log_text(h.ui),
              "Reconnect fehlgeschlagen (IO error: Connection refused) - neuer Versuch in 8s.");
    ASSERT_EQ(h.attempts().size(), n + 4);
    EXPECT_EQ(h.attempts().back().at - asked, 4s);
}

TEST(EngineLoop, ServerMessages) {
    Harness h("m", "Mia");
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    h.server_send(S::Turn{{{"turn:relay.example:3478"}, "u", "p", 600}});
    EXPECT_EQ(log_text(h.ui), "TURN-Relay angeboten, aber deaktiviert (nur direkt/STUN).");
    h.server_send(S::Warn{8, 10});
    EXPECT_EQ(log_text(h.ui), "Room 8/10 — Audioqualität kann leiden");
    h.server_send(S::Error{"bad-message", "unknown message type"});
    EXPECT_EQ(log_text(h.ui), "bad-message: unknown message type");
    // A server's long texts are cut: 64 characters of the code, 300 of the message.
    h.server_send(S::Error{std::string(100, 'c'), std::string(550'000, 'x') + "ä"});
    EXPECT_EQ(log_text(h.ui), std::string(64, 'c') + "…: " + std::string(300, 'x') + "…");
    h.server_send(S::Error{"c", std::string(299, 'x') + "ä"});
    EXPECT_EQ(log_text(h.ui), "c: " + std::string(299, 'x') + "ä");
    h.server_send(S::Offer{"x", "v=0 o"});
    h.server_send(S::Answer{"x", "v=0 a"});
    h.server_send(S::Ice{"x", "{}"});
    ASSERT_TRUE(h.wait_call("ice x {}"));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"offer x v=0 o", "answer x v=0 a", "ice x {}"}));

    // The first "rekeyed" of a run carries 2. Not the authority (a member is smaller): nothing else.
    h.server_send(S::Roster{{{"a", "Anna"}}});
    ASSERT_TRUE(h.ui.next_of<UiEvent::Roster>());
    h.server_send(S::Rekey{"a"});
    EXPECT_EQ(h.ui.next_of<UiEvent::Rekeyed>(), (UiEvent::Rekeyed{2, "a"}));
    // Requests in quick succession are counted each, and served by one rebuild once the gap after
    // the last one is over.
    h.server_send(S::Rekey{"m"});
    EXPECT_EQ(h.ui.next_of<UiEvent::Rekeyed>(), (UiEvent::Rekeyed{3, "m"}));
    h.server_send(S::Rekey{"m"});
    EXPECT_EQ(h.ui.next_of<UiEvent::Rekeyed>(), (UiEvent::Rekeyed{4, "m"}));
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest().empty());
    // The offer made a connection to x; the roster does not name x, so it goes.
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"on_left x", "on_peer a", "rekey"}));
    h.clock->advance(1999ms);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
    h.clock->advance(1ms);
    ASSERT_TRUE(h.wait_call("rekey"));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"rekey"}));
    EXPECT_FALSE(h.room->generation());

    // Room full: the log line and nothing else; the task ends and releases the mesh.
    h.server_send(S::RoomFull{10});
    EXPECT_EQ(log_text(h.ui), "Room voll @ 10");
    EXPECT_TRUE(h.ended());
    h.cmd(Cmd::SendChat{"after the end"});
    EXPECT_TRUE(h.ui.rest().empty());
    std::lock_guard lk(h.mesh->m);
    EXPECT_TRUE(h.mesh->released);
}

TEST(EngineLoop, TurnWhenRelayIsEnabledGrowsTheServerList) {
    Harness h("m", "Mia", true);
    h.server_send(S::Turn{{{"turn:relay.example:3478"}, "u", "p", 600}});
    EXPECT_TRUE(h.wait_call("turn turn:relay.example:3478 u p"));
}

TEST(EngineLoop, TransmitCommands) {
    Harness h("m", "Mia");
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    h.cmd(Cmd::SetTransmit{true});
    EXPECT_EQ(h.server_next(), C(C::Ptt{true}));
    EXPECT_EQ(expect_next<UiEvent::Status>(h.ui), (UiEvent::Status{true, true}));
    auto roster = expect_next<UiEvent::Roster>(h.ui);
    ASSERT_EQ(roster.participants.size(), 1u);
    EXPECT_TRUE(roster.participants[0].speaking);
    EXPECT_TRUE(h.transmit->load());
    EXPECT_TRUE(h.clicked());
    // The same again does nothing at all.
    h.cmd(Cmd::SetTransmit{true});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest().empty());
    EXPECT_FALSE(h.server_next(50ms));
    EXPECT_FALSE(h.clicked());
    h.cmd(Cmd::ToggleTransmit{});
    EXPECT_EQ(h.server_next(), C(C::Ptt{false}));
    EXPECT_EQ(expect_next<UiEvent::Status>(h.ui), (UiEvent::Status{true, false}));
    EXPECT_FALSE(h.clicked()); // turning off never clicks

    // Offline: the flag flips and the click plays, no ptt; status stays "connected".
    h.lose_link();
    ASSERT_TRUE(h.ui.next_of<UiEvent::Log>());
    h.cmd(Cmd::ToggleTransmit{});
    EXPECT_EQ(h.ui.next_of<UiEvent::Status>(), (UiEvent::Status{true, true}));
    EXPECT_TRUE(h.ui.next_of<UiEvent::Roster>());
    EXPECT_TRUE(h.transmit->load());
    EXPECT_TRUE(h.clicked());
    // Rotate while offline asks nobody.
    h.cmd(Cmd::RotateKey{});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.calls().empty());
}

TEST(EngineLoop, ChatEchoAndSenders) {
    Harness h("m", "Mia");
    h.cmd(Cmd::SendChat{"Hallo \"alle\""});
    EXPECT_EQ(h.ui.next_of<UiEvent::Chat>(), (UiEvent::Chat{"Mia", "Hallo \"alle\""}));
    EXPECT_TRUE(h.wait_call("chat Hallo \"alle\" 1700000000"));
    h.cmd(Cmd::RotateKey{});
    EXPECT_EQ(h.server_next(), C(C::Rekey{}));
    h.server_send(S::PeerJoined{"x", "Xaver"});
    ASSERT_TRUE(h.settle());
    h.mesh_event(MeshEvent::Chat{"x", "von x"});
    h.mesh_event(MeshEvent::Chat{"y", "von y"});
    EXPECT_EQ(h.ui.next_of<UiEvent::Chat>(), (UiEvent::Chat{"Xaver", "von x"}));
    EXPECT_EQ(h.ui.next_of<UiEvent::Chat>(), (UiEvent::Chat{"y", "von y"}));
}

TEST(EngineLoop, DroppingTheHandleEndsTheTaskAfterStatusDown) {
    Harness h;
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    ASSERT_TRUE(h.end());
    EXPECT_EQ(expect_next<UiEvent::Status>(h.ui), (UiEvent::Status{false, false}));
    EXPECT_TRUE(h.ui.rest().empty());
    {
        std::lock_guard lk(h.mesh->m);
        EXPECT_TRUE(h.mesh->released);
    }
    // The link went with the task.
    EXPECT_FALSE(h.server.from_engine.recv_for(1s).item);
    EXPECT_TRUE(h.server.to_engine.is_closed());
}

} // namespace
} // namespace engine_test
