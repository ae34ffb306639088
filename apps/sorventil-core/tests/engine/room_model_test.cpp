// The engine task's room model, channel management and room-key policy, driven through its loop
// with a recording mesh and real PeerCrypto, ChanState and RoomAudio.

#include "engine_harness.hpp"

namespace engine_test {
namespace {

using S = proto::ServerMsg;

// A real handshake between `mine` and a PeerCrypto of `peer`, leaving `mine` with a session.
void make_secure(PeerCrypto& mine, const std::string& peer) {
    PeerCrypto other(peer);
    if (id_less(mine.my_id(), peer)) {
        auto hello = mine.begin(peer);
        ASSERT_TRUE(hello);
        auto reply = other.on_hello(mine.my_id(), *hello);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(mine.on_reply(peer, *reply));
    } else {
        auto hello = other.begin(mine.my_id());
        ASSERT_TRUE(hello);
        ASSERT_TRUE(mine.on_hello(peer, *hello));
    }
    ASSERT_TRUE(mine.is_secure(peer));
}

std::vector<std::string> ids_of(const UiEvent::Roster& r) {
    std::vector<std::string> ids;
    for (const auto& p : r.participants)
        ids.push_back(p.user_id);
    return ids;
}

template <class E> std::vector<E> only(const std::vector<UiEvent>& evs) {
    std::vector<E> out;
    for (const auto& e : evs)
        if (auto* x = std::get_if<E>(&e.v))
            out.push_back(*x);
    return out;
}

struct Started : Harness {
    explicit Started(std::string own = "m") : Harness(std::move(own), "Mia") {
        EXPECT_TRUE(settle());
        ui.rest(0ms);
    }
};

TEST(RoomModel, RosterReplacesTheMembersAndAsksTheMeshInListOrder) {
    Started h;
    h.chan->set_peer("b", "Lager");
    make_secure(*h.crypto, "b");
    h.server_send(S::PeerJoined{"old", "Olaf"});
    h.server_send(S::Roster{{{"x", "Xa"}, {"b", "Bea"}, {"x", "Xaver"}}});
    ASSERT_TRUE(h.settle());
    auto rosters = only<UiEvent::Roster>(h.ui.rest(0ms));
    ASSERT_EQ(rosters.size(), 2u);
    // A repeated id keeps the later entry; the new record takes its channel and session state.
    EXPECT_EQ(rosters[1].participants,
              (std::vector<Participant>{{"m", "Mia", true, std::nullopt, false, "Funk 1", true},
                                        row("b", "Bea", "Lager", std::nullopt, false, true),
                                        row("x", "Xaver")}));
    // Whoever the roster no longer names has left, before the named ones are asked for.
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"on_peer old", "on_left old", "on_peer x", "on_peer b",
                                                   "on_peer x"}));

    // 65 entries: handled as any roster, and the next message still works.
    std::vector<proto::PeerInfo> many;
    for (int i = 0; i < 65; ++i)
        many.push_back({"p" + std::to_string(100 + i), "P" + std::to_string(i)});
    h.server_send(S::Roster{many});
    h.server_send(S::PeerLeft{"p100"});
    ASSERT_TRUE(h.settle());
    rosters = only<UiEvent::Roster>(h.ui.rest(0ms));
    ASSERT_EQ(rosters.size(), 2u);
    EXPECT_EQ(rosters[0].participants.size(), 66u);
    EXPECT_EQ(rosters[1].participants.size(), 65u);
    EXPECT_EQ(h.calls().size(), 68u); // on_left b and x, 65 on_peer, then on_left p100
    h.clock->advance(2s);
    EXPECT_EQ(h.ui.next_of<UiEvent::Net>()->peers, 64u);
}

TEST(RoomModel, PushToTalkClicksOnlyOnARisingEdgeOfAHeardSpeaker) {
    Started h;
    h.server_send(S::Roster{{{"a", "Anna"}, {"c", "Carl"}}});
    ASSERT_TRUE(h.settle());
    h.chan->set_peer("c", "Lager"); // as the control channel records it
    h.mesh_event(MeshEvent::PeerChannel{"c", "Lager"});
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    struct Case {
        const char* id;
        bool active;
        bool click;
    };
    const Case cases[] = {
        {"a", true, true},   // heard, rising
        {"a", true, false},  // already speaking
        {"a", false, false}, // never on falling
        {"c", true, false},  // another channel: speaking, but no click
        {"z", true, true},   // unknown to us: counts as the default channel
        {"z", true, true},   // and stays "not speaking", so again
    };
    for (const auto& c : cases) {
        h.server_send(S::Ptt{c.id, c.active});
        ASSERT_TRUE(h.settle());
        auto rosters = only<UiEvent::Roster>(h.ui.rest(0ms));
        ASSERT_EQ(rosters.size(), 1u) << c.id;
        EXPECT_EQ(h.clicked(), c.click) << c.id << " " << c.active;
        auto rows = rosters[0].participants;
        EXPECT_EQ(rows.size(), 3u);
        for (const auto& r : rows) {
            if (r.user_id == c.id) {
                EXPECT_EQ(r.speaking, c.active) << c.id;
            }
        }
    }
}

TEST(RoomModel, BadgeChannelAndSecureEventsUpdateMembersAndAlwaysSendARoster) {
    Started h("z");
    h.server_send(S::PeerJoined{"a", "Anna"});
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    h.mesh_event(MeshEvent::Badge{"a", "DIREKT"});
    h.mesh_event(MeshEvent::Badge{"q", "RELAY (TURN)"}); // not a member
    h.mesh_event(MeshEvent::PeerChannel{"a", "Lager"});
    h.mesh_event(MeshEvent::PeerChannel{"q", "Keller"});
    h.mesh_event(MeshEvent::Secure{"a"});
    ASSERT_TRUE(h.settle());
    auto rosters = only<UiEvent::Roster>(h.ui.rest(0ms));
    ASSERT_EQ(rosters.size(), 5u);
    EXPECT_EQ(rosters[1].participants, rosters[0].participants);
    EXPECT_EQ(rosters[4].participants[1], row("a", "Anna", "Lager", "DIREKT", false, true));
    // Not the authority ("a" is smaller): a secure session makes no key.
    EXPECT_EQ(h.calls(), std::vector<std::string>{"on_peer a"});

    h.chan->set_peer("a", "Lager");
    h.server_send(S::PeerLeft{"a"});
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(h.chan->peer("a"));
    EXPECT_EQ(ids_of(*h.ui.next_of<UiEvent::Roster>()), std::vector<std::string>{"z"});
}

// A link that went silent shows no badge; when it carries again the mesh rebuilds it (the new link
// reports its own badge) or, where this side does not rebuild or the server is out of reach, it
// shows its badge again as it is.
TEST(RoomModel, ALinkBackAfterASilenceIsRebuiltOrShownAgain) {
    Started h("z");
    h.server_send(S::PeerJoined{"a", "Anna"});
    ASSERT_TRUE(h.settle());
    h.mesh_event(MeshEvent::Badge{"a", "DIREKT"});
    ASSERT_TRUE(h.settle());
    h.calls();
    auto last_row = [&] {
        auto rosters = only<UiEvent::Roster>(h.ui.rest(0ms));
        return rosters.empty() ? std::optional<Participant>()
                               : std::optional(rosters.back().participants.at(1));
    };
    last_row();
    struct Case {
        const char* what;
        bool renews, online;
        std::vector<std::string> calls;
        std::optional<std::string> badge_after;
    };
    const Case cases[] = {
        {"rebuilt", true, true, {"renew a"}, std::nullopt},
        {"kept by the mesh", false, true, {"renew a"}, "DIREKT"},
        {"server out of reach", true, false, {}, "DIREKT"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lk(h.mesh->m);
            h.mesh->renews = c.renews;
        }
        if (!c.online)
            h.lose_link();
        h.mesh_event(MeshEvent::LinkDown{"a"});
        ASSERT_TRUE(h.settle());
        auto down = last_row();
        ASSERT_TRUE(down) << c.what;
        EXPECT_FALSE(down->badge) << c.what;
        h.mesh_event(MeshEvent::LinkBack{"a", "DIREKT"});
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.calls(), c.calls) << c.what;
        auto back = last_row();
        EXPECT_EQ(back ? back->badge : std::nullopt, c.badge_after) << c.what;
        if (!c.badge_after) {
            // The rebuilt link's badge comes from the new connection.
            h.mesh_event(MeshEvent::Badge{"a", "DIREKT"});
            ASSERT_TRUE(h.settle());
            h.ui.rest(0ms);
        }
    }
}

TEST(KeyPolicy, AuthorityMakesTheFirstKeyAndRotatesOnJoinLeaveAndRekey) {
    Started h("a");
    // A join before any key exists makes none.
    h.server_send(S::PeerJoined{"b", "Bea"});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(only<UiEvent::RoomAudio>(h.ui.rest(0ms)).empty());
    EXPECT_FALSE(h.room->generation());

    make_secure(*h.crypto, "b");
    h.mesh_event(MeshEvent::Secure{"b"});
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{1, true}));
    EXPECT_EQ(h.room->sending_generation(), 1u); // the first key seals at once
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"on_peer b", "room_key b 1"}));

    // A join rotates; only members with a session get the key, which seals 400 ms later.
    h.server_send(S::PeerJoined{"c", "Carl"});
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{2, true}));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"on_peer c", "room_key b 2"}));
    EXPECT_EQ(h.room->generation(), 2u);
    EXPECT_EQ(h.room->sending_generation(), 1u);
    ASSERT_TRUE(h.settle(2)); // the loop and the promotion timer
    h.clock->advance(399ms);
    ASSERT_TRUE(h.settle(2));
    EXPECT_EQ(h.room->sending_generation(), 1u);
    h.clock->advance(1ms);
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{2, true}));
    EXPECT_EQ(h.room->sending_generation(), 2u);

    h.server_send(S::PeerLeft{"c"});
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{3, true}));
    h.server_send(S::Rekey{"b"});
    EXPECT_EQ(h.ui.next_of<UiEvent::Rekeyed>(), (UiEvent::Rekeyed{2, "b"}));
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{4, true}));
    ASSERT_TRUE(h.settle(3));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"on_left c", "room_key b 3", "rekey", "room_key b 4"}));
}

// Two rotations in quick succession, their promotions delivered out of order (as two timers may
// fire under load): the older one does not take the sending key back.
TEST(KeyPolicy, APromotionThatComesLateNeverTakesTheSendingKeyBack) {
    Started h("a");
    h.server_send(S::PeerJoined{"b", "Bea"});
    ASSERT_TRUE(h.settle());
    make_secure(*h.crypto, "b");
    h.mesh_event(MeshEvent::Secure{"b"});
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(h.room->sending_generation(), 1u);
    h.server_send(S::Rekey{"b"});
    h.server_send(S::Rekey{"b"});
    ASSERT_TRUE(h.settle(3)); // the loop and two promotion timers, not yet due
    ASSERT_EQ(h.room->generation(), 3u);
    h.promote(3);
    h.promote(2);
    ASSERT_TRUE(h.settle(3));
    EXPECT_EQ(h.room->sending_generation(), 3u);
    // The timers' own deliveries change nothing either.
    h.clock->advance(400ms);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.room->sending_generation(), 3u);
}

TEST(KeyPolicy, DepartureAtTheAuthorityMakesGenerationOneWhenNoneExists) {
    Started h("a");
    h.server_send(S::PeerJoined{"b", "Bea"});
    h.server_send(S::PeerLeft{"b"});
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{1, true}));
    EXPECT_EQ(h.room->sending_generation(), 1u);
}

TEST(KeyPolicy, FollowerTakesKeysOnlyFromTheAuthorityWithinTheWindow) {
    Started h("b");
    h.server_send(S::Roster{{{"a", "Anna"}, {"c", "Carl"}}});
    ASSERT_TRUE(h.settle());
    h.ui.rest(0ms);
    auto key_from = [](const char* from, std::uint32_t gen) {
        auto k = RoomKey::generate(gen, from);
        MeshEvent::RoomKeyReceived ev;
        ev.from = from;
        std::copy(k.key.data(), k.key.data() + kKeyBytes, ev.key.data());
        ev.gen = gen;
        return std::pair{MeshEvent(ev), std::move(k)};
    };
    // Not the authority: dropped, whatever the generation.
    h.mesh_event(key_from("c", 1).first);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest(0ms).empty());
    EXPECT_FALSE(h.room->generation());

    h.mesh_event(key_from("a", 10).first);
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{10, false}));
    EXPECT_EQ(h.room->sending_generation(), 10u);
    // max 10: 1035 is one too far, 1034 is the last one taken.
    h.mesh_event(key_from("a", 1035).first);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest(0ms).empty());
    auto [ev, key] = key_from("a", 1034);
    h.mesh_event(ev);
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{1034, false}));
    EXPECT_EQ(h.room->generation(), 1034u);
    EXPECT_EQ(h.room->sending_generation(), 10u);
    // Frames others seal under the new key open before we send with it.
    const Bytes payload{1, 2, 3, 4};
    Bytes frame{0x01, 0, 0, 0x04, 0x0a};
    auto sealed = key.seal_audio("a", payload);
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(h.room->open_inbound("a", frame), payload);
    ASSERT_TRUE(h.settle(2));
    h.clock->advance(400ms);
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{1034, false}));
    EXPECT_EQ(h.room->sending_generation(), 1034u);
    // A stale key from the authority is refused, and the page is told the key that stays.
    h.mesh_event(key_from("a", 5).first);
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{1034, false}));
    EXPECT_EQ(h.room->generation(), 1034u);
    EXPECT_EQ(h.room->sending_generation(), 1034u);
    // A rekey at a follower only counts.
    h.server_send(S::Rekey{"c"});
    EXPECT_EQ(h.ui.next_of<UiEvent::Rekeyed>(), (UiEvent::Rekeyed{2, "c"}));
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(only<UiEvent::RoomAudio>(h.ui.rest(0ms)).empty());
}

TEST(KeyPolicy, ARosterWithoutTheAuthorityReleasesItAndTheNextAuthorityRotates) {
    // Bert rejoins after an outage during which Anna, the authority, left: the server's roster
    // names only Carl.
    Started h("b");
    h.server_send(S::Roster{{{"a", "Anna"}, {"c", "Carl"}}});
    ASSERT_TRUE(h.settle());
    auto k = RoomKey::generate(5, "a");
    MeshEvent::RoomKeyReceived ev;
    ev.from = "a";
    std::copy(k.key.data(), k.key.data() + kKeyBytes, ev.key.data());
    ev.gen = 5;
    h.mesh_event(ev);
    make_secure(*h.crypto, "c");
    h.mesh_event(MeshEvent::Secure{"c"});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.room->generation(), 5u);
    h.calls();
    h.ui.rest(0ms);

    h.server_send(S::Roster{{{"c", "Carl"}}});
    EXPECT_EQ(h.ui.next_of<UiEvent::RoomAudio>(), (UiEvent::RoomAudio{6, true}));
    EXPECT_EQ(h.room->current()->creator, "b");
    ASSERT_TRUE(h.settle(2));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"on_left a", "on_peer c", "room_key c 6"}));

    // A roster that names the same members again is no departure: no new key.
    h.server_send(S::Roster{{{"c", "Carl"}}});
    ASSERT_TRUE(h.settle(2));
    EXPECT_TRUE(only<UiEvent::RoomAudio>(h.ui.rest(0ms)).empty());
    EXPECT_EQ(h.calls(), std::vector<std::string>{"on_peer c"});
}

TEST(ChannelMgmt, OwnChannelIsTrimmedCutAndAnnounced) {
    Started h;
    h.cmd(Cmd::SetChannel{"   "});
    EXPECT_EQ(h.ui.next_of<UiEvent::Channel>(), (UiEvent::Channel{"Funk 1"}));
    ASSERT_TRUE(h.ui.next_of<UiEvent::Roster>());
    const std::string forty = "Ä123456789012345678901234567890123456789";
    const std::string first32 = forty.substr(0, 33); // "Ä" is two bytes
    h.cmd(Cmd::SetChannel{"  " + forty + " "});
    EXPECT_EQ(h.ui.next_of<UiEvent::Channel>(), (UiEvent::Channel{first32}));
    auto roster = h.ui.next_of<UiEvent::Roster>();
    EXPECT_EQ(roster->participants[0].channel, first32);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(only<UiEvent::Channels>(h.ui.rest(0ms)).empty());
    EXPECT_EQ(h.chan->mine(), first32);
    EXPECT_EQ(h.chan->dir(), (std::vector<std::string>{"Funk 1", first32}));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"channel Funk 1", "channel " + first32,
                                                   "channels [Funk 1] [" + first32 + "]"}));
}

TEST(ChannelMgmt, RemovalsDirectoriesAndTombstones) {
    Started h;
    h.server_send(S::PeerJoined{"x", "Xaver"});
    ASSERT_TRUE(h.settle());
    h.mesh_event(MeshEvent::PeerChannel{"x", "Lager"});
    h.mesh_event(MeshEvent::Channels{{"Lager", "Keller", "lager ", ""}});
    EXPECT_EQ(h.ui.next_of<UiEvent::Channels>(), (UiEvent::Channels{{"Funk 1", "Lager", "Keller"}}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.chan->dir(), (std::vector<std::string>{"Funk 1", "Lager", "Keller"}));
    h.calls();
    h.ui.rest(0ms);

    // The default channel in any writing, an empty name, and a channel in use: nothing.
    for (const char* n : {"Funk 1", "  FUNK 1 ", "", "   ", "LAGER"})
        h.cmd(Cmd::RemoveChannel{n});
    h.mesh_event(MeshEvent::ChannelRemoved{"lager"});
    h.mesh_event(MeshEvent::ChannelRemoved{" funk 1"});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest(0ms).empty());
    EXPECT_TRUE(h.calls().empty());

    // By command twice: sent and reported twice. Received for a tombstone: nothing, no forwarding.
    h.cmd(Cmd::RemoveChannel{" Keller"});
    h.cmd(Cmd::RemoveChannel{"KELLER"});
    ASSERT_TRUE(h.settle());
    h.mesh_event(MeshEvent::ChannelRemoved{"Keller"});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(only<UiEvent::ChannelRemoved>(h.ui.rest(0ms)),
              (std::vector<UiEvent::ChannelRemoved>{{"keller"}, {"keller"}}));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"channel_removed keller", "channel_removed keller"}));
    EXPECT_EQ(h.chan->dir(), (std::vector<std::string>{"Funk 1", "Lager"}));

    // A received removal of a listed name not yet removed is applied and passed on once; one of a
    // name nobody listed is only marked: nothing is reported or passed on.
    h.mesh_event(MeshEvent::Channels{{"Dach"}});
    ASSERT_TRUE(h.settle());
    h.calls();
    h.ui.rest(0ms);
    h.mesh_event(MeshEvent::ChannelRemoved{"Dach"});
    h.mesh_event(MeshEvent::ChannelRemoved{"dach"});
    h.mesh_event(MeshEvent::ChannelRemoved{"Boden"});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(only<UiEvent::ChannelRemoved>(h.ui.rest(0ms)),
              (std::vector<UiEvent::ChannelRemoved>{{"dach"}}));
    EXPECT_EQ(h.calls(), std::vector<std::string>{"channel_removed dach"});

    // A peer's directory does not bring a removed name back; choosing it oneself does.
    h.mesh_event(MeshEvent::Channels{{"keller", "Dach", "boden"}});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest(0ms).empty());
    h.cmd(Cmd::SetChannel{"Keller"});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.chan->dir(), (std::vector<std::string>{"Funk 1", "Lager", "Keller"}));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"channel Keller", "channels [Funk 1] [Lager] [Keller]"}));
    h.mesh_event(MeshEvent::Channels{{"Dach", "Neu"}});
    EXPECT_EQ(h.ui.next_of<UiEvent::Channels>(), (UiEvent::Channels{{"Funk 1", "Lager", "Keller", "Neu"}}));

    // A flood of removals of names nobody has: no more marks are kept than a directory holds
    // names, the oldest go first, and nothing is passed on or reported.
    ASSERT_TRUE(h.settle());
    h.calls();
    h.ui.rest(0ms);
    for (int i = 0; i < 1000; ++i)
        h.mesh_event(MeshEvent::ChannelRemoved{"x" + std::to_string(i)});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.calls().empty());
    EXPECT_TRUE(h.ui.rest(0ms).empty());
    h.mesh_event(MeshEvent::Channels{{"x935", "x936", "x999"}});
    EXPECT_EQ(h.ui.next_of<UiEvent::Channels>(),
              (UiEvent::Channels{{"Funk 1", "Lager", "Keller", "Neu", "x935"}}));

    // Choosing it took the removal mark off: once nobody is in it, a peer's removal of it is applied
    // and passed on again, not taken for one already known.
    h.cmd(Cmd::SetChannel{"Funk 1"});
    ASSERT_TRUE(h.settle());
    h.calls();
    h.ui.rest(0ms);
    h.mesh_event(MeshEvent::ChannelRemoved{"KELLER"});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(only<UiEvent::ChannelRemoved>(h.ui.rest(0ms)),
              (std::vector<UiEvent::ChannelRemoved>{{"keller"}}));
    EXPECT_EQ(h.calls(), std::vector<std::string>{"channel_removed keller"});
    EXPECT_EQ(h.chan->dir(), (std::vector<std::string>{"Funk 1", "Lager", "Neu", "x935"}));
}

TEST(ChannelMgmt, AReceivedDirectoryFillsAtMostSixtyFourNames) {
    Started h;
    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.push_back("Kanal " + std::to_string(i));
    h.mesh_event(MeshEvent::Channels{seventy});
    auto dir = h.ui.next_of<UiEvent::Channels>();
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->names.size(), 64u);
    EXPECT_EQ(dir->names[63], "Kanal 62");
    // Nothing new: neither announced nor reported.
    h.mesh_event(MeshEvent::Channels{seventy});
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.ui.rest(0ms).empty());
    EXPECT_EQ(h.calls().size(), 1u);
}

} // namespace
} // namespace engine_test
