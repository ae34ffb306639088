/*
 * Brings the page's arguments into the form the engine gets, in two manners. Numbers are clamped,
 * and unusable device choices, key codes and chat texts become none, without an error;
 * channel_name and engine_config instead refuse with a fixed text. engine_config goes through the
 * fields one by one and returns at the first failure, so a partly checked configuration never
 * leaves it. Ids, tokens and device names are measured in bytes, names and channels in characters.
 */
#include "checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sorventil/channels.hpp"
#include "sorventil/signaling.hpp"

namespace tandrel_lib {

namespace {

// Decodes one scalar value of valid UTF-8 at `i` and moves past it.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
}

bool id_char(char c, bool dot) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || (dot && c == '.');
}

bool valid_id(std::string_view s, bool dot) {
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [&](char c) { return id_char(c, dot); });
}

// Trimmed optional text; none when absent or empty after trimming.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
    if (!v)
        return std::nullopt;
    auto t = sorventil::trim_white_space(*v);
    if (t.empty())
        return std::nullopt;
    return t;
}

float clamp_field(float v, float lo, float hi, float fallback) {
    // The test has to come first: NaN compares false with both bounds, so std::clamp would hand it
    // back unchanged.
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

} // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that don't continue a character (those not of the form 10xxxxxx), so "é",
    // stored as C3 A9, counts once.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool has_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Whole characters are compared, not bytes: 0x80 to 0x9F also occur as continuation bytes,
        // as in "É" (C3 89), which is no control character.
        auto c = next_char(text, i);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return true;
    }
    return false;
}

bool valid_hex(std::string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool valid_room(std::string_view room) {
    return valid_id(room, false);
}

bool valid_user_id(std::string_view id) {
    return valid_id(id, true);
}

float clamp_volume(float v) {
    return std::isfinite(v) ? std::clamp(v, 0.0f, 2.0f) : 1.0f;
}

sorventil::audio::DspConfig clamp_dsp(sorventil::audio::DspConfig c) {
    c.gate_threshold = clamp_field(c.gate_threshold, 0.0f, 0.5f, 0.015f);
    c.comp_threshold = clamp_field(c.comp_threshold, 0.01f, 1.0f, 0.15f);
    c.comp_ratio = clamp_field(c.comp_ratio, 1.0f, 20.0f, 3.0f);
    c.comp_makeup = clamp_field(c.comp_makeup, 0.1f, 4.0f, 1.4f);
    c.limiter_ceiling = clamp_field(c.limiter_ceiling, 0.05f, 1.0f, 0.97f);
    return c;
}

std::optional<std::string> device_choice(const std::optional<std::string>& name) {
    auto t = trimmed_or_none(name);
    // Too long a name falls back silently here, while engine_config refuses it with an error.
    if (t && t->size() > 256)
        return std::nullopt;
    return t;
}

std::optional<std::string> binding_code(const std::optional<std::string>& code) {
    if (!code || code->empty() || code->size() > 64)
        return std::nullopt;
    return code;
}

Result<std::string> channel_name(std::string_view name) {
    auto t = sorventil::trim_white_space(name);
    // Counted after trimming, so outer white space doesn't use up the 32 characters.
    const auto n = char_count(t);
    if (n < 1 || n > 32 || has_control_char(t))
        return Error{std::string(kBadChannel)};
    return t;
}

std::optional<std::string> chat_text(std::string_view text) {
    // Cut first, then tested: 2000 spaces followed by a word give none. The text that is kept
    // isn't trimmed.
    auto kept = sorventil::cut_chars(text, 2000);
    if (sorventil::trim_white_space(kept).empty())
        return std::nullopt;
    return kept;
}

Result<sorventil::EngineConfig> engine_config(const ConnectArgs& a) {
    sorventil::EngineConfig c;
    c.server = sorventil::trim_white_space(a.server);
    if (!sorventil::signaling::server_url_ok(c.server))
        return Error{std::string(kBadServer)};
    if (!valid_room(a.room))
        return Error{std::string(kBadRoom)};
    c.room = a.room;
    if (!valid_user_id(a.user_id))
        return Error{std::string(kBadUserId)};
    c.user_id = a.user_id;
    c.name = sorventil::trim_white_space(a.name);
    const auto name_chars = char_count(c.name);
    if (name_chars < 1 || name_chars > 64 || has_control_char(c.name))
        return Error{std::string(kBadName)};
    // A blank token counts as absent, so only a text with content can fail the check.
    c.token = trimmed_or_none(a.token);
    if (c.token && !valid_hex(*c.token, 128))
        return Error{std::string(kBadToken)};
    c.cert_sha256 = trimmed_or_none(a.cert_sha256);
    // valid_hex only sets an upper limit, so the exact length of 64 needs its own test.
    if (c.cert_sha256 && (c.cert_sha256->size() != 64 || !valid_hex(*c.cert_sha256, 64)))
        return Error{std::string(kBadCert)};
    c.input_device = trimmed_or_none(a.input_device);
    c.output_device = trimmed_or_none(a.output_device);
    if ((c.input_device && c.input_device->size() > 256) ||
        (c.output_device && c.output_device->size() > 256))
        return Error{std::string(kBadDevice)};
    c.relay_enabled = a.relay_enabled.value_or(false);
    return c;
}

} // namespace tandrel_lib
