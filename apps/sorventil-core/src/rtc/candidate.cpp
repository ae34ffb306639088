// The JSON init form of ICE candidates and the text forms of states and candidate pairs.

#include "sorventil/rtc.hpp"

#include <nlohmann/json.hpp>

namespace sorventil::rtc {

// All four keys are written every time, with null for an optional that is unset.
// candidate_from_json reads null back as unset, so the two functions agree on absent fields.
std::string to_json(const IceCandidateInit& c) {
    nlohmann::ordered_json j;
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nlohmann::ordered_json(nullptr);
    j["sdpMLineIndex"] =
        c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nlohmann::ordered_json(nullptr);
    j["usernameFragment"] =
        c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nlohmann::ordered_json(nullptr);
    // Written on the stack's own thread, inside its signal: bytes that are not UTF-8 become U+FFFD
    // instead of an exception through GStreamer's frames.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Keys other than the four read here are ignored. A known key of the wrong type rejects the whole
// candidate.
Result<IceCandidateInit> candidate_from_json(std::string_view json) {
    // The false turns parse exceptions off: malformed text yields a discarded value, which the
    // next line turns into an Error.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Error{"candidate is not a JSON object"};
    IceCandidateInit c;
    auto it = j.find("candidate");
    // Only presence and type are checked, so an empty string is accepted.
    if (it == j.end() || !it->is_string())
        return Error{"candidate without a candidate line"};
    c.candidate = it->get<std::string>();
    // A missing key and an explicit null both leave the optional unset; the other two optional
    // fields follow the same rule.
    if (auto m = j.find("sdpMid"); m != j.end() && !m->is_null()) {
        if (!m->is_string())
            return Error{"sdpMid is not a string"};
        c.sdp_mid = m->get<std::string>();
    }
    if (auto m = j.find("sdpMLineIndex"); m != j.end() && !m->is_null()) {
        // The range is tested on the 64-bit value before narrowing: 65535 passes, while 65536 is
        // refused instead of wrapping to 0. Negative numbers and fractions such as 1.0 fail the
        // first test.
        if (!m->is_number_unsigned() || m->get<std::uint64_t>() > 65535)
            return Error{"sdpMLineIndex is not a 16-bit unsigned number"};
        c.sdp_mline_index = m->get<std::uint16_t>();
    }
    if (auto m = j.find("usernameFragment"); m != j.end() && !m->is_null()) {
        if (!m->is_string())
            return Error{"usernameFragment is not a string"};
        c.username_fragment = m->get<std::string>();
    }
    return c;
}

std::string_view to_string(ConnectionState s) {
    switch (s) {
    case ConnectionState::new_:
        return "new";
    case ConnectionState::connecting:
        return "connecting";
    case ConnectionState::connected:
        return "connected";
    case ConnectionState::disconnected:
        return "disconnected";
    case ConnectionState::failed:
        return "failed";
    case ConnectionState::closed:
        return "closed";
    }
    // Reached only by a value that matches no case above.
    return "unknown";
}

std::string CandidatePair::to_string() const {
    return "local " + local.type + " " + local.address + ":" + std::to_string(local.port) + " <-> remote " +
           remote.type + " " + remote.address + ":" + std::to_string(remote.port);
}

} // namespace sorventil::rtc
