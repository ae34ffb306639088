#pragma once
// Notifications from the voice engine to the interface. Each is written as one compact JSON object
// whose first key is "type"; the interface receives it as the event "ui".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sorventil {

// One roster row.
struct Participant {
    std::string user_id;
    std::string name;
    bool you = false;
    std::optional<std::string> badge; // link kind; never set on the own row
    bool speaking = false;
    std::string channel;
    bool secure = false;
    friend bool operator==(const Participant&, const Participant&) = default;
};

struct UiEvent {
    struct Roster {
        std::vector<Participant> participants; // own row first
        friend bool operator==(const Roster&, const Roster&) = default;
    };
    struct Chat {
        std::string from; // display name
        std::string text;
        friend bool operator==(const Chat&, const Chat&) = default;
    };
    struct Status {
        bool connected = false;
        bool transmitting = false;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Log {
        std::string text;
        friend bool operator==(const Log&, const Log&) = default;
    };
    struct Net {
        std::uint64_t peers = 0;
        std::uint32_t up_kbps = 0;
        std::uint32_t down_kbps = 0;
        friend bool operator==(const Net&, const Net&) = default;
    };
    struct Rekeyed {
        std::uint32_t generation = 0;
        std::string by;
        friend bool operator==(const Rekeyed&, const Rekeyed&) = default;
    };
    struct Signaling {
        bool up = false;
        friend bool operator==(const Signaling&, const Signaling&) = default;
    };
    struct Channel {
        std::string mine;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct Channels {
        std::vector<std::string> names;
        friend bool operator==(const Channels&, const Channels&) = default;
    };
    struct ChannelRemoved {
        std::string name; // canonical
        friend bool operator==(const ChannelRemoved&, const ChannelRemoved&) = default;
    };
    struct RoomAudio {
        std::optional<std::uint32_t> gen;
        bool authority = false;
        friend bool operator==(const RoomAudio&, const RoomAudio&) = default;
    };
    // The audio device in use after a switch request (none: the default device) and, when the
    // request was refused, why.
    struct Device {
        bool input = true;
        std::optional<std::string> name;
        std::optional<std::string> error;
        friend bool operator==(const Device&, const Device&) = default;
    };
    using Variant = std::variant<Roster, Chat, Status, Log, Net, Rekeyed, Signaling, Channel, Channels,
                                 ChannelRemoved, RoomAudio, Device>;

    Variant v;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> UiEvent(T&& x) : v(std::forward<T>(x)) {}
    friend bool operator==(const UiEvent&, const UiEvent&) = default;
};

// Compact JSON, "type" first, keys in their fixed order.
std::string to_json(const UiEvent& event);

// Takes one notification; called by the engine from any thread, so it must be thread-safe.
using UiSink = std::function<void(UiEvent)>;

} // namespace sorventil
