/*
 * Checks the rules for channel names, which are compared in a canonical form (trimmed and
 * lower-cased) but kept as they were written. Merging and removing edit a directory vector in
 * place and return whether it changed. ChanState holds the own channel, the channels announced by
 * peers and the directory, and decides from the first two whether a peer is heard. The last test
 * calls it from two threads at once.
 */
#include "sorventil/channels.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace sorventil;

struct CanonCase {
    const char* in;
    const char* out;
};

class Canon : public ::testing::TestWithParam<CanonCase> {};

TEST_P(Canon, TrimsUnicodeWhiteSpaceAndLowerCasesFully) {
    EXPECT_EQ(canon_channel(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Names, Canon,
                         ::testing::Values(CanonCase{"Funk 1", "funk 1"}, CanonCase{"  FUNK 1\t\n", "funk 1"},
                                           // no-break space, ideographic space, line separator
                                           CanonCase{"\u00a0Alpha\u3000", "alpha"},
                                           CanonCase{"\u2028Beta\u2029", "beta"}, CanonCase{"ÄRGER", "ärger"},
                                           CanonCase{"ΣΟΦΙΑ", "σοφια"},
                                           // full mapping: capital I with dot above becomes i + combining dot
                                           CanonCase{"İ", "i\u0307"}, CanonCase{"   ", ""}, CanonCase{"", ""},
                                           // zero-width space is not White_Space and stays
                                           CanonCase{"\u200bX", "\u200bx"}));

// Each ö takes two bytes in UTF-8, so the 32 characters kept from 40 make 64 bytes. The emoji
// takes four bytes but counts as one character, so a cut at 2 leaves "a" and the whole emoji.
TEST(CutChars, CountsUnicodeScalarValuesNotBytes) {
    const std::string forty_umlauts = [] {
        std::string s;
        for (int i = 0; i < 40; ++i)
            s += "ö";
        return s;
    }();
    EXPECT_EQ(cut_channel(forty_umlauts).size(), 32u * 2);
    EXPECT_EQ(cut_channel("short"), "short");
    EXPECT_EQ(cut_chars("a😀b", 2), "a😀");
    EXPECT_EQ(cut_channel(std::string(40, 'x')), std::string(32, 'x'));
}

TEST(TrimWhiteSpace, KeepsInnerSpaces) {
    EXPECT_EQ(trim_white_space(" \u00a0a b\t"), "a b");
}

TEST(MergeChannels, SkipsDuplicatesByCanonicalFormAndEmptyNames) {
    std::vector<std::string> dir{"Funk 1"};
    // "alpha " is dropped because of the "Alpha" added just before it in the same call, so
    // duplicates within the offered list count as well.
    EXPECT_TRUE(merge_channels(dir, {"Alpha", "alpha ", "", "Beta"}));
    EXPECT_EQ(dir, (std::vector<std::string>{"Funk 1", "Alpha", "Beta"}));
    // With everything present already nothing is added, and the result is false.
    EXPECT_FALSE(merge_channels(dir, {"Alpha", "alpha ", "", "Beta"}));
    EXPECT_FALSE(merge_channels(dir, {" FUNK 1 ", "  "}));
    EXPECT_EQ(dir.size(), 3u);
}

TEST(MergeChannels, StopsAtSixtyFourNames) {
    std::vector<std::string> dir{"Funk 1"};
    std::vector<std::string> offered;
    for (int i = 0; i < 70; ++i)
        offered.push_back("Kanal " + std::to_string(i));
    EXPECT_TRUE(merge_channels(dir, offered));
    ASSERT_EQ(dir.size(), kMaxChannels);
    // "Funk 1" takes one of the 64 places, leaving 63 for "Kanal 0" to "Kanal 62"; the last seven
    // offered are dropped.
    EXPECT_EQ(dir.back(), "Kanal 62");
    // A full directory turns down even a new name and reports no change.
    EXPECT_FALSE(merge_channels(dir, {"Noch einer"}));
    EXPECT_EQ(dir.size(), kMaxChannels);
}

TEST(RemoveFromDir, DropsEveryEntryWithThatCanonicalForm) {
    std::vector<std::string> dir{"Funk 1", "Alpha", "Beta"};
    dir.push_back("ALPHA "); // cannot come from merging, but the removal must not depend on it
    // Both "Alpha" and "ALPHA " go in one call, since the stored names are canonicalised for the
    // comparison.
    EXPECT_TRUE(remove_from_dir(dir, "alpha"));
    EXPECT_EQ(dir, (std::vector<std::string>{"Funk 1", "Beta"}));
    EXPECT_FALSE(remove_from_dir(dir, "alpha"));
    EXPECT_FALSE(remove_from_dir(dir, "Beta")); // the name given must already be canonical
}

TEST(ChanState, StartsInTheDefaultChannel) {
    ChanState s;
    EXPECT_EQ(s.mine(), "Funk 1");
    EXPECT_EQ(s.dir(), (std::vector<std::string>{"Funk 1"}));
    EXPECT_EQ(s.peer("bob"), std::nullopt);
}

TEST(ChanState, HearsByCanonicalChannel) {
    ChanState s;
    EXPECT_TRUE(s.hears("bob")); // no channel known: counts as the default one
    s.set_mine("  FUNK 1 ");
    EXPECT_TRUE(s.hears("bob"));
    s.set_mine("Alpha");
    EXPECT_FALSE(s.hears("bob"));
    // Differs from "Alpha" in case and a leading blank, yet has the same canonical form.
    s.set_peer("bob", " alpha");
    EXPECT_TRUE(s.hears("bob"));
    EXPECT_EQ(s.peer("bob"), " alpha"); // kept as announced
    s.set_peer("bob", "Beta");
    EXPECT_FALSE(s.hears("bob"));
    s.remove_peer("bob");
    // Once removed, bob counts as being in the default channel again, which is not "Alpha"; he is
    // heard after the switch back to "Funk 1".
    EXPECT_FALSE(s.hears("bob"));
    s.set_mine("Funk 1");
    EXPECT_TRUE(s.hears("bob"));
}

TEST(ChanState, ConcurrentWritersAndReaders) {
    ChanState s;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // The answer depends on timing and is discarded; what matters is that reading overlaps
        // with the writes below.
        while (!stop)
            (void)s.hears("p");
    });
    for (int i = 0; i < 2000; ++i) {
        s.set_mine(i % 2 ? "A" : "B");
        s.set_peer("p", i % 3 ? "a" : "b");
        s.set_dir({"Funk 1", std::to_string(i)});
    }
    stop = true;
    // The join comes before the final check, which expects two names because set_dir replaces the
    // directory instead of adding to it.
    reader.join();
    EXPECT_EQ(s.dir().size(), 2u);
}
