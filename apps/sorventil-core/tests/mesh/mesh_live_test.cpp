// Real meshes over the namespace's veth link: negotiation, handshake, control messages, audio,
// rebuilding and tearing down.

#include "mesh_fixture.hpp"

#include <regex>

namespace {

using namespace mesh_test;

// Builds a predicate that picks the events of one peer; E must have a `peer` member. The name is
// copied into the predicate.
template <class E> auto is(const std::string& field) {
    return [field](const E& e) { return e.peer == field; };
}

// Writes sealed frames on `from`'s track, paced like the encoder, until `to` has one of them or
// the attempts run out; returns what arrived.
std::optional<audio::Inbound> send_audio(Node& from, Node& to, std::uint8_t mark, int frames = 50) {
    // Up to 20 ms of waiting per frame set the pace, so 50 frames take about a second, and 25
    // about half of one. Any of them may be the one that arrives, so the counter in the third byte
    // cannot be predicted by callers.
    for (int i = 0; i < frames; ++i) {
        const audio::Packet opus = {0xfc, mark, static_cast<std::uint8_t>(i), 0x55, 0xaa};
        EXPECT_TRUE(from.track->write_sample(from.room->seal_outbound(from.id, opus), 20ms));
        if (auto got = to.next_audio(20ms))
            return got;
    }
    // Leaves time for frames that are still on their way when the last attempt ends.
    return to.next_audio(500ms);
}

void drain_audio(Node& n) {
    // Ends after 100 ms without a frame, so leftovers of an earlier send_audio do not turn up in a
    // later check.
    while (n.next_audio(100ms)) {
    }
}

// Anna and Bert, joined, their sessions secure.
struct SecurePair {
    // The order of the members matters: the references are bound to nodes inside the room, so it
    // must be built first. The tests also unpack the three by position.
    Room room{{"anna", "bert"}};
    Node& a = room["anna"];
    Node& b = room["bert"];
    SecurePair() {
        room.join_all();
        room.expect_all_secure();
    }
};

TEST(MeshLive, TwoPeersConnectHandshakeAndCarryControlMessagesAndAudio) {
    REQUIRE_NETNS();
    Room room({"anna", "bert"});
    Node& a = room["anna"];
    Node& b = room["bert"];
    // Set before joining, because the directory is announced when the control channel opens.
    a.chan->set_dir({"Funk 1", "Funk 2"});
    room.join_all();
    room.expect_all_secure();

    // Link badges, the announcements of the open handler.
    EXPECT_EQ(a.take_of<MeshEvent::Badge>(is<MeshEvent::Badge>("bert")),
              (MeshEvent::Badge{"bert", "DIREKT"}));
    EXPECT_EQ(b.take_of<MeshEvent::Badge>(is<MeshEvent::Badge>("anna")),
              (MeshEvent::Badge{"anna", "DIREKT"}));
    // Neither node has chosen a channel, so both sides announce the same starting one.
    EXPECT_EQ(b.take_of<MeshEvent::PeerChannel>(), (MeshEvent::PeerChannel{"anna", "Funk 1"}));
    EXPECT_EQ(b.take_of<MeshEvent::Channels>(), (MeshEvent::Channels{{"Funk 1", "Funk 2"}}));
    EXPECT_EQ(a.take_of<MeshEvent::PeerChannel>(), (MeshEvent::PeerChannel{"bert", "Funk 1"}));

    // Trickled candidates travel in one fixed JSON form.
    const auto cands = room.candidates();
    // Without this check an empty list would pass the loop below unnoticed.
    EXPECT_FALSE(cands.empty());
    // The whole text has to match, so the order of the keys and the absence of blanks are fixed as
    // well as the values.
    const std::regex form(
        R"(\{"candidate":"candidate:[^"]+","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null\})");
    for (const auto& c : cands)
        EXPECT_TRUE(std::regex_match(c, form)) << c;

    // Control messages from the senders.
    a.run([](Mesh& m) { m.broadcast_chat({"hallo bert", 1700000000}); });
    EXPECT_EQ(b.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"anna", "hallo bert"}));
    // The three go out in this order and are awaited in this order. The removed name arrives in
    // the spelling it was given, in lower case, although the list has "Funk 3".
    a.run([](Mesh& m) {
        m.broadcast_channel("Funk 2");
        m.broadcast_channels({"Funk 1", "Funk 2", "Funk 3"});
        m.broadcast_channel_removed("funk 3");
    });
    EXPECT_EQ(b.take_of<MeshEvent::PeerChannel>(), (MeshEvent::PeerChannel{"anna", "Funk 2"}));
    EXPECT_EQ(b.take_of<MeshEvent::Channels>(), (MeshEvent::Channels{{"Funk 1", "Funk 2", "Funk 3"}}));
    EXPECT_EQ(b.take_of<MeshEvent::ChannelRemoved>(), (MeshEvent::ChannelRemoved{"funk 3"}));
    EXPECT_EQ(b.chan->peer("anna"), "Funk 2");

    // One message on one channel, fire and forget.
    auto channel = a.call<std::shared_ptr<rtc::DataChannel>>(
        [](Mesh& m) -> asio::awaitable<std::shared_ptr<rtc::DataChannel>> {
            co_return m.peers().at("bert")->ctrl->get();
        });
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->label(), "chat");
    // Sent directly on the data channel from the test's own thread, without passing through the
    // mesh.
    mesh::send_ctrl(channel, proto::CtrlMsg::ChannelRemoved{"funk 4"});
    EXPECT_EQ(b.take_of<MeshEvent::ChannelRemoved>(), (MeshEvent::ChannelRemoved{"funk 4"}));
    channel.reset();

    const auto key = RoomKey::generate(7, "anna");
    a.run([&](Mesh& m) { m.send_room_key("bert", key); });
    auto got = b.take_of<MeshEvent::RoomKeyReceived>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, "anna");
    EXPECT_EQ(got->gen, 7u);
    EXPECT_TRUE(got->key == key.key);

    // Audio sealed with the room key reaches bert's decoder queue unchanged, once bert hears anna.
    ASSERT_TRUE(a.room->stage(key));
    // Anna has to promote the generation before she seals with it. Bert merely stages it, which is
    // enough for him to open her frames.
    a.room->promote(7);
    ASSERT_TRUE(b.room->stage(key));
    // Silence can only be shown by waiting: 25 frames at 20 ms and the final 500 ms make about a
    // second. Anna has been in "Funk 2" since her broadcast above.
    EXPECT_FALSE(send_audio(a, b, 1, 25)) << "anna is in Funk 2, bert in Funk 1";
    b.chan->set_mine("Funk 2");
    // The new mark tells these frames from those of the silent attempt, which carried 1.
    auto frame = send_audio(a, b, 2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, "anna");
    ASSERT_EQ(frame->second.size(), 5u);
    EXPECT_EQ(frame->second[0], 0xfc);
    EXPECT_EQ(frame->second[1], 2);
    EXPECT_EQ(frame->second[3], 0x55);
    EXPECT_EQ(frame->second[4], 0xaa);
    drain_audio(b);

    // Without a session the other side's chat still arrives in plain; a sealed one cannot be read.
    b.crypto->remove("anna");
    b.run([](Mesh& m) { m.broadcast_chat({"offen", 1}); });
    EXPECT_EQ(a.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"bert", "offen"}));
    // Only bert dropped his session. Anna still has hers, so her line goes out sealed and he has
    // nothing to open it with.
    a.run([](Mesh& m) { m.broadcast_chat({"geheim", 2}); });
    b.run([](Mesh& m) { m.send_room_key("anna", RoomKey::generate(8, "bert")); }); // no session: not sent
    // Waiting here also gives bert's attempt to send a key time to show up at anna, whose events
    // are looked at next.
    for (const auto& e : b.rest(500ms))
        EXPECT_FALSE(std::holds_alternative<MeshEvent::Chat>(e.v))
            << "a sealed line opened without a session";
    for (const auto& e : a.rest(100ms))
        EXPECT_FALSE(std::holds_alternative<MeshEvent::RoomKeyReceived>(e.v));
    // A message that cannot be opened is dropped quietly and does not count as a failed operation.
    EXPECT_EQ(a.errors.load() + b.errors.load(), 0);
}

TEST(MeshLive, RosterOnTheOfferingSideRebuildsTheConnectionAndTheSession) {
    REQUIRE_NETNS();
    SecurePair pair;
    auto& [room, a, b] = pair;
    // Holding the old connections keeps their addresses from being reused, so comparing pointers
    // later reliably tells old from new.
    const auto old_a = a.pc_of("bert");
    const auto old_b = b.pc_of("anna");

    // The answering side only makes sure a connection exists.
    EXPECT_TRUE(b.call<Result<void>>([](Mesh& m) { return m.on_peer("anna"); }));
    EXPECT_EQ(b.pc_of("anna"), old_b);
    EXPECT_TRUE(b.crypto->is_secure("anna"));

    // The session is read inside the same operation. Once the node's task is free again, it could
    // take bert's answer, and a new handshake might already have finished.
    const bool secure_after = a.call<bool>([&](Mesh& m) -> asio::awaitable<bool> {
        auto r = co_await m.on_peer("bert");
        EXPECT_TRUE(r);
        co_return a.crypto->is_secure("bert");
    });
    EXPECT_FALSE(secure_after) << "the session goes with the old connection";
    EXPECT_EQ(old_a->connection_state(), rtc::ConnectionState::closed);
    EXPECT_NE(a.pc_of("bert"), old_a);
    // Has to come before the check of bert's side, since he replaces his connection only when the
    // new offer has reached him.
    room.expect_all_secure();
    EXPECT_NE(b.pc_of("anna"), old_b) << "a new offer for a negotiated peer replaces its connection";

    a.run([](Mesh& m) { m.broadcast_chat({"neu", 3}); });
    EXPECT_EQ(b.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"anna", "neu"}));

    // A peer that leaves is removed with its session.
    a.call<int>([](Mesh& m) -> asio::awaitable<int> {
        co_await m.on_left("bert");
        co_return 0;
    });
    EXPECT_TRUE(a.call<bool>([](Mesh& m) -> asio::awaitable<bool> { co_return m.peers().empty(); }));
    EXPECT_FALSE(a.crypto->is_secure("bert"));
    EXPECT_EQ(a.errors.load() + b.errors.load(), 0);
}

TEST(MeshLive, ThreePeersFormAMeshAndRekeyRebuildsOnlyOfferedConnections) {
    REQUIRE_NETNS();
    Room room({"a", "b", "c"});
    room.join_all();
    room.expect_all_secure();
    Node& a = room["a"];
    Node& b = room["b"];
    Node& c = room["c"];

    b.run([](Mesh& m) { m.broadcast_chat({"an alle", 4}); });
    EXPECT_EQ(a.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"b", "an alle"}));
    EXPECT_EQ(c.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"b", "an alle"}));

    // The smaller id makes the offer, so b answers a and offers to c. Of b's two connections,
    // rekey may therefore rebuild only the one to c.
    const auto b_to_a = b.pc_of("a");
    const auto b_to_c = b.pc_of("c");
    const bool kept = b.call<bool>([&](Mesh& m) -> asio::awaitable<bool> {
        auto r = co_await m.rekey();
        EXPECT_TRUE(r);
        // Read before the operation ends, while the old session is still the one in use. This
        // differs from on_peer, which drops the session along with the connection.
        co_return b.crypto->is_secure("c");
    });
    EXPECT_TRUE(kept) << "rekey keeps the session until the new channel's handshake";
    EXPECT_EQ(b.pc_of("a"), b_to_a);
    EXPECT_NE(b.pc_of("c"), b_to_c);
    EXPECT_TRUE(b.take_of<MeshEvent::Secure>(is<MeshEvent::Secure>("c")));
    EXPECT_TRUE(c.take_of<MeshEvent::Secure>(is<MeshEvent::Secure>("b")));
    // Nothing is expected here, so the events are collected for a while and searched for a new
    // handshake.
    for (const auto& e : a.rest(300ms))
        EXPECT_FALSE(std::holds_alternative<MeshEvent::Secure>(e.v)) << "a's connections were not touched";

    c.run([](Mesh& m) { m.broadcast_chat({"wieder da", 5}); });
    EXPECT_EQ(b.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"c", "wieder da"}));
    EXPECT_EQ(a.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"c", "wieder da"}));
    EXPECT_EQ(a.errors.load() + b.errors.load() + c.errors.load(), 0);
}

TEST(MeshLive, RekeysInQuickSuccessionLeaveOneOfferWaitingAndTheLinkComesUp) {
    REQUIRE_NETNS();
    SecurePair pair;
    auto& [room, a, b] = pair;
    const auto before = a.pc_of("bert");
    // Five rekeys before any answer can be taken: the first rebuilds, the others find its offer
    // waiting and leave it, so no answer can be applied to a connection it was not made for.
    const bool one_offer = a.call<bool>([](Mesh& m) -> asio::awaitable<bool> {
        // All five calls run in one operation, so the node's task has no chance to take an answer
        // between them.
        auto r = co_await m.rekey();
        EXPECT_TRUE(r);
        // Taken after the first rekey, so it is the rebuilt connection; the four that follow must
        // leave exactly this one in place.
        const auto first = m.peers().at("bert")->pc;
        for (int i = 0; i < 4; ++i) {
            r = co_await m.rekey();
            EXPECT_TRUE(r);
        }
        co_return m.peers().at("bert")->pc == first;
    });
    EXPECT_TRUE(one_offer);
    EXPECT_NE(a.pc_of("bert"), before);
    EXPECT_TRUE(a.take_of<MeshEvent::LinkDown>(is<MeshEvent::LinkDown>("bert")));
    EXPECT_TRUE(a.take_of<MeshEvent::Secure>(is<MeshEvent::Secure>("bert"), 20s));
    EXPECT_TRUE(b.take_of<MeshEvent::Secure>(is<MeshEvent::Secure>("anna"), 20s));
    a.run([](Mesh& m) { m.broadcast_chat({"nach dem Rekey", 6}); });
    EXPECT_EQ(b.take_of<MeshEvent::Chat>(), (MeshEvent::Chat{"anna", "nach dem Rekey"}));
    EXPECT_EQ(a.errors.load() + b.errors.load(), 0);
}

TEST(MeshLive, EarlyCandidatesAreQueuedUpTo128AndUnknownSendersIgnored) {
    REQUIRE_NETNS();
    // A room with one node: zoe does not exist, so no answer ever comes and her entry keeps
    // queueing until the test flushes it.
    Room room({"anna"});
    Node& a = room["anna"];
    // The number goes into both the candidate and its port, so all are distinct; cand(1) has port
    // 40001.
    const auto cand = [](int i) {
        return R"({"candidate":"candidate:)" + std::to_string(i) + R"( 1 UDP 2015363327 10.77.0.2 )" +
               std::to_string(40000 + i) +
               R"( typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})";
    };
    a.run([&](Mesh& m) {
        // A candidate alone does not create an entry; that takes ensure or an offer.
        m.on_ice("zoe", cand(0)); // no entry yet
        EXPECT_TRUE(m.peers().empty());
        ASSERT_TRUE(m.ensure("zoe"));
        ASSERT_TRUE(m.ensure("zoe")) << "a second ensure changes nothing";
        auto& conn = *m.peers().at("zoe");
        // Blanks at the end leave the JSON valid, so the length is the only ground for refusing
        // it.
        m.on_ice("zoe", cand(1) + std::string(mesh::kMaxCandidateBytes, ' ')); // longer than any real one
        EXPECT_EQ(conn.pending_count(), 0u);
        m.on_ice("zoe", "not json");
        // 139 candidates are handed in for 128 places, so the surplus is dropped without an error.
        for (int i = 1; i < 140; ++i)
            m.on_ice("zoe", cand(i));
        EXPECT_EQ(conn.pending_count(), 128u);
        EXPECT_FALSE(conn.remote_set());
        // Flushing empties the queue and also switches the entry to passing later candidates
        // straight on.
        conn.flush_ice();
        EXPECT_TRUE(conn.remote_set());
        EXPECT_EQ(conn.pending_count(), 0u);
        m.on_ice("zoe", cand(200)); // goes straight to the connection now
        EXPECT_EQ(conn.pending_count(), 0u);
    });
    // An answer from a peer without an entry counts as success and leaves the peers as they were,
    // which the next line confirms: zoe is still the only one.
    EXPECT_TRUE(a.call<Result<void>>([](Mesh& m) { return m.on_answer("nobody", "v=0"); }));
    EXPECT_EQ(a.call<bool>([](Mesh& m) -> asio::awaitable<bool> { co_return m.peers().size() == 1; }), true);
    EXPECT_FALSE(a.call<Result<void>>([](Mesh& m) { return m.on_offer("yuri", "no sdp"); }))
        << "a bad offer is an error";
}

TEST(MeshLive, TurnEntriesOnlyGrowTheList) {
    REQUIRE_NETNS();
    Room room({"anna"});
    room["anna"].run([](Mesh& m) {
        ASSERT_EQ(m.ice_servers().size(), 1u);
        EXPECT_EQ(m.ice_servers()[0].urls, std::vector<std::string>{rtc::stun_url()});
        EXPECT_TRUE(m.ice_servers()[0].username.empty());
        // The configuration is a copy, so one taken earlier does not see entries that are added
        // later.
        const auto before = m.config();
        // Equal entries are not merged: one STUN server and two identical TURN entries make three.
        m.add_turn({"turn:10.77.0.1:3478"}, "u", "p");
        m.add_turn({"turn:10.77.0.1:3478"}, "u", "p");
        EXPECT_EQ(before.ice_servers.size(), 1u);
        const auto after = m.config();
        ASSERT_EQ(after.ice_servers.size(), 3u);
        EXPECT_EQ(after.ice_servers[2].credential, "p");
        EXPECT_EQ(after.ice_transport_policy, rtc::IceTransportPolicy::all);
    });
}

} // namespace
