// tandrel-test-card [--say TEXT] [--played FILE] -- COMMAND [ARGS...]
// Runs COMMAND on a test sound card of its own: its default microphone speaks TEXT (espeak-ng) again
// and again for a few minutes, and what it plays on its default output is copied to FILE when COMMAND
// ends. Lets a second program on one machine take part in a call without touching the real devices.
#include "test_sound_card.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using sorventil::audio::testing::speech;
using sorventil::audio::testing::TestSoundCard;

constexpr unsigned kRate = 48000;
constexpr double kSpokenSeconds = 180;
constexpr double kGapSeconds = 2;

pid_t g_child = -1;

void forward(int sig) {
    if (g_child > 0)
        ::kill(g_child, sig);
}

int usage() {
    std::fprintf(stderr, "usage: tandrel-test-card [--say TEXT] [--played FILE] -- COMMAND [ARGS...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string say = "Hallo, hier spricht die Testkarte.";
    std::string played;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--say" && i + 1 < argc)
            say = argv[++i];
        else if (a == "--played" && i + 1 < argc)
            played = argv[++i];
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    try {
        TestSoundCard card;
        // The sentence, a pause, the sentence again: whoever joins later still hears it.
        const auto once = speech(say, kRate);
        std::vector<float> input;
        const auto gap = static_cast<std::size_t>(kGapSeconds * kRate);
        while (static_cast<double>(input.size()) < kSpokenSeconds * kRate) {
            input.insert(input.end(), once.begin(), once.end());
            input.insert(input.end(), gap, 0.0f);
        }
        card.feed("test_in", input);

        std::signal(SIGINT, forward);
        std::signal(SIGTERM, forward);
        g_child = ::fork();
        if (g_child < 0) {
            std::perror("tandrel-test-card: fork");
            return 1;
        }
        if (g_child == 0) {
            ::execvp(argv[i], argv + i);
            std::fprintf(stderr, "tandrel-test-card: cannot run %s: %s\n", argv[i], std::strerror(errno));
            _exit(127);
        }
        int status = 0;
        while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!played.empty()) {
            std::error_code ec;
            std::filesystem::copy_file(card.playback_file("test_out"), played,
                                       std::filesystem::copy_options::overwrite_existing, ec);
            if (ec)
                std::fprintf(stderr, "tandrel-test-card: nothing played (%s)\n", ec.message().c_str());
        }
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tandrel-test-card: %s\n", e.what());
        return 1;
    }
}
