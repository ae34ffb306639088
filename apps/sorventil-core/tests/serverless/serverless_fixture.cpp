/*
 * Builds the sound card options for the serverless tests and runs each step of a call to
 * completion on the calling thread. A call goes through create_offer, accept_offer with the
 * resulting code, then accept_answer on the offerer's session. The first two select their side's
 * devices through environment variables, which the whole process shares, so these steps must not
 * overlap.
 */
#include "serverless_fixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace serverless_test {

audio::testing::TestSoundCardOptions two_sides() {
    using audio::host::Direction;
    audio::testing::TestSoundCardOptions o;
    o.extra = {
        {kSideA.in, Direction::Input, 48000, 1, "S16_LE", 0},
        {kSideA.out, Direction::Output, 48000, 1, "S16_LE", 0},
        {kSideB.in, Direction::Input, 48000, 1, "S16_LE", 0},
        {kSideB.out, Direction::Output, 48000, 1, "S16_LE", 0},
        {kSideC.in, Direction::Input, 48000, 1, "S16_LE", 0},
        {kSideC.out, Direction::Output, 48000, 1, "S16_LE", 0},
    };
    return o;
}

namespace {
// The variables are removed afterwards, not restored, so a value set before the step is lost.
template <class T> T with_devices(const Devices& d, const std::function<T()>& step) {
    ::setenv("IN_DEVICE", d.in.c_str(), 1);
    ::setenv("OUT_DEVICE", d.out.c_str(), 1);
    T r = step();
    ::unsetenv("IN_DEVICE");
    ::unsetenv("OUT_DEVICE");
    return r;
}
} // namespace

Result<ServerlessStart> create_offer(const Devices& d, std::string name, UiSink sink) {
    return with_devices<Result<ServerlessStart>>(
        d, [&] { return block_on(Serverless::create_offer(name, sink)); });
}

Result<ServerlessStart> accept_offer(const Devices& d, std::string name, std::string code, UiSink sink) {
    return with_devices<Result<ServerlessStart>>(
        d, [&] { return block_on(Serverless::accept_offer(name, code, sink)); });
}

Result<void> accept_answer(Serverless& s, std::string code) {
    return block_on(s.accept_answer(std::move(code)));
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    // Asks once more, so a condition that came true during the last sleep still counts. cond
    // therefore runs again after a success and must be repeatable.
    return cond();
}

} // namespace serverless_test
