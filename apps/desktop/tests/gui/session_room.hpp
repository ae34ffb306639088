#pragma once
// The room of the session tests: the development server, the test sound card and the peer engine.

#include <memory>

#include "live_room.hpp"

namespace tandrel_lib::gui_testing {
extern std::unique_ptr<engine_test::LiveRoom> g_room;
}
