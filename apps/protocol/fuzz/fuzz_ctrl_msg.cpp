// Data-channel messages come from peers. Read as the control channel does (control message first,
// then a bare chat line); whatever reads must survive a write and a second read unchanged.
#include <cstdlib>
#include <string_view>

#include "tandrel/protocol/ctrl_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::protocol;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto msg = read_ctrl_msg(bytes); msg.ok()) {
        const std::string text = write_ctrl_msg(*msg);
        const auto back = read_ctrl_msg(text);
        if (!back.ok() || !(*back == *msg) || write_ctrl_msg(*back) != text)
            std::abort();
    }
    if (const auto line = read_chat_msg(bytes); line.ok()) {
        const std::string text = write_chat_msg(*line);
        const auto back = read_chat_msg(text);
        if (!back.ok() || !(*back == *line))
            std::abort();
    }
    return 0;
}
