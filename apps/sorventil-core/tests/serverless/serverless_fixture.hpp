#pragma once
// Two serverless sessions in one process, each on its own capture and playback device of the test
// sound card, talking over the veth link of the test's private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_queue.hpp"
#include "process_counts.hpp"
#include "rtc_fixture.hpp"
#include "sorventil/serverless.hpp"
#include "test_sound_card.hpp"

namespace serverless_test {

using namespace sorventil;
using namespace std::chrono_literals;

// What one session told its interface, in order.
using Events = test_common::EventQueue<UiEvent>;

// Capture and playback device of one side.
struct Devices {
    std::string in;
    std::string out;
};
inline const Devices kSideA{"sideA_in", "sideA_out"};
inline const Devices kSideB{"sideB_in", "sideB_out"};
inline const Devices kSideC{"sideC_in", "sideC_out"};

// The test card with every side's devices. Make it before anything opens ALSA.
audio::testing::TestSoundCardOptions two_sides();

// Runs a session step with the side's devices as the defaults (IN_DEVICE, OUT_DEVICE): the
// pipeline picks them up before the step returns.
Result<ServerlessStart> create_offer(const Devices& d, std::string name, UiSink sink);
Result<ServerlessStart> accept_offer(const Devices& d, std::string name, std::string code, UiSink sink);
Result<void> accept_answer(Serverless& s, std::string code);

// How many threads of this process carry a name starting with `prefix`.
using test_common::threads_named;
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

} // namespace serverless_test
