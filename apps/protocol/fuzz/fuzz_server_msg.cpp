// Signalling frames come from the network: reading must never crash, whatever the bytes. The
// document tree and its writer are checked along the way: writing what was read and reading that
// back must give the same text again.
#include <cstdlib>
#include <string_view>

#include "tandrel/protocol/json.hpp"
#include "tandrel/protocol/signaling_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tandrel::protocol::read_server_msg(text);

    namespace json = tandrel::protocol::json;
    const auto doc = json::parse(text);
    if (doc.ok()) {
        const std::string once = json::write(*doc);
        const auto again = json::parse(once);
        if (!again.ok() || json::write(*again) != once)
            std::abort();
    }
    return 0;
}
