// The rules underneath the commands: characters versus bytes, control characters, hex digits, volumes.

#include <gtest/gtest.h>

#include <cmath>

#include "checks.hpp"

namespace tandrel_lib {
namespace {

// "€" takes three bytes and "😀" four in UTF-8, yet both count as one. "😀x" is 2, where counting
// UTF-16 units would give 3.
TEST(Checks, CharactersAreScalarValuesNotBytes) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("äöü"), 3u);
    EXPECT_EQ(char_count("€"), 1u);
    EXPECT_EQ(char_count("😀x"), 2u);
}

TEST(Checks, ControlCharactersAreTheTwoC0AndC1Ranges) {
    // The rows sit on the edges of U+0000 to U+001F and U+007F to U+009F. "€" contains the byte
    // 0x82, so a test by bytes would wrongly report it.
    struct Case {
        const char* text;
        bool control;
    } cases[] = {{"plain", false},  {"tab\there", true}, {"\x1f", true},   {" ", false},
                 {"~", false},      {"\x7f", true},      {"\u0080", true}, {"\u009f", true},
                 {"\u00a0", false}, {"€😀", false},       {"\u2028", false}};
    for (const auto& c : cases)
        EXPECT_EQ(has_control_char(c.text), c.control) << c.text;
    // The length is given because a plain literal would end at the zero byte and leave just "a".
    EXPECT_TRUE(has_control_char(std::string_view("a\0b", 3)));
}

// The second argument is the greatest length: six digits pass with 6 and fail with 5.
TEST(Checks, ValidHex) {
    EXPECT_FALSE(valid_hex("", 4));
    EXPECT_TRUE(valid_hex("09afAF", 6));
    EXPECT_FALSE(valid_hex("09afAF", 5));
    EXPECT_FALSE(valid_hex("0x12", 8));
    EXPECT_FALSE(valid_hex("12 3", 8));
    EXPECT_FALSE(valid_hex("１２", 8)) << "full-width digits are not ASCII";
}

TEST(Checks, ChatTextKeepsTheCutTextUntrimmed) {
    EXPECT_EQ(chat_text("  hi  "), std::optional<std::string>("  hi  "));
    // A no-break space counts as blank too.
    EXPECT_EQ(chat_text(" \u00a0 "), std::nullopt);
    EXPECT_EQ(chat_text(std::string(2001, 'a'))->size(), 2000u);
}

// The router's own bound, seen here: the engine clamps again, so nothing behind the router shows it.
TEST(Checks, VolumesStayWithinZeroToTwo) {
    // Infinities and NaN give 1, not the nearer bound.
    struct Case {
        float in, want;
    } cases[] = {{2.0f, 2.0f},     {2.001f, 2.0f},    {3.0f, 2.0f},  {1e30f, 2.0f},
                 {1.5f, 1.5f},     {0.0f, 0.0f},      {-0.5f, 0.0f}, {-1e30f, 0.0f},
                 {INFINITY, 1.0f}, {-INFINITY, 1.0f}, {NAN, 1.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(clamp_volume(c.in), c.want) << c.in;
}

} // namespace
} // namespace tandrel_lib
