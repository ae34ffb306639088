// CPU use of a whole audio pipeline at rest (not transmitting, nothing received) on the test
// sound card: capture still runs through the suppressor, the mixer still feeds playback.
#include "sorventil/audio.hpp"
#include "test_sound_card.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
} // namespace

int main() {
    using namespace std::chrono;
    sorventil::audio::testing::TestSoundCard card;
    auto handles = sorventil::setup_audio(std::nullopt, std::nullopt);
    if (!handles) {
        std::fprintf(stderr, "setup_audio: %s\n", handles.error().message.c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s); // past start-up
    const auto wall0 = steady_clock::now();
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(5s);
    const double cpu = cpu_seconds() - cpu0;
    const double wall = duration<double>(steady_clock::now() - wall0).count();
    std::printf("audio pipeline at rest: %.2f %% of one core (%.3f s CPU in %.2f s, test card included)\n",
                100.0 * cpu / wall, cpu, wall);
    handles->stop->store(true);
    std::this_thread::sleep_for(300ms);
    return 0;
}
