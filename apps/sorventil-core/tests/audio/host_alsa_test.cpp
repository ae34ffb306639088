// The ALSA device layer against the test sound card: what it lists, what it reports as defaults and
// default configurations, and what it refuses to build.

#include "audio/host.hpp"
#include "test_sound_card.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sorventil::audio {
namespace {

using host::Device;
using host::Direction;
using host::SampleFormat;
using testing::TestPcm;
using testing::TestSoundCard;
using testing::TestSoundCardOptions;

// The pointer returned points into the vector passed in, so it holds only while that vector is
// alive and unchanged. Among entries with equal names the first one wins, and a name that is not
// listed gives null, which callers assert on before using it.
const Device* find(const std::vector<Device>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.name() == name; });
    return it == list.end() ? nullptr : &*it;
}

TEST(AudioHost, ListsEveryTestDeviceWithItsDirection) {
    TestSoundCard card;
    auto list = host::default_host().devices();
    ASSERT_TRUE(list.ok()) << list.error().message;
    for (const TestPcm& p : card.pcms()) {
        const Device* d = find(*list, p.name);
        ASSERT_NE(d, nullptr) << p.name;
        // Comparing both flags with the direction checks the absence as well: a capture PCM must
        // report has_output() as false, not just has_input() as true.
        EXPECT_EQ(d->has_input(), p.direction == Direction::Input) << p.name;
        EXPECT_EQ(d->has_output(), p.direction == Direction::Output) << p.name;
        EXPECT_TRUE(d->has(p.direction)) << p.name;
    }
    // A PCM without a direction in its hint works both ways.
    const Device* def = find(*list, "default");
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->has_input());
    EXPECT_TRUE(def->has_output());
}

// The list holds what a user can pick: the card's own PCMs (user-defined, direction in the hint) and,
// of the plugins the configuration defines beside them (the system's null, pulse, jack, ... and the
// ones below), only those that open, in the directions they open in, and never a rate converter.
// "default" stays in ALSA's hints when it does not open; it must not stay in the list.
TEST(AudioHost, ListsOnlyDevicesThatCanBeUsed) {
    const std::string plugins = R"(
pcm.plug_to_out { type plug; slave.pcm "test_out"; hint { show on; description "Plug to test_out" } }
pcm.rate_to_out { type rate; slave { pcm "test_out"; rate 48000 }; hint { show on; description "Rate" } }
pcm.gone { type hw; card 998; hint { show on; description "A card that is not there" } }
)";
    for (bool with_default : {true, false}) {
        SCOPED_TRACE(with_default ? "with a default device" : "without a default device");
        TestSoundCard card(
            TestSoundCardOptions{.standard_devices = true, .default_device = with_default, .extra = {}},
            plugins);
        auto list = host::default_host().devices();
        ASSERT_TRUE(list.ok()) << list.error().message;
        for (const TestPcm& p : card.pcms())
            EXPECT_NE(find(*list, p.name), nullptr) << p.name;
        EXPECT_EQ(find(*list, "default") != nullptr, with_default);
        const Device* plug = find(*list, "plug_to_out");
        ASSERT_NE(plug, nullptr);
        EXPECT_TRUE(plug->has_output());
        EXPECT_FALSE(plug->has_input());
        for (const char* left_out : {"rate_to_out", "gone", "lavrate", "samplerate", "speexrate"})
            EXPECT_EQ(find(*list, left_out), nullptr) << left_out;
        for (const Device& d : *list) {
            for (Direction dir : {Direction::Input, Direction::Output}) {
                if (d.has(dir)) {
                    auto cfg = d.default_config(dir);
                    EXPECT_TRUE(cfg.ok()) << d.name() << ": " << cfg.error().message;
                }
            }
        }
    }
}

TEST(AudioHost, ExtraDevicesKeepTheirNamesAndTheirOrder) {
    // Names as a sound server or USB card would give them: spaces and capitals.
    TestSoundCard card(TestSoundCardOptions{
        .standard_devices = false,
        .default_device = false,
        .extra = {TestPcm{.name = "USB Audio", .direction = Direction::Input},
                  TestPcm{.name = "Headset USB", .direction = Direction::Output},
                  TestPcm{.name = "Second USB Audio", .direction = Direction::Input, .channels = 2}}});
    auto list = host::default_host().devices();
    ASSERT_TRUE(list.ok()) << list.error().message;
    std::vector<std::string> ours;
    // The host may list further devices besides the card's own, so only names containing "USB" are
    // kept. What remains is compared as a whole vector, which catches a lost, doubled or reordered
    // entry at once.
    for (const Device& d : *list)
        if (d.name().find("USB") != std::string::npos)
            ours.push_back(d.name());
    EXPECT_EQ(ours, (std::vector<std::string>{"USB Audio", "Headset USB", "Second USB Audio"}));
    const Device* usb = find(*list, "USB Audio");
    ASSERT_NE(usb, nullptr);
    EXPECT_TRUE(usb->has_input());
    EXPECT_FALSE(usb->has_output());
    auto cfg = find(*list, "Second USB Audio")->default_input_config();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->channels, 2);
}

TEST(AudioHost, DefaultDevicesAreTheConfiguredDefault) {
    TestSoundCard card;
    // The variable has the same name as the namespace. Name lookup in front of :: skips variables,
    // so host:: still means the namespace here and in the lines below.
    auto host = host::default_host();
    auto in = host.default_input_device();
    auto out = host.default_output_device();
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(in->name(), "default");
    EXPECT_EQ(out->name(), "default");
    // "default" captures from test_in and plays to test_out.
    auto cfg = in->default_input_config();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->sample_rate, 48000u);
    EXPECT_EQ(cfg->channels, 1);
    EXPECT_EQ(cfg->format, SampleFormat::I16);
}

TEST(AudioHost, NoDefaultDeviceWhenNoneIsConfigured) {
    TestSoundCard card(TestSoundCardOptions{.standard_devices = true, .default_device = false, .extra = {}});
    auto host = host::default_host();
    EXPECT_FALSE(host.default_input_device().has_value());
    EXPECT_FALSE(host.default_output_device().has_value());
    // ALSA may still list "default" by name; it just does not open.
    auto list = host.devices();
    ASSERT_TRUE(list.ok());
    // Finding test_in shows that the card was set up and listed; without this, an environment with
    // no devices at all would pass the two checks above.
    EXPECT_NE(find(*list, "test_in"), nullptr);
}

TEST(AudioHost, DefaultConfigurationIsWhatTheDeviceOffers) {
    TestSoundCard card;
    // format_name is kept next to format because SampleFormat::Other does not say which format it
    // stands for: the s32 rows expect Other together with "i32".
    struct Case {
        const char* name;
        Direction dir;
        std::uint16_t channels;
        std::uint32_t rate;
        SampleFormat format;
        const char* format_name;
    };
    const Case cases[] = {
        {"test_in", Direction::Input, 1, 48000, SampleFormat::I16, "i16"},
        {"test_out_stereo", Direction::Output, 2, 48000, SampleFormat::I16, "i16"},
        {"test_in_float", Direction::Input, 2, 48000, SampleFormat::F32, "f32"},
        {"test_out_mono_float", Direction::Output, 1, 48000, SampleFormat::F32, "f32"},
        {"test_in_44k", Direction::Input, 1, 44100, SampleFormat::I16, "i16"},
        {"test_out_96k", Direction::Output, 2, 96000, SampleFormat::I16, "i16"},
        {"test_in_s32", Direction::Input, 2, 48000, SampleFormat::Other, "i32"},
        {"test_out_s32", Direction::Output, 2, 48000, SampleFormat::Other, "i32"},
    };
    for (const Case& c : cases) {
        // The device is made straight from a name and two direction flags, without going through
        // the host's list, so this test does not depend on enumeration.
        Device d(c.name, c.dir == Direction::Input, c.dir == Direction::Output);
        auto cfg = d.default_config(c.dir);
        ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message;
        EXPECT_EQ(cfg->channels, c.channels) << c.name;
        EXPECT_EQ(cfg->sample_rate, c.rate) << c.name;
        EXPECT_EQ(cfg->format, c.format) << c.name;
        EXPECT_EQ(cfg->format_name, c.format_name) << c.name;
    }
}

TEST(AudioHost, ConfigurationOfTheWrongDirectionOrAMissingDeviceFails) {
    TestSoundCard card;
    // test_out exists but is flagged as playback only, so the capture question must be refused,
    // with the device's name in the message.
    auto wrong_dir = Device("test_out", false, true).default_input_config();
    ASSERT_FALSE(wrong_dir.ok());
    EXPECT_NE(wrong_dir.error().message.find("test_out"), std::string::npos) << wrong_dir.error().message;
    // Both direction flags are set here, so the refusal can only come from the name.
    EXPECT_FALSE(Device("no_such_device", true, true).default_output_config().ok());
}

TEST(AudioHost, BuildFailsForWhatTheDeviceCannotDo) {
    TestSoundCard card;
    struct Case {
        const char* name;
        host::StreamConfig config;
        bool as_float;
    };
    // The default configuration of test_in is one channel, 48000 Hz, i16. The rows that name it
    // each differ from that in one value, so a build that succeeds points straight at the check
    // that let it through.
    const Case cases[] = {
        {"no_such_device", {1, 48000, 0}, false},
        {"test_in", {1, 44100, 0}, false}, // rate the device does not run at
        {"test_in", {2, 48000, 0}, false}, // channel count it does not have
        {"test_in", {1, 48000, 0}, true},  // sample type it does not take
        {"test_in_s32", {2, 48000, 0}, false},
        {"test_in", {0, 48000, 0}, false},
    };
    for (const Case& c : cases) {
        // Each row is tried as a capture device; playback has its own case after the loop.
        Device d(c.name, true, false);
        // Both branches of the conditional yield the same result type, since the sample type is a
        // parameter of the build call and not part of the Stream. Empty callbacks are enough, as
        // no stream here is ever played.
        auto s = c.as_float ? host::build_input<float>(d, c.config, {}, {})
                            : host::build_input<std::int16_t>(d, c.config, {}, {});
        EXPECT_FALSE(s.ok()) << c.name << " " << c.config.channels << "ch " << c.config.sample_rate;
        // EXPECT_FALSE does not end the test, so the message is read only once the result is known
        // to hold an error.
        if (!s.ok()) {
            EXPECT_FALSE(s.error().message.empty());
        }
    }
    // Two channels at 48000 Hz is a configuration test_out_float accepts with float samples, so
    // the 16-bit sample type is the only thing left to refuse.
    auto out = host::build_output<std::int16_t>(Device("test_out_float", false, true), {2, 48000, 0}, {}, {});
    EXPECT_FALSE(out.ok());
}

} // namespace
} // namespace sorventil::audio
