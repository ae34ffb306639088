// Audio frames under room keys: the two frame formats, the three key slots and how staging and
// promoting move keys between them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sorventil/crypto.hpp"

namespace {

using namespace sorventil;

// Each call makes fresh random key bytes, even for the same generation and creator. A test that
// needs the same key twice must copy the RoomKey.
RoomKey key_of(std::uint32_t gen, std::string creator) {
    return RoomKey::generate(gen, std::move(creator));
}

// Compares the key bytes too, because two keys can share generation and creator and still differ.
bool same_key(const RoomKey& a, const RoomKey& b) {
    return a.gen == b.gen && a.creator == b.creator && std::ranges::equal(a.key.span(), b.key.span());
}

// A sender whose send slot holds `key`.
Bytes sealed_frame(const RoomKey& key, std::string_view sender, const Bytes& payload) {
    // Staging has to come first, since promote only finds keys in the current or previous slot. A
    // new RoomAudio per call means any generation is accepted, whatever was sealed before.
    RoomAudio tx;
    tx.stage(key);
    tx.promote(key.gen);
    return tx.seal_outbound(sender, payload);
}

const Bytes kOpus = {0xfc, 0xff, 0xfe, 0x01, 0x02, 0x03, 0x04, 0x05};

TEST(RoomAudio, WithoutSendKeyFramesGoOutUnsealed) {
    RoomAudio audio;
    // A leading 0x00 marks an unsealed frame and the payload follows as it is, so an empty payload
    // still gives one byte.
    EXPECT_EQ(audio.seal_outbound("alice", Bytes{0x0a, 0x0b, 0x0c}), Bytes({0x00, 0x0a, 0x0b, 0x0c}));
    EXPECT_EQ(audio.seal_outbound("alice", {}), Bytes({0x00}));
    // Staging alone does not make a send key.
    audio.stage(key_of(1, "alice"));
    EXPECT_FALSE(audio.has_send());
    EXPECT_EQ(audio.seal_outbound("alice", Bytes{0x0a}), Bytes({0x00, 0x0a}));
}

TEST(RoomAudio, SealedFrameLayout) {
    // Four different bytes in the generation make its big-endian order visible in the frame.
    const RoomKey key = key_of(0x01020304, "alice");
    const Bytes a = sealed_frame(key, "alice", kOpus);
    const Bytes b = sealed_frame(key, "alice", kOpus);
    // The 33 extra bytes are 1 for the format, 4 for the generation, 12 for the nonce and 16 for
    // the tag, so the 8-byte payload gives 41.
    ASSERT_EQ(a.size(), kOpus.size() + 33);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 5), Bytes({0x01, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_NE(Bytes(a.begin() + 5, a.begin() + 17), Bytes(b.begin() + 5, b.begin() + 17)); // fresh nonces
    // The part after the generation is exactly what RoomKey::open_audio takes.
    EXPECT_EQ(key.open_audio("alice", std::span(a).subspan(5)), kOpus);
}

TEST(RoomAudio, MalformedAndUnsealedFrames) {
    RoomAudio rx;
    const RoomKey key = key_of(7, "k");
    // Receiving needs only a staged key; nothing is promoted on this side.
    rx.stage(key);
    const Bytes good = sealed_frame(key, "alice", kOpus);
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<Bytes> expected;
    };
    // A sealed frame needs at least 28 bytes after the 5-byte header: nonce and tag. The cuts at
    // 21 and 32 leave 16 and 27. A lone 0x00 is a valid empty payload, which is not the same as
    // nullopt.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"unsealed empty payload", {0x00}, Bytes{}},
        {"unsealed payload", {0x00, 0x05, 0x06}, Bytes({0x05, 0x06})},
        {"unknown format", {0x02, 0x00, 0x00, 0x00, 0x07, 0x01}, std::nullopt},
        {"generation cut short", {0x01, 0x00, 0x00, 0x00}, std::nullopt},
        {"generation only", {0x01, 0x00, 0x00, 0x00, 0x07}, std::nullopt},
        {"16 bytes after generation", Bytes(good.begin(), good.begin() + 21), std::nullopt},
        {"one byte short of a tag", Bytes(good.begin(), good.begin() + 32), std::nullopt},
        {"sealed", good, kOpus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rx.open_inbound("alice", c.frame), c.expected);
    }
}

TEST(RoomAudio, TamperedFrameOrWrongSenderOpensToNothing) {
    RoomAudio rx;
    const RoomKey key = key_of(3, "k");
    rx.stage(key);
    const Bytes frame = sealed_frame(key, "alice", kOpus);
    EXPECT_EQ(rx.open_inbound("alice", frame), kOpus);
    // The sender's name is part of the associated data, so a frame opens only under the exact name
    // it was sealed for, case included.
    EXPECT_EQ(rx.open_inbound("bob", frame), std::nullopt);
    EXPECT_EQ(rx.open_inbound("alicE", frame), std::nullopt);
    // In this 41-byte frame the positions are 5, 12, 19, 26, 33 and 40: two in the nonce, one in
    // the ciphertext and three in the tag. The header is left alone so that the right key is still
    // tried and authentication has to fail.
    for (std::size_t pos = 5; pos < frame.size(); pos += 7) {
        SCOPED_TRACE(pos);
        Bytes bad = frame;
        bad[pos] ^= 0x10;
        EXPECT_EQ(rx.open_inbound("alice", bad), std::nullopt);
    }
}

TEST(RoomAudio, UnknownGenerationOpensToNothingAndChangesNothing) {
    RoomAudio rx;
    const RoomKey key = key_of(3, "k");
    rx.stage(key);
    Bytes frame = sealed_frame(key, "alice", kOpus);
    // Index 4 is the lowest byte of the big-endian generation, so this turns 3 into 9.
    frame[4] = 9; // generation 9: no slot holds it
    EXPECT_EQ(rx.open_inbound("alice", frame), std::nullopt);
    EXPECT_EQ(rx.generation(), 3u);
    EXPECT_TRUE(same_key(*rx.current(), key));
    EXPECT_FALSE(rx.has_send());
}

// generation() and current() follow staging, while sending_generation() and has_send() change only
// with promote.
TEST(RoomAudio, StagingIntoEmptyAndQueries) {
    RoomAudio audio;
    EXPECT_EQ(audio.generation(), std::nullopt);
    EXPECT_EQ(audio.current(), std::nullopt);
    const RoomKey key = key_of(4, "k");
    EXPECT_TRUE(audio.stage(key));
    EXPECT_EQ(audio.generation(), 4u);
    EXPECT_TRUE(same_key(*audio.current(), key));
    EXPECT_EQ(audio.sending_generation(), std::nullopt);
    EXPECT_FALSE(audio.has_send());
    audio.promote(4);
    EXPECT_EQ(audio.sending_generation(), 4u);
    EXPECT_TRUE(audio.has_send());
}

// A key replaces the current one if its generation is higher, or if the generation is equal and
// its creator sorts lower. Two creators' keys of one generation therefore leave the same key
// current in whichever order they arrive.
TEST(RoomAudio, StageAcceptsNewerGenerationsAndSmallerCreatorsOnly) {
    const RoomKey current = key_of(5, "k");
    RoomKey same_copy = current;
    struct Case {
        const char* name;
        RoomKey key;
        bool accepted;
    };
    // The empty creator sorts before "k". Generation 0x80000000 would be negative as a signed
    // 32-bit number and lose to 5, so its acceptance pins the unsigned comparison.
    const Case cases[] = {
        {"equal generation, greater creator", key_of(5, "m"), false},
        {"equal generation, smaller creator", key_of(5, "c"), true},
        {"equal generation, prefix creator", key_of(5, ""), true},
        {"identical copy", same_copy, false},
        {"same creator, new key bytes", key_of(5, "k"), false},
        {"older generation", key_of(4, "a"), false},
        {"newer generation, greater creator", key_of(6, "z"), true},
        {"unsigned comparison", key_of(0x80000000u, "z"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomAudio audio;
        ASSERT_TRUE(audio.stage(current));
        EXPECT_EQ(audio.stage(c.key), c.accepted);
        EXPECT_TRUE(same_key(*audio.current(), c.accepted ? c.key : current));
        // The displaced key stays usable in the previous slot.
        const Bytes old_frame = sealed_frame(current, "alice", kOpus);
        // Holds in the rejected cases too, where the original key simply remains current.
        EXPECT_EQ(audio.open_inbound("alice", old_frame), kOpus);
    }
}

TEST(RoomAudio, TwoNewestGenerationsOpen) {
    const RoomKey g1 = key_of(1, "k"), g2 = key_of(2, "k"), g3 = key_of(3, "k");
    RoomAudio rx, tx;
    ASSERT_TRUE(rx.stage(g1));
    ASSERT_TRUE(rx.stage(g2));
    ASSERT_TRUE(tx.stage(g1));
    ASSERT_TRUE(tx.stage(g2));
    tx.promote(2);
    // Sealed by a separate sender because tx has already promoted generation 2.
    const Bytes f1 = sealed_frame(g1, "alice", kOpus);
    const Bytes f2 = tx.seal_outbound("alice", kOpus);
    EXPECT_EQ(f2[4], 2);
    EXPECT_EQ(rx.open_inbound("alice", f1), kOpus);
    EXPECT_EQ(rx.open_inbound("alice", f2), kOpus);
    // Staging g3 moves g2 into the previous slot and pushes g1 out, so f1 stops opening while f2
    // still does.
    ASSERT_TRUE(rx.stage(g3));
    EXPECT_EQ(rx.open_inbound("alice", f1), std::nullopt);
    EXPECT_EQ(rx.open_inbound("alice", f2), kOpus);
    EXPECT_EQ(rx.open_inbound("alice", sealed_frame(g3, "alice", kOpus)), kOpus);
}

// A frame carries the generation but not the creator, so both slots can match it and only
// authentication tells which key is right.
TEST(RoomAudio, SameGenerationFromTwoCreatorsBothOpen) {
    const RoomKey k5 = key_of(5, "k"), c5 = key_of(5, "c");
    RoomAudio rx;
    ASSERT_TRUE(rx.stage(k5));
    ASSERT_TRUE(rx.stage(c5)); // current (c, 5), previous (k, 5)
    // The current key has the right generation but fails; the previous one is tried.
    EXPECT_EQ(rx.open_inbound("alice", sealed_frame(k5, "alice", kOpus)), kOpus);
    EXPECT_EQ(rx.open_inbound("alice", sealed_frame(c5, "alice", kOpus)), kOpus);
}

TEST(RoomAudio, PromoteTakesCurrentOrPreviousAndIgnoresUnknownGenerations) {
    const RoomKey g1 = key_of(1, "k"), g2 = key_of(2, "k");
    // Each receiver holds a single key, so which of them opens a frame shows which key tx sealed
    // it with.
    RoomAudio tx, rx1, rx2;
    rx1.stage(g1);
    rx2.stage(g2);
    tx.stage(g1);
    tx.stage(g2);

    tx.promote(1); // from the previous slot
    EXPECT_EQ(tx.sending_generation(), 1u);
    EXPECT_EQ(rx1.open_inbound("me", tx.seal_outbound("me", kOpus)), kOpus);

    tx.promote(7); // neither slot: the send key stays
    EXPECT_EQ(tx.sending_generation(), 1u);
    EXPECT_EQ(rx1.open_inbound("me", tx.seal_outbound("me", kOpus)), kOpus);

    tx.promote(2);
    EXPECT_EQ(tx.sending_generation(), 2u);
    EXPECT_EQ(rx2.open_inbound("me", tx.seal_outbound("me", kOpus)), kOpus);
    // rx1 holds only generation 1, so this failure confirms that the send key really changed.
    EXPECT_EQ(rx1.open_inbound("me", tx.seal_outbound("me", kOpus)), std::nullopt);
}

TEST(RoomKey, AssociatedDataAndPayloadSealing) {
    EXPECT_EQ(room_aad("bob"), Bytes({0x01, 'b', 'o', 'b'}));
    EXPECT_EQ(room_aad(""), Bytes({0x01}));
    const RoomKey key = key_of(1, "k");
    const Bytes sealed = key.seal_audio("bob", kOpus);
    // Without the frame header the overhead is 28 bytes: a 12-byte nonce in front and a 16-byte
    // tag behind.
    ASSERT_EQ(sealed.size(), kOpus.size() + 28);
    EXPECT_EQ(key.open_audio("bob", sealed), kOpus);
    EXPECT_EQ(key.open_audio("bo", sealed), std::nullopt);
    EXPECT_EQ(key_of(1, "k").open_audio("bob", sealed), std::nullopt); // another random key
    // The lengths are nothing at all, one byte short of a nonce, a nonce alone, and one byte short
    // of the 28-byte minimum.
    for (std::size_t len : {0, 11, 12, 27})
        EXPECT_EQ(key.open_audio("bob", std::span(sealed).first(len)), std::nullopt);
    EXPECT_EQ(key.open_audio("bob", key.seal_audio("bob", {})), Bytes{});
}

// Nonces are drawn from a per-thread buffer; a forked child must not repeat the parent's.
TEST(RoomKey, ForkedChildDrawsOtherNonces) {
    const RoomKey key = key_of(1, "k");
    (void)key.seal_audio("a", kOpus); // fills this thread's buffer
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Bytes sealed = key.seal_audio("a", kOpus);
        // The first 12 bytes of the sealed payload are the nonce, which is all the parent needs to
        // compare.
        const bool written = write(fds[1], sealed.data(), 12) == 12;
        // _exit skips exit handlers and stdio flushing, so the child neither runs on into the test
        // framework nor prints the parent's buffered output again.
        _exit(written ? 0 : 1);
    }
    // With its own write end closed, the parent's read sees end of file if the child dies before
    // writing, instead of blocking forever.
    close(fds[1]);
    // Sealed after the fork, so this nonce comes from the same buffer position the child
    // inherited; a plainly copied buffer would give both processes the same one.
    const Bytes mine = key.seal_audio("a", kOpus);
    Bytes theirs(12);
    EXPECT_EQ(read(fds[0], theirs.data(), 12), 12);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(Bytes(mine.begin(), mine.begin() + 12), theirs);
}

// Sealing and opening keep working while keys are staged and promoted on another thread; a
// frame fails to open only once its generation has left both accepting slots.
TEST(RoomAudio, SealAndOpenWhileKeysRotate) {
    RoomAudio audio;
    // A send key must be in place before the loop starts, or the first frames would go out
    // unsealed and fail the 0x01 check.
    audio.stage(key_of(1, "k"));
    audio.promote(1);
    std::atomic<bool> done{false};
    std::thread rotate([&] {
        for (std::uint32_t gen = 2; gen <= 300; ++gen) {
            audio.stage(key_of(gen, "k"));
            audio.promote(gen);
        }
        done = true;
    });
    int opened = 0;
    // Runs until the rotation ends, but for at least 100 rounds, so some frames are opened even if
    // the other thread finishes first.
    for (int i = 0; !done || i < 100; ++i) {
        const Bytes frame = audio.seal_outbound("me", kOpus);
        ASSERT_EQ(frame[0], 0x01);
        // The top byte is widened before the shift, because shifting a promoted int by 24 could
        // reach its sign bit.
        const std::uint32_t gen = std::uint32_t{frame[1]} << 24 | frame[2] << 16 | frame[3] << 8 | frame[4];
        if (audio.open_inbound("me", frame) == kOpus) {
            ++opened;
        } else {
            // A frame of generation 7 still opens while 8 is current, since 7 is then in the
            // previous slot. It may fail only once 9 or later is current, and 7 + 1 < 9 holds from
            // there on.
            EXPECT_LT(gen + 1, *audio.generation());
        }
    }
    // Joining first guarantees that the last promotion, to 300, has happened before the final
    // check.
    rotate.join();
    EXPECT_GT(opened, 0);
    EXPECT_EQ(audio.sending_generation(), 300u);
}

} // namespace
