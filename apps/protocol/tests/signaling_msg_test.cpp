/*
 * Holds the signaling text format in place: exact output for client messages, and for server
 * messages the typed result or a refusal. The accepted and refused tables meet at the edges, for
 * example ttl 4294967295 against 4294967296. Server texts go through read_server_msg as a whole,
 * so parsing, the tag step and the field step are exercised together, and a refused row does not
 * tell which of them stopped it. The final tests cover nesting depth and the wording of errors.
 */
#include "tandrel/protocol/signaling_msg.hpp"

#include <gtest/gtest.h>

namespace tandrel::protocol {
namespace {

// Output is compared as whole text, so order, spacing and escaping all count. The ICE candidate is
// JSON itself but travels as a string, so its quotes are escaped. Letters such as ä stay as they
// are.
TEST(ClientMsgWrite, CompactTagFirstFieldsInOrder) {
    const std::pair<ClientMsg, std::string> cases[] = {
        {ClientMsg::Join{"r1", "u1", "Anna", std::nullopt},
         R"({"t":"join","room":"r1","user_id":"u1","name":"Anna","token":null})"},
        {ClientMsg::Join{"r1", "u1", "Anna", "tok"},
         R"({"t":"join","room":"r1","user_id":"u1","name":"Anna","token":"tok"})"},
        {ClientMsg::Offer{"u2", "v=0\r\n"}, R"({"t":"offer","to":"u2","sdp":"v=0\r\n"})"},
        {ClientMsg::Answer{"u2", "v=0"}, R"({"t":"answer","to":"u2","sdp":"v=0"})"},
        {ClientMsg::Ice{"u2", R"({"candidate":"c","sdpMid":"0"})"},
         R"({"t":"ice","to":"u2","candidate":"{\"candidate\":\"c\",\"sdpMid\":\"0\"}"})"},
        {ClientMsg::Ptt{true}, R"({"t":"ptt","active":true})"},
        {ClientMsg::Ptt{false}, R"({"t":"ptt","active":false})"},
        {ClientMsg::Rekey{}, R"({"t":"rekey"})"},
        {ClientMsg::Leave{}, R"({"t":"leave"})"},
        {ClientMsg::Join{"Zimmer ä", "u\"1", "Jörg\\\n", std::nullopt},
         "{\"t\":\"join\",\"room\":\"Zimmer "
         "ä\",\"user_id\":\"u\\\"1\",\"name\":\"Jörg\\\\\\n\",\"token\":null}"},
    };
    for (const auto& [msg, text] : cases)
        EXPECT_EQ(write_client_msg(msg), text);
}

// Objects are read by name and arrays by position, and the two may mix: the first roster row holds
// one peer in each form. Inside a peer "t" is no tag but one more unknown member. Unknown members
// may repeat and nest, while known ones may not repeat.
TEST(ServerMsgRead, ReadsEveryVariantInBothForms) {
    const std::pair<std::string, ServerMsg> cases[] = {
        {R"({"t":"roster","peers":[{"user_id":"a","name":"A"},["b","B"]]})",
         ServerMsg::Roster{{{"a", "A"}, {"b", "B"}}}},
        {R"({"t":"roster","peers":[]})", ServerMsg::Roster{}},
        {R"(["roster",[]])", ServerMsg::Roster{}},
        {R"({"t":"turn","urls":["turn:x:3478","turns:y"],"username":"u","credential":"c","ttl":4294967295})",
         ServerMsg::Turn{{{"turn:x:3478", "turns:y"}, "u", "c", 4294967295u}}},
        {R"(["turn",[],"u","c",0])", ServerMsg::Turn{{{}, "u", "c", 0}}},
        {R"({"t":"peer-joined","user_id":"u","name":"N"})", ServerMsg::PeerJoined{"u", "N"}},
        {R"({"t":"peer-left","user_id":"u"})", ServerMsg::PeerLeft{"u"}},
        {R"(["peer-left","u"])", ServerMsg::PeerLeft{"u"}},
        {R"({"t":"offer","from":"u","sdp":"s"})", ServerMsg::Offer{"u", "s"}},
        {R"({"t":"answer","from":"u","sdp":"s"})", ServerMsg::Answer{"u", "s"}},
        {R"({"t":"ice","from":"u","candidate":"{}"})", ServerMsg::Ice{"u", "{}"}},
        {R"({"t":"ptt","user_id":"u","active":false})", ServerMsg::Ptt{"u", false}},
        {R"(["ptt","u",true])", ServerMsg::Ptt{"u", true}},
        {R"({"t":"rekey","by":"u"})", ServerMsg::Rekey{"u"}},
        {R"({"t":"room-full","cap":18446744073709551615})", ServerMsg::RoomFull{18446744073709551615u}},
        {R"({"t":"warn","size":7,"cap":8})", ServerMsg::Warn{7, 8}},
        {R"(["warn",7,8])", ServerMsg::Warn{7, 8}},
        {R"({"t":"error","code":"room_full","message":"voll"})", ServerMsg::Error{"room_full", "voll"}},
        // "t" anywhere, unknown members skipped (also repeated and nested), white space around.
        {R"({"user_id":"u","x":{"t":"y","a":[[{}]]},"x":[1,{"b":null}],"t":"peer-left","y":1.5})",
         ServerMsg::PeerLeft{"u"}},
        {" \t\r\n{\"t\":\"peer-left\",\"user_id\":\"u\"}\n", ServerMsg::PeerLeft{"u"}},
        {R"({"t":"roster","peers":[{"name":"A","t":"x","user_id":"a","z":0}]})",
         ServerMsg::Roster{{{"a", "A"}}}},
        {R"({"t":"peer-left","user_id":"\u00e4\ud83d\ude00"})", ServerMsg::PeerLeft{"ä😀"}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto got = read_server_msg(text);
        // A failing row ends the whole test here, so the rows after it are not tried.
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_TRUE(*got == expected);
    }
}

// ttl shows how strict integers are: 60.0 and 6e1 are reals by spelling, -0 counts as signed and
// "60" is a string, so all four are refused. A bad byte refuses the message even inside the
// unknown member x, because the text is parsed in full before the fields are looked at. An array
// must hold exactly the tag plus the fields: peer-left takes two elements, so one or three fail.
TEST(ServerMsgRead, RefusesAnyBadPart) {
    const std::string_view cases[] = {
        // framing
        R"({"t":"peer-left","user_id":"u"}{"t":"peer-left","user_id":"u"})",
        R"({"t":"peer-left","user_id":"u"} x)",
        "\"peer-left\"",
        "17",
        "true",
        "null",
        "[]",
        "",
        // the tag
        R"({"user_id":"u"})",
        R"({"t":"peer-left","t":"peer-left","user_id":"u"})",
        R"({"t":null,"user_id":"u"})",
        R"({"t":["peer-left"],"user_id":"u"})",
        R"({"t":"Peer-Left","user_id":"u"})",
        R"({"t":"peer-left ","user_id":"u"})",
        R"({"t":"hello"})",
        R"([1,"u"])",
        R"(["PEER-LEFT","u"])",
        // fields missing, repeated or of the wrong type
        R"({"t":"peer-left"})",
        R"({"t":"peer-left","user_id":"u","user_id":"u"})",
        R"({"t":"peer-left","user_id":null})",
        R"({"t":"peer-left","user_id":5})",
        R"({"t":"ptt","user_id":"u","active":1})",
        R"({"t":"ptt","user_id":"u","active":"true"})",
        R"({"t":"ptt","user_id":"u","active":null})",
        R"({"t":"error","code":404,"message":"m"})",
        R"({"t":"rekey"})",
        // integers
        R"({"t":"turn","urls":[],"username":"u","credential":"c","ttl":4294967296})",
        R"({"t":"turn","urls":[],"username":"u","credential":"c","ttl":-1})",
        R"({"t":"turn","urls":[],"username":"u","credential":"c","ttl":60.0})",
        R"({"t":"turn","urls":[],"username":"u","credential":"c","ttl":6e1})",
        R"({"t":"turn","urls":[],"username":"u","credential":"c","ttl":"60"})",
        R"({"t":"turn","urls":[],"username":"u","credential":"c","ttl":-0})",
        R"({"t":"room-full","cap":18446744073709551616})",
        R"({"t":"warn","size":1,"cap":1.0})",
        // arrays and records
        R"({"t":"turn","urls":"turn:x","username":"u","credential":"c","ttl":60})",
        R"({"t":"turn","urls":["turn:x",null],"username":"u","credential":"c","ttl":60})",
        R"({"t":"roster","peers":[{"user_id":"a","name":"A"},{"user_id":"b"}]})",
        R"({"t":"roster","peers":[{"user_id":"a","name":"A","name":"B"}]})",
        R"({"t":"roster","peers":[["a"]]})",
        R"({"t":"roster","peers":[["a","A","x"]]})",
        R"({"t":"roster","peers":["a"]})",
        R"({"t":"roster","peers":{}})",
        R"({"t":"roster","peers":null})",
        // positional form: exact count
        R"(["peer-left"])",
        R"(["peer-left","u","v"])",
        R"(["turn",[],"u","c"])",
        R"(["roster"])",
        // strings
        "{\"t\":\"peer-left\",\"user_id\":\"\xFF\"}",
        R"({"t":"peer-left","user_id":"\udc00"})",
        "{\"t\":\"peer-left\",\"user_id\":\"u\",\"x\":\"\xC3\"}",
    };
    for (const auto text : cases)
        EXPECT_FALSE(read_server_msg(text).ok()) << text;
}

// The depth limit covers unknown members as well, since parsing comes before they are skipped.
TEST(ServerMsgRead, RefusesInputNestedTooDeeply) {
    // wrap(127) is the object plus 126 nested arrays, the deepest accepted input; wrap(128) adds
    // one more. levels must be at least 1, or levels - 1 wraps round to a huge length.
    const auto wrap = [](std::size_t levels) {
        // levels counts the message object; the rest is an unknown member's value.
        return R"({"t":"peer-left","user_id":"u","x":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(read_server_msg(wrap(127)).ok());
    EXPECT_FALSE(read_server_msg(wrap(128)).ok());
    EXPECT_FALSE(read_server_msg(std::string(100000, '[')).ok());
}

TEST(ServerMsgRead, ErrorsDescribeTheFault) {
    // Syntax errors carry the JSON reader's own words; rule violations name the field.
    const auto syntax = read_server_msg(R"({"t":"peer-left",)");
    ASSERT_FALSE(syntax.ok());
    // Looks for a fragment, so the rest of the parser's wording may change without failing the
    // test.
    EXPECT_NE(syntax.error().message.find("parse error"), std::string::npos) << syntax.error().message;
    // size is valid here, so the fault lies in cap alone.
    const auto field = read_server_msg(R"({"t":"warn","size":1,"cap":-1})");
    ASSERT_FALSE(field.ok());
    // The prefix that finish adds is "warn: ", which does not contain "cap", so a match has to
    // come from the reason given for the field.
    EXPECT_NE(field.error().message.find("cap"), std::string::npos) << field.error().message;
}

} // namespace
} // namespace tandrel::protocol
