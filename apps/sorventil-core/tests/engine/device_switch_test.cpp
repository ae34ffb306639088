// Device switches during a session: after each request the engine tells the interface which device is
// in use and, when the request was refused, why, so that the settings never show a device that does
// not run.

#include <gtest/gtest.h>

#include <cstdlib>

#include "live_room.hpp"

namespace engine_test {
namespace {

TEST(EngineDevices, EverySwitchTellsWhatIsInUseAndWhyARefusalHappened) {
    if (!in_netns())
        GTEST_SKIP() << "needs a private network namespace: run as root through scripts/netns-run";
    unsetenv("IN_DEVICE");
    unsetenv("OUT_DEVICE");
    LiveRoom room({"a"});
    auto& a = room.start("a");
    using Device = UiEvent::Device;
    struct Case {
        bool input;
        std::optional<std::string> name;
        Device told;
    };
    const Case cases[] = {
        // A plugin of the system configuration that cannot open: no sound server runs here.
        {true, "pulse", Device{true, "a_in", "Input-Device 'pulse' nicht gefunden"}},
        {false, "test_out_s32", Device{false, "a_out", "Output-Format i32 nicht unterstützt"}},
        {true, "test_in_44k", Device{true, "test_in_44k", std::nullopt}},
        {true, "no-such-device", Device{true, "test_in_44k", "Input-Device 'no-such-device' nicht gefunden"}},
        // No name: the default device, which the interface shows as its own default entry.
        {true, std::nullopt, Device{true, std::nullopt, std::nullopt}},
        {false, std::nullopt, Device{false, std::nullopt, std::nullopt}},
    };
    ::testing::internal::CaptureStderr(); // the device thread writes its diagnostics there
    for (const Case& c : cases) {
        if (c.input)
            a.engine->set_input_device(c.name);
        else
            a.engine->set_output_device(c.name);
        auto told = a.ui.next_of<Device>(20s);
        ASSERT_TRUE(told.has_value()) << c.name.value_or("(none)");
        EXPECT_EQ(*told, c.told) << c.name.value_or("(none)");
    }
    (void)::testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace engine_test
