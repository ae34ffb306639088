#pragma once
// Messages that two peers exchange on their control data channel "chat". Binary fields hold
// base64 text unchanged; callers encode and decode with base64.hpp and check the lengths.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tandrel/result.hpp"

namespace tandrel::protocol {

struct ChatMsg {
    std::string text;
    std::uint64_t ts = 0;
    friend bool operator==(const ChatMsg&, const ChatMsg&) = default;
};

struct CtrlMsg {
    struct Chat {
        ChatMsg msg;
        friend bool operator==(const Chat&, const Chat&) = default;
    };
    struct Channel {
        std::string name;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct Channels {
        std::vector<std::string> names;
        friend bool operator==(const Channels&, const Channels&) = default;
    };
    struct ChannelRemoved {
        std::string name;
        friend bool operator==(const ChannelRemoved&, const ChannelRemoved&) = default;
    };
    struct KemHello {
        std::string kem_pk;
        std::string x_pk;
        friend bool operator==(const KemHello&, const KemHello&) = default;
    };
    struct KemReply {
        std::string x_pk;
        std::string kem_ct;
        friend bool operator==(const KemReply&, const KemReply&) = default;
    };
    struct Enc {
        std::string data;
        friend bool operator==(const Enc&, const Enc&) = default;
    };
    struct RoomKey {
        std::uint32_t gen = 0;
        std::string key;
        friend bool operator==(const RoomKey&, const RoomKey&) = default;
    };
    using Variant = std::variant<Chat, Channel, Channels, ChannelRemoved, KemHello, KemReply, Enc, RoomKey>;

    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    CtrlMsg(T&& x) : v(std::forward<T>(x)) {}
    friend bool operator==(const CtrlMsg&, const CtrlMsg&) = default;
};

std::string write_ctrl_msg(const CtrlMsg& msg);
// A bare chat line: {"text":…,"ts":…}, no tag.
std::string write_chat_msg(const ChatMsg& msg);

// Strict reading of one data-channel message; strings must be valid UTF-8.
Result<CtrlMsg> read_ctrl_msg(std::string_view bytes);
Result<ChatMsg> read_chat_msg(std::string_view bytes);

} // namespace tandrel::protocol
