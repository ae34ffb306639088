/*
 * Fixes the behaviour of the JSON layer: what parse accepts, how values keep their order, literal
 * kind and text, and what Writer, append_string and write produce. The reading tests go from
 * structure to numbers, white space, depth and UTF-8; the writing tests compare exact text and
 * parse some of it again. The refusal tables matter for the messages too, since read_server_msg
 * returns a parse failure as its own error.
 */
#include "tandrel/protocol/json.hpp"

#include <gtest/gtest.h>

namespace tandrel::protocol::json {
namespace {

// Members form a list, not a map: both "b" entries stay, at positions 0 and 2, so a repeated name
// can still be noticed after parsing. An empty key is valid.
TEST(JsonRead, KeepsMemberOrderAndDuplicates) {
    const auto v = parse(R"({"b":1,"a":{"x":[]},"b":"two","":null})");
    ASSERT_TRUE(v.ok()) << v.error().message;
    ASSERT_TRUE(v->is_object());
    ASSERT_EQ(v->members.size(), 4u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[0].value.uint, 1u);
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_TRUE(v->members[1].value.members[0].value.is_array());
    EXPECT_EQ(v->members[2].key, "b");
    EXPECT_EQ(v->members[2].value.text, "two");
    EXPECT_EQ(v->members[3].key, "");
    EXPECT_EQ(v->members[3].value.kind, Kind::null);
}

// The spelling decides the kind, not the value: 60.0 and 1e3 are real although they are whole, and
// -0 is signed. The uint column counts for unsigned rows alone; the 0 in the others is a filler.
TEST(JsonRead, NumbersKeepTheirLiteralKind) {
    struct Case {
        const char* text;
        Kind kind;
        std::uint64_t uint;
    };
    const Case cases[] = {
        {"0", Kind::unsigned_integer, 0},
        {"4294967296", Kind::unsigned_integer, 4294967296u},
        {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615u},
        {"18446744073709551616", Kind::real, 0}, // beyond 64 bits
        {"-0", Kind::signed_integer, 0},
        {"-1", Kind::signed_integer, 0},
        {"60.0", Kind::real, 0},
        {"1e3", Kind::real, 0},
        {"1E+0", Kind::real, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse(c.text);
        ASSERT_TRUE(v.ok()) << v.error().message;
        EXPECT_EQ(v->kind, c.kind);
        if (c.kind == Kind::unsigned_integer) {
            EXPECT_EQ(v->uint, c.uint);
        }
    }
    // The source spelling survives in text, including the .0 that a conversion to a number would
    // lose.
    EXPECT_EQ(parse("60.0")->text, "60.0");
}

TEST(JsonRead, AcceptsOnlyJsonWhiteSpaceAroundOneValue) {
    const std::string_view good[] = {"{}", " \t\r\n{} \t\r\n", "{}\n", "[1, 2 ,3]", "\"x\"", "true", "null"};
    for (const auto text : good)
        EXPECT_TRUE(parse(text).ok()) << testing::PrintToString(std::string(text));

    // Rows with a NUL give their length explicitly: without the 3, "{}\0" would shrink to "{}" and
    // be accepted.
    const std::string_view bad[] = {
        "",
        " ",
        "{}{}",
        "{} {}",
        "{}x",
        "{}\f",
        "\v{}",
        "{}\xC2\xA0",     // no-break space
        "\xEF\xBB\xBF{}", // byte order mark
        std::string_view("{}\0", 3),
        std::string_view("{}\0{}", 5),
        std::string_view("[1\0]", 4),
        std::string_view("\"a\0\"", 4),
        "{} // note",
        "/* note */ {}",
        "{\"a\":1,}",
        "[1,]",
        "{'a':1}",
        "01",
        "+1",
        ".5",
        "NaN",
        "\"a\tb\"", // raw control character in a string
        "\"\\x\"",
    };
    for (const auto text : bad)
        EXPECT_FALSE(parse(text).ok()) << testing::PrintToString(std::string(text));
}

TEST(JsonRead, LimitsNestingTo127Levels) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)).ok());
    EXPECT_FALSE(parse(nested(128)).ok());
    // Objects count as levels too, and mixed nesting is counted the same way.
    std::string mixed;
    // Each turn opens an object and an array, so 64 turns make 128 levels, one more than allowed.
    for (int i = 0; i < 64; ++i)
        mixed += "{\"a\":[";
    mixed += "1";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_FALSE(parse(mixed).ok()); // 128 levels
    // Far deeper input is refused without exhausting the stack.
    EXPECT_FALSE(parse(std::string(100000, '[')).ok());
    EXPECT_FALSE(parse(nested(100000)).ok());
}

TEST(JsonRead, StringsMustBeValidUtf8) {
    const auto v = parse(R"("\u00e4\ud83d\ude00\u0000\"\\\/")");
    ASSERT_TRUE(v.ok()) << v.error().message;
    // Ten bytes: two for U+00E4, four for the surrogate pair joined into U+1F600, one for the NUL
    // and three for the quote, backslash and slash.
    EXPECT_EQ(v->text, std::string("\xC3\xA4\xF0\x9F\x98\x80\0\"\\/", 10));
    // U+10FFFF is the last valid code point; the refused F4 90 80 80 below is the next one up.
    EXPECT_EQ(parse("\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\"")->text, "\xE2\x82\xAC\xF4\x8F\xBF\xBF");

    const std::string_view bad[] = {
        "\"\\ud800\"",        // lone high surrogate
        "\"\\udc00\"",        // lone low surrogate
        "\"\\ud800\\u0041\"", // high surrogate not followed by a low one
        "\"\xFF\"",
        "\"\x80\"",             // continuation byte alone
        "\"\xC0\xAF\"",         // overlong
        "\"\xE0\x80\xAF\"",     // overlong
        "\"\xED\xA0\x80\"",     // encoded surrogate
        "\"\xF4\x90\x80\x80\"", // beyond U+10FFFF
        "\"\xC3\"",             // truncated
        "{\"\xC3\":1}",         // member names too
    };
    for (const auto text : bad)
        EXPECT_FALSE(parse(text).ok()) << testing::PrintToString(std::string(text));
}

// The slash, 0x7F and non-ASCII text pass through unescaped. Invalid bytes do not make writing
// fail: each one here becomes U+FFFD, so the cut-off E2 82 gives two, and the result still parses.
TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"Grüße €😀", "\"Grüße €😀\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [in, out] : cases) {
        std::string written;
        append_string(written, in);
        EXPECT_EQ(written, out);
        EXPECT_TRUE(parse(written).ok()) << written;
    }
}

TEST(JsonWrite, WritesCompactTextThatReadsBack) {
    Writer w;
    w.begin_object().key("t").string("x").key("list").begin_array();
    w.uint(18446744073709551615u)
        .sint(-5)
        .boolean(true)
        .null()
        .begin_object()
        .end_object()
        .begin_array()
        .end_array();
    w.end_array().key("f").boolean(false).end_object();
    EXPECT_EQ(w.str(), R"({"t":"x","list":[18446744073709551615,-5,true,null,{},[]],"f":false})");

    Writer reals;
    // A real keeps the look of one: 1e3 is written 1000.0, which reads back as real and not as an
    // integer. JSON has no infinity, so 1.0 / 0.0 becomes null.
    reals.begin_array().real(0.5).real(1e3).real(-0.0).real(1e300).real(1.0 / 0.0).end_array();
    EXPECT_EQ(reals.str(), "[0.5,1000.0,-0.0,1e+300,null]");

    const std::string text = R"({"a":[1,{"b":"c","b":null}],"d":-2,"e":0.5})";
    const auto v = parse(text);
    ASSERT_TRUE(v.ok());
    // Order and the repeated "b" survive, so compact text comes back unchanged.
    EXPECT_EQ(write(*v), text);
}

} // namespace
} // namespace tandrel::protocol::json
