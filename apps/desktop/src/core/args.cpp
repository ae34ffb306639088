/*
 * Turns the values of a command's JSON arguments into typed C++ values, or into an error text that
 * names the command and the key. The readers look the key up with find, check the JSON type and
 * only then convert, so a mismatch becomes an error result and not an exception; dsp leaves the
 * check to the audio library's parser. Nothing is coerced: "1" is no number and 1 no boolean. In
 * the opt_ forms an absent key and null both mean none. Readers change no state and can be called
 * in any order.
 */
#include "args.hpp"

#include <limits>
#include <optional>

namespace tandrel_lib {

ArgReader::ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

Result<void> ArgReader::check_object() const {
    if (args_.is_object() || args_.is_null())
        return {};
    return Error{"command " + command_ + ": the arguments must be a JSON object"};
}

// Gives null for an absent key, and for arguments that are no object. A key that is present with
// the value null gives a pointer, so a required reader reports it as wrong and not as missing.
const Json* ArgReader::find(const char* key) const {
    if (!args_.is_object())
        return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Error ArgReader::missing(const char* key) const {
    return Error{"command " + command_ + ": missing required key " + key};
}

Error ArgReader::wrong(const char* key, std::string_view expected) const {
    return Error{"command " + command_ + ": invalid value for key " + key + ": expected " +
                 std::string(expected)};
}

Result<std::string> ArgReader::text(const char* key) const {
    const Json* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_string())
        return wrong(key, "a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::opt_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null())
        return std::optional<std::string>{};
    if (!v->is_string())
        return wrong(key, "a string or null");
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> ArgReader::boolean(const char* key) const {
    const Json* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_boolean())
        return wrong(key, "a boolean");
    return v->get<bool>();
}

Result<std::optional<bool>> ArgReader::opt_boolean(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null())
        return std::optional<bool>{};
    if (!v->is_boolean())
        return wrong(key, "a boolean or null");
    return std::optional<bool>(v->get<bool>());
}

Result<float> ArgReader::f32(const char* key) const {
    const Json* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_number())
        return wrong(key, "a number");
    // 1e39 lies above the largest float, about 3.4e38, and comes out as infinity. The two tests
    // must precede the cast, which is undefined for a double outside the float range.
    const double d = v->get<double>();
    // Beyond the float range the value is infinite (IEEE conversion), which the rules treat as not finite.
    if (d > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

namespace {
// An integer literal that is not negative (the reader keeps integers apart from fractions).
std::optional<std::uint64_t> non_negative(const Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    // Covers a value built from a signed C++ integer, which the library keeps as signed even when
    // it is 7. A literal such as 2.0 is a fraction and is refused.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}
} // namespace

Result<std::size_t> ArgReader::slot(const char* key) const {
    const Json* v = find(key);
    if (!v)
        return missing(key);
    auto n = non_negative(*v);
    if (!n)
        return wrong(key, "a non-negative integer");
    // No upper bound is applied here: 5 is returned as readily as 1.
    return static_cast<std::size_t>(*n);
}

Result<std::uint32_t> ArgReader::u32(const char* key) const {
    const Json* v = find(key);
    if (!v)
        return missing(key);
    auto n = non_negative(*v);
    // 4294967295 still passes; 4294967296 is refused, as the cast would turn it into 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max())
        return wrong(key, "an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(*n);
}

Result<sorventil::audio::DspConfig> ArgReader::dsp(const char* key) const {
    const Json* v = find(key);
    if (!v)
        return missing(key);
    auto cfg = sorventil::audio::dsp_config_from_json(*v);
    if (!cfg)
        return Error{"command " + command_ + ": invalid value for key " + key + ": " + cfg.error().message};
    return *cfg;
}

} // namespace tandrel_lib
