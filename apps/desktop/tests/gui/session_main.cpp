// The window tests with real voice sessions: the program's own engine on the test sound card, and a
// peer engine in this process, both against the development server.

#include "harness.hpp"
#include "session_room.hpp"

namespace tandrel_lib::gui_testing {
std::unique_ptr<engine_test::LiveRoom> g_room;
}

int main(int argc, char** argv) {
    using namespace tandrel_lib::gui_testing;
    HarnessOptions options;
    options.hand_made_engine = false;
    options.devserver = [] {
        // The card (with its "default" devices for the program) exists before any audio device opens.
        g_room = std::make_unique<engine_test::LiveRoom>(
            std::vector<std::string>{"peer"},
            std::vector<std::string>{"--allow-origin", tandrel_lib::kAppOrigin});
        return g_room->server.get();
    };
    const int rc = harness_main(argc, argv, options);
    g_room.reset();
    return rc;
}
