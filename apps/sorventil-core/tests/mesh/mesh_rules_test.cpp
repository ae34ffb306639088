// Rules of the mesh that need no network: who offers, the link kind, the remote audio filter and
// the candidate form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mesh_handlers.hpp"
#include "sorventil/mesh.hpp"

namespace {

using namespace sorventil;
using namespace std::chrono_literals;

// Both ends work the rule out alone from the two ids, so it must be a strict order: for different
// ids one side gets true and the other false, or both would offer or neither. "Z" (0x5a) sorts
// before "a" (0x61), so "Z" offers although a case-blind order would not put it there.
TEST(OfferRule, SmallerIdOffersBytewise) {
    struct Case {
        const char* mine;
        const char* peer;
        bool offers;
    };
    const Case cases[] = {
        {"a", "ab", true},    // a proper prefix is the smaller
        {"ab", "a", false},   //
        {"a", "a", false},    // equal ids: nobody offers
        {"Z", "a", true},     // byte values, not letters
        {"a-1", "a_1", true}, // '-' (0x2d) < '_' (0x5f)
        {"b", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mesh::is_offerer(c.mine, c.peer), c.offers) << c.mine << " vs " << c.peer;
        // Equal ids give false on both sides, so the opposite-answers check would fail for them.
        // The string_view makes this a comparison of characters; two const char* would compare
        // addresses.
        if (std::string_view(c.mine) != c.peer) {
            EXPECT_NE(mesh::is_offerer(c.mine, c.peer), mesh::is_offerer(c.peer, c.mine))
                << "exactly one side offers";
        }
    }
}

TEST(LinkKind, RelayOnEitherSideOfThePairMeansRelay) {
    // Goes through the library's own to_string, so link_kind is tested on the text a real pair
    // produces. The arguments vary just the candidate types.
    auto text = [](const char* local, const char* remote) {
        return rtc::CandidatePair{{local, "10.0.0.1", 5000}, {remote, "10.0.0.2", 6000}}.to_string();
    };
    EXPECT_EQ(mesh::link_kind(text("host", "host")), "DIREKT");
    EXPECT_EQ(mesh::link_kind(text("srflx", "prflx")), "DIREKT");
    EXPECT_EQ(mesh::link_kind(text("host", "relay")), "RELAY (TURN)");
    EXPECT_EQ(mesh::link_kind(text("relay", "host")), "RELAY (TURN)");
}

TEST(LinkKind, SelectedPairIsAskedForUpToTenTimes) {
    struct Case {
        // With 4, calls 1 to 3 yield nothing and call 4 yields the pair, so polling stops there.
        // With 11 the pair is a relay, yet the tenth call was the last, and the answer falls back
        // to "DIREKT".
        int available_at; // attempt at which a pair turns up; 0: never
        std::string pair;
        std::string expected;
        int attempts;
    };
    const Case cases[] = {
        {1, "local host a <-> remote relay b", "RELAY (TURN)", 1},
        {4, "local host a <-> remote host b", "DIREKT", 4},
        {10, "local relay a <-> remote host b", "RELAY (TURN)", 10},
        {11, "local relay a <-> remote host b", "DIREKT", 10}, // too late
        {0, "", "DIREKT", 10},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto kind = block_on(mesh::selected_kind(
            [&]() -> std::optional<std::string> {
                ++calls;
                // Without the first condition a 0 would already satisfy calls >= 0 on the first
                // call, and the "never" case would hand out its empty pair after one attempt.
                if (c.available_at > 0 && calls >= c.available_at)
                    return c.pair;
                return std::nullopt;
            },
            1ms));
        EXPECT_EQ(kind, c.expected) << c.available_at;
        EXPECT_EQ(calls, c.attempts) << c.available_at;
    }
}

TEST(LinkKind, TheConnectedStateReportsABadgeEachTimeAndADropTakesItAwayInOrder) {
    auto [tx, rx] = unbounded<MeshEvent>();
    // No connection behind it: no pair ever turns up, so each badge is "DIREKT" after the ten tries;
    // the drops right after it still come after it.
    auto handler = mesh::state_handler("bert", {}, tx);
    using S = rtc::ConnectionState;
    // Seven states go in back to back, without waiting for the badge tries in between. The two
    // connected states give a badge each; disconnected, failed and closed together give two
    // LinkDown events.
    for (auto st :
         {S::new_, S::connecting, S::connected, S::disconnected, S::failed, S::closed, S::connected})
        handler(st);
    const MeshEvent badge = MeshEvent::Badge{"bert", "DIREKT"};
    const MeshEvent down = MeshEvent::LinkDown{"bert"};
    for (const auto& want : {badge, down, down, badge})
        EXPECT_EQ(rx.recv_for(10s).item, want);
    // Half a second of silence after the fourth event shows that no third LinkDown and no further
    // badge is on its way.
    EXPECT_FALSE(rx.recv_for(500ms).item);
}

// Sender and receiver hold the same key, so what sender_room seals, room can open. The receiver's
// key is only staged, never promoted here, so these tests also rely on frames opening with a
// staged key.
class RemoteAudio : public ::testing::Test {
protected:
    std::shared_ptr<ChanState> chan = std::make_shared<ChanState>();
    std::shared_ptr<RoomAudio> room = std::make_shared<RoomAudio>(); // the receiver's slots
    RoomAudio sender_room;                                           // the sender's slots
    std::pair<Sender<audio::Inbound>, Receiver<audio::Inbound>> inbound = unbounded<audio::Inbound>();

    void SetUp() override {
        auto key = RoomKey::generate(4, "anna");
        ASSERT_TRUE(room->stage(key));
        ASSERT_TRUE(sender_room.stage(key));
        sender_room.promote(4);
    }
    // Takes what is queued now and does not wait, so call it only after the forwarding call has
    // returned.
    std::vector<audio::Inbound> taken() {
        std::vector<audio::Inbound> out;
        for (auto p = inbound.second.try_recv(); p.item; p = inbound.second.try_recv())
            out.push_back(std::move(*p.item));
        return out;
    }
};

TEST_F(RemoteAudio, TrackReaderForwardsOpenedFramesOfHeardPeersUntilTheTrackEnds) {
    auto [tx, rx] = unbounded<rtc::RemoteTrack::Packet>();
    auto track = std::make_shared<rtc::RemoteTrack>(std::move(rx));
    const audio::Packet opus1 = {0xfc, 1, 2, 3};
    const audio::Packet opus2 = {0xfc, 4, 5};
    // One flipped bit in the last byte of an otherwise good sealed frame is enough to make opening
    // fail.
    auto bad = sender_room.seal_outbound("anna", opus1);
    bad.back() ^= 0x80;
    tx.send({sender_room.seal_outbound("anna", opus1), 1, 960});
    tx.send({{}, 2, 1920});                                       // empty payload
    tx.send({bad, 3, 2880});                                      // does not open
    tx.send({sender_room.seal_outbound("bert", opus1), 4, 3840}); // sealed for another sender
    tx.send({{0x00, 0xfc, 4, 5}, 5, 4800});                       // unsealed frame
    tx.send({sender_room.seal_outbound("anna", opus2), 6, 5760});
    { auto end = std::move(tx); } // the track ends

    // All six packets are queued and the sending half is gone before the reader starts, so
    // block_on returns instead of waiting for more. The packet with the leading 0x00 comes out as
    // the three bytes behind it, equal to opus2, which is why opus2 is expected twice.
    block_on(mesh::read_track(track, "anna", chan, room, inbound.first));
    EXPECT_EQ(taken(), (std::vector<audio::Inbound>{{"anna", opus1}, {"anna", opus2}, {"anna", opus2}}));
}

TEST_F(RemoteAudio, PeersInAnotherChannelAreDroppedUntilTheChannelsMatch) {
    const audio::Packet opus = {0xfc, 9};
    // One frame serves all three calls, so a different result can come only from the channel or
    // the queue.
    const auto frame = sender_room.seal_outbound("anna", opus);
    chan->set_peer("anna", "Funk 2");
    EXPECT_FALSE(mesh::forward_audio("anna", frame, *chan, *room, inbound.first));
    // Leading blanks and letter case do not count when channels are compared: this matches "Funk
    // 2".
    chan->set_mine("  FUNK 2");
    EXPECT_TRUE(mesh::forward_audio("anna", frame, *chan, *room, inbound.first));
    EXPECT_EQ(taken(), (std::vector<audio::Inbound>{{"anna", opus}}));
    // A closed decoder queue drops the frame and nothing else happens.
    { auto gone = std::move(inbound.second); }
    EXPECT_FALSE(mesh::forward_audio("anna", frame, *chan, *room, inbound.first));
}

TEST(LocalCandidate, JsonFormKeepsKeyOrderAndFixedFields) {
    const rtc::IceCandidateInit from_stack{"candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host",
                                           std::string("0"), 0, std::string("ufrag")};
    const auto text = mesh::local_candidate_json(from_stack);
    // Compared as text because parsing would lose the key order. The stack's mid "0" and its
    // "ufrag" are not passed on.
    EXPECT_EQ(text, R"({"candidate":"candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host","sdpMid":"",)"
                    R"("sdpMLineIndex":0,"usernameFragment":null})");
    auto back = rtc::candidate_from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->candidate, from_stack.candidate);

    // A line that lacks the "candidate:" prefix gets it, while the one above, which already has
    // it, is not prefixed twice.
    const rtc::IceCandidateInit bare{"1 1 UDP 1 10.77.0.1 4 typ host", std::nullopt, std::nullopt,
                                     std::nullopt};
    EXPECT_EQ(nlohmann::json::parse(mesh::local_candidate_json(bare))["candidate"],
              "candidate:1 1 UDP 1 10.77.0.1 4 typ host");
}

} // namespace
