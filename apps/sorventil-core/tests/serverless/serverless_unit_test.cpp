// The serverless session's rules that need no connection: codes, what a code's description must be,
// received chat lines, the chat slot and the notifications of the connection-state handler.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "serverless_internal.hpp"

namespace sorventil::serverless {
namespace {

using namespace std::chrono_literals;

std::string code_of(std::string_view text) {
    return encode_code(text);
}

// The "ok:" prefix keeps a decoded text apart from an error message, so one string comparison
// covers both outcomes. An empty decoded text gives just "ok:".
std::string decoded_or_error(std::string_view code) {
    auto r = decode_code(code);
    return r ? "ok:" + *r : r.error().message;
}

TEST(DecodeCode, WhiteSpaceAroundIsForgivenInsideNothingIs) {
    const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=- ä 👋\r\n";
    const std::string code = code_of(sdp);
    // The encoder adds no white space itself, so the cases below contain only what they insert.
    ASSERT_EQ(code.find_first_of("\r\n "), std::string::npos);
    const std::string no_base64 = "ungültiger Code (kein base64)";
    const std::string no_utf8 = "ungültiger Code (kein UTF-8)";
    // Five bytes encode to seven base64 characters and one "=". Erasing the "=" leaves seven
    // characters, which must be refused although the data bits are complete.
    std::string unpadded = code_of("v=0\r\n");
    ASSERT_TRUE(unpadded.ends_with("="));
    unpadded.erase(unpadded.find('='));
    struct Case {
        std::string code;
        std::string want;
    };
    // The refusals come in two stages: first the base64 form, then the UTF-8 of the decoded bytes.
    // In "QR==" the R stands for 010001, of which only the leading 01 belongs to the byte, so the
    // remaining 0001 is not zero. "dj0w-_==" uses letters of the URL-safe alphabet, which is not
    // accepted.
    for (const Case& c : {
             Case{code, "ok:" + sdp}, Case{"  \t\n" + code + "\r\n ", "ok:" + sdp},
             // Unicode white space too: no-break space, ideographic space.
             Case{"\u00a0" + code + "\u3000", "ok:" + sdp}, Case{"", "ok:"}, Case{" \n\t ", "ok:"},
             Case{code.substr(0, 8) + "\n" + code.substr(8), no_base64},
             Case{code.substr(0, 8) + " " + code.substr(8), no_base64}, Case{unpadded, no_base64},
             Case{"QR==", no_base64}, // unused bits not zero ("A" is QQ==)
             Case{"dj0w-_==", no_base64}, Case{"kein base64!", no_base64},
             Case{code_of("\xff\xfe v=0"), no_utf8}, Case{code_of("\xc0\xaf"), no_utf8}, // overlong
             Case{code_of("\xed\xa0\x80"), no_utf8},                                     // a UTF-16 surrogate
             Case{code_of("v=0\xe2\x82"), no_utf8}, // cut in the middle of a character
         }) {
        EXPECT_EQ(decoded_or_error(c.code), c.want) << c.code;
    }
}

TEST(DecodeCode, LargeCodesDecode) {
    std::string text(1 << 20, 'x');
    // Six bytes replace the last four, so the text grows to 1,048,578 bytes. That is divisible by
    // three, so the code has no padding.
    text.replace(text.size() - 4, 4, "ä👋"); // a multi-byte character at the very end
    auto r = decode_code(code_of(text));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, text);
}

// The leading lines a parser wants, then the given ones.
std::string sdp_with(std::string_view lines) {
    // With no lines given, this is a description without media sections.
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + std::string(lines);
}

// The setup attribute tells the two kinds apart: actpass belongs to an offer, active or passive to
// an answer. A missing audio section is an error of its own, even when the role fits.
TEST(CheckDescription, AudioAndTheDtlsRoleOfItsKind) {
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\n";
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    struct Case {
        std::string sdp;
        rtc::SdpType type;
        std::string want;
    };
    const std::string ok = "ok";
    // The last case has "m=audio" inside an attribute and as the start of "m=audiox". Neither
    // counts, so the media name must match as a whole at the start of a line.
    for (const Case& c : {
             Case{sdp_with(audio + "a=setup:actpass\r\n" + app + "a=setup:actpass\r\n"), rtc::SdpType::offer,
                  ok},
             Case{sdp_with(audio + "a=setup:active\r\n" + app + "a=setup:active\r\n"), rtc::SdpType::answer,
                  ok},
             Case{sdp_with(audio + "a=setup:passive\n"), rtc::SdpType::answer, ok}, // bare line feeds
             Case{sdp_with(audio + "a=setup:active\r\n"), rtc::SdpType::offer,
                  "invalid SDP: an answer where an offer is expected"},
             Case{sdp_with(audio + "a=setup:actpass\r\n"), rtc::SdpType::answer,
                  "invalid SDP: an offer where an answer is expected"},
             Case{sdp_with(app + "a=setup:actpass\r\n"), rtc::SdpType::offer,
                  "invalid SDP: no audio section"},
             Case{sdp_with(""), rtc::SdpType::offer, "invalid SDP: no audio section"},
             Case{sdp_with("a=x:m=audio 9\r\nm=audiox 9 RTP/AVP 0\r\n"), rtc::SdpType::offer,
                  "invalid SDP: no audio section"},
         }) {
        auto r = check_description(c.sdp, c.type);
        EXPECT_EQ(r ? ok : r.error().message, c.want) << c.sdp;
    }
}

// What one received chat message gives the interface.
std::vector<UiEvent> received(std::string_view message) {
    std::vector<UiEvent> got;
    // The sink writes to a local vector by reference, so it collects only what is delivered before
    // on_chat_message returns.
    on_chat_message(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                    [&](UiEvent e) { got.push_back(std::move(e)); });
    return got;
}

std::string line_of(std::string_view text) {
    // The text goes in unescaped, so a quote or backslash in it would change the JSON. The frame
    // around an empty text is 27 bytes.
    return R"({"text":")" + std::string(text) + R"(","ts":1700000000})";
}

TEST(ChatMessage, BareLinesWithinTheLimits) {
    const auto peer = [](std::string text) {
        return std::vector<UiEvent>{UiEvent::Chat{"Peer", std::move(text)}};
    };
    const std::vector<UiEvent> nothing;
    // 1000 two-byte characters and 1500 one-byte ones: 2500 characters in 3500 bytes.
    std::string mixed;
    for (int i = 0; i < 1000; ++i)
        mixed += "ä";
    mixed += std::string(1500, 'b');
    // The limit counts characters, not bytes: all 1000 two-byte ones and the first 1000 of the
    // 1500 others remain, 3000 bytes in total. A cut at 2000 bytes would leave no "b".
    std::string first2000;
    for (int i = 0; i < 1000; ++i)
        first2000 += "ä";
    first2000 += std::string(1000, 'b');

    // Exactly 4096 bytes, and one more.
    const std::size_t frame = line_of("").size();
    // Three-byte characters, so that the text stays under 2000 characters.
    std::string full;
    // With a 27-byte frame, 4069 bytes are left for the text: 1356 three-byte characters and one
    // "c" for the remainder. These 1357 characters stay below the character limit, so only the
    // byte limit is tested.
    for (std::size_t i = 0; i < (kMaxChatBytes - frame) / 3; ++i)
        full += "€";
    full += std::string((kMaxChatBytes - frame) % 3, 'c');
    const std::string exact = line_of(full);
    ASSERT_EQ(exact.size(), kMaxChatBytes);
    // One byte more makes 4097, and the whole message is dropped instead of being shortened.
    const std::string over = line_of(full + "c");

    struct Case {
        std::string message;
        std::vector<UiEvent> want;
    };
    // Key order and unknown keys do not matter, but "ts" must be present and not negative. Invalid
    // UTF-8 is refused both before the JSON and inside its text. A refused message gives no event
    // at all.
    for (const Case& c : {
             Case{line_of("Grüße 👋"), peer("Grüße 👋")},
             Case{R"({"t":"chat","text":"mit Tag","ts":0})", peer("mit Tag")},
             Case{R"({"ts":5,"text":"andere Reihenfolge","extra":[1]})", peer("andere Reihenfolge")},
             Case{line_of(mixed), peer(first2000)},
             Case{exact, peer(full)},
             Case{over, nothing},
             Case{R"({"text":"ohne Zeit"})", nothing},
             Case{R"({"text":"negativ","ts":-1})", nothing},
             Case{"\xff" + line_of("x"), nothing},
             Case{"{\"text\":\"kaputt \xff\",\"ts\":0}", nothing},
             Case{"kein JSON", nothing},
             Case{"", nothing},
         }) {
        EXPECT_EQ(received(c.message), c.want) << c.message.substr(0, 80);
    }
}

TEST(ChatSlot, SendsOnTheNewestAndKeepsTheOlderAlive) {
    ChatSlot slot;
    EXPECT_EQ(slot.get(), nullptr);
    auto first = std::make_shared<rtc::DataChannel>(nullptr);
    auto second = std::make_shared<rtc::DataChannel>(nullptr);
    std::weak_ptr<rtc::DataChannel> first_alive = first;
    // Moving the pointer in leaves the test with only a weak reference, so the later expiry check
    // shows whether the slot itself holds on to the channel.
    slot.put(std::move(first));
    EXPECT_EQ(slot.get().get(), first_alive.lock().get());
    slot.put(second);
    EXPECT_EQ(slot.get(), second);
    // The replaced channel goes on delivering what it receives; it lives as long as the slot.
    EXPECT_FALSE(first_alive.expired());
}

// A connection-state handler fed by hand, with a selected pair that turns up after `misses` looks.
struct Handler {
    // Guards events, which the sink may fill while wait_for reads them on the test's thread.
    std::mutex m;
    std::vector<UiEvent> events;
    std::atomic<int> looks{0};
    std::function<void(rtc::ConnectionState)> fn;

    // The callbacks capture this, so the Handler must stay in place and outlive their use.
    Handler(int misses, std::optional<std::string> pair) {
        PairText text = [this, misses, pair]() -> std::optional<std::string> {
            // The counter is compared before it goes up: with misses = 3, looks 0, 1 and 2 find
            // nothing and the fourth returns the pair. With misses = 0 the first look already
            // succeeds.
            if (looks++ < misses)
                return std::nullopt;
            return pair;
        };
        fn = state_handler(
            "Anna", std::move(text),
            [this](UiEvent e) {
                std::lock_guard lk(m);
                events.push_back(std::move(e));
            },
            5ms);
    }
    // Waits about two seconds at most for n events, then returns all that have arrived. A timeout
    // gives a shorter list and a surplus event a longer one, so comparing the whole list catches
    // both.
    std::vector<UiEvent> wait_for(std::size_t n) {
        for (int i = 0; i < 400; ++i) {
            {
                // The lock ends with this inner block, before the sleep; held any longer, it would
                // keep the sink from adding the awaited events.
                std::lock_guard lk(m);
                if (events.size() >= n)
                    break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms); // nothing more may come
        std::lock_guard lk(m);
        return events;
    }
};

// Only the badge varies; the name "Anna" must match the one Handler passes to state_handler.
UiEvent roster_with(std::string badge) {
    return UiEvent::Roster{{
        Participant{"me", "Anna", true, std::nullopt, false, "Funk 1", true},
        Participant{"peer", "Peer", false, std::move(badge), false, "Funk 1", false},
    }};
}

TEST(StateHandler, ReportsEachTransitionInOrder) {
    using S = rtc::ConnectionState;
    const UiEvent up = UiEvent::Status{true, false};
    const UiEvent down = UiEvent::Status{false, false};
    // The pair shows up only after a few looks: the states that follow wait for the lookup.
    Handler h(3, "local host 10.77.0.1:4000 <-> remote relay 192.0.2.7:3478");
    // The states are fed without waiting in between. new_ and connecting report nothing, each
    // connected gives a status and a roster, and disconnected and failed give one status each.
    // closed adds nothing because the connection is already reported down, which makes six events.
    for (S s : {S::new_, S::connecting, S::connected, S::disconnected, S::connected, S::failed, S::closed})
        h.fn(s);
    EXPECT_EQ(h.wait_for(6), (std::vector<UiEvent>{up, roster_with("RELAY (TURN)"), down, up,
                                                   roster_with("RELAY (TURN)"), down}));
}

TEST(StateHandler, NoPairInTimeIsDirect) {
    // Both the 1000 misses and the empty pair mean that no look ever succeeds. The handler gives
    // up after ten looks and still sends a roster, with the direct badge.
    Handler h(1000, std::nullopt);
    h.fn(rtc::ConnectionState::connected);
    EXPECT_EQ(h.wait_for(2), (std::vector<UiEvent>{UiEvent::Status{true, false}, roster_with("DIREKT")}));
    EXPECT_EQ(h.looks.load(), 10);
}

TEST(StateHandler, DirectPairAtTheFirstLook) {
    // A server-reflexive remote candidate counts as direct; only the relay pair in the earlier
    // test gives the TURN badge. One look must be enough, so a pair that is found ends the search.
    Handler h(0, "local host 10.77.0.1:4000 <-> remote srflx 198.51.100.2:5000");
    h.fn(rtc::ConnectionState::connected);
    EXPECT_EQ(h.wait_for(2), (std::vector<UiEvent>{UiEvent::Status{true, false}, roster_with("DIREKT")}));
    EXPECT_EQ(h.looks.load(), 1);
}

} // namespace
} // namespace sorventil::serverless
