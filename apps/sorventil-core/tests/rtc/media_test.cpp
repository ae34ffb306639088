// The audio path around the stack's element graph, without a network: the RTP we write, what the
// receiving side keeps, libsrtp2 refusing forged and replayed packets, and the start-up check.

#include <gtest/gtest.h>

#include "media_check.hpp"
#include "rtp.hpp"
#include "srtp.hpp"

#include <array>
#include <vector>

namespace {
using namespace sorventil::rtc;
using namespace std::chrono_literals;

constexpr std::uint32_t kSsrc = 0x11223344;

std::array<std::uint8_t, srtp::kMasterLength> test_key(std::uint8_t seed) {
    std::array<std::uint8_t, srtp::kMasterLength> k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(seed + i * 13);
    return k;
}

// One packet as it travels: RTP, then (optionally) SRTP.
struct Wire {
    std::vector<std::uint8_t> bytes;
    std::span<const std::uint8_t> span() const { return bytes; }
};

Wire write(rtp::Writer& w, std::vector<std::uint8_t> payload, std::chrono::nanoseconds d = 20ms) {
    Wire p;
    p.bytes.resize(rtp::kHeader + payload.size() + srtp::kMaxTrailer);
    p.bytes.resize(w.write(payload, d, p.bytes.data()));
    return p;
}

std::uint16_t seq_of(const Wire& p) {
    return static_cast<std::uint16_t>(p.bytes[2] << 8 | p.bytes[3]);
}
std::uint32_t ts_of(const Wire& p) {
    return static_cast<std::uint32_t>(p.bytes[4]) << 24 | static_cast<std::uint32_t>(p.bytes[5]) << 16 |
           static_cast<std::uint32_t>(p.bytes[6]) << 8 | p.bytes[7];
}

TEST(RtpWriter, HeaderCarriesOurStreamAndTheMarkerOnlyFirst) {
    rtp::Writer w(kSsrc, 111, 48000, 500, 0xfffffc40);
    const Wire a = write(w, {1, 2, 3});
    const Wire b = write(w, {});
    ASSERT_EQ(a.bytes.size(), rtp::kHeader + 3);
    EXPECT_EQ(a.bytes[0], 0x80); // version 2, nothing else
    EXPECT_EQ(a.bytes[1], 0x80 | 111);
    EXPECT_EQ(b.bytes[1], 111);
    EXPECT_EQ(std::vector<std::uint8_t>(a.bytes.begin() + 8, a.bytes.begin() + 12),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(std::vector<std::uint8_t>(a.bytes.begin() + 12, a.bytes.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(b.bytes.size(), rtp::kHeader); // an empty frame is a header alone
    // The timestamp wraps like any 32-bit RTP timestamp.
    EXPECT_EQ(ts_of(a), 0xfffffc40u);
    EXPECT_EQ(ts_of(b), 0u);
}

// A keep-alive takes the next sequence number and the timestamp where the stream stands, never the
// marker, and is told apart from an empty audio frame (which must reach the track like any other).
TEST(RtpWriter, AKeepAliveTakesItsPlaceInTheStreamAndIsNoAudioFrame) {
    rtp::Writer w(kSsrc, 111, 48000, 500, 1000);
    auto keep_alive = [&] {
        Wire p;
        p.bytes.resize(rtp::kKeepAlive);
        EXPECT_EQ(w.write_keep_alive(p.bytes.data()), rtp::kKeepAlive);
        return p;
    };
    const Wire alive = keep_alive();
    const Wire a = write(w, {1, 2, 3});
    const Wire again = keep_alive();
    const Wire empty = write(w, {});
    EXPECT_EQ(alive.bytes[1], 111);
    EXPECT_EQ(a.bytes[1], 0x80 | 111); // the first frame still marks the start
    EXPECT_EQ((std::vector<std::uint16_t>{seq_of(alive), seq_of(a), seq_of(again), seq_of(empty)}),
              (std::vector<std::uint16_t>{500, 501, 502, 503}));
    EXPECT_EQ((std::vector<std::uint32_t>{ts_of(alive), ts_of(a), ts_of(again), ts_of(empty)}),
              (std::vector<std::uint32_t>{1000, 1000, 1960, 1960}));
    EXPECT_TRUE(rtp::is_keep_alive(alive.span()));
    EXPECT_TRUE(rtp::is_keep_alive(again.span()));
    EXPECT_FALSE(rtp::is_keep_alive(a.span()));
    EXPECT_FALSE(rtp::is_keep_alive(empty.span()));
    // A frame of four bytes whose last is 4 is audio too.
    EXPECT_FALSE(rtp::is_keep_alive(write(w, {0, 0, 0, 4}).span()));
}

TEST(RtpWriter, SequenceCountsOnAcrossTheWrapAndTimestampsFollowTheDurations) {
    rtp::Writer w(kSsrc, 96, 48000, 65533, 1000);
    std::vector<Wire> out;
    for (int i = 0; i < 5; ++i)
        out.push_back(write(w, {static_cast<std::uint8_t>(i)}));
    std::vector<std::uint16_t> seqs;
    for (auto& p : out)
        seqs.push_back(seq_of(p));
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65533, 65534, 65535, 0, 1}));
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(ts_of(out[i]) - ts_of(out[i - 1]), 960u);
    // Durations that are not whole ticks carry their remainder: 20 ms + 10 ns and 20 ms - 10 ns
    // make exactly two frames.
    rtp::Writer odd(kSsrc, 96, 48000, 0, 0);
    write(odd, {1}, std::chrono::nanoseconds(20'000'010));
    write(odd, {1}, std::chrono::nanoseconds(19'999'990));
    EXPECT_EQ(ts_of(write(odd, {1})), 1920u);
}

struct ReaderCase {
    const char* what;
    std::vector<std::uint16_t> arrive;
    std::vector<std::uint16_t> delivered;
};

class RtpReaderOrder : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RtpReaderOrder, DropsLateAndRepeatedPackets) {
    const auto& c = GetParam();
    rtp::Reader r;
    r.expect_payload_type(96);
    std::vector<std::uint16_t> got;
    for (auto seq : c.arrive) {
        rtp::Writer w(kSsrc, 96, 48000, seq, seq * 960u);
        const Wire p = write(w, {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8)});
        if (auto pk = r.take(p.span())) {
            EXPECT_EQ(pk->sequence, seq);
            EXPECT_EQ(pk->payload, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(seq),
                                                              static_cast<std::uint8_t>(seq >> 8)}));
            got.push_back(pk->sequence);
        }
    }
    EXPECT_EQ(got, c.delivered) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpReaderOrder,
    ::testing::Values(ReaderCase{"in order", {10, 11, 12}, {10, 11, 12}},
                      ReaderCase{"a gap is no reason to wait", {10, 13, 14}, {10, 13, 14}},
                      ReaderCase{"duplicate", {10, 11, 11, 12}, {10, 11, 12}},
                      ReaderCase{"late after a newer one", {10, 12, 11, 13}, {10, 12, 13}},
                      ReaderCase{"across the wrap", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
                      ReaderCase{"late across the wrap", {65535, 1, 0, 65534, 2}, {65535, 1, 2}},
                      ReaderCase{"duplicate right after the wrap", {65535, 0, 0, 1}, {65535, 0, 1}}));

TEST(RtpReader, KeepsOnlyRtpOfTheNegotiatedPayloadType) {
    rtp::Reader r;
    rtp::Writer opus(kSsrc, 111, 48000, 1, 0);
    EXPECT_FALSE(r.take(write(opus, {1}).span())) << "no payload type known yet";
    r.expect_payload_type(111);
    rtp::Writer other(kSsrc, 0, 8000, 5, 0);
    EXPECT_FALSE(r.take(write(other, {1}).span()));
    EXPECT_TRUE(r.take(write(opus, {1}).span()));
    // RTCP (a receiver report) and anything too short for a header are not RTP.
    const std::vector<std::uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
    EXPECT_FALSE(rtp::is_rtp(rr));
    EXPECT_TRUE(rtp::is_rtcp(rr));
    EXPECT_FALSE(r.take(std::vector<std::uint8_t>{0x80, 111, 0, 9}));
}

TEST(RtpReader, SkipsCsrcsExtensionAndPadding) {
    rtp::Reader r;
    r.expect_payload_type(111);
    // Two CSRCs, a one-word extension, payload {7, 8}, two bytes of padding.
    std::vector<std::uint8_t> p = {0xb2, 111,  0, 5, 0,    0,    0, 9,
                                   1,    2,    3, 4,                   // header, X and P set, CC 2
                                   0,    0,    0, 1, 0,    0,    0, 2, // CSRCs
                                   0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0, // extension of one word
                                   7,    8,    0, 2};                  // payload, padding
    auto pk = r.take(p);
    ASSERT_TRUE(pk);
    EXPECT_EQ(pk->payload, (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(pk->sequence, 5);
    EXPECT_EQ(pk->timestamp, 9u);
    // Lengths that point past the packet are refused, not read.
    std::vector<std::uint8_t> bad = p;
    bad.back() = 40;
    bad[3] = 6;
    EXPECT_FALSE(r.take(bad));
    std::vector<std::uint8_t> short_ext = {0x90, 111, 0, 7, 0, 0, 0, 1, 1, 2, 3, 4, 0xbe, 0xde, 0, 9};
    EXPECT_FALSE(r.take(short_ext));
}

TEST(RtpReader, ANewSsrcStartsTheOrderOver) {
    rtp::Reader r;
    r.expect_payload_type(96);
    rtp::Writer first(1, 96, 48000, 4000, 0), second(2, 96, 48000, 10, 0);
    EXPECT_TRUE(r.take(write(first, {1}).span()));
    EXPECT_TRUE(r.take(write(second, {1}).span())) << "a restarted sender begins anywhere";
    EXPECT_TRUE(r.take(write(second, {1}).span()));
}

// A sender and a receiver keyed alike, as the two ends of one DTLS handshake are.
struct SrtpPair {
    srtp::Session tx = *srtp::Session::make(test_key(3), srtp::Tag::sha1_80, srtp::Direction::outbound);
    srtp::Session rx = *srtp::Session::make(test_key(3), srtp::Tag::sha1_80, srtp::Direction::inbound);
    rtp::Writer w{kSsrc, 96, 48000, 65530, 0};

    Wire next(std::vector<std::uint8_t> payload) {
        Wire p = write(w, std::move(payload));
        const std::size_t len = p.bytes.size();
        p.bytes.resize(len + srtp::kMaxTrailer);
        p.bytes.resize(tx.protect(p.bytes.data(), len));
        return p;
    }
    // What the receiving side keeps of it: the RTP packet, or nothing.
    std::optional<std::vector<std::uint8_t>> open(Wire p) {
        const std::size_t n = rx.unprotect(p.bytes.data(), p.bytes.size());
        if (n == 0)
            return std::nullopt;
        p.bytes.resize(n);
        return p.bytes;
    }
};

TEST(Srtp, ProtectedPacketsOpenToTheSameBytesAcrossTheSequenceWrap) {
    SrtpPair s;
    rtp::Reader r;
    r.expect_payload_type(96);
    // 65530 .. 65535, then 0 .. 9: the receiver must follow the roll-over counter.
    for (int i = 0; i < 16; ++i) {
        const std::vector<std::uint8_t> payload(20 + i, static_cast<std::uint8_t>(i));
        Wire p = s.next(payload);
        EXPECT_EQ(p.bytes.size(), rtp::kHeader + payload.size() + 10); // the 80-bit tag
        auto opened = s.open(p);
        ASSERT_TRUE(opened) << "packet " << i;
        auto pk = r.take(*opened);
        ASSERT_TRUE(pk) << "packet " << i;
        EXPECT_EQ(pk->payload, payload);
        EXPECT_EQ(pk->sequence, static_cast<std::uint16_t>(65530 + i));
    }
}

TEST(Srtp, ForgedDamagedAndReplayedPacketsAreRefused) {
    SrtpPair s;
    const Wire first = s.next({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(s.open(first));
    EXPECT_FALSE(s.open(first)) << "a resent packet is a replay";

    const Wire second = s.next({9, 9, 9, 9});
    for (std::size_t at :
         {std::size_t{1}, std::size_t{3}, std::size_t{9}, rtp::kHeader, second.bytes.size() - 1}) {
        Wire bad = second;
        bad.bytes[at] ^= 0x01;
        EXPECT_FALSE(s.open(bad)) << "flipped bit in byte " << at;
    }
    Wire cut = second;
    cut.bytes.resize(cut.bytes.size() - 4);
    EXPECT_FALSE(s.open(cut)) << "a shortened tag";
    // Refused packets leave the session intact: the genuine one still opens, once.
    EXPECT_TRUE(s.open(second));
    EXPECT_FALSE(s.open(second));

    // Another key (another connection's) opens nothing.
    srtp::Session other = *srtp::Session::make(test_key(4), srtp::Tag::sha1_80, srtp::Direction::inbound);
    Wire third = s.next({5});
    EXPECT_EQ(other.unprotect(third.bytes.data(), third.bytes.size()), 0u);
}

TEST(Srtp, LatePacketsInsideTheWindowOpenAndOlderOnesDoNot) {
    SrtpPair s;
    std::vector<Wire> sent;
    for (int i = 0; i < 200; ++i)
        sent.push_back(s.next({static_cast<std::uint8_t>(i)}));
    ASSERT_TRUE(s.open(sent[0]));
    ASSERT_TRUE(s.open(sent[199]));
    EXPECT_TRUE(s.open(sent[150])) << "late but inside the replay window (the order filter drops it later)";
    EXPECT_FALSE(s.open(sent[10])) << "older than the replay window";
}

TEST(Srtp, AReceiverThatMissedTheFirstPacketsStillOpensTheStream) {
    // It takes the roll-over counter as 0 at the first packet it sees. A stream that starts near
    // 65535 and wraps before that packet is lost for good; ours start below 32768.
    SrtpPair late;
    for (int i = 0; i < 10; ++i)
        (void)late.next({1});
    EXPECT_FALSE(late.open(late.next({1}))) << "started at 65530, first seen after the wrap";

    EXPECT_LT(rtp::initial_sequence(0xffffffffu), 32768);
    EXPECT_EQ(rtp::initial_sequence(0x12345678u), 0x5678);
    SrtpPair ours;
    ours.w = rtp::Writer(kSsrc, 96, 48000, rtp::initial_sequence(0xffffffffu), 0);
    for (int i = 0; i < 30000; ++i)
        (void)ours.next({1});
    EXPECT_TRUE(ours.open(ours.next({2})));
}

TEST(Srtp, ThirtyTwoBitTagsWorkToo) {
    srtp::Session tx = *srtp::Session::make(test_key(8), srtp::Tag::sha1_32, srtp::Direction::outbound);
    srtp::Session rx = *srtp::Session::make(test_key(8), srtp::Tag::sha1_32, srtp::Direction::inbound);
    rtp::Writer w(kSsrc, 96, 48000, 1, 1);
    Wire p = write(w, {1, 2, 3});
    const std::size_t len = p.bytes.size();
    p.bytes.resize(len + srtp::kMaxTrailer);
    const std::size_t n = tx.protect(p.bytes.data(), len);
    EXPECT_EQ(n, len + 4);
    EXPECT_EQ(rx.unprotect(p.bytes.data(), n), len);
}

// The stack of this machine has everything the path relies on: should an update rename an element,
// a property or a signal, this names it (the adapter itself would quietly fall back).
TEST(MediaCheck, TheInstalledStackHasWhatThePathNeeds) {
    EXPECT_EQ(media_check::missing(), "");
}

TEST(MediaCheck, NamesWhatIsNotThere) {
    ASSERT_EQ(media_check::missing(), "") << "the stack is needed to look into";
    EXPECT_EQ(media_check::missing_in("nosuchelement", {}, ""), "element nosuchelement");
    EXPECT_EQ(
        media_check::missing_in("queue", {{"max-size-buffers", "guint"}, {"no-such-thing", "guint"}}, ""),
        "property queue::no-such-thing");
    EXPECT_EQ(media_check::missing_in("dtlsenc", {{"encoder-key", "gchararray"}}, ""),
              "property dtlsenc::encoder-key")
        << "a property of another type";
    EXPECT_EQ(media_check::missing_in("dtlsenc", {{"encoder-key", "boxed"}}, "no-such-signal"),
              "signal dtlsenc::no-such-signal");
    EXPECT_EQ(media_check::missing_in("nicesink", {{"agent", "NiceAgent"}}, ""), "");
}

} // namespace
