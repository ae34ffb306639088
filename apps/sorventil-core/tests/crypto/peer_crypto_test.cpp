// The handshake between two registries in one process, who initiates, the error paths of the
// handshake steps, and what begin, remove and a second hello do to existing sessions.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sorventil/crypto.hpp"

namespace {

using namespace sorventil;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Runs begin → on_hello → on_reply between a (the smaller id) and b.
void handshake(PeerCrypto& a, PeerCrypto& b) {
    // Only the smaller id may begin, so swapped arguments fail at the first assertion. A failed
    // ASSERT ends this helper but not the test that called it.
    auto hello = a.begin(b.my_id());
    ASSERT_TRUE(hello);
    auto reply = b.on_hello(a.my_id(), *hello);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(a.on_reply(b.my_id(), *reply));
}

// Needs a finished session on both sides. Testing both directions matters because a mix-up of the
// sending and receiving keys could leave one of them working.
void expect_talking(PeerCrypto& a, PeerCrypto& b) {
    const auto to_b = a.seal(b.my_id(), text("hi b"));
    ASSERT_TRUE(to_b);
    EXPECT_EQ(b.open(a.my_id(), *to_b), text("hi b"));
    const auto to_a = b.seal(a.my_id(), text("hi a"));
    ASSERT_TRUE(to_a);
    EXPECT_EQ(a.open(b.my_id(), *to_a), text("hi a"));
}

TEST(PeerCrypto, HandshakeBetweenTwoRegistries) {
    PeerCrypto a("a"), b("b");
    EXPECT_EQ(b.begin("a"), std::nullopt);
    auto hello = a.begin("b");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kem_pk.size(), kMlKemEncapsKeyBytes);
    EXPECT_FALSE(a.is_secure("b")); // a pending handshake does not count

    // The two sides become secure at different moments: the responder has its session as soon as
    // it has produced the reply, the initiator only once it has accepted that reply.
    auto reply = b.on_hello("a", *hello);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kem_ct.size(), kMlKemCiphertextBytes);
    EXPECT_TRUE(b.is_secure("a"));
    ASSERT_TRUE(a.on_reply("b", *reply));
    EXPECT_TRUE(a.is_secure("b"));
    expect_talking(a, b);
}

TEST(PeerCrypto, ByteWiseSmallerIdInitiates) {
    struct Case {
        std::string smaller, greater;
    };
    // The pairs pin down the ordering: a prefix comes before the longer id, \"Z\" (0x5a) before
    // \"a\" (0x61) whatever a locale says, and \"z\" (0x7a) before 0xc3, which a signed char
    // comparison would turn round. An empty id precedes the others.
    const Case cases[] = {{"ab", "abc"}, {"a", "b"}, {"Z", "a"}, {"z", "\xc3\xa9"}, {"", "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smaller + " < " + c.greater);
        EXPECT_TRUE(id_less(c.smaller, c.greater));
        EXPECT_FALSE(id_less(c.greater, c.smaller));
        PeerCrypto small(c.smaller), big(c.greater);
        EXPECT_EQ(big.begin(c.smaller), std::nullopt);
        handshake(small, big);
        expect_talking(small, big);
    }
    // The order is strict: of two equal ids neither is the smaller, so neither would be chosen to
    // initiate.
    EXPECT_FALSE(id_less("same", "same"));
}

TEST(PeerCrypto, HelloFromGreaterIdIsIgnored) {
    PeerCrypto a("a"), c("c");
    auto hello = a.begin("c");
    ASSERT_TRUE(hello);
    // The hello is well formed, being a's own, so the order of the ids is the only ground for
    // ignoring it: c is greater than a and may not initiate towards it.
    EXPECT_EQ(a.on_hello("c", *hello), std::nullopt);
    EXPECT_FALSE(a.is_secure("c"));
}

TEST(PeerCrypto, BadHelloLeavesExistingSessionInPlace) {
    PeerCrypto a("a"), b("b");
    handshake(a, b);
    // The key is one byte short, so responding fails. The old session may be replaced only after a
    // response has succeeded; otherwise a malformed hello could cut off a working peer.
    Hello bad{Bytes(kMlKemEncapsKeyBytes - 1, 0), {}};
    EXPECT_EQ(b.on_hello("a", bad), std::nullopt);
    EXPECT_TRUE(b.is_secure("a"));
    expect_talking(a, b);
}

TEST(PeerCrypto, ReplyTwiceOrUnsolicited) {
    PeerCrypto a("a"), b("b");
    auto hello = a.begin("b");
    auto reply = b.on_hello("a", *hello);
    EXPECT_TRUE(a.on_reply("b", *reply));
    // The first reply used up the pending handshake, so the repeat finds nothing to finish. It
    // must return false without touching the session, which the traffic at the end confirms.
    EXPECT_FALSE(a.on_reply("b", *reply));
    EXPECT_FALSE(b.on_reply("a", *reply)); // b never started a handshake
    expect_talking(a, b);
}

TEST(PeerCrypto, FailedFinishLeavesNeitherSessionNorHandshake) {
    PeerCrypto a("a"), b("b");
    auto hello = a.begin("b");
    auto reply = b.on_hello("a", *hello);
    Reply truncated = *reply;
    truncated.kem_ct.pop_back();
    EXPECT_FALSE(a.on_reply("b", truncated));
    EXPECT_FALSE(a.is_secure("b"));
    // Even the correct reply comes too late now: finishing consumes the initiator's state whether
    // it succeeds or not, so a has to begin again.
    EXPECT_FALSE(a.on_reply("b", *reply)); // the handshake was consumed
}

TEST(PeerCrypto, BeginDropsSessionAtOnceAndNewHandshakeReplacesIt) {
    PeerCrypto a("a"), b("b");
    handshake(a, b);
    // Sealed before the second handshake, while b still holds the first keys; it is opened at the
    // end to show that those keys are gone from a.
    const auto old_sealed = b.seal("a", text("old"));
    auto hello = a.begin("b");
    ASSERT_TRUE(hello);
    EXPECT_FALSE(a.is_secure("b"));
    // Between begin and the reply there is no session to send with: seal returns nothing rather
    // than falling back on the old keys.
    EXPECT_EQ(a.seal("b", text("x")), std::nullopt);
    // The responder keeps its old session until the new hello is answered.
    EXPECT_TRUE(b.is_secure("a"));
    auto reply = b.on_hello("a", *hello);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(a.on_reply("b", *reply));
    expect_talking(a, b);
    EXPECT_EQ(a.open("b", *old_sealed), std::nullopt); // sealed under the replaced keys
}

TEST(PeerCrypto, RemoveDropsSessionAndPendingHandshake) {
    PeerCrypto a("a"), b("b");
    handshake(a, b);
    a.remove("b");
    EXPECT_FALSE(a.is_secure("b"));
    EXPECT_EQ(a.seal("b", text("x")), std::nullopt);
    // Removal is local. b has not heard of it and still seals, but a no longer has the keys to
    // open the message.
    EXPECT_EQ(a.open("b", *b.seal("a", text("x"))), std::nullopt);

    // Second half: the removal now falls between hello and reply, so it is a pending handshake
    // that has to vanish, and the valid reply is refused.
    auto hello = a.begin("b");
    auto reply = b.on_hello("a", *hello);
    a.remove("b");
    EXPECT_FALSE(a.on_reply("b", *reply));
    a.remove("nobody"); // harmless
}

TEST(PeerCrypto, SealAndOpenWithoutSession) {
    PeerCrypto a("a");
    EXPECT_EQ(a.seal("b", text("x")), std::nullopt);
    EXPECT_EQ(a.open("b", Bytes(40, 0)), std::nullopt);
    // Asked last on purpose: the failed seal and open must not have created an entry that counts
    // as a session.
    EXPECT_FALSE(a.is_secure("b"));
}

TEST(Handshake, StepErrorsCarryTheirMessages) {
    // This initiator stays unfinished until the end of the test, because finish consumes it. Its
    // hello serves as the template for the damaged ones.
    auto [initiator, hello] = Initiator::start("a", "b");
    auto ok = respond("a", "b", hello);
    ASSERT_TRUE(ok.ok());
    const Reply good = ok->first;

    struct HelloCase {
        const char* name;
        void (*mutate)(Hello&);
        const char* message;
    };
    // Wrong lengths and a bad coefficient give different messages. The coefficient is 12 bits,
    // little-endian: 0xff plus 256 times the low four bits of the next byte, 255 + 15 * 256 =
    // 4095, against q = 3329.
    const HelloCase hello_cases[] = {
        {"short key", [](Hello& h) { h.kem_pk.pop_back(); }, "bad ML-KEM enc key length"},
        {"long key", [](Hello& h) { h.kem_pk.push_back(0); }, "bad ML-KEM enc key length"},
        // The first coefficient becomes 4095, which is not below q.
        {"coefficient out of range", [](Hello& h) { h.kem_pk[0] = 0xff, h.kem_pk[1] |= 0x0f; },
         "ML-KEM encapsulate failed"},
        {"small-order X25519 key", [](Hello& h) { h.x_pk.fill(0); }, "X25519 key agreement failed"},
    };
    for (const auto& c : hello_cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so the changes do not add up from one case to the next.
        Hello h = hello;
        c.mutate(h);
        auto r = respond("a", "b", h);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
    }

    struct ReplyCase {
        const char* name;
        void (*mutate)(Reply&, Initiator&);
        const char* message;
    };
    // The mutators also get the initiator because one case damages the key it holds: byte 1200
    // lies 48 bytes into the encapsulation key embedded from byte 1152 on.
    const ReplyCase reply_cases[] = {
        {"short ciphertext", [](Reply& r, Initiator&) { r.kem_ct.pop_back(); },
         "bad ML-KEM ciphertext length"},
        {"long ciphertext", [](Reply& r, Initiator&) { r.kem_ct.push_back(0); },
         "bad ML-KEM ciphertext length"},
        // A decapsulation key whose embedded encapsulation key does not match its hash.
        {"damaged key", [](Reply&, Initiator& i) { i.kem_dk[1200] ^= 1; }, "ML-KEM decapsulate failed"},
        {"small-order X25519 key", [](Reply& r, Initiator&) { r.x_pk.fill(0); },
         "X25519 key agreement failed"},
    };
    for (const auto& c : reply_cases) {
        SCOPED_TRACE(c.name);
        // A fresh handshake for each case, since finish takes the initiator as an rvalue and
        // cannot be run on it twice.
        auto [ini, h] = Initiator::start("a", "b");
        auto resp = respond("a", "b", h);
        ASSERT_TRUE(resp.ok());
        Reply r = resp->first;
        c.mutate(r, ini);
        auto s = std::move(ini).finish(r);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, c.message);
    }

    // A ciphertext for another key still decapsulates (to the implicit-rejection key): the
    // handshake "succeeds" with keys that simply do not match the peer's.
    auto s = std::move(initiator).finish(good);
    ASSERT_TRUE(s.ok());
    // The reply answers this initiator's own hello, so its session and the responder's, kept in
    // ok->second, hold matching keys, and what one seals the other opens.
    EXPECT_EQ(ok->second.open(s->seal(text("x"))), text("x"));
}

TEST(PeerCrypto, ConcurrentHandshakesAndTrafficWithManyPeers) {
    // The hub is the one registry that all threads share; each peer is used by a single thread.
    // Being declared first, it also outlives the threads.
    PeerCrypto hub("m");
    std::vector<std::unique_ptr<PeerCrypto>> peers;
    for (const char* id : {"a", "b", "c", "x", "y", "z"}) // both sides of the hub's id initiate
        peers.push_back(std::make_unique<PeerCrypto>(id));
    std::vector<std::thread> threads;
    for (auto& p : peers)
        threads.emplace_back([&hub, &p] {
            PeerCrypto& small = id_less(hub.my_id(), p->my_id()) ? hub : *p;
            // Whichever of the two was not chosen as small; comparing addresses avoids a second
            // look at the ids.
            PeerCrypto& big = &small == &hub ? *p : hub;
            handshake(small, big);
            // Traffic goes on while other threads may still be shaking hands through the hub, so a
            // session must not be disturbed by changes to another peer's. That makes 100 messages
            // per peer and 600 in all.
            for (int i = 0; i < 50; ++i)
                expect_talking(small, big);
        });
    // All threads must be done before the final check, as they refer to the hub and to the
    // elements of peers.
    for (auto& t : threads)
        t.join();
    for (auto& p : peers)
        EXPECT_TRUE(hub.is_secure(p->my_id()));
}

} // namespace
