// Reading DspConfig from the page's JSON: an object keyed by field name or an array in field order.

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "sorventil/audio.hpp"

namespace sorventil::audio {

namespace {

using nlohmann::json;

// The order is part of the format: read_fields takes the values by index, through these names for
// an object and directly for an array. Positions 0, 2 and 6 are read as booleans, the others as
// floats, so a reordering must be made in both places.
constexpr std::array<const char*, 8> kFields = {"gate",           "gate_threshold", "compressor",
                                                "comp_threshold", "comp_ratio",     "comp_makeup",
                                                "limiter",        "limiter_ceiling"};

// How a value that has the wrong type is named in an error.
std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
        // The page's own text, quoted; bytes that are not UTF-8 become U+FFFD, never an exception.
        return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// Strict: 1 or "true" is refused rather than converted, and `out` keeps its value on error.
Result<void> read_bool(const json& v, bool& out) {
    if (!v.is_boolean())
        return Error{"invalid type: " + describe(v) + ", expected a boolean"};
    out = v.get<bool>();
    return {};
}

Result<void> read_float(const json& v, float& out) {
    if (!v.is_number())
        return Error{"invalid type: " + describe(v) + ", expected f32"};
    // An integer is accepted too, so 4 is read as 4.0. Each kind is fetched in its own widest type
    // first, so a large unsigned value never passes through a signed one.
    out = v.is_number_float()      ? static_cast<float>(v.get<double>())
          : v.is_number_unsigned() ? static_cast<float>(v.get<std::uint64_t>())
                                   : static_cast<float>(v.get<std::int64_t>());
    return {};
}

// Reads the eight values in field order from `at(i)`.
template <class At> Result<DspConfig> read_fields(At&& at) {
    DspConfig c;
    Result<void> r;
    // The chain stops at the first failing value and `r` keeps that error, so only the earliest
    // wrong field is reported, by its type and not its name.
    if (!(r = read_bool(at(0), c.gate)) || !(r = read_float(at(1), c.gate_threshold)) ||
        !(r = read_bool(at(2), c.compressor)) || !(r = read_float(at(3), c.comp_threshold)) ||
        !(r = read_float(at(4), c.comp_ratio)) || !(r = read_float(at(5), c.comp_makeup)) ||
        !(r = read_bool(at(6), c.limiter)) || !(r = read_float(at(7), c.limiter_ceiling)))
        return std::move(r).error();
    return c;
}

} // namespace

Result<DspConfig> dsp_config_from_json(const json& value) {
    if (value.is_object()) {
        // All names are checked before any value is read, so a missing field is reported ahead of
        // a wrong type, and the later lookup with at cannot throw. Additional keys are ignored.
        for (const char* f : kFields)
            if (!value.contains(f))
                return Error{std::string("missing field `") + f + "`"};
        return read_fields([&](std::size_t i) -> const json& { return value.at(kFields[i]); });
    }
    if (value.is_array()) {
        // The length must match exactly; seven values give "invalid length 7". This also keeps
        // every index used below in range.
        if (value.size() != kFields.size())
            return Error{"invalid length " + std::to_string(value.size()) +
                         ", expected struct DspConfig with 8 elements"};
        return read_fields([&](std::size_t i) -> const json& { return value.at(i); });
    }
    return Error{"invalid type: " + describe(value) + ", expected struct DspConfig"};
}

} // namespace sorventil::audio
