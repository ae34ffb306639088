#pragma once
// Standard base64 (RFC 4648) with "=" padding. Decoding is strict: canonical padding, zero unused
// bits in the last symbol, nothing outside the alphabet (no white space, no line breaks).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::protocol {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace tandrel::protocol
