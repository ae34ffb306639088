#pragma once
// Strict reading of tagged messages and records from the document tree, shared by the signalling
// and the control-message readers.
//
// A record or message is either an object (each field exactly once, any order, unknown members
// skipped) or an array (the fields in their fixed order, exactly as many as there are). Every field
// is bound to its destination with a type-checking decoder; the first failure ends the read.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tandrel/protocol/json.hpp"
#include "tandrel/protocol/signaling_msg.hpp"
#include "tandrel/result.hpp"

namespace tandrel::protocol::detail {

// A decoder writes the value into its destination or returns false with a short reason.
using Decoder = bool (*)(const json::Value&, void* dest, std::string& why);

bool decode(const json::Value& v, std::string& out, std::string& why);
bool decode(const json::Value& v, bool& out, std::string& why);
bool decode(const json::Value& v, std::uint32_t& out, std::string& why);
bool decode(const json::Value& v, std::uint64_t& out, std::string& why);
// Records that travel inside arrays are declared here so the array decoder can find them.
bool decode(const json::Value& v, PeerInfo& out, std::string& why);

struct Field {
    std::string_view name;
    void* dest;
    Decoder read;
};

template <class T> Field field(std::string_view name, T& dest);

// Reads the listed fields from an object's members or from array elements (starting at `first`).
bool read_fields(const json::Value& container, std::size_t first, std::initializer_list<Field> fields,
                 std::string& why);

template <class T> bool decode(const json::Value& v, std::vector<T>& out, std::string& why) {
    if (!v.is_array()) {
        why = "expected an array";
        return false;
    }
    out.clear();
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        T item{};
        if (!decode(v.items[i], item, why)) {
            why = "element " + std::to_string(i) + ": " + why;
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

template <class T> Field field(std::string_view name, T& dest) {
    return Field{name, &dest, [](const json::Value& v, void* d, std::string& why) {
                     return decode(v, *static_cast<T*>(d), why);
                 }};
}

// The tag of a tagged message: the one "t" member of an object, or the first element of an array.
// On success `first` is where the fields start for the array form.
bool read_tag(const json::Value& msg, std::string_view& tag, std::size_t& first, std::string& why);

} // namespace tandrel::protocol::detail
