/*
 * Pins down the JSON text of control messages and bare chat lines in both directions. Tables check
 * the exact text written, then which texts are read and which are refused. A further table runs
 * the same line through the control reader and the chat reader to show where they differ, and the
 * last test sends hard strings out through the writers and back through the readers. The tests
 * share no state, so their order does not matter.
 */
#include "tandrel/protocol/ctrl_msg.hpp"

#include <gtest/gtest.h>

namespace tandrel::protocol {
namespace {

// Whole strings are compared, so a reordered field, a moved tag or one added space fails. An empty
// Channels still writes its names as [].
TEST(CtrlMsgWrite, CompactTagFirstFieldsInOrder) {
    const std::pair<CtrlMsg, std::string> cases[] = {
        {CtrlMsg::Chat{{"hi", 1700000000}}, R"({"t":"chat","text":"hi","ts":1700000000})"},
        {CtrlMsg::Channel{"Funk 1"}, R"({"t":"channel","name":"Funk 1"})"},
        {CtrlMsg::Channels{{"a", "b"}}, R"({"t":"channels","names":["a","b"]})"},
        {CtrlMsg::Channels{}, R"({"t":"channels","names":[]})"},
        {CtrlMsg::ChannelRemoved{"a"}, R"({"t":"channel-removed","name":"a"})"},
        {CtrlMsg::KemHello{"PK==", "XK=="}, R"({"t":"kem-hello","kem_pk":"PK==","x_pk":"XK=="})"},
        {CtrlMsg::KemReply{"XK==", "CT=="}, R"({"t":"kem-reply","x_pk":"XK==","kem_ct":"CT=="})"},
        {CtrlMsg::Enc{"AAAA"}, R"({"t":"enc","data":"AAAA"})"},
        {CtrlMsg::RoomKey{4294967295u, "KEY="}, R"({"t":"room-key","gen":4294967295,"key":"KEY="})"},
    };
    for (const auto& [msg, text] : cases)
        EXPECT_EQ(write_ctrl_msg(msg), text);
    EXPECT_EQ(write_chat_msg({"hi", 0}), R"({"text":"hi","ts":0})");
    // The largest 64-bit ts must come out digit for digit; a trip through double would round it up
    // to 18446744073709551616.
    EXPECT_EQ(write_chat_msg({"", 18446744073709551615u}), R"({"text":"","ts":18446744073709551615})");
}

// Objects are matched by name, so "t" may stand last, as in the first channels row; arrays are
// matched by position after the tag. Repeats inside a names list are kept, and an unknown member
// such as data2 is skipped along with the "data" nested in it.
TEST(CtrlMsgRead, ReadsEveryVariantInBothForms) {
    const std::pair<std::string, CtrlMsg> cases[] = {
        {R"({"t":"chat","text":"hi","ts":18446744073709551615})",
         CtrlMsg::Chat{{"hi", 18446744073709551615u}}},
        {R"(["chat","hi",5])", CtrlMsg::Chat{{"hi", 5}}},
        {R"({"t":"channel","name":"x"})", CtrlMsg::Channel{"x"}},
        {R"(["channel","x"])", CtrlMsg::Channel{"x"}},
        {R"({"names":[],"t":"channels"})", CtrlMsg::Channels{}},
        {R"({"t":"channels","names":["a","b","a"]})", CtrlMsg::Channels{{"a", "b", "a"}}},
        {R"({"t":"channel-removed","name":"x"})", CtrlMsg::ChannelRemoved{"x"}},
        {R"({"x_pk":"X","t":"kem-hello","kem_pk":"P"})", CtrlMsg::KemHello{"P", "X"}},
        {R"(["kem-hello","P","X"])", CtrlMsg::KemHello{"P", "X"}},
        {R"(["kem-reply","X","C"])", CtrlMsg::KemReply{"X", "C"}},
        {R"({"t":"enc","data":"D","data2":[{"data":1}]})", CtrlMsg::Enc{"D"}},
        {R"({"t":"room-key","gen":0,"key":"K"})", CtrlMsg::RoomKey{0, "K"}},
        {R"({"t":"room-key","gen":4294967295,"key":"K"})", CtrlMsg::RoomKey{4294967295u, "K"}},
        {R"(["room-key",7,"K"])", CtrlMsg::RoomKey{7, "K"}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto got = read_ctrl_msg(text);
        // Stops before *got is reached, since taking the value of an error aborts the test
        // program.
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_TRUE(*got == expected);
    }
}

// One fault refuses the whole message. gen 4294967296 and ts 18446744073709551616 are one past the
// largest accepted values. A known member given twice is refused even when both values agree, and
// an array needs its exact length and order, so ["chat",5,"hi"] fails where ["chat","hi",5] is
// read.
TEST(CtrlMsgRead, RefusesAnyBadPart) {
    const std::string_view cases[] = {
        R"({"t":"chat","text":"hi"})",
        R"({"t":"chat","text":"hi","ts":-1})",
        R"({"t":"chat","text":"hi","ts":1.5})",
        R"({"t":"chat","text":"hi","ts":18446744073709551616})",
        R"({"t":"chat","text":null,"ts":1})",
        R"({"text":"hi","ts":1})",
        R"({"t":"room-key","gen":4294967296,"key":"K"})",
        R"({"t":"room-key","gen":1,"key":[1,2,3]})",
        R"({"t":"room-key","gen":1})",
        R"({"t":"channels","names":["a",1]})",
        R"({"t":"channels","names":"a"})",
        R"({"t":"Kem-hello","kem_pk":"P","x_pk":"X"})",
        R"({"t":"kem-hello","kem_pk":"P","x_pk":"X","t":"kem-hello"})",
        R"({"t":"kem-hello","kem_pk":"P","x_pk":"X","kem_pk":"P"})",
        R"(["channel"])",
        R"(["channel","x","y"])",
        R"(["chat","hi"])",
        R"(["chat",5,"hi"])",
        R"([])",
        R"({"t":"enc","data":"D"} {})",
        "{\"t\":\"channel\",\"name\":\"\xED\xA0\x80\"}",
    };
    for (const auto text : cases)
        EXPECT_FALSE(read_ctrl_msg(text).ok()) << text;
}

// An object tagged chat suits both readers, an untagged one just the chat reader. There "t" is an
// unknown member, which may hold other text and even repeat, whereas a repeated ts is refused. A
// bare array has two slots and no tag, so ["chat","hi",3] is one element too long for a chat line.
TEST(ChatMsgRead, BareLineAndFallbackFromCtrlMsg) {
    struct Case {
        std::string_view text;
        bool as_ctrl;
        bool as_chat;
    };
    const Case cases[] = {
        {R"({"t":"chat","text":"hi","ts":3})", true, true},
        {R"({"text":"hi","ts":3})", false, true},
        {R"({"ts":3,"text":"hi","t":"anything","t":"twice"})", false, true},
        {R"({"t":"chat","text":"hi"})", false, false},
        {R"({"text":"hi"})", false, false},
        {R"(["hi",3])", false, true},
        {R"(["chat","hi",3])", true, false},
        {R"({"text":"hi","ts":3,"ts":3})", false, false},
        {R"({"text":"hi","ts":-3})", false, false},
        {R"({"text":"hi","ts":3.0})", false, false},
        {R"("hi")", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_ctrl_msg(c.text).ok(), c.as_ctrl);
        const auto chat = read_chat_msg(c.text);
        ASSERT_EQ(chat.ok(), c.as_chat);
        if (chat.ok()) {
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(*chat, (ChatMsg{"hi", 3}));
        }
    }
}

TEST(CtrlMsgRoundTrip, AwkwardTextSurvives) {
    // The NUL row gives its length, 3 + 1 + 6 = 10, because a plain literal would end at the NUL.
    // The backslash row ends in a backslash and an n, not a line break, so a wrong round of
    // escaping shows up.
    const std::string awkward[] = {
        "",
        "say \"hi\"",
        "back\\slash \\n",
        "line\nbreak\r\n\ttab",
        std::string("nul\0inside", 10),
        "\x01\x1f\x7f",
        "Grüße, Jörg! € 😀",
        std::string(10000, 'x'),
    };
    for (const auto& s : awkward) {
        const CtrlMsg msgs[] = {CtrlMsg::Chat{{s, 42}},    CtrlMsg::Channel{s},
                                CtrlMsg::Channels{{s, s}}, CtrlMsg::ChannelRemoved{s},
                                CtrlMsg::KemHello{s, s},   CtrlMsg::KemReply{s, "c"},
                                CtrlMsg::Enc{s},           CtrlMsg::RoomKey{9, s}};
        for (const auto& msg : msgs) {
            const std::string text = write_ctrl_msg(msg);
            const auto back = read_ctrl_msg(text);
            ASSERT_TRUE(back.ok()) << text << ": " << back.error().message;
            EXPECT_TRUE(*back == msg) << text;
        }
        const ChatMsg line{s, 18446744073709551615u};
        const auto back = read_chat_msg(write_chat_msg(line));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, line);
    }
}

} // namespace
} // namespace tandrel::protocol
