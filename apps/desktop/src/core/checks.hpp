#pragma once
// The argument rules of the interface commands: what the shell checks, trims and clamps before
// anything reaches the engine. Texts are UTF-8 (the page's JSON reader has checked them).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sorventil/audio.hpp"
#include "sorventil/engine.hpp"
#include "tandrel/result.hpp"

namespace tandrel_lib {

using tandrel::Error;
using tandrel::Result;

// Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view text);
// U+0000 to U+001F or U+007F to U+009F.
bool has_control_char(std::string_view text);
// 1 to `max` bytes, each an ASCII hexadecimal digit.
bool valid_hex(std::string_view text, std::size_t max);
// 1 to 64 bytes of ASCII letters, digits, "_" and "-" (user ids also allow ".").
bool valid_room(std::string_view room);
bool valid_user_id(std::string_view id);

// Non-finite gives 1.0, everything else is clamped to 0.0..2.0.
float clamp_volume(float v);
// Each number into its range; non-finite numbers take the field's default.
sorventil::audio::DspConfig clamp_dsp(sorventil::audio::DspConfig cfg);
// Trimmed; none when absent, empty or longer than 256 bytes (the default device then).
std::optional<std::string> device_choice(const std::optional<std::string>& name);
// As given; none when absent, empty or longer than 64 bytes.
std::optional<std::string> binding_code(const std::optional<std::string>& code);
// The trimmed name, or the channel error.
Result<std::string> channel_name(std::string_view name);
// The first 2000 characters; none when that is empty or only white space.
std::optional<std::string> chat_text(std::string_view text);

inline constexpr std::string_view kBadServer = "invalid server URL — use wss:// or loopback ws://";
inline constexpr std::string_view kBadRoom = "invalid room";
inline constexpr std::string_view kBadUserId = "invalid user_id";
inline constexpr std::string_view kBadName = "invalid name (1–64 chars, no control chars)";
inline constexpr std::string_view kBadToken = "invalid token";
inline constexpr std::string_view kBadCert = "invalid cert_sha256 (64 hex chars)";
inline constexpr std::string_view kBadDevice = "invalid device name";
inline constexpr std::string_view kBadChannel = "invalid channel (1–32 chars, no control chars)";
inline constexpr std::string_view kBadSelfcheckServer = "invalid server URL";

// What `connect` receives, as read from the page.
struct ConnectArgs {
    std::string server;
    std::string room;
    std::string user_id;
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> cert_sha256;
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    std::optional<bool> relay_enabled;
};

// The checks of `connect` in their order; the first that fails gives the reply.
Result<sorventil::EngineConfig> engine_config(const ConnectArgs& a);

} // namespace tandrel_lib
