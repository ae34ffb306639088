/*
 * Defines the value types for both directions of the signalling conversation, together with the
 * write and read functions declared at the end. Each direction is a thin wrapper around a variant,
 * so one object holds exactly one message and the code that handles it branches on the alternative
 * held. Messages relayed between peers change their address on the way: the client names the
 * receiver in `to`, and the server's version names the sender in `from`. The defaulted comparisons
 * go member by member, so two messages are equal when they hold the same alternative with equal
 * fields.
 */
#pragma once
// Messages between the client and the signalling server. The client writes ClientMsg and reads
// ServerMsg; each travels as the whole text of one WebSocket text frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tandrel/result.hpp"

namespace tandrel::protocol {

struct TurnCreds {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    // Held in 32 bits; the matching decode overload in fields.cpp refuses a larger integer instead
    // of cutting it down.
    std::uint32_t ttl = 0;
    friend bool operator==(const TurnCreds&, const TurnCreds&) = default;
};

// In the array form the order is user_id, then name, as in ["u1","Ann"]; the PeerInfo decoder in
// fields.cpp fixes that order.
struct PeerInfo {
    std::string user_id;
    std::string name;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct ClientMsg {
    struct Join {
        std::string room;
        std::string user_id;
        std::string name;
        // An absent token and an empty one are different values and compare unequal.
        std::optional<std::string> token;
        friend bool operator==(const Join&, const Join&) = default;
    };
    struct Offer {
        std::string to;
        std::string sdp;
        friend bool operator==(const Offer&, const Offer&) = default;
    };
    struct Answer {
        std::string to;
        std::string sdp;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    struct Ice {
        std::string to;
        std::string candidate;
        friend bool operator==(const Ice&, const Ice&) = default;
    };
    struct Ptt {
        bool active = false;
        friend bool operator==(const Ptt&, const Ptt&) = default;
    };
    // Carries no data, so the choice of alternative is the whole message and two of them compare
    // equal.
    struct Rekey {
        friend bool operator==(const Rekey&, const Rekey&) = default;
    };
    struct Leave {
        friend bool operator==(const Leave&, const Leave&) = default;
    };
    using Variant = std::variant<Join, Offer, Answer, Ice, Ptt, Rekey, Leave>;

    Variant v;

    // Lets an alternative convert implicitly to a message. The constraint keeps this template out
    // of copying: for a non-const ClientMsg it would otherwise match better than the copy
    // constructor and then fail to build the variant. Declaring it also removes the default
    // constructor, so a message starts out with a chosen alternative.
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    ClientMsg(T&& x) : v(std::forward<T>(x)) {}
    friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

struct ServerMsg {
    struct Roster {
        std::vector<PeerInfo> peers;
        friend bool operator==(const Roster&, const Roster&) = default;
    };
    struct Turn {
        TurnCreds creds;
        friend bool operator==(const Turn&, const Turn&) = default;
    };
    struct PeerJoined {
        std::string user_id;
        std::string name;
        friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
    };
    struct PeerLeft {
        std::string user_id;
        friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
    };
    struct Offer {
        std::string from;
        std::string sdp;
        friend bool operator==(const Offer&, const Offer&) = default;
    };
    struct Answer {
        std::string from;
        std::string sdp;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    struct Ice {
        std::string from;
        std::string candidate;
        friend bool operator==(const Ice&, const Ice&) = default;
    };
    // Unlike the client's Ptt, this one says whose state it is.
    struct Ptt {
        std::string user_id;
        bool active = false;
        friend bool operator==(const Ptt&, const Ptt&) = default;
    };
    struct Rekey {
        std::string by;
        friend bool operator==(const Rekey&, const Rekey&) = default;
    };
    struct RoomFull {
        std::uint64_t cap = 0;
        friend bool operator==(const RoomFull&, const RoomFull&) = default;
    };
    struct Warn {
        std::uint64_t size = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const Warn&, const Warn&) = default;
    };
    // A message that was read successfully. It is a different type from tandrel::Error, which a
    // Result carries when reading fails, and inside this struct it hides that name.
    struct Error {
        std::string code;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    using Variant =
        std::variant<Roster, Turn, PeerJoined, PeerLeft, Offer, Answer, Ice, Ptt, Rekey, RoomFull, Warn, Error>;

    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    ServerMsg(T&& x) : v(std::forward<T>(x)) {}
    friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// Compact JSON, "t" first, fields in their fixed order. Cannot fail.
std::string write_client_msg(const ClientMsg& msg);

// Strict reading of one frame's text; the error text is for diagnostics only.
Result<ServerMsg> read_server_msg(std::string_view text);

} // namespace tandrel::protocol
