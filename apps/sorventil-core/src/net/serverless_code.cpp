// Serverless codes: the SDP text of a description as padded standard base64.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "serverless_internal.hpp"
#include "sorventil/channels.hpp"
#include "sorventil/serverless.hpp"
#include "tandrel/protocol/base64.hpp"

namespace sorventil::serverless {

namespace {
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t pos = 0;
    while (pos < s.size()) {
        // ICU counts in 32 bits: take the text in windows that never split a sequence.
        std::size_t len = std::min<std::size_t>(s.size() - pos, std::size_t{1} << 30);
        for (int back = 0; back < 3 && pos + len < s.size() && U8_IS_TRAIL(p[pos + len]); ++back)
            --len;
        const auto n = static_cast<std::int32_t>(len);
        for (std::int32_t i = 0; i < n;) {
            UChar32 c = 0;
            U8_NEXT(p + pos, i, n, c);
            if (c < 0)
                return false;
        }
        pos += len;
    }
    return true;
}
} // namespace

Result<std::string> decode_code(std::string_view code) {
    // Codes are pasted by hand, so the white space around them is forgiven; inside they are strict.
    auto bytes = tandrel::protocol::base64_decode(trim_white_space(code));
    if (!bytes)
        return Error{"ungültiger Code (kein base64)"};
    std::string text(bytes->begin(), bytes->end());
    if (!valid_utf8(text))
        return Error{"ungültiger Code (kein UTF-8)"};
    return text;
}

Result<void> check_description(std::string_view sdp, rtc::SdpType type) {
    bool audio = false;
    bool actpass = false;
    bool fixed_role = false;
    for (std::size_t at = 0; at < sdp.size();) {
        const std::size_t eol = std::min(sdp.find('\n', at), sdp.size());
        std::string_view line = sdp.substr(at, eol - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        at = eol + 1;
        audio = audio || line.starts_with("m=audio ");
        if (line.starts_with("a=setup:")) {
            const bool either = line == "a=setup:actpass";
            actpass = actpass || either;
            fixed_role = fixed_role || !either;
        }
    }
    if (!audio)
        return Error{"invalid SDP: no audio section"};
    // An offer leaves the DTLS role open, an answer takes one.
    if (type == rtc::SdpType::offer && fixed_role)
        return Error{"invalid SDP: an answer where an offer is expected"};
    if (type == rtc::SdpType::answer && actpass)
        return Error{"invalid SDP: an offer where an answer is expected"};
    return {};
}

std::string encode_code(std::string_view sdp) {
    return tandrel::protocol::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size()));
}

} // namespace sorventil::serverless
