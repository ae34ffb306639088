/*
 * Converts between bytes and base64 text by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit symbols, or the reverse. Encoding indexes the alphabet directly, while
 * decoding uses an inverse table computed from it at compile time, so the two cannot disagree.
 */
#include "tandrel/protocol/base64.hpp"

#include <array>

namespace tandrel::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks a byte outside the alphabet. '=' is among them, which is how misplaced padding gets
    // refused.
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two symbols, the second padded with zero bits: 0x4D gives 19 and 16, so
    // "TQ==".
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    // Counts at most two '='. In "A===" the third one is looked up as a symbol and refused.
    if (!text.empty() && text.back() == '=')
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Shifts for padding positions too, so the bytes sit at the same bit offsets in a
            // short last group.
            v <<= 6;
            if (k < symbols) {
                const std::int8_t s = kTable[static_cast<unsigned char>(text[i + k])];
                if (s < 0)
                    return std::nullopt;
                v |= static_cast<std::uint32_t>(s);
            }
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (symbols >= 3)
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (symbols == 4)
            out.push_back(static_cast<std::uint8_t>(v));
        // The bits that the padding leaves unused must be zero, or two texts would give one value.
        if ((symbols == 2 && (v & 0xFFFF) != 0) || (symbols == 3 && (v & 0xFF) != 0))
            return std::nullopt;
    }
    return out;
}

} // namespace tandrel::protocol
