// The engine's pure rules as tables: authority, roster order, channels in use, back-off, the key
// acceptance window and the statistics arithmetic.

#include <gtest/gtest.h>

#include <limits>

#include "engine_task.hpp"

namespace sorventil::engine {
namespace {

Members members_of(std::initializer_list<std::pair<const char*, const char*>> list) {
    Members m;
    for (auto [id, name] : list)
        m[id] = Member{name, "Funk 1", std::nullopt, false, false};
    return m;
}

TEST(Authority, SmallestIdAmongOwnAndMembers) {
    struct Case {
        const char* own;
        Members members;
        bool am;
        std::vector<std::pair<const char*, bool>> peers; // is_authority_peer
    };
    const Case cases[] = {
        {"m", members_of({{"k", "K"}, {"x", "X"}}), false, {{"k", true}, {"x", false}, {"m", false}}},
        {"m", {}, true, {{"a", true}, {"z", false}}},
        // A proper prefix is the smaller id.
        {"ab", members_of({{"abc", "C"}}), true, {{"abc", false}, {"a", true}}},
        {"abc", members_of({{"ab", "B"}}), false, {{"ab", true}}},
        // Equal ids: the own id is not smaller, so this side is not the authority.
        {"b", members_of({{"b", "B"}}), false, {{"b", false}}},
        // Bytes compare unsigned: "é" (0xC3 0xA9) sorts after "z".
        {"z", members_of({{"\xc3\xa9", "E"}}), true, {{"\xc3\xa9", false}}},
        // A peer that is not a member but smaller than everybody still counts as the authority.
        {"m", members_of({{"k", "K"}}), false, {{"a", true}, {"l", false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(am_authority(c.own, c.members), c.am) << c.own;
        for (auto [p, want] : c.peers)
            EXPECT_EQ(is_authority_peer(p, c.own, c.members), want) << c.own << " / " << p;
    }
}

TEST(Roster, OwnRowFirstThenMembersByNameBytewiseAndStable) {
    Members m = members_of({{"u1", "bob"}, {"u2", "anna"}, {"u3", "Anna"}, {"u4", "bob"}, {"u5", "Zoe"}});
    m["u2"].badge = "DIREKT";
    m["u2"].speaking = true;
    m["u2"].secure = true;
    m["u2"].channel = "Lager";
    auto rows = roster_rows(m, "me", "zz-Ich", "Funk 2", true);
    std::vector<std::string> order;
    for (const auto& r : rows)
        order.push_back(r.user_id);
    // Upper case before lower case; equal names keep the map's order (u1 before u4).
    EXPECT_EQ(order, (std::vector<std::string>{"me", "u3", "u5", "u2", "u1", "u4"}));
    EXPECT_EQ(rows[0], (Participant{"me", "zz-Ich", true, std::nullopt, true, "Funk 2", true}));
    EXPECT_EQ(rows[3], (Participant{"u2", "anna", false, "DIREKT", true, "Lager", true}));
    EXPECT_EQ(rows[4], (Participant{"u1", "bob", false, std::nullopt, false, "Funk 1", false}));
}

TEST(Channels, InUseByOwnOrAnyMemberCanonically) {
    Members m = members_of({{"a", "A"}});
    m["a"].channel = "  Lager ";
    EXPECT_TRUE(channel_in_use("lager", "Funk 1", m));
    EXPECT_TRUE(channel_in_use("funk 1", " FUNK 1", m));
    EXPECT_FALSE(channel_in_use("keller", "Funk 1", m));
    EXPECT_FALSE(channel_in_use("lager", "Funk 1", {}));
}

TEST(Backoff, DoublesUpToThirty) {
    std::vector<std::uint32_t> seq;
    std::uint32_t s = kFirstBackoffSecs;
    for (int i = 0; i < 6; ++i)
        seq.push_back(s = next_backoff(s));
    EXPECT_EQ(seq, (std::vector<std::uint32_t>{4, 8, 16, 30, 30, 30}));
}

TEST(KeyWindow, ThousandTwentyFourAboveTheHighestAndSaturating) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(key_acceptance_limit(0), 1024u);
    EXPECT_EQ(key_acceptance_limit(10), 1034u);
    EXPECT_EQ(key_acceptance_limit(max - 1024), max);
    EXPECT_EQ(key_acceptance_limit(max - 1023), max);
    EXPECT_EQ(key_acceptance_limit(max), max);
    // A rotation at the top tries the top generation again.
    EXPECT_EQ(next_generation(0), 1u);
    EXPECT_EQ(next_generation(41), 42u);
    EXPECT_EQ(next_generation(max - 1), max);
    EXPECT_EQ(next_generation(max), max);
}

TEST(Statistics, RatesInKbitPerSecond) {
    using namespace std::chrono_literals;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(stats_seconds(2s), 2.0);
    EXPECT_EQ(stats_seconds(1500ms), 1.5);
    EXPECT_EQ(stats_seconds(0s), 0.001);
    EXPECT_EQ(stats_seconds(-1s), 0.001);
    struct Case {
        std::uint64_t now, then;
        double secs;
        std::uint32_t kbps;
    };
    const Case cases[] = {
        {250'000, 0, 2.0, 1000},        // 2 Mbit in 2 s
        {1000, 999, 2.0, 0},            // 0.004 truncates to 0
        {1999, 1000, 1.0, 7},           // 7.992 truncates toward zero
        {100, 5000, 2.0, 0},            // a connection went away: not negative
        {5'000'000'000, 0, 0.001, max}, // above 32 bits: saturated
        {536'870'911, 0, 1.0, 4'294'967},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rate_kbps(c.now, c.then, c.secs), c.kbps) << c.now << " " << c.then << " " << c.secs;
}

} // namespace
} // namespace sorventil::engine
