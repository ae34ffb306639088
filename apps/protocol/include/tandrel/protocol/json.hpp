#pragma once
// A strict JSON reader that builds a small document tree, and a compact JSON writer.
//
// The tree keeps what a general-purpose JSON library throws away and the message readers need:
// object members in input order with duplicates kept, and the literal kind of each number (an
// unsigned integer literal keeps its exact 64-bit value; a minus sign, fraction or exponent makes
// it a different kind). Reading never throws; every failure is a returned Error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tandrel/result.hpp"

namespace tandrel::protocol::json {

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer, // integer literal without sign, fraction or exponent, at most 2^64-1
    signed_integer,   // integer literal with a minus sign, at least -2^63
    real,             // any other number literal (fraction, exponent, or out of integer range)
    string,
    array,
    object,
};

struct Member;

struct Value {
    Kind kind = Kind::null;
    bool flag = false;           // boolean
    std::uint64_t uint = 0;      // unsigned_integer
    std::int64_t sint = 0;       // signed_integer
    double real = 0;             // real
    std::string text;            // string (UTF-8); for real, the literal as written when read
    std::vector<Value> items;    // array
    std::vector<Member> members; // object, in input order, duplicates kept

    // Defined out of line: Member is not complete until after this class.
    static Value make_null();
    static Value make_bool(bool b);
    static Value make_uint(std::uint64_t u);
    static Value make_string(std::string s);
    static Value make_array();
    static Value make_array(std::vector<Value> items);
    static Value make_object();
    static Value make_object(std::vector<Member> members);

    bool is_string() const noexcept { return kind == Kind::string; }
    bool is_array() const noexcept { return kind == Kind::array; }
    bool is_object() const noexcept { return kind == Kind::object; }
};

struct Member {
    std::string key;
    Value value;
};

// Objects and arrays may nest this deep, the outermost value counting as level 1.
inline constexpr std::size_t max_depth = 127;

// Reads exactly one JSON value. Space, tab, line feed and carriage return may surround it; nothing
// else may follow it, and a byte order mark is refused. Strings must be valid UTF-8 (escaped lone
// surrogates included). The error text is the reader's own description, for diagnostics.
Result<Value> parse(std::string_view text);

// Compact writer: no white space between tokens; strings escape only the quotation mark, the
// backslash and control characters, everything else is written as UTF-8. Bytes that are not valid
// UTF-8 are written as U+FFFD, so the output is always valid JSON. Commas are placed automatically.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view s);
    Writer& uint(std::uint64_t u);
    Writer& sint(std::int64_t i);
    Writer& real(double d);
    Writer& boolean(bool b);
    Writer& null();
    Writer& value(const Value& v);

    const std::string& str() const noexcept { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void separate();

    std::string out_;
    bool need_comma_ = false;
};

// One value as compact text.
std::string write(const Value& v);

// Appends s as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);

} // namespace tandrel::protocol::json
