// Sealed control messages: counters, the 64-counter replay window, tampering and lengths,
// and the key derivation's dependence on ids and shared values.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sorventil/crypto.hpp"

namespace {

using namespace sorventil;

struct Pair {
    Session initiator;
    Session responder;
};

// The two shared values differ so that swapping them in derive changes the result.
const std::array<std::uint8_t, 32> kXShared = {1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::array<std::uint8_t, 32> kKemShared = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// The public-key fields hold constant filler: derive is handed the shared values directly, so no
// key agreement runs in these tests.
Hello test_hello() {
    Hello h;
    h.kem_pk.assign(kMlKemEncapsKeyBytes, 0x11);
    h.x_pk.fill(0x22);
    return h;
}

Reply test_reply() {
    Reply r;
    r.x_pk.fill(0x33);
    r.kem_ct.assign(kMlKemCiphertextBytes, 0x44);
    return r;
}

// One flipped bit in the last ciphertext byte is enough to give a different transcript.
Reply test_reply_with_other_ct() {
    Reply r = test_reply();
    r.kem_ct.back() ^= 1;
    return r;
}

// Both sides get the same ids in the same order, the same shared values and the same messages;
// only the role flag differs, and it decides which key each side sends with.
Pair make_pair() {
    const Hello h = test_hello();
    const Reply r = test_reply();
    return {derive(true, kXShared, kKemShared, "alice", "bob", h, r),
            derive(false, kXShared, kKemShared, "alice", "bob", h, r)};
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(Session, BothDirectionsOpenAndKeysDifferPerDirection) {
    auto [a, b] = make_pair();
    EXPECT_EQ(b.open(a.seal(text("to bob"))), text("to bob"));
    EXPECT_EQ(a.open(b.seal(text("to alice"))), text("to alice"));
    // A side cannot open what it sealed itself: each direction has its own key and nonce prefix.
    EXPECT_EQ(a.open(a.seal(text("echo"))), std::nullopt);
    EXPECT_NE(a.send_prefix, a.recv_prefix);
    EXPECT_FALSE(std::ranges::equal(a.send_key.span(), a.recv_key.span()));
}

TEST(Session, SealedLayoutIsCounterCiphertextTag) {
    auto [a, b] = make_pair();
    const Bytes plain = text("hello");
    for (std::uint64_t expected = 0; expected < 3; ++expected) {
        const Bytes sealed = a.seal(plain);
        // The overhead is 24 bytes: an 8-byte big-endian counter in front and a 16-byte tag at the
        // end.
        ASSERT_EQ(sealed.size(), 8 + plain.size() + 16);
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 8),
                  Bytes({0, 0, 0, 0, 0, 0, 0, std::uint8_t(expected)}));
    }
    // send_ctr holds the next counter to use, so it is 3 after counters 0, 1 and 2.
    EXPECT_EQ(a.send_ctr, 3u);
}

TEST(Session, FirstMessageOpensOnceThenIsAReplay) {
    auto [a, b] = make_pair();
    const Bytes first = a.seal(text("one"));
    EXPECT_EQ(b.open(first), text("one"));
    EXPECT_EQ(b.open(first), std::nullopt);
    // A recv_max of 0 also describes a session that has received nothing. Bit 0 of the window
    // tells the two apart: it is 0 before the first message and 1 after it.
    EXPECT_EQ(b.recv_max, 0u);
    EXPECT_EQ(b.recv_window, 1u);
}

// Messages 0..120 are sealed up front and delivered in the order a case gives.
struct WindowCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> deliveries; // counter, accepted
    std::uint64_t recv_max;
    std::uint64_t recv_window;
};

class ReplayWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindow, AcceptsAndRejectsAsTheWindowSays) {
    auto [a, b] = make_pair();
    std::vector<Bytes> sealed;
    // Each seal uses the next counter starting at 0, so the index into sealed is also the
    // message's counter.
    for (int i = 0; i <= 120; ++i)
        sealed.push_back(a.seal(text("m" + std::to_string(i))));
    for (const auto& [ctr, accepted] : GetParam().deliveries) {
        SCOPED_TRACE(ctr);
        const auto opened = b.open(sealed[ctr]);
        EXPECT_EQ(opened.has_value(), accepted);
        if (opened) {
            EXPECT_EQ(*opened, text("m" + std::to_string(ctr)));
        }
    }
    EXPECT_EQ(b.recv_max, GetParam().recv_max);
    EXPECT_EQ(b.recv_window, GetParam().recv_window);
}

// In the long jump, 80 - 5 = 75 shifts out the mark for 5. Counter 17 (d = 63) is then accepted,
// 16 (d = 64) is too old, 5 is refused for its age although its mark is gone, and 79 sets bit 1.
// In the last case a shift of 63 moves the mark for counter 0 to bit 63, where the repeat is still
// caught.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayWindow,
    ::testing::Values(
        WindowCase{"InOrderThenRepeats", {{0, true}, {1, true}, {2, true}, {1, false}, {2, false}}, 2, 0b111},
        WindowCase{
            "OutOfOrderWithinWindow", {{3, true}, {1, true}, {2, true}, {0, true}, {1, false}}, 3, 0b1111},
        // d = 63 is the oldest counter still inside the window, d = 64 is outside.
        WindowCase{
            "EdgeOfWindow", {{100, true}, {37, true}, {37, false}, {36, false}}, 100, 1 | (1ULL << 63)},
        // A jump of 75 ≥ 64 leaves only the new highest counter marked.
        WindowCase{"LongJumpClearsWindow",
                   {{5, true}, {80, true}, {17, true}, {16, false}, {5, false}, {79, true}},
                   80,
                   0b11 | (1ULL << 63)},
        WindowCase{"JumpOf63KeepsOldestBit", {{0, true}, {63, true}, {0, false}}, 63, 1 | (1ULL << 63)}),
    [](const auto& info) { return info.param.name; });

TEST(Session, TamperedMessageIsRejectedWithoutStateChangeAndOriginalStillOpens) {
    auto [a, b] = make_pair();
    // Accepting counter 0 first gives the session a non-empty state that a wrongly applied update
    // would disturb.
    ASSERT_TRUE(b.open(a.seal(text("warm up"))));
    const Bytes sealed = a.seal(text("a message of some length"));
    // Positions 0 and 7 are the ends of the counter, 8 and 20 lie in the ciphertext, and the last
    // byte belongs to the tag. Flipping 0x04 in byte 7 turns counter 1 into 5, which would raise
    // recv_max if the window moved before authentication.
    for (std::size_t pos :
         {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{20}, sealed.size() - 1}) {
        SCOPED_TRACE(pos);
        Bytes bad = sealed;
        bad[pos] ^= 0x04;
        const auto max_before = b.recv_max, window_before = b.recv_window;
        EXPECT_EQ(b.open(bad), std::nullopt);
        EXPECT_EQ(b.recv_max, max_before);
        EXPECT_EQ(b.recv_window, window_before);
    }
    // Still opens because none of the failed attempts marked counter 1 as used.
    EXPECT_EQ(b.open(sealed), text("a message of some length"));
}

TEST(Session, ShortInputsOpenToNothingAndAnEmptyPlaintextOpens) {
    auto [a, b] = make_pair();
    const Bytes empty_sealed = a.seal({});
    ASSERT_EQ(empty_sealed.size(), 24u);
    for (std::size_t len = 0; len < 24; ++len) {
        SCOPED_TRACE(len);
        EXPECT_EQ(b.open(std::span(empty_sealed).first(len)), std::nullopt);
    }
    // The window is still empty, so the truncated copies have not used up counter 0 and the full
    // message can open.
    EXPECT_EQ(b.recv_window, 0u);
    EXPECT_EQ(b.open(empty_sealed), Bytes{});
}

TEST(Derive, IdsAndSharedValuesMustMatchOnBothSides) {
    const Hello h = test_hello();
    const Reply r = test_reply();
    Session a = derive(true, kXShared, kKemShared, "alice", "bob", h, r);
    struct Variant {
        const char* name;
        Session responder;
    };
    // Each responder differs from the matching one in a single respect, so each failure can be put
    // down to that input.
    Variant variants[] = {
        {"swapped ids", derive(false, kXShared, kKemShared, "bob", "alice", h, r)},
        {"swapped shared values", derive(false, kKemShared, kXShared, "alice", "bob", h, r)},
        {"other transcript",
         derive(false, kXShared, kKemShared, "alice", "bob", h, test_reply_with_other_ct())},
    };
    for (auto& v : variants) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(v.responder.open(a.seal(text("x"))), std::nullopt);
    }
    Session good = derive(false, kXShared, kKemShared, "alice", "bob", h, r);
    // The three failed tries have moved the sender on to counter 3; a fresh receiver accepts that,
    // since gaps in the counter are allowed.
    EXPECT_EQ(good.open(a.seal(text("x"))), text("x"));
}

} // namespace

namespace {

TEST(Wiping, MovedFromSecretsAndSessionsHoldZeros) {
    const std::array<std::uint8_t, 4> raw = {1, 2, 3, 4};
    SecretBytes<4> a(raw);
    SecretBytes<4> b(std::move(a));
    // Reading the moved-from object is deliberate: the move has to wipe its source as well as copy
    // the bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(a.data(), a.data() + 4), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(b.data(), b.data() + 4),
              std::vector<std::uint8_t>(raw.begin(), raw.end()));
    SecretBytes<4> c;
    // Move assignment is a separate path from move construction and has to wipe its source too.
    c = std::move(b);
    EXPECT_EQ(std::vector<std::uint8_t>(b.data(), b.data() + 4), std::vector<std::uint8_t>(4, 0));

    auto [s, peer] = make_pair();
    // s names the member inside the pair, so this empties that session itself, and its keys can be
    // inspected below.
    Session moved = std::move(s);
    const std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(s.send_key.data(), s.send_key.data() + 32), zeros);
    EXPECT_EQ(std::vector<std::uint8_t>(s.recv_key.data(), s.recv_key.data() + 32), zeros);
    // The peer opening this message shows that the keys arrived intact in the new session.
    EXPECT_EQ(peer.open(moved.seal(text("still works"))), text("still works"));
}

} // namespace
