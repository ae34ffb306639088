// Gains, the talk-start click, the DSP settings' JSON forms and the stream callbacks' conversions.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sorventil/audio.hpp"
#include "stages.hpp"

namespace sorventil::audio {
namespace {

// Both gains are clamped to 0.0 to 2.0 when set, and the clamped value is what reads return. A
// peer that was never set reads as 1.0.
TEST(Gains, ClampAndDefaults) {
    Gains g;
    EXPECT_EQ(g.master_gain(), 1.0f);
    EXPECT_EQ(g.peer_gain("nobody"), 1.0f);
    struct Case {
        float in, stored;
    };
    // Besides one value beyond each end, the table holds both limits and a value between them,
    // which must come back unchanged: -0.5 is stored as 0.0 and 3.0 as 2.0, while 0.7 stays 0.7.
    for (Case c : {Case{-0.5f, 0.0f}, {3.0f, 2.0f}, {2.0f, 2.0f}, {0.0f, 0.0f}, {0.7f, 0.7f}}) {
        g.set_master(c.in);
        EXPECT_EQ(g.master_gain(), c.stored) << c.in;
        g.set_peer("p", c.in);
        EXPECT_EQ(g.peer_gain("p"), c.stored) << c.in;
    }
    // Setting "p" must not leak into the gain of a peer without an entry.
    EXPECT_EQ(g.peer_gain("other"), 1.0f);
    {
        std::lock_guard lk(g.master.mutex);
        g.master.value.reset();
    }
    EXPECT_EQ(g.master_gain(), 1.0f); // an absent master counts as 1.0
}

// The click is delivered as an entry in the shared peer buffers under kEarconKey, so the tests
// look there to see whether and what it would play.
struct EarconTest : ::testing::Test {
    std::shared_ptr<PeerBuffers> buffers = std::make_shared<PeerBuffers>();
    Earcon earcon{buffers, std::make_shared<std::atomic<bool>>(true)};

    // Returns null as long as no click has been queued. Looked up anew on each call, since the
    // entry may be created in between.
    const Fifo* entry() {
        auto it = buffers->value.find(std::string(kEarconKey));
        return it == buffers->value.end() ? nullptr : &it->second;
    }
};

// The layout is a burst in 0 to 359, silence in 360 to 862, and a quieter burst of 480 samples
// from 863 to the end at 1343.
TEST_F(EarconTest, Samples) {
    const auto& s = earcon.samples();
    ASSERT_EQ(s.size(), 1343u);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[863], 0);
    // Compared by magnitude, so a negative swing can be the peak too.
    auto first_peak =
        std::max_element(s.begin(), s.begin() + 360, [](int a, int b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(first_peak - s.begin(), 6);
    EXPECT_NEAR(std::abs(*first_peak), 8337, 2);
    auto second_peak =
        std::max_element(s.begin() + 863, s.end(), [](int a, int b) { return std::abs(a) < std::abs(b); });
    EXPECT_NEAR(std::abs(*second_peak), 5962, 2);
    EXPECT_TRUE(std::all_of(s.begin() + 360, s.begin() + 863, [](std::int16_t v) { return v == 0; }));
}

TEST_F(EarconTest, SilentWhenOffOrMuted) {
    earcon.store_volume(0.0f);
    earcon.click();
    EXPECT_EQ(entry(), nullptr);
    earcon.store_volume(-1.0f);
    earcon.click();
    EXPECT_EQ(entry(), nullptr);
    // The volume goes back to 1 first, so that only the cleared flag can keep the click silent.
    earcon.store_volume(1.0f);
    earcon.enabled->store(false);
    earcon.click();
    EXPECT_EQ(entry(), nullptr);
}

TEST_F(EarconTest, VolumeScalesAndClickRestarts) {
    earcon.click();
    ASSERT_NE(entry(), nullptr);
    EXPECT_TRUE(
        std::equal(entry()->begin(), entry()->end(), earcon.samples().begin(), earcon.samples().end()));

    // Half played, then clicked again: the entry holds the whole click once more.
    buffers->value[std::string(kEarconKey)].erase(entry()->begin(), entry()->begin() + 960);
    // 383 of the 1343 samples are left here. A click that appended would give 1726, so the size
    // check below proves that the entry is replaced.
    earcon.store_volume(2.0f);
    earcon.click();
    ASSERT_EQ(entry()->size(), 1343u);
    for (std::size_t i = 0; i < 1343; ++i)
        ASSERT_EQ((*entry())[i], 2 * earcon.samples()[i]) << i;

    earcon.store_volume(0.5f);
    earcon.click();
    // Scaling truncates toward zero: at half volume a sample of -5 becomes -2, not -3.
    for (std::size_t i = 0; i < 1343; ++i)
        ASSERT_EQ((*entry())[i], static_cast<std::int16_t>(earcon.samples()[i] * 0.5f)) << i;
}

TEST(DspConfigJson, AcceptedForms) {
    DspConfig defaults;
    struct Case {
        const char* json;
        DspConfig want;
    };
    // Differs from the defaults in all eight fields, so a field the parser skipped would show up.
    // The order here is also the order of the array form.
    DspConfig custom{false, 0.5f, false, 0.25f, 2.0f, 1.0f, false, 1.0f};
    // Objects may list their keys in any order and carry unknown ones, and whole numbers are
    // accepted for float fields.
    for (const Case& c : {
             Case{R"({"gate":true,"gate_threshold":0.015,"compressor":true,"comp_threshold":0.15,
                     "comp_ratio":3,"comp_makeup":1.4,"limiter":true,"limiter_ceiling":0.97})",
                  defaults},
             Case{R"({"limiter_ceiling":1,"gate":false,"gate_threshold":0.5,"compressor":false,"extra":"x",
                     "comp_threshold":0.25,"comp_ratio":2.0,"comp_makeup":1,"limiter":false})",
                  custom},
             Case{"[true,0.015,true,0.15,3,1.4,true,0.97]", defaults},
             Case{"[false,0.5,false,0.25,2,1,false,1]", custom},
         }) {
        auto r = dsp_config_from_json(nlohmann::json::parse(c.json));
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message;
        EXPECT_EQ(*r, c.want) << c.json;
    }
}

TEST(DspConfigJson, RejectedForms) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Stricter than the accepted forms suggest: a ninth array element is an error although an
    // extra object key is not, and the integer 1 does not count as a boolean although it does
    // count as a float.
    for (const Case& c : {
             Case{R"({"gate":true,"gate_threshold":0.015,"compressor":true,"comp_threshold":0.15,
                     "comp_ratio":3,"comp_makeup":1.4,"limiter":true})",
                  "missing field `limiter_ceiling`"},
             Case{"[true,0.015,true,0.15,3,1.4,true]",
                  "invalid length 7, expected struct DspConfig with 8 elements"},
             Case{"[true,0.015,true,0.15,3,1.4,true,0.97,1]",
                  "invalid length 9, expected struct DspConfig with 8 elements"},
             Case{"[1,0.015,true,0.15,3,1.4,true,0.97]", "invalid type: integer `1`, expected a boolean"},
             Case{R"([true,"0.015",true,0.15,3,1.4,true,0.97])",
                  "invalid type: string \"0.015\", expected f32"},
             Case{"\"cfg\"", "invalid type: string \"cfg\", expected struct DspConfig"},
             Case{"null", "invalid type: null, expected struct DspConfig"},
         }) {
        auto r = dsp_config_from_json(nlohmann::json::parse(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error().message, c.error);
    }
    // A text that is not UTF-8 is named with replacement characters instead of throwing.
    auto r = dsp_config_from_json(nlohmann::json("\xff\xfe"));
    ASSERT_FALSE(r.ok());
    // Each of the two invalid bytes turns into one replacement character. The value is built
    // directly because the JSON parser would already refuse such bytes.
    EXPECT_EQ(r.error().message, "invalid type: string \"\uFFFD\uFFFD\", expected struct DspConfig");
}

// Each frame is averaged into one sample and truncated toward zero: (100 + 201) / 2 gives 150, and
// (-3 - 4) / 2 gives -3. Two full-scale samples add up to 65534, so the sum needs more than 16
// bits.
TEST(StreamConversion, CaptureMixesChannels) {
    Fifo q;
    const std::int16_t i16[] = {100, 201, -3, -4, 32767, 32767, -32768, -32768};
    mix_capture(std::span<const std::int16_t>(i16), 2, q);
    EXPECT_EQ(q, (Fifo{150, -3, 32767, -32768}));

    q.clear();
    const float f32[] = {1.0f, 1.0f, -1.0f, -0.5f, 2.0f, 2.0f, -0.25f, 0.25f};
    mix_capture(std::span<const float>(f32), 2, q);
    // Floats are limited to the range -1 to 1 and scaled by 32767: the mean -0.75 gives -24575.25,
    // cut to -24575, and the 2.0 frame ends at 32767.
    EXPECT_EQ(q, (Fifo{32767, -24575, 32767, 0}));

    q.clear();
    const float mono[] = {0.5f, -1.5f};
    mix_capture(std::span<const float>(mono), 1, q);
    // Because of that scale, the lowest value from float input is -32767, not -32768.
    EXPECT_EQ(q, (Fifo{16383, -32767}));
}

TEST(StreamConversion, PlaybackFillsEveryChannel) {
    Fifo q{7, -8};
    // Filled with ones beforehand, so the zeros expected at the end prove that a frame without a
    // queued sample is overwritten with silence.
    std::int16_t i16[6] = {1, 1, 1, 1, 1, 1};
    fill_playback(std::span<std::int16_t>(i16), 2, q);
    EXPECT_EQ(std::vector<std::int16_t>(i16, i16 + 6), (std::vector<std::int16_t>{7, 7, -8, -8, 0, 0}));
    EXPECT_TRUE(q.empty());

    q = {16384, -32768};
    float f32[6] = {1, 1, 1, 1, 1, 1};
    fill_playback(std::span<float>(f32), 2, q);
    // Playback divides by 32768, unlike the 32767 used for capture, so 16384 becomes exactly 0.5
    // and -32768 exactly -1.0.
    EXPECT_EQ(std::vector<float>(f32, f32 + 6), (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f, 0.0f, 0.0f}));
}

} // namespace
} // namespace sorventil::audio
