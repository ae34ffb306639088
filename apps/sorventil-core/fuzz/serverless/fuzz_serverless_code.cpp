// A pasted code, or the description inside it, must never crash the decoding or the parsing, and
// a code that decodes is the one canonical encoding of its text.
//
// The first byte picks what the rest is: 0 a code as pasted, anything else the SDP text itself
// (so that the parser is reached without going through base64 first).

#include <cstdlib>
#include <string_view>

#include "serverless_internal.hpp"
#include "sorventil/channels.hpp"

using namespace sorventil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string sdp;
    if (data[0] == 0) {
        auto decoded = serverless::decode_code(rest);
        if (!decoded)
            return 0;
        if (serverless::encode_code(*decoded) != trim_white_space(rest))
            std::abort();
        sdp = std::move(*decoded);
    } else {
        sdp.assign(rest);
    }
    for (auto type : {rtc::SdpType::offer, rtc::SdpType::answer}) {
        auto desc = type == rtc::SdpType::offer ? rtc::SessionDescription::parse_offer(sdp)
                                                : rtc::SessionDescription::parse_answer(sdp);
        if (desc && desc->sdp() != sdp)
            std::abort();
        (void)serverless::check_description(sdp, type);
    }
    return 0;
}
