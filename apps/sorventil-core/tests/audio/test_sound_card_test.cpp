// The test signals other audio tests rely on: deterministic, and where they are expected to be.

#include "test_sound_card.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace sorventil::audio::testing {
namespace {

TEST(AudioTestSignals, BeepsStartWhereTheyAreMade) {
    for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        auto train = beeps(rate, 4, 0.05, 0.15);
        EXPECT_EQ(train, beeps(rate, 4, 0.05, 0.15)) << "not deterministic at " << rate;
        EXPECT_EQ(train.size(), static_cast<std::size_t>(std::lround(0.8 * rate)));
        auto at = onsets(train, rate);
        ASSERT_EQ(at.size(), 4u) << rate;
        for (std::size_t i = 0; i < at.size(); ++i)
            EXPECT_NEAR(static_cast<double>(at[i]), 0.2 * rate * static_cast<double>(i), 0.001 * rate)
                << rate;
    }
}

TEST(AudioTestSignals, SpeechIsDeterministicAndAudible) {
    auto a = speech("Hallo, hier spricht der Test.", 48000);
    auto b = speech("Hallo, hier spricht der Test.", 48000);
    EXPECT_EQ(a, b);
    ASSERT_GT(a.size(), 24000u); // well over half a second
    float peak = 0;
    for (float s : a)
        peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 1.0f);
}

} // namespace
} // namespace sorventil::audio::testing
