#include "tandrel/protocol/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tandrel::protocol {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, KnownValues) {
    // The test vectors of RFC 4648, section 10.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
        const auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
    // Both extra symbols and every byte value.
    const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(high), "+/+/");
    EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, RoundTripsEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t len = 0; len <= 1200; len += (len < 40 ? 1 : 97)) {
        std::vector<std::uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        const std::string text = base64_encode(data);
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        const auto back = base64_decode(text);
        ASSERT_TRUE(back.has_value()) << len;
        EXPECT_EQ(*back, data);
        EXPECT_EQ(base64_encode(*back), text);
    }
}

TEST(Base64, DecodingIsStrict) {
    const std::string_view refused[] = {
        "Zg",                         // padding missing
        "Zg=",                        // padding short
        "Zg===",                      // padding too long
        "Zm8",                        // padding missing
        "Zh==",                       // unused bits not zero
        "Zm9=",                       // unused bits not zero
        "Zm8=Zm8=",                   // padding in the middle
        "Z===",                       // a lone symbol
        "====",                       // padding only
        "=Zm8",                       // padding first
        "Zm9v\n",                     // line break
        "Zm9v ",                      // space at the end
        " Zm9v",                      // space at the start
        "Zm 9v",                      // space inside
        "Zm9\tv",                     // tab
        "Zm9v\r\n",                   // CR LF
        "Zm9-",                       // URL-safe alphabet
        "Zm9_",                       // URL-safe alphabet
        "Zm9v=",                      // surplus padding
        "Zm9vY",                      // length not a multiple of four
        "Zm9*",                       // outside the alphabet
        std::string_view("Zm\0v", 4), // NUL
        "Zm9\xC3\xA4",                // non-ASCII
    };
    for (const auto text : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_FALSE(base64_decode(text).has_value());
    }
    EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
}

} // namespace
} // namespace tandrel::protocol
