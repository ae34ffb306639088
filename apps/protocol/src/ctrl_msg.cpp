/*
 * Turns control messages and bare chat lines into compact JSON and back. Writing visits the
 * variant and emits the tag, then the fields. Reading parses the text to a tree, takes the tag
 * from it, then lets read_fields fill the struct that the tag selects. The tag strings and field
 * names appear once in the writer and once in the reader and must stay equal, and the field order
 * in the reader's lists is also the order of the array form.
 */
#include "tandrel/protocol/ctrl_msg.hpp"

#include "fields.hpp"
#include "tandrel/protocol/json.hpp"

namespace tandrel::protocol {
namespace {

using detail::field;
using detail::read_fields;

// Merges several lambdas into one callable for std::visit. A variant alternative without a
// matching lambda is a compile error, so the writer cannot forget a new message type.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Takes `v` and `why` by reference on purpose. Callers pass read_fields(...) and std::move(v) in
// the same call, where the order of evaluation is not fixed; since std::move is just a cast,
// nothing is moved until this body runs, after the fields are filled. Taking `v` by value could
// move it out while still empty.
template <class T> Result<CtrlMsg> finish(bool ok, T&& v, std::string_view tag, const std::string& why) {
    if (!ok)
        return make_error(std::string(tag) + ": " + why);
    return CtrlMsg{std::forward<T>(v)};
}

// Expects an object to be open already, so the tagged and the bare form share it.
void write_chat_fields(json::Writer& w, const ChatMsg& m) {
    w.key("text").string(m.text).key("ts").uint(m.ts);
}

} // namespace

std::string write_ctrl_msg(const CtrlMsg& msg) {
    json::Writer w;
    w.begin_object();
    std::visit(
        Overloaded{
            [&](const CtrlMsg::Chat& m) {
                w.key("t").string("chat");
                write_chat_fields(w, m.msg);
            },
            [&](const CtrlMsg::Channel& m) { w.key("t").string("channel").key("name").string(m.name); },
            [&](const CtrlMsg::Channels& m) {
                w.key("t").string("channels").key("names").begin_array();
                for (const auto& n : m.names)
                    w.string(n);
                w.end_array();
            },
            [&](const CtrlMsg::ChannelRemoved& m) {
                w.key("t").string("channel-removed").key("name").string(m.name);
            },
            [&](const CtrlMsg::KemHello& m) {
                w.key("t").string("kem-hello").key("kem_pk").string(m.kem_pk).key("x_pk").string(m.x_pk);
            },
            [&](const CtrlMsg::KemReply& m) {
                w.key("t").string("kem-reply").key("x_pk").string(m.x_pk).key("kem_ct").string(m.kem_ct);
            },
            [&](const CtrlMsg::Enc& m) { w.key("t").string("enc").key("data").string(m.data); },
            [&](const CtrlMsg::RoomKey& m) {
                w.key("t").string("room-key").key("gen").uint(m.gen).key("key").string(m.key);
            },
        },
        msg.v);
    w.end_object();
    return std::move(w).take();
}

std::string write_chat_msg(const ChatMsg& msg) {
    json::Writer w;
    w.begin_object();
    write_chat_fields(w, msg);
    w.end_object();
    return std::move(w).take();
}

Result<CtrlMsg> read_ctrl_msg(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc)
        return std::move(doc).error();
    const json::Value& m = *doc;
    std::string why;
    // Views text inside `doc`, which therefore has to outlive each use of the tag below.
    std::string_view tag;
    // Becomes 1 for the array form, where ["channel","general"] has its name in element 1, and
    // stays 0 for an object.
    std::size_t first = 0;
    if (!detail::read_tag(m, tag, first, why))
        return make_error(why);

    if (tag == "chat") {
        CtrlMsg::Chat v;
        return finish(read_fields(m, first, {field("text", v.msg.text), field("ts", v.msg.ts)}, why),
                      std::move(v), tag, why);
    }
    if (tag == "channel") {
        CtrlMsg::Channel v;
        return finish(read_fields(m, first, {field("name", v.name)}, why), std::move(v), tag, why);
    }
    if (tag == "channels") {
        CtrlMsg::Channels v;
        return finish(read_fields(m, first, {field("names", v.names)}, why), std::move(v), tag, why);
    }
    if (tag == "channel-removed") {
        CtrlMsg::ChannelRemoved v;
        return finish(read_fields(m, first, {field("name", v.name)}, why), std::move(v), tag, why);
    }
    if (tag == "kem-hello") {
        CtrlMsg::KemHello v;
        return finish(read_fields(m, first, {field("kem_pk", v.kem_pk), field("x_pk", v.x_pk)}, why),
                      std::move(v), tag, why);
    }
    if (tag == "kem-reply") {
        CtrlMsg::KemReply v;
        return finish(read_fields(m, first, {field("x_pk", v.x_pk), field("kem_ct", v.kem_ct)}, why),
                      std::move(v), tag, why);
    }
    if (tag == "enc") {
        CtrlMsg::Enc v;
        return finish(read_fields(m, first, {field("data", v.data)}, why), std::move(v), tag, why);
    }
    if (tag == "room-key") {
        // `gen` is 32 bits wide, so 4294967296 fails the read and does not wrap to 0.
        CtrlMsg::RoomKey v;
        return finish(read_fields(m, first, {field("gen", v.gen), field("key", v.key)}, why), std::move(v),
                      tag, why);
    }
    return make_error("unknown tag");
}

// Unknown members are skipped, so the object {"t":"chat","text":"hi","ts":1} also reads as a bare
// line. A caller that has to tell the two apart must try read_ctrl_msg first.
Result<ChatMsg> read_chat_msg(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc)
        return std::move(doc).error();
    ChatMsg v;
    std::string why;
    if (!read_fields(*doc, 0, {field("text", v.text), field("ts", v.ts)}, why))
        return make_error("chat line: " + why);
    return v;
}

} // namespace tandrel::protocol
