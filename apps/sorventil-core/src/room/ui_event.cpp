/*
 * Turns one UiEvent into one line of JSON text. The variant inside the event picks an overload of
 * Writer, which fills a JSON object owned by to_json; the finished object is then dumped without
 * indentation. A "type" string names the kind of event and tells the receiver which other keys to
 * expect. The JSON type keeps insertion order, so "type" comes first and the rest follow in the
 * order they are assigned.
 */
#include "sorventil/ui_event.hpp"

#include <nlohmann/json.hpp>

namespace sorventil {
namespace {

using Json = nlohmann::ordered_json;

// An unset optional becomes null rather than a missing key, so an event's set of keys stays the
// same whatever its values.
template <class T> Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json participant(const Participant& p) {
    Json j;
    j["user_id"] = p.user_id;
    j["name"] = p.name;
    j["you"] = p.you;
    j["badge"] = opt(p.badge);
    j["speaking"] = p.speaking;
    j["channel"] = p.channel;
    j["secure"] = p.secure;
    return j;
}

// std::visit needs a call that fits each alternative of the variant, so a new event kind without
// an overload here fails to compile.
struct Writer {
    Json& j;
    void operator()(const UiEvent::Roster& e) {
        j["type"] = "roster";
        // Set before the loop so that a roster with nobody in it is written as [] and not as null.
        j["participants"] = Json::array();
        for (const auto& p : e.participants)
            j["participants"].push_back(participant(p));
    }
    void operator()(const UiEvent::Chat& e) {
        j["type"] = "chat";
        j["from"] = e.from;
        j["text"] = e.text;
    }
    void operator()(const UiEvent::Status& e) {
        j["type"] = "status";
        j["connected"] = e.connected;
        j["transmitting"] = e.transmitting;
    }
    void operator()(const UiEvent::Log& e) {
        j["type"] = "log";
        j["text"] = e.text;
    }
    void operator()(const UiEvent::Net& e) {
        j["type"] = "net";
        j["peers"] = e.peers;
        j["up_kbps"] = e.up_kbps;
        j["down_kbps"] = e.down_kbps;
    }
    void operator()(const UiEvent::Rekeyed& e) {
        j["type"] = "rekeyed";
        j["generation"] = e.generation;
        j["by"] = e.by;
    }
    void operator()(const UiEvent::Signaling& e) {
        j["type"] = "signaling";
        j["up"] = e.up;
    }
    void operator()(const UiEvent::Channel& e) {
        j["type"] = "channel";
        j["mine"] = e.mine;
    }
    void operator()(const UiEvent::Channels& e) {
        j["type"] = "channels";
        j["names"] = e.names;
    }
    void operator()(const UiEvent::ChannelRemoved& e) {
        j["type"] = "channel_removed";
        j["name"] = e.name;
    }
    void operator()(const UiEvent::RoomAudio& e) {
        j["type"] = "room_audio";
        j["gen"] = opt(e.gen);
        j["authority"] = e.authority;
    }
    void operator()(const UiEvent::Device& e) {
        j["type"] = "device";
        j["direction"] = e.input ? "input" : "output";
        j["name"] = opt(e.name);
        j["error"] = opt(e.error);
    }
};

} // namespace

std::string to_json(const UiEvent& event) {
    Json j = Json::object();
    // Writer holds a reference to j, so what the overload assigns is in j when it is dumped below.
    std::visit(Writer{j}, event.v);
    // Text from peers has been checked to be UTF-8 on the way in; replacing keeps the writer total.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace sorventil
