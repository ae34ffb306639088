/*
 * Turns outgoing client messages into compact JSON text, and incoming server text into a typed
 * message or an error. Writing visits the variant and emits the tag "t" first, then the fields in
 * a fixed order. Reading parses the whole text, picks out the tag, then fills the one variant the
 * tag selects from a list of named fields. The steps share locals: the parsed document, the
 * position handed from the tag step to the field step, and a reason string used when a step fails.
 */
#include "tandrel/protocol/signaling_msg.hpp"

#include "fields.hpp"
#include "tandrel/protocol/json.hpp"

namespace tandrel::protocol {
namespace {

using detail::field;
using detail::read_fields;

// Joins several lambdas into one callable so that std::visit picks a branch by argument type. A
// variant alternative without a matching lambda fails to compile, so a new client message cannot
// be forgotten in the writer.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Ends each tag branch of read_server_msg: a failed read gives the tag and the reason, such as
// "warn: " followed by why, and a good one wraps v in the variant. v and why arrive by reference,
// so v is moved and why is read after read_fields has run, whatever order the arguments are
// evaluated in.
template <class T> Result<ServerMsg> finish(bool ok, T&& v, std::string_view tag, const std::string& why) {
    if (!ok)
        return make_error(std::string(tag) + ": " + why);
    return ServerMsg{std::forward<T>(v)};
}

} // namespace

std::string write_client_msg(const ClientMsg& msg) {
    json::Writer w;
    w.begin_object();
    std::visit(Overloaded{
                   [&](const ClientMsg::Join& m) {
                       w.key("t").string("join");
                       w.key("room").string(m.room);
                       w.key("user_id").string(m.user_id);
                       w.key("name").string(m.name);
                       // The key is written even without a token, giving "token":null instead of
                       // leaving the member out.
                       w.key("token");
                       if (m.token)
                           w.string(*m.token);
                       else
                           w.null();
                   },
                   [&](const ClientMsg::Offer& m) {
                       w.key("t").string("offer").key("to").string(m.to).key("sdp").string(m.sdp);
                   },
                   [&](const ClientMsg::Answer& m) {
                       w.key("t").string("answer").key("to").string(m.to).key("sdp").string(m.sdp);
                   },
                   [&](const ClientMsg::Ice& m) {
                       w.key("t").string("ice").key("to").string(m.to).key("candidate").string(m.candidate);
                   },
                   [&](const ClientMsg::Ptt& m) { w.key("t").string("ptt").key("active").boolean(m.active); },
                   [&](const ClientMsg::Rekey&) { w.key("t").string("rekey"); },
                   [&](const ClientMsg::Leave&) { w.key("t").string("leave"); },
               },
               msg.v);
    w.end_object();
    return std::move(w).take();
}

Result<ServerMsg> read_server_msg(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc)
        return std::move(doc).error();
    // m refers into doc, so doc has to stay alive until the fields have been read.
    const json::Value& m = *doc;
    std::string why;
    std::string_view tag;
    std::size_t first = 0;
    if (!detail::read_tag(m, tag, first, why))
        return make_error(why);

    if (tag == "roster") {
        ServerMsg::Roster v;
        return finish(read_fields(m, first, {field("peers", v.peers)}, why), std::move(v), tag, why);
    }
    if (tag == "turn") {
        ServerMsg::Turn v;
        auto& c = v.creds;
        // List order matters as well as the names, because the array form is matched by position:
        // ["turn",[],"u","c",0] gives urls, username, credential and ttl in turn.
        return finish(read_fields(m, first,
                                  {field("urls", c.urls), field("username", c.username),
                                   field("credential", c.credential), field("ttl", c.ttl)},
                                  why),
                      std::move(v), tag, why);
    }
    if (tag == "peer-joined") {
        ServerMsg::PeerJoined v;
        return finish(read_fields(m, first, {field("user_id", v.user_id), field("name", v.name)}, why),
                      std::move(v), tag, why);
    }
    if (tag == "peer-left") {
        ServerMsg::PeerLeft v;
        return finish(read_fields(m, first, {field("user_id", v.user_id)}, why), std::move(v), tag, why);
    }
    if (tag == "offer") {
        ServerMsg::Offer v;
        return finish(read_fields(m, first, {field("from", v.from), field("sdp", v.sdp)}, why), std::move(v),
                      tag, why);
    }
    if (tag == "answer") {
        ServerMsg::Answer v;
        return finish(read_fields(m, first, {field("from", v.from), field("sdp", v.sdp)}, why), std::move(v),
                      tag, why);
    }
    if (tag == "ice") {
        ServerMsg::Ice v;
        return finish(read_fields(m, first, {field("from", v.from), field("candidate", v.candidate)}, why),
                      std::move(v), tag, why);
    }
    if (tag == "ptt") {
        ServerMsg::Ptt v;
        return finish(read_fields(m, first, {field("user_id", v.user_id), field("active", v.active)}, why),
                      std::move(v), tag, why);
    }
    if (tag == "rekey") {
        ServerMsg::Rekey v;
        return finish(read_fields(m, first, {field("by", v.by)}, why), std::move(v), tag, why);
    }
    if (tag == "room-full") {
        ServerMsg::RoomFull v;
        return finish(read_fields(m, first, {field("cap", v.cap)}, why), std::move(v), tag, why);
    }
    if (tag == "warn") {
        ServerMsg::Warn v;
        return finish(read_fields(m, first, {field("size", v.size), field("cap", v.cap)}, why), std::move(v),
                      tag, why);
    }
    if (tag == "error") {
        ServerMsg::Error v;
        return finish(read_fields(m, first, {field("code", v.code), field("message", v.message)}, why),
                      std::move(v), tag, why);
    }
    // Tags compare exactly, case and spaces included, so "Peer-Left" ends up here too.
    return make_error("unknown tag");
}

} // namespace tandrel::protocol
