// Candidate-init JSON, SDP parsing and the text forms, without any network.

#include "foreign_sdp.hpp"
#include "rtc_fixture.hpp"
#include "state.hpp"

namespace {
using namespace sorventil;
using rtc::IceCandidateInit;

// The exact text is compared, so key order and spacing are part of what is checked. The mid is set
// and the username fragment is absent, and only the absent one is written as null.
TEST(CandidateJson, WritesTheInitFormWithKeysInOrder) {
    IceCandidateInit c{"candidate:1 1 UDP 2122252543 10.77.0.1 40000 typ host", std::string(), 0,
                       std::nullopt};
    EXPECT_EQ(rtc::to_json(c), R"({"candidate":"candidate:1 1 UDP 2122252543 10.77.0.1 40000 typ host",)"
                               R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
    // Reading the text back must give an equal value, so a null in the JSON has to become an
    // absent field again.
    auto back = rtc::candidate_from_json(rtc::to_json(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
}

// Written inside the stack's candidate signal: a line that is not UTF-8 must not throw there.
TEST(CandidateJson, BytesThatAreNotUtf8AreReplaced) {
    // The bytes 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte sequence that the
    // string ends before completing. The space after \xfe also ends that escape, which would
    // otherwise take in any hex digits that followed.
    IceCandidateInit c{"candidate:1 1 UDP 1 h\xff\xfe 9 typ host", std::string("m\xc3"), 0, std::nullopt};
    std::string text;
    // The text is declared outside the macro so that the result of this one call can be read back
    // below.
    ASSERT_NO_THROW(text = rtc::to_json(c));
    auto back = rtc::candidate_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    // Each bad byte gets its own replacement character: two bytes in a row give two of them, and
    // the text around them is kept.
    EXPECT_EQ(back->candidate, "candidate:1 1 UDP 1 h\uFFFD\uFFFD 9 typ host");
    EXPECT_EQ(back->sdp_mid, "m\uFFFD");
}

TEST(CandidateJson, ReadsOptionalFieldsAsAbsent) {
    // The mid is an explicit null and the line index is left out altogether; both must read as
    // absent.
    auto c = rtc::candidate_from_json(R"({"candidate":"candidate:x","sdpMid":null,"usernameFragment":"uf"})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->candidate, "candidate:x");
    EXPECT_FALSE(c->sdp_mid);
    EXPECT_FALSE(c->sdp_mline_index);
    EXPECT_EQ(c->username_fragment, "uf");
}

TEST(CandidateJson, RefusesMalformedText) {
    // In order: no JSON at all, JSON that is not an object, an object without the required
    // candidate, then fields of the wrong type or range. The index must fit 16 unsigned bits, so
    // -1 and 65536 lie just outside either end, and a number in quotes is not converted.
    for (const char* text :
         {"", "not json", "[]", R"({"sdpMid":"0"})", R"({"candidate":5})",
          R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":65536})",
          R"({"candidate":"c","sdpMLineIndex":"0"})", R"({"candidate":"c","sdpMid":1})"}) {
        EXPECT_FALSE(rtc::candidate_from_json(text)) << text;
    }
}

// The same text parses as an offer or as an answer, because the type comes from the function
// called and not from the SDP.
TEST(SessionDescription, ParsesSdpAndRefusesOtherText) {
    const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    auto offer = rtc::SessionDescription::parse_offer(sdp);
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ(offer->type(), rtc::SdpType::offer);
    // The text comes back byte for byte, CRLF line ends included.
    EXPECT_EQ(offer->sdp(), sdp);
    EXPECT_EQ(rtc::SessionDescription::parse_answer(sdp)->type(), rtc::SdpType::answer);
    // The third text stops after the version line; the fourth has further lines but does not begin
    // with "v=".
    for (const char* text : {"", "hello", "v=0\r\n", "x=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\n"})
        EXPECT_FALSE(rtc::SessionDescription::parse_offer(text)) << text;
}

// Parsing and the audio check are separate steps: each text here is valid SDP, and only
// check_audio decides whether it can be served and gives the reason if not.
TEST(SessionDescription, OnlyAnAudioSectionMappingOpusAt48kStereoIsServed) {
    using test_common::foreign_sdp;
    using test_common::keep_payloads;
    const std::string offer = foreign_sdp("chromium_offer.sdp");
    const std::string answer = foreign_sdp("chromium_answer.sdp");
    // Session lines only, with no media section; the handwritten cases append their own sections
    // to it.
    const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string ok = "ok";
    // This refusal is for a section that has rtpmap lines of which none fits; the next one is for
    // a section without any rtpmap line. A mapping for 96 under an m-line that lists only 97
    // therefore gives this message. The codec name matches in either case, but name, clock rate
    // and channel count must all be there, so "opus/48000" is refused.
    const std::string no_opus = "invalid SDP: the audio section offers no opus/48000/2";
    const std::string no_map = "invalid SDP: the audio section maps no payload type";
    const struct {
        std::string sdp;
        std::string want;
    } cases[] = {
        {offer, ok},
        {answer, ok},
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 OPUS/48000/2\r\n", ok},
        // The first audio section counts; a later one does not help.
        {head + "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=audio 9 RTP/AVP 96\r\na=rtpmap:96 "
                "opus/48000/2\r\n",
         no_opus},
        {keep_payloads(offer, {"0"}), no_opus},
        {keep_payloads(offer, {"63", "9", "0", "8", "13", "110", "126"}), no_opus},
        {keep_payloads(answer, {"0", "8"}), no_opus},
        {test_common::without_rtpmap(offer), no_map},
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\n", no_map},
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:96 opus/48000/2\r\n", no_opus}, // not listed
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opus/48000/1\r\n", no_opus},
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opus/8000/2\r\n", no_opus},
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opus/48000\r\n", no_opus},
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opusx/48000/2\r\n", no_opus},
        {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "invalid SDP: no audio section"},
    };
    // The assertion on the parsed text keeps a case that does not parse from being mistaken for a
    // refusal by the audio check.
    for (const auto& c : cases) {
        auto d = rtc::SessionDescription::parse_offer(c.sdp);
        ASSERT_TRUE(d) << c.sdp;
        auto r = rtc::check_audio(*d);
        // Success is turned into the word "ok", so one string comparison covers both the verdict
        // and the exact reason.
        EXPECT_EQ(r ? ok : r.error().message, c.want) << c.sdp;
    }
}

// Only the address field counts: a ".local" elsewhere in the line (a related address, a
// foundation) names no hidden host.
TEST(HiddenHosts, OnlyACandidateAddressEndingInLocalCounts) {
    // The address is the fifth field, counted with or without the "candidate:" prefix, and its
    // ending matches in either case. A line that stops before the address, or an empty one, is
    // simply not hidden.
    const struct {
        const char* line;
        bool hidden;
    } cases[] = {
        {"candidate:1 1 udp 2113937151 d6bf2e4a-49ce-4a0e-8118-4f112d8128a2.local 60104 typ host", true},
        {"1 1 udp 2113937151 d6bf2e4a.LOCAL 60104 typ host generation 0", true},
        {"candidate:1 1 udp 2113937151 10.77.0.1 60104 typ host", false},
        {"candidate:x.local 1 udp 2113937151 10.77.0.1 60104 typ host", false},
        {"candidate:1 1 udp 1 10.77.0.1 5000 typ srflx raddr a.local rport 6000", false},
        {"candidate:1 1 udp 2113937151 host.example 60104 typ host", false},
        {"candidate:1 1 udp 2113937151", false},
        {"", false},
    };
    // Each row prints its own line on a mismatch, and the remaining rows still run.
    for (const auto& c : cases)
        EXPECT_EQ(rtc::sdp::names_hidden_host(c.line), c.hidden) << c.line;
}

TEST(TextForms, PairNamesBothCandidateTypes) {
    // The first entry is the local candidate and the second the remote one; the text keeps that
    // order.
    rtc::CandidatePair p{{"host", "10.77.0.1", 4000}, {"relay", "10.77.0.2", 5000}};
    EXPECT_EQ(p.to_string(), "local host 10.77.0.1:4000 <-> remote relay 10.77.0.2:5000");
    EXPECT_EQ(rtc::to_string(rtc::ConnectionState::connected), "connected");
}

TEST(Settings, StunHostComesFromTheEnvironment) {
    ::setenv("TANDREL_STUN_HOST", "stun.example.test", 1);
    // The variable holds a bare host name; the scheme and the port 19302 are added to it.
    EXPECT_EQ(rtc::stun_url(), "stun:stun.example.test:19302");
    ::unsetenv("TANDREL_STUN_HOST");
    // With the variable gone there is still a host to fall back on. Only its presence is checked,
    // so the default can change without touching this case.
    EXPECT_FALSE(rtc::stun_host().empty());
}

// These values describe the track before any negotiation, so a changed default shows up here
// without a connection.
TEST(LocalTrack, HasTheVoiceSessionSettings) {
    auto t = rtc::local_track();
    EXPECT_EQ(t->codec().mime_type, "audio/opus");
    EXPECT_EQ(t->codec().clock_rate, 48000u);
    EXPECT_EQ(t->codec().channels, 2);
    EXPECT_EQ(t->codec().sdp_fmtp_line, "");
    EXPECT_TRUE(t->codec().rtcp_feedback.empty());
    EXPECT_EQ(t->id(), "audio");
    EXPECT_EQ(t->stream_id(), "tandrel");
    // Writing with no connection attached goes nowhere and does not fail; no duration does.
    const std::uint8_t b[] = {1};
    // The track is not attached to a connection here, so success means only that the sample was
    // accepted, not that it was sent.
    EXPECT_TRUE(t->write_sample(b, std::chrono::milliseconds(20)));
    // The same byte with a duration of zero is refused, so the duration alone makes the
    // difference.
    EXPECT_FALSE(t->write_sample(b, std::chrono::milliseconds(0)));
}

} // namespace
