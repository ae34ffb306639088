// Starts that fail: each ends with its step's text, sends no notification, and leaves no audio
// device open and no thread or descriptor of its own behind.

#include <gtest/gtest.h>

#include "live_room.hpp"

namespace engine_test {
namespace {

TEST(EngineStart, FailuresLeaveNothingBehind) {
    LiveRoom room({"a"});
    struct Case {
        const char* what;
        std::function<void(EngineConfig&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {"plain ws to another host", [](EngineConfig& c) { c.server = "ws://signal.example:8080/ws"; },
         "ws:// nur für Loopback erlaubt — nutze wss:// (Nichts verlässt unverschlüsselt den Rechner)"},
        // Port 1 on loopback: nobody listens there.
        {"refused connection", [](EngineConfig& c) { c.server = "ws://127.0.0.1:1/ws"; },
         "IO error: Connection refused"},
        // The device layer's own reason reaches the caller (and through connect the page).
        {"no such capture device", [](EngineConfig& c) { c.input_device = "kein-solches-Geraet"; },
         "Input-Device: Input-Device 'kein-solches-Geraet' nicht gefunden"},
        {"no such playback device", [](EngineConfig& c) { c.output_device = "kein-solches-Geraet"; },
         "Output-Device: Output-Device 'kein-solches-Geraet' nicht gefunden"},
    };
    auto attempt = [&](const Case& c) {
        UiLog ui;
        auto cfg = room.config("a");
        c.change(cfg);
        ::testing::internal::CaptureStderr(); // the device layer names the missing device there
        auto r = block_on(sorventil::start(cfg, ui.sink()));
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
        // Already when the error arrives: the pipeline's threads have ended, its devices are closed.
        EXPECT_EQ(threads_named("audio-"), 0u) << c.what;
        EXPECT_TRUE(ui.all().empty()) << c.what;
    };
    // Once each first: the runtime, the pools and the stack set themselves up on first use.
    for (const auto& c : cases)
        attempt(c);
    const auto threads0 = thread_count();
    const auto fds0 = fd_count();
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            attempt(c);
    EXPECT_EQ(thread_count(), threads0);
    EXPECT_EQ(fd_count(), fds0);
}

} // namespace
} // namespace engine_test
