#pragma once
// Reads a command's arguments from the page's JSON object by key. A missing required key or a value
// of the wrong type fails with the shell's own error text, before the command's handler runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sorventil/audio.hpp"
#include "tandrel/result.hpp"

namespace tandrel_lib {

using Json = nlohmann::json;
using tandrel::Error;
using tandrel::Result;

class ArgReader {
public:
    // `args` must outlive the reader. Null counts as an empty object.
    ArgReader(std::string_view command, const Json& args);

    // Fails when the arguments are not an object at all.
    Result<void> check_object() const;

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> opt_text(const char* key) const;
    Result<bool> boolean(const char* key) const;
    Result<std::optional<bool>> opt_boolean(const char* key) const;
    // Any JSON number, read as a 32-bit float (beyond its range: infinite).
    Result<float> f32(const char* key) const;
    // A non-negative integer.
    Result<std::size_t> slot(const char* key) const;
    Result<std::uint32_t> u32(const char* key) const;
    Result<sorventil::audio::DspConfig> dsp(const char* key) const;

private:
    const Json* find(const char* key) const;
    Error missing(const char* key) const;
    Error wrong(const char* key, std::string_view expected) const;

    std::string command_;
    const Json& args_;
};

} // namespace tandrel_lib
