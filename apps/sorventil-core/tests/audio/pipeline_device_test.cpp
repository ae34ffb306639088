// The whole pipeline on the test sound card: choosing devices, the format check, setup_audio with
// voice going capture -> encoder -> packets -> decoder -> mixer -> playback, live and failing
// device switches, a failed start and stopping.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>

#include <time.h>

#include "devices.hpp"
#include "process_counts.hpp"
#include "sorventil/audio.hpp"
#include "test_sound_card.hpp"

namespace sorventil::audio {
namespace {

using namespace std::chrono_literals;
using testing::TestPcm;
using testing::TestSoundCard;

using test_common::threads_named;

// Polls every 5 ms until the condition holds or the limit has passed. The condition is evaluated
// once more for the return value, so one that turns true during the last sleep still counts. It
// follows that it must be repeatable, free of side effects, and stay true once it has become true.
bool wait_until(auto cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return cond();
}

// Sets the variable for the enclosing scope, or removes it when value is null, so that a setting
// from outside cannot influence the test. The destructor always unsets it and does not bring back
// an earlier value.
struct ScopedEnv {
    std::string name;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

// These come on top of the standard devices. The two USB names share their beginning on purpose: a
// search for "USB" fits both, and only the direction can decide between them.
testing::TestSoundCardOptions with_extra_devices() {
    testing::TestSoundCardOptions o;
    o.extra = {
        TestPcm{"USB_Audio_in", host::Direction::Input, 48000, 2, "S16_LE", 0},
        TestPcm{"USB_Audio_out", host::Direction::Output, 48000, 2, "S16_LE", 0},
        TestPcm{"cap_44k_stereo", host::Direction::Input, 44100, 2, "S16_LE", 0},
    };
    return o;
}

TEST(ChooseDevice, ByNameOrDefault) {
    TestSoundCard card(with_extra_devices());
    // This value matches no device. If choose looked at the variable, the rows below without a
    // name would fail instead of giving "default".
    ScopedEnv env("IN_DEVICE", "nothing-like-this");
    const auto host = host::default_host();
    struct Case {
        host::Direction dir;
        std::optional<std::string> name;
        // Holds the expected device name on success and the expected message on failure, so one
        // comparison covers both. Rows that expect an error leave rate at 0, and it is then not
        // compared.
        std::string device_or_error;
        std::uint32_t rate = 0;
    };
    for (const Case& c : {
             // The rows fix how names match: any part of the name will do ("44k_st" finds
             // cap_44k_stereo), case counts ("usb" finds nothing), and a device of the other
             // direction is treated as not found, even when its full name is given.
             Case{host::Direction::Input, "USB", "USB_Audio_in", 48000},
             Case{host::Direction::Output, "USB", "USB_Audio_out", 48000},
             Case{host::Direction::Input, "usb", "Input-Device 'usb' nicht gefunden"},
             Case{host::Direction::Input, "test_out_44k", "Input-Device 'test_out_44k' nicht gefunden"},
             Case{host::Direction::Output, "test_in", "Output-Device 'test_in' nicht gefunden"},
             Case{host::Direction::Input, "44k_st", "cap_44k_stereo", 44100},
             Case{host::Direction::Output, "96k", "test_out_96k", 96000},
             // Empty and absent names both take the default; choose itself never reads IN_DEVICE.
             Case{host::Direction::Input, "", "default", 48000},
             Case{host::Direction::Input, std::nullopt, "default", 48000},
         }) {
        auto chosen = choose(host, c.dir, c.name);
        std::string got = chosen ? chosen->device.name() : chosen.error().message;
        EXPECT_EQ(got, c.device_or_error) << c.name.value_or("(none)");
        if (chosen) {
            EXPECT_EQ(chosen->config.sample_rate, c.rate) << got;
        }
    }
}

TEST(ChooseDevice, NoDefaultDevice) {
    testing::TestSoundCardOptions o;
    o.default_device = false;
    TestSoundCard card(o);
    const auto host = host::default_host();
    auto in = choose(host, host::Direction::Input, std::nullopt);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().message, "kein Default-Input");
    // Playback is asked with an empty name and capture with none at all, so both ways of leaving
    // the choice open end in the message about the missing default.
    auto out = choose(host, host::Direction::Output, "");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "kein Default-Output");
}

TEST(ChooseDevice, RefusedSampleFormat) {
    TestSoundCard card;
    const auto host = host::default_host();
    auto q = std::make_shared<SampleQueue>();
    // Choosing succeeds although the format cannot be used. The sample format is refused only when
    // the stream is built, so callers have to handle a failure at both steps.
    auto in = choose(host, host::Direction::Input, "test_in_s32");
    ASSERT_TRUE(in.ok()) << in.error().message;
    auto s = build_input(*in, q);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Input-Format i32 nicht unterstützt");
    auto out = choose(host, host::Direction::Output, "test_out_s32");
    ASSERT_TRUE(out.ok());
    auto o = build_output(*out, q);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message, "Output-Format i32 nicht unterstützt");
}

TEST(ListDevices, BothDirections) {
    TestSoundCard card(with_extra_devices());
    // A device is listed under each direction it supports: the one-way USB devices appear once,
    // while "default" works both ways and appears in both lists.
    auto [inputs, outputs] = list_devices();
    auto has = [](const std::vector<std::string>& v, const char* n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    EXPECT_TRUE(has(inputs, "USB_Audio_in"));
    EXPECT_FALSE(has(inputs, "USB_Audio_out"));
    EXPECT_TRUE(has(outputs, "USB_Audio_out"));
    EXPECT_TRUE(has(inputs, "default"));
    EXPECT_TRUE(has(outputs, "default"));
}

// Fails with the device layer's own reason (also on standard error), and starts nothing else.
void expect_refused(std::optional<std::string> in, std::optional<std::string> out, const std::string& why) {
    ::testing::internal::CaptureStderr();
    auto r = setup_audio(std::move(in), std::move(out));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_EQ(r.error().message, why);
    EXPECT_NE(err.find(why), std::string::npos) << err;
    EXPECT_EQ(threads_named("audio-encoder") + threads_named("audio-decoder") + threads_named("audio-mixer"),
              0);
    EXPECT_TRUE(wait_until([] { return threads_named("audio-") == 0; }));
}

TEST(SetupAudio, NameMatchingNothingStartsNothing) {
    TestSoundCard card;
    struct Case {
        std::optional<std::string> in, out;
        const char* in_env;
        const char* why;
    };
    for (const Case& c : {Case{"no-such-device", std::nullopt, nullptr,
                               "Input-Device: Input-Device 'no-such-device' nicht gefunden"},
                          Case{std::nullopt, "no-such-out", nullptr,
                               "Output-Device: Output-Device 'no-such-out' nicht gefunden"},
                          Case{std::nullopt, std::nullopt, "no-such-env-device",
                               "Input-Device: Input-Device 'no-such-env-device' nicht gefunden"}}) {
        ScopedEnv env("IN_DEVICE", c.in_env);
        expect_refused(c.in, c.out, c.why);
    }
}

// A machine without a sound card: the reason is that there is no default device, not a closed queue.
TEST(SetupAudio, NoDefaultDeviceIsTheReason) {
    testing::TestSoundCardOptions o;
    o.standard_devices = false;
    o.default_device = false;
    TestSoundCard card(o);
    expect_refused(std::nullopt, std::nullopt, "Input-Device: kein Default-Input");
}

// Loops the pipeline's own packets back in as a remote peer, as the mesh would after sealing and
// opening them.
struct Loopback {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> packets{0};

    explicit Loopback(AudioHandles& h) {
        // The receiver is moved out of the handles, so nothing else can read the outgoing packets
        // afterwards. The sender is copied, so the decoder has one more sender until this thread
        // ends. The thread starts in the constructor's body, when done and packets are already
        // initialised.
        thread = std::thread([this, rx = std::move(h.outbound_rx), tx = h.inbound_tx]() mutable {
            while (!done.load()) {
                // The limit of 20 ms keeps the loop from blocking on a quiet channel: done is
                // looked at again at least that often, and stop() returns soon.
                auto p = rx.recv_for(20ms);
                if (p.item) {
                    ++packets;
                    tx.send({"peer", std::move(*p.item)});
                }
                // Looked at only after the item has been passed on, so a packet that arrives
                // together with the closing is not lost.
                if (p.closed)
                    break;
            }
        });
    }
    ~Loopback() { stop(); }
    void stop() {
        done.store(true);
        // stop() may be called by the test and again by the destructor; the second call finds
        // nothing to join.
        if (thread.joinable())
            thread.join();
    }
};

struct PipelineRun : ::testing::Test {
    std::unique_ptr<TestSoundCard> card;
    // Each test gets its own card. It belongs to the fixture, so it outlives everything local to
    // the test body, including the pipeline's handles.
    void SetUp() override { card = std::make_unique<TestSoundCard>(with_extra_devices()); }

    // Stops the pipeline and waits until the device thread has closed the streams.
    static void stop_and_wait(AudioHandles& h) {
        h.stop->store(true);
        // The decoder is left out on purpose: it ends only when the last inbound sender is gone,
        // and the handles still hold one, so waiting for it here would run into the time limit.
        ASSERT_TRUE(wait_until([] {
            return threads_named("audio-devices") + threads_named("audio-encoder") +
                       threads_named("audio-mixer") ==
                   0;
        }));
    }
};

TEST_F(PipelineRun, SpeechComesBackThroughOpus) {
    auto spoken = testing::speech("Guten Tag, hier spricht die Funkstelle eins. Bitte kommen.", 44100);
    auto train = testing::beeps(44100, 8, 0.06, 0.19, 900, 0.5);
    std::vector<float> fed(spoken);
    // Half a second of silence, 22050 samples, keeps the last word apart from the first beep.
    // train_at then marks where the train begins, so that onsets within it can be turned into
    // times within the whole recording.
    fed.insert(fed.end(), 44100 / 2, 0.0f);
    const std::size_t train_at = fed.size();
    fed.insert(fed.end(), train.begin(), train.end());
    card->feed("cap_44k_stereo", fed);

    // Stereo at 44100 Hz goes in and 48000 Hz comes out, so the path has to convert the rate and
    // mix channels besides coding the voice.
    auto made = setup_audio("cap_44k_stereo", "test_out");
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto& h = *made;
    h.transmit->store(true);
    Loopback loop(h);
    const double fed_seconds = static_cast<double>(fed.size()) / 44100.0;
    // 600 ms longer than the fed sound, so the end of the train can still travel through the
    // pipeline before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(fed_seconds * 1000) + 600));
    stop_and_wait(h);
    loop.stop();
    // The pipeline sends 50 packets a second, one every 20 ms, and 90 percent of them must have
    // passed the loop. Ten seconds of sound would call for more than 450.
    EXPECT_GT(loop.packets.load(), static_cast<int>(fed_seconds * 50 * 0.9));

    auto played = card->played("test_out");
    ASSERT_EQ(played.rate, 48000u);
    auto out = played.channel(0);
    ASSERT_GT(out.size(), 48000u);

    // The speech: its envelope must reappear, a little later.
    std::vector<float> speech_only(fed.begin(), fed.begin() + static_cast<std::ptrdiff_t>(spoken.size()));
    // Opus is lossy, so the samples themselves do not come back the same; the course of the
    // loudness does. The lag counts steps of 10 ms, hence the factor of 10 in the output.
    auto [r, lag] =
        testing::best_match(testing::envelope(speech_only, 44100), testing::envelope(out, 48000), 50);
    EXPECT_GT(r, 0.8) << "lag " << lag * 10 << " ms";

    // The beep train: every beep arrives, each after the same delay.
    auto fed_onsets = testing::onsets(std::span<const float>(train), 44100);
    auto out_onsets = testing::onsets(std::span<const float>(out), 48000, 0.05f);
    std::vector<double> delays;
    // Each fed beep is paired with the first output onset less than 200 ms after it. Beeps are 250
    // ms apart, so the window closes before the next one: a beep fed at 5.00 s pairs with an onset
    // at 5.08 s, while the next, fed at 5.25 s, lies outside. A beep without a partner adds no
    // delay, which makes the list shorter than eight.
    for (std::size_t f : fed_onsets) {
        double t_in = static_cast<double>(train_at + f) / 44100.0;
        for (std::size_t o : out_onsets) {
            double t_out = static_cast<double>(o) / 48000.0;
            if (t_out >= t_in && t_out < t_in + 0.2) {
                delays.push_back(t_out - t_in);
                break;
            }
        }
    }
    ASSERT_EQ(fed_onsets.size(), 8u);
    EXPECT_GE(delays.size(), 7u);
    if (!delays.empty()) {
        double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
        auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
        RecordProperty("capture_to_playback_ms", std::to_string(mean * 1000));
        std::printf(
            "capture-to-playback latency: mean %.1f ms, min %.1f ms, max %.1f ms; speech envelope r=%.3f "
            "at %zu ms\n",
            mean * 1000, *lo * 1000, *hi * 1000, r, lag * 10);
        // The spread is limited, not the delay itself: 80 ms for one beep and 105 ms for another
        // pass, 80 and 115 do not.
        EXPECT_LT(*hi - *lo, 0.03); // steady, not drifting
    }
}

TEST_F(PipelineRun, LiveSwitchAndFailedSwitches) {
    // Float stereo capture first, then 16-bit stereo at 96 kHz; 16-bit mono playback, then float stereo.
    card->feed("test_in_float", testing::beeps(48000, 40, 0.05, 0.2));
    card->feed("test_in_96k", testing::beeps(96000, 40, 0.05, 0.2, 600));
    // What the device thread says is in use after each request, as the interface is told.
    std::mutex reports_m;
    std::vector<std::tuple<bool, std::optional<std::string>, std::optional<std::string>>> reports;
    auto made = setup_audio("test_in_float", "test_out", [&](DeviceInUse d) {
        std::lock_guard lk(reports_m);
        reports.emplace_back(d.input, d.name, d.refused);
    });
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto& h = *made;
    h.monitor->store(true); // the own voice straight to the speaker, no network needed
    std::this_thread::sleep_for(1s);

    ::testing::internal::CaptureStderr();
    h.dev_tx.send(DevCmd{DevCmd::SetInput{"no-such-device"}});
    h.dev_tx.send(DevCmd{DevCmd::SetOutput{"test_out_s32"}});
    // A plugin of the system configuration that does not open (no sound server here).
    h.dev_tx.send(DevCmd{DevCmd::SetInput{"pulse"}});
    std::this_thread::sleep_for(1s);
    // The live switch: both devices change while the pipeline runs.
    h.dev_tx.send(DevCmd{DevCmd::SetInput{"test_in_96k"}});
    h.dev_tx.send(DevCmd{DevCmd::SetOutput{"test_out_float"}});
    std::this_thread::sleep_for(1500ms);
    stop_and_wait(h);
    std::string err = ::testing::internal::GetCapturedStderr();

    using Report = std::tuple<bool, std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(reports, (std::vector<Report>{
                           {true, "test_in_float", "Input-Device 'no-such-device' nicht gefunden"},
                           {false, "test_out", "Output-Format i32 nicht unterstützt"},
                           {true, "test_in_float", "Input-Device 'pulse' nicht gefunden"},
                           {true, "test_in_96k", std::nullopt},
                           {false, "test_out_float", std::nullopt},
                       }));

    EXPECT_NE(
        err.find("input switch failed: Input-Device 'no-such-device' nicht gefunden; keeping current\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("output rebuild failed: Output-Format i32 nicht unterstützt; keeping current\n"),
              std::string::npos)
        << err;

    // The old output played on through the failed switches until the live switch, then stopped.
    auto first = card->played("test_out").channel(0);
    auto first_onsets = testing::onsets(std::span<const float>(first), 48000, 0.05f);
    EXPECT_GE(first_onsets.size(), 6u);
    EXPECT_LT(first.size(), 48000u * 4);
    // The new output plays the new input's beeps in both channels.
    auto second = card->played("test_out_float");
    ASSERT_EQ(second.channels, 2u);
    auto left = second.channel(0), right = second.channel(1);
    EXPECT_EQ(left, right);
    auto second_onsets = testing::onsets(std::span<const float>(left), 48000, 0.05f);
    EXPECT_GE(second_onsets.size(), 3u);
}

// ALSA's null device hands out samples as fast as they are read. What leaves must still follow the
// clock: one frame per 20 ms, with the threads asleep in between. Both checks are upper bounds on what
// a window of wall time can hold, so a busy machine only makes them easier to meet.
TEST_F(PipelineRun, DeviceFasterThanRealTimeIsPacedByTheClock) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"null", "test_out"}, Case{"test_in", "null"}}) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        timespec cpu0{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const auto t0 = std::chrono::steady_clock::now();
        auto made = setup_audio(c.in, c.out);
        ASSERT_TRUE(made.ok()) << made.error().message;
        auto& h = *made;
        h.transmit->store(true);
        int frames = 0;
        auto drain = [&] {
            while (h.outbound_rx.try_recv().item)
                ++frames;
        };
        // 150 frames take three seconds of real time; fewer arrive only on a slow machine.
        EXPECT_TRUE(wait_until(
            [&] {
                drain();
                return frames >= 150;
            },
            60s));
        drain();
        const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timespec cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                           static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
        stop_and_wait(h);
        std::printf("%s -> %s: %d frames in %.2f s (%.1f per second), %.0f %% of one core\n", c.in, c.out,
                    frames, wall, frames / wall, 100 * cpu / wall);
        // One capture buffer may come at once at the start, and the pace may run slightly fast so
        // that a real card's clock is never cut short.
        EXPECT_LE(frames, static_cast<int>(wall / 0.020 * 1.01) + 5);
        EXPECT_LT(cpu, 0.5 * wall);
    }
}

TEST_F(PipelineRun, StopEndsTheThreadsAndTheDecoderFollowsItsSenders) {
    auto made = setup_audio(std::nullopt, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto& h = *made;
    // The counts cover the whole process, not just this pipeline, so threads left over from an
    // earlier test would show up here. That is why the tests wait for their threads before they
    // end.
    EXPECT_EQ(threads_named("audio-encoder"), 1);
    EXPECT_EQ(threads_named("audio-decoder"), 1);
    EXPECT_EQ(threads_named("audio-mixer"), 1);
    EXPECT_GE(threads_named("audio-devices"), 1);
    std::this_thread::sleep_for(200ms);

    // The decoder ends once every inbound sender is gone; the mixer goes on until stop.
    auto copy = h.inbound_tx;
    // Replacing the handle's sender drops one reference while copy keeps the channel open. The 50
    // ms that follow would expose a decoder that ends as soon as one sender goes.
    h.inbound_tx = Sender<Inbound>();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(threads_named("audio-decoder"), 1);
    copy = Sender<Inbound>();
    EXPECT_TRUE(wait_until([] { return threads_named("audio-decoder") == 0; }));
    EXPECT_EQ(threads_named("audio-mixer"), 1);
    EXPECT_EQ(threads_named("audio-encoder"), 1);

    auto t0 = std::chrono::steady_clock::now();
    h.stop->store(true);
    h.stop->store(true); // a second time changes nothing
    stop_and_wait(h);
    // The time includes the polling step of 5 ms in wait_until. It is recorded for comparison and
    // not checked.
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("device, encoder and mixer threads ended %lld ms after stop\n", static_cast<long long>(ms));
    RecordProperty("stop_ms", std::to_string(ms));
}

TEST_F(PipelineRun, JoiningWaitsUntilEveryThreadHasEnded) {
    auto made = setup_audio(std::nullopt, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto& h = *made;
    auto threads = h.threads;
    ASSERT_TRUE(threads);
    // A join that runs out of time returns false and leaves the threads as they are, so it can be
    // tried again, as the lines below do.
    EXPECT_FALSE(threads->join_for(50ms)); // running
    h.stop->store(true);
    // The decoder still waits for its senders.
    EXPECT_FALSE(threads->join_for(300ms));
    EXPECT_EQ(threads_named("audio-decoder"), 1);
    // Both conditions are needed for a full join: the stop flag ends the device, encoder and mixer
    // threads, and dropping the last inbound sender ends the decoder. Either one alone would leave
    // join_for waiting until its limit.
    h.inbound_tx = Sender<Inbound>();
    EXPECT_TRUE(threads->join_for(5s));
    // Joined, not just told to stop: not one of them is left.
    EXPECT_EQ(threads_named("audio-"), 0);
    // Joining again after everything has ended succeeds at once, even with no time to wait.
    EXPECT_TRUE(threads->join_for(0ms));
}

TEST_F(PipelineRun, TwoPipelinesRunSideBySide) {
    ::testing::internal::CaptureStderr();
    // The two pipelines differ in input, output and capture rate. Both lines on stderr must be
    // complete when setup_audio returns, because the capture ends right after the second call.
    auto a = setup_audio("test_in_44k", "test_out");
    auto b = setup_audio("test_in_96k", "test_out_stereo");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(err.find("Input : test_in_44k @ 44100Hz | Output: test_out @ 48000Hz\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Input : test_in_96k @ 96000Hz | Output: test_out_stereo @ 48000Hz\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(threads_named("audio-encoder"), 2);
    EXPECT_EQ(threads_named("audio-decoder"), 2);
    EXPECT_EQ(threads_named("audio-mixer"), 2);
    // Each pipeline has its own stop flag: the counts must fall to one, not to zero, while the
    // second goes on. The decoders are not waited for, since both handles still hold their inbound
    // senders.
    a->stop->store(true);
    EXPECT_TRUE(
        wait_until([] { return threads_named("audio-encoder") == 1 && threads_named("audio-mixer") == 1; }));
    b->stop->store(true);
    EXPECT_TRUE(
        wait_until([] { return threads_named("audio-encoder") + threads_named("audio-mixer") == 0; }));
    EXPECT_TRUE(wait_until([] { return threads_named("audio-devices") == 0; }));
}

} // namespace
} // namespace sorventil::audio
