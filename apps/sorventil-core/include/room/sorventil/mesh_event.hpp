#pragma once
// What the mesh's handlers report to the engine task.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sorventil/crypto.hpp"

namespace sorventil {

struct MeshEvent {
    struct Chat {
        std::string from; // peer user id
        std::string text;
        friend bool operator==(const Chat&, const Chat&) = default;
    };
    struct Badge {
        std::string peer;
        std::string label; // "DIREKT" or "RELAY (TURN)"
        friend bool operator==(const Badge&, const Badge&) = default;
    };
    // The peer's connection was given up (replaced or failed): no badge and no secure link until its
    // successor reports them.
    struct LinkDown {
        std::string peer;
        friend bool operator==(const LinkDown&, const LinkDown&) = default;
    };
    // The peer's link carries again after a silence (see mesh::kSilence): the badge it shows.
    struct LinkBack {
        std::string peer;
        std::string label;
        friend bool operator==(const LinkBack&, const LinkBack&) = default;
    };
    struct PeerChannel {
        std::string peer;
        std::string name;
        friend bool operator==(const PeerChannel&, const PeerChannel&) = default;
    };
    struct Channels {
        std::vector<std::string> names;
        friend bool operator==(const Channels&, const Channels&) = default;
    };
    struct ChannelRemoved {
        std::string name;
        friend bool operator==(const ChannelRemoved&, const ChannelRemoved&) = default;
    };
    struct Secure {
        std::string peer;
        friend bool operator==(const Secure&, const Secure&) = default;
    };
    struct RoomKeyReceived {
        std::string from;
        Key key; // wiped when the event goes away or is moved on
        std::uint32_t gen = 0;
        friend bool operator==(const RoomKeyReceived&, const RoomKeyReceived&) = default;
    };
    using Variant = std::variant<Chat, Badge, LinkDown, LinkBack, PeerChannel, Channels, ChannelRemoved,
                                 Secure, RoomKeyReceived>;

    Variant v;

    // Not explicit, so a Chat or Badge converts by itself where a MeshEvent is expected. An rvalue
    // is moved into the variant, an lvalue copied.
    template <class T>
    requires std::is_constructible_v<Variant, T&&> MeshEvent(T&& x) : v(std::forward<T>(x)) {}
    friend bool operator==(const MeshEvent&, const MeshEvent&) = default;
};

} // namespace sorventil
