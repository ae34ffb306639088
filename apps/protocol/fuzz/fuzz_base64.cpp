// Strict base64: a text that decodes is the one canonical encoding of its value, so encoding the
// value again must give the text back; and any bytes survive an encode and a decode.
#include <cstdlib>
#include <span>
#include <string_view>

#include "tandrel/protocol/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = base64_decode(text)) {
        if (base64_encode(*decoded) != text)
            std::abort();
    }
    const std::span<const std::uint8_t> bytes(data, size);
    const auto back = base64_decode(base64_encode(bytes));
    if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()))
        std::abort();
    return 0;
}
