/*
 * Moves values from the JSON tree into typed destinations, refusing a wrong kind instead of
 * converting it. read_fields matches a record's values to the caller's field list and calls the
 * decoder bound to each; the decoders for records and vectors call back into the same machinery,
 * so nesting needs no extra code. On failure each level puts its own name in front of the reason,
 * giving for example "names: element 1: expected a string". Destinations may be partly filled by
 * then, so callers should use them only after true.
 */
#include "fields.hpp"

#include <array>
#include <limits>

namespace tandrel::protocol::detail {

bool decode(const json::Value& v, std::string& out, std::string& why) {
    if (!v.is_string()) {
        why = "expected a string";
        return false;
    }
    out = v.text;
    return true;
}

bool decode(const json::Value& v, bool& out, std::string& why) {
    if (v.kind != json::Kind::boolean) {
        why = "expected true or false";
        return false;
    }
    out = v.flag;
    return true;
}

// Goes by how the number was written, not by its value: 1.0 and 1e3 are refused although both are
// whole.
bool decode(const json::Value& v, std::uint64_t& out, std::string& why) {
    if (v.kind != json::Kind::unsigned_integer) {
        why = "expected a non-negative integer literal";
        return false;
    }
    out = v.uint;
    return true;
}

bool decode(const json::Value& v, std::uint32_t& out, std::string& why) {
    // Decodes at full width first, so that the range check sees the real value before it is
    // narrowed.
    std::uint64_t wide = 0;
    if (!decode(v, wide, why))
        return false;
    if (wide > std::numeric_limits<std::uint32_t>::max()) {
        why = "integer does not fit in 32 bits";
        return false;
    }
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool decode(const json::Value& v, PeerInfo& out, std::string& why) {
    return read_fields(v, 0, {field("user_id", out.user_id), field("name", out.name)}, why);
}

bool read_fields(const json::Value& container, std::size_t first, std::initializer_list<Field> fields,
                 std::string& why) {
    // Size of the `seen` array below; a message with more fields needs a larger limit.
    constexpr std::size_t max_fields = 8;
    if (fields.size() > max_fields) {
        why = "too many fields";
        return false;
    }
    if (container.is_array()) {
        const auto& items = container.items;
        // The first test guards the subtraction, which would wrap around to a huge unsigned number
        // if there were fewer elements than `first`.
        if (items.size() < first || items.size() - first != fields.size()) {
            why = "expected " + std::to_string(fields.size()) + " fields in the array form";
            return false;
        }
        std::size_t i = first;
        for (const Field& f : fields) {
            if (!f.read(items[i++], f.dest, why)) {
                why = std::string(f.name) + ": " + why;
                return false;
            }
        }
        return true;
    }
    if (!container.is_object()) {
        why = "expected an object or an array";
        return false;
    }
    std::array<bool, max_fields> seen{};
    for (const json::Member& m : container.members) {
        // Finds the member's position in the field list; reaching fields.size() means no match.
        std::size_t idx = 0;
        for (const Field& f : fields) {
            if (f.name == m.key)
                break;
            ++idx;
        }
        if (idx == fields.size())
            continue; // not ours: skipped whatever it holds
        const Field& f = fields.begin()[idx];
        // Checked before decoding, so a duplicate never overwrites the first value.
        if (seen[idx]) {
            why = std::string(f.name) + ": given twice";
            return false;
        }
        seen[idx] = true;
        if (!f.read(m.value, f.dest, why)) {
            why = std::string(f.name) + ": " + why;
            return false;
        }
    }
    // Reports the first absent field in list order, whatever order the members came in.
    std::size_t idx = 0;
    for (const Field& f : fields) {
        if (!seen[idx++]) {
            why = std::string(f.name) + ": missing";
            return false;
        }
    }
    return true;
}

// `tag` ends up as a view into `msg`, so the tree must outlive it.
bool read_tag(const json::Value& msg, std::string_view& tag, std::size_t& first, std::string& why) {
    if (msg.is_array()) {
        if (msg.items.empty()) {
            why = "empty array";
            return false;
        }
        if (!msg.items.front().is_string()) {
            why = "tag is not a string";
            return false;
        }
        tag = msg.items.front().text;
        first = 1;
        return true;
    }
    if (!msg.is_object()) {
        why = "message is neither an object nor an array";
        return false;
    }
    // Scans all members instead of stopping at the first "t", as a later duplicate must fail the
    // message.
    const json::Value* t = nullptr;
    for (const json::Member& m : msg.members) {
        if (m.key != "t")
            continue;
        if (t) {
            why = "\"t\" given twice";
            return false;
        }
        t = &m.value;
    }
    if (!t) {
        why = "\"t\" missing";
        return false;
    }
    if (!t->is_string()) {
        why = "\"t\" is not a string";
        return false;
    }
    tag = t->text;
    // read_fields ignores this for objects, and skips "t" there as an unknown member.
    first = 0;
    return true;
}

} // namespace tandrel::protocol::detail
