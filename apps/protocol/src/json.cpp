/*
 * Reads JSON text into a Value tree and writes trees or single tokens back as compact text. parse
 * screens the input, then runs nlohmann's event parser, whose callbacks drive TreeBuilder: it
 * keeps the open containers on a stack and hands each finished value to its parent. Writer appends
 * straight to one string and tracks just whether the next token needs a comma. It does not check
 * structure, so callers must pair begin and end calls and give a key before each object value.
 */
#include "tandrel/protocol/json.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

namespace tandrel::protocol::json {

Value Value::make_null() {
    return Value{};
}

Value Value::make_array() {
    return make_array({});
}

Value Value::make_object() {
    return make_object({});
}

Value Value::make_bool(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.flag = b;
    return v;
}

Value Value::make_uint(std::uint64_t u) {
    Value v;
    v.kind = Kind::unsigned_integer;
    v.uint = u;
    return v;
}

Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(s);
    return v;
}

Value Value::make_array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::array;
    v.items = std::move(items);
    return v;
}

Value Value::make_object(std::vector<Member> members) {
    Value v;
    v.kind = Kind::object;
    v.members = std::move(members);
    return v;
}

namespace {

using nl = nlohmann::json;

// Builds the tree from nlohmann's event parser. That parser is iterative, so deep input cannot
// overflow the stack; the depth limit is enforced here by stopping it.
class TreeBuilder {
public:
    bool null() { return add(Value{}); }
    bool boolean(bool b) { return add(Value::make_bool(b)); }
    bool number_integer(nl::number_integer_t i) {
        // The lexer reports literals without a minus sign as unsigned; these carry one.
        Value v;
        v.kind = Kind::signed_integer;
        v.sint = i;
        return add(std::move(v));
    }
    bool number_unsigned(nl::number_unsigned_t u) { return add(Value::make_uint(u)); }
    // Also receives integer literals too large for 64 bits, which is why they end up as
    // Kind::real. The literal is kept as text, but Writer::value writes from the double.
    bool number_float(nl::number_float_t d, const nl::string_t& literal) {
        Value v;
        v.kind = Kind::real;
        v.real = d;
        v.text = literal;
        return add(std::move(v));
    }
    bool string(nl::string_t& s) { return add(Value::make_string(std::move(s))); }
    bool binary(nl::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::make_object()); }
    // Adds the member with a null placeholder, which the next add at this level replaces.
    // Appending without a lookup is what keeps duplicates and input order.
    bool key(nl::string_t& k) {
        open_.back().members.push_back(Member{std::move(k), Value{}});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::make_array()); }
    bool end_array() { return close(); }
    // Returning false ends the parse; the message is picked up through error().
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(ex.what());
    }

    bool done() const noexcept { return done_; }
    const std::string& error() const noexcept { return error_; }
    Value take() && { return std::move(root_); }

private:
    bool fail(std::string message) {
        // The first failure wins, so a later one cannot hide the cause.
        if (error_.empty())
            error_ = std::move(message);
        return false;
    }

    bool open(Value container) {
        // The count is taken before the push: the 127th level sees 126 open containers and passes,
        // the 128th sees 127 and is refused.
        if (open_.size() >= max_depth)
            return fail("nesting deeper than 127 levels");
        open_.push_back(std::move(container));
        return true;
    }

    bool close() {
        // The container must leave the stack before add runs, because add takes the top of the
        // stack as the parent. For the outermost one the stack is then empty, and it becomes the
        // root.
        Value v = std::move(open_.back());
        open_.pop_back();
        return add(std::move(v));
    }

    bool add(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            done_ = true;
            return true;
        }
        Value& parent = open_.back();
        if (parent.kind == Kind::array)
            parent.items.push_back(std::move(v));
        else
            parent.members.back().value = std::move(v);
        return true;
    }

    // Open containers, outermost first. A nested one lives here, apart from its parent, until it
    // closes and is moved in.
    std::vector<Value> open_;
    Value root_;
    // Set once a complete top-level value has been stored in root_.
    bool done_ = false;
    std::string error_;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Does no bounds check; positions past the first may be read only after the length test below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    // Range allowed for the second byte. The lead bytes E0, ED, F0 and F4 narrow it to shut out
    // overlong forms, surrogates and values above U+10FFFF; later bytes use the full 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED) // UTF-16 surrogates are not characters
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and
        // F5 upwards.
        return 0;
    }
    if (i + n > s.size())
        return 0;
    if (b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF)
            return 0;
    return n;
}

} // namespace

Result<Value> parse(std::string_view text) {
    // nlohmann skips a leading byte order mark; only JSON white space may stand before the value.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF)
        return make_error("byte order mark or invalid byte before the value");
    // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything follow
    // it; a NUL can never stand in JSON text (inside strings it must be escaped).
    if (text.find('\0') != std::string_view::npos)
        return make_error("NUL byte in the input");
    // Turns exceptions, such as a failed allocation while the tree grows, into an Error, so that
    // parse itself reports by return value.
    try {
        TreeBuilder builder;
        // The two flags make the parser refuse anything after the value and treat comments as
        // errors.
        const bool ok =
            nl::sax_parse(text.begin(), text.end(), &builder, nl::input_format_t::json, true, false);
        if (!ok || !builder.done())
            return make_error(builder.error().empty() ? "invalid JSON" : builder.error());
        return std::move(builder).take();
    } catch (const std::exception& ex) {
        return make_error(std::string("JSON reader failed: ") + ex.what());
    } catch (...) {
        return make_error("JSON reader failed");
    }
}

// Appends to `out` without clearing it, which lets Writer build a whole document in one buffer.
void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of bytes that need no attention in one go.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size())
            break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                // Replaces one byte and tries again at the next, so a valid character after the
                // damage survives: E2 82 41 becomes two U+FFFD and then "A".
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        ++i;
    }
    out += '"';
}

// Called before each value or key. One flag is enough without a stack, because closing a container
// leaves the writer just after a value of the parent, whatever the depth.
void Writer::separate() {
    if (need_comma_)
        out_ += ',';
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    // The closed object now counts as a finished value, so a following sibling gets a comma.
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    append_string(out_, name);
    out_ += ':';
    // The value comes right after the colon, so its own call to separate must add nothing.
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    separate();
    append_string(out_, s);
    need_comma_ = true;
    return *this;
}

Writer& Writer::uint(std::uint64_t u) {
    separate();
    // Enough for the 20 digits of 2^64-1, so the conversion cannot run out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
    need_comma_ = true;
    return *this;
}

Writer& Writer::sint(std::int64_t i) {
    separate();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
    need_comma_ = true;
    return *this;
}

Writer& Writer::real(double d) {
    // Tested before separate, since null() places the comma itself; doing both would write two.
    if (!std::isfinite(d))
        return null(); // JSON has no infinities or NaN
    separate();
    char buf[40];
    // Without a precision, to_chars gives the shortest text that reads back as the same double.
    // That turns 3.0 into "3", which the step below makes "3.0".
    const auto r = std::to_chars(buf, buf + sizeof buf - 2, d);
    out_.append(buf, r.ptr);
    // Keep it a fraction literal, so that reading it back gives the same kind of number.
    if (std::string_view(buf, r.ptr).find_first_of(".e") == std::string_view::npos)
        out_ += ".0";
    need_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

// Calls itself for nested values. Trees from parse are at most max_depth levels deep, which bounds
// the recursion; for trees built by hand the depth is up to the caller.
Writer& Writer::value(const Value& v) {
    switch (v.kind) {
    case Kind::null:
        return null();
    case Kind::boolean:
        return boolean(v.flag);
    case Kind::unsigned_integer:
        return uint(v.uint);
    case Kind::signed_integer:
        return sint(v.sint);
    case Kind::real:
        return real(v.real);
    case Kind::string:
        return string(v.text);
    case Kind::array:
        begin_array();
        for (const auto& item : v.items)
            value(item);
        return end_array();
    case Kind::object:
        begin_object();
        // Writes members as stored, duplicates included, so reading the text back gives the same
        // list.
        for (const auto& m : v.members)
            key(m.key).value(m.value);
        return end_object();
    }
    return *this;
}

// Needs no error path: a real that JSON cannot express becomes null and invalid UTF-8 is replaced.
std::string write(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w).take();
}

} // namespace tandrel::protocol::json
