// Streams of the ALSA device layer running in real time on the test sound card: what they deliver and
// play, a capture → playback loop, closing, and a device that dies.

#include "audio/host.hpp"
#include "test_sound_card.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sorventil::audio {
namespace {

using namespace std::chrono_literals;
using host::Device;
using host::StreamConfig;
using testing::TestSoundCard;

Device input(const std::string& name) {
    return Device(name, true, false);
}
Device output(const std::string& name) {
    return Device(name, false, true);
}

// Channels and rate come from the card's own description of the PCM, so the stream asks for
// exactly what the device has, and a change to the test card needs no edit here.
StreamConfig config_of(const TestSoundCard& card, const std::string& name) {
    const auto& p = card.pcm(name);
    return StreamConfig{p.channels, p.rate, 0};
}

// The stream's callback fills this under the mutex while the stream runs. The tests read samples
// without the lock, which is sound only after close(), because no callback runs once that has
// returned.
template <class T> struct Collected {
    std::mutex m;
    std::vector<T> samples;
    bool ragged_block = false; // a block that was not a whole number of frames
};

// The callback keeps a reference to the collector, so the collector must outlive the returned
// stream; callers declare it first, and reverse destruction order does the rest. The stream comes
// back built but not started. A failed build is reported with ADD_FAILURE and an empty Stream,
// because the ASSERT macros work only in functions returning void.
template <class T>
host::Stream capture(const TestSoundCard& card, const std::string& name, Collected<T>& into) {
    auto cfg = config_of(card, name);
    auto s = host::build_input<T>(input(name), cfg,
                                  [&into, ch = cfg.channels](std::span<const T> block) {
                                      std::lock_guard lock(into.m);
                                      // This can only fail with two or more channels: for mono the
                                      // remainder is zero whatever the block size.
                                      if (block.size() % ch != 0)
                                          into.ragged_block = true;
                                      into.samples.insert(into.samples.end(), block.begin(), block.end());
                                  },
                                  {});
    if (!s.ok())
        ADD_FAILURE() << name << ": " << s.error().message;
    return s.ok() ? std::move(*s) : host::Stream{};
}

TEST(AudioStream, CaptureKeepsRealTimeAtEveryRate) {
    TestSoundCard card;
    for (const char* name : {"test_in", "test_in_44k", "test_in_96k"}) {
        Collected<std::int16_t> got;
        auto s = capture(card, name, got);
        // The clock starts before play() and is read after close(), so the time both calls take
        // counts as elapsed although few or no frames arrive during it. The tolerance has to
        // absorb that.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.play().ok());
        std::this_thread::sleep_for(1s);
        s.close();
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto& p = card.pcm(name);
        // Samples are interleaved, so dividing by the channel count gives frames, the unit the
        // rate is counted in. At 48000 Hz the tolerance of 0.15 times the rate is 7200 frames, or
        // 150 ms either way.
        double frames = static_cast<double>(got.samples.size()) / p.channels;
        // Loose on purpose: the point is "a clock, not as fast as possible".
        EXPECT_NEAR(frames, elapsed * p.rate, 0.15 * p.rate) << name;
        EXPECT_FALSE(got.ragged_block) << name;
    }
}

// Fed samples come out of the layer unchanged, in both sample types and channel counts.
template <class T> void expect_capture_delivers_fed(TestSoundCard& card, const std::string& name) {
    const auto& p = card.pcm(name);
    // At 48000 Hz this is 100 ms of sound. Capture runs for 250 ms, which leaves time for the
    // whole block to arrive and for silence to follow it.
    const std::size_t frames = 4800;
    std::vector<T> fed(frames * p.channels);
    for (std::size_t i = 0; i < fed.size(); ++i) {
        // The integer pattern climbs in steps of 7 from -32768: samples 0, 1 and 2 are -32768,
        // -32761 and -32754. It wraps after index 9362, which the 9600 samples of a stereo run
        // reach. Neighbours always differ, so a dropped, repeated or shifted sample breaks the
        // comparison.
        if constexpr (std::is_same_v<T, float>)
            fed[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i))) * 0.75f;
        else
            fed[i] = static_cast<std::int16_t>(static_cast<int>(i * 7 % 65536) - 32768);
    }
    // The bytes go in as they are, without conversion, so T has to be the sample type the named
    // device works in.
    card.feed_raw(name, std::as_bytes(std::span<const T>(fed)));
    Collected<T> got;
    auto s = capture(card, name, got);
    ASSERT_TRUE(s.play().ok());
    std::this_thread::sleep_for(250ms);
    s.close();
    // This must be fatal: the three-iterator std::equal below reads as many samples as were fed,
    // and the silence check starts at that offset. A shorter capture would make both run past the
    // end.
    ASSERT_GE(got.samples.size(), fed.size()) << name;
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), got.samples.begin())) << name;
    // After the file: silence.
    EXPECT_TRUE(std::all_of(got.samples.begin() + static_cast<std::ptrdiff_t>(fed.size()), got.samples.end(),
                            [](T v) { return v == T{}; }))
        << name;
}

TEST(AudioStream, CaptureDeliversTheFedSamples) {
    TestSoundCard card;
    expect_capture_delivers_fed<std::int16_t>(card, "test_in");
    expect_capture_delivers_fed<std::int16_t>(card, "test_in_stereo");
    expect_capture_delivers_fed<float>(card, "test_in_float");
    expect_capture_delivers_fed<float>(card, "test_in_mono_float");
}

template <class T> void expect_playback_writes_callback_data(TestSoundCard& card, const std::string& name) {
    auto cfg = config_of(card, name);
    // Counts samples, not frames, across all blocks. The callback advances it on the stream's side
    // and the test reads it after close(), so it ends as the exact number of samples handed to the
    // device.
    std::atomic<std::size_t> next{0};
    // One function both fills the blocks and gives the expected value afterwards. It depends on
    // the sample index alone, so block boundaries do not matter.
    auto value = [](std::size_t i) {
        if constexpr (std::is_same_v<T, float>)
            return static_cast<float>(static_cast<int>(i % 2000) - 1000) / 1024.0f; // exact in 16-bit too
        else
            return static_cast<std::int16_t>(static_cast<int>(i % 60000) - 30000);
    };
    auto s = host::build_output<T>(output(name), cfg,
                                   [&](std::span<T> block) {
                                       for (T& v : block)
                                           v = value(next++);
                                   },
                                   {});
    ASSERT_TRUE(s.ok()) << s.error().message;
    ASSERT_TRUE(s->play().ok());
    std::this_thread::sleep_for(300ms);
    s->close();
    auto wav = card.played(name);
    EXPECT_EQ(wav.rate, cfg.sample_rate);
    EXPECT_EQ(wav.channels, cfg.channels);
    // Equality in both directions: everything the callback filled was written, including what was
    // still buffered when close() was called, and nothing was added. It is fatal because the loop
    // below indexes by this size.
    ASSERT_EQ(wav.samples.size(), next.load()) << name;
    ASSERT_GT(wav.samples.size(), 0u);
    for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        // The recording comes back as floats. A 16-bit value is scaled by 1/32768, so the first
        // sample, -30000, is expected as -0.91552734375. Dividing by a power of two loses nothing
        // here, which is why the comparison can be exact.
        float want;
        if constexpr (std::is_same_v<T, float>)
            want = value(i);
        else
            want = value(i) / 32768.0f;
        ASSERT_EQ(wav.samples[i], want) << name << " sample " << i;
    }
}

TEST(AudioStream, PlaybackWritesWhatTheCallbackFills) {
    TestSoundCard card;
    expect_playback_writes_callback_data<std::int16_t>(card, "test_out");
    expect_playback_writes_callback_data<std::int16_t>(card, "test_out_96k");
    expect_playback_writes_callback_data<float>(card, "test_out_float");
}

TEST(AudioStream, CaptureToPlaybackLoopKeepsABeepTrain) {
    TestSoundCard card;
    const std::uint32_t rate = 48000;
    auto train = testing::beeps(rate, 5, 0.05, 0.2);
    card.feed("test_in", train);
    std::vector<std::int16_t> fed(train.size());
    for (std::size_t i = 0; i < train.size(); ++i)
        fed[i] = static_cast<std::int16_t>(std::lround(std::clamp(train[i], -1.0f, 1.0f) * 32767.0f));

    // What really crossed the layer: every sample capture delivered, and every block playback was
    // handed, with how many of its samples came from the loop rather than filler for an empty FIFO.
    struct Block {
        std::vector<std::int16_t> samples;
        std::size_t from_fifo = 0;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::int16_t> fifo;
    std::vector<std::int16_t> captured;
    std::vector<Block> handed;
    std::size_t taken = 0; // samples playback took out of the FIFO
    bool primed = false;
    auto in = host::build_input<std::int16_t>(input("test_in"), {1, rate, 0},
                                              [&](std::span<const std::int16_t> block) {
                                                  std::lock_guard lock(m);
                                                  fifo.insert(fifo.end(), block.begin(), block.end());
                                                  captured.insert(captured.end(), block.begin(), block.end());
                                              },
                                              {});
    auto out = host::build_output<std::int16_t>(output("test_out"), {1, rate, 0},
                                                [&](std::span<std::int16_t> block) {
                                                    std::lock_guard lock(m);
                                                    Block b;
                                                    // A jitter buffer of three blocks, filled again
                                                    // after each time it ran dry.
                                                    if (fifo.size() >= 3 * block.size())
                                                        primed = true;
                                                    for (auto& v : block) {
                                                        if (fifo.empty())
                                                            primed = false;
                                                        v = primed ? fifo.front() : 0;
                                                        if (primed) {
                                                            fifo.pop_front();
                                                            ++b.from_fifo;
                                                        }
                                                    }
                                                    taken += b.from_fifo;
                                                    b.samples.assign(block.begin(), block.end());
                                                    handed.push_back(std::move(b));
                                                    cv.notify_all();
                                                },
                                                {});
    ASSERT_TRUE(in.ok()) << in.error().message;
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(in->play().ok());
    ASSERT_TRUE(out->play().ok());
    // Until playback has taken the whole train and been called once more: the block holding the
    // train's end has then been written to the device.
    {
        std::unique_lock lock(m);
        std::size_t done_at = 0;
        EXPECT_TRUE(cv.wait_for(lock, 60s,
                                [&] {
                                    if (done_at == 0 && taken >= fed.size())
                                        done_at = handed.size();
                                    return done_at != 0 && handed.size() > done_at;
                                }))
            << "playback took " << taken << " of " << fed.size() << " samples";
    }
    const std::uint32_t period_frames = out->period_frames(), buffer_frames = out->buffer_frames();
    out->close();
    in->close();

    // Capture delivered the fed train sample for sample, in order, nothing dropped or doubled.
    std::lock_guard lock(m);
    ASSERT_GE(captured.size(), fed.size());
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), captured.begin())) << "capture changed the train";

    // Playback played the blocks it was handed, each whole and in order. A block is missing only where
    // the device reported an underrun (a thread scheduled late on a busy machine): never reordered,
    // doubled or altered.
    const auto played = card.played("test_out").channel(0);
    ASSERT_GT(period_frames, 0u);
    ASSERT_EQ(played.size() % period_frames, 0u);
    // Each block lost or filled up inside the train shifts what follows by up to a period; one next to
    // a beep can split or cut it.
    const auto quiet = static_cast<std::size_t>(0.02 * rate);
    auto loud_near = [&](std::size_t from, std::size_t to) { // train offsets, widened by `quiet`
        from = from > quiet ? from - quiet : 0;
        to = std::min(fed.size(), to + quiet);
        for (std::size_t i = from; i < to; ++i)
            if (std::abs(int{fed[i]}) >= 3277)
                return true;
        return false;
    };
    std::size_t next = 0, shifts = 0, at_train = 0; // at_train: FIFO samples before the current block
    bool near_a_beep = false;
    auto disturbed = [&](std::size_t from, std::size_t to) {
        if (from >= fed.size() || to == 0)
            return;
        ++shifts;
        near_a_beep = near_a_beep || loud_near(from, to);
    };
    for (std::size_t at = 0; at < played.size(); at += period_frames) {
        std::vector<std::int16_t> chunk(period_frames);
        for (std::size_t k = 0; k < period_frames; ++k)
            chunk[k] = static_cast<std::int16_t>(std::lround(played[at + k] * 32768.0f));
        while (next < handed.size() && handed[next].samples != chunk) {
            if (handed[next].from_fifo > 0) // lost to an underrun
                disturbed(at_train, at_train + handed[next].from_fifo);
            at_train += handed[next].from_fifo;
            ++next;
        }
        ASSERT_LT(next, handed.size()) << "played block at frame " << at << " was never handed to playback";
        const auto& b = handed[next];
        if (b.from_fifo < period_frames && at_train > 0) // the FIFO ran dry: filler after this point
            disturbed(at_train + b.from_fifo, at_train + b.from_fifo + 1);
        at_train += b.from_fifo;
        ++next;
    }

    auto want = testing::onsets(train, rate);
    auto got = testing::onsets(played, rate);
    ASSERT_EQ(want.size(), 5u);
    ASSERT_FALSE(got.empty()) << "no beep came through the loop";
    // Whole and with its spacing the train comes out unless a loss or a gap fell next to a beep:
    // checked whenever that holds (nearly always), otherwise the checks above already cover what the
    // layer owes.
    if (!near_a_beep) {
        ASSERT_EQ(got.size(), want.size());
        // The loop delays the train as a whole; the two clocks tick independently, and each gap or
        // loss moves what follows by a period.
        const auto period = static_cast<double>(period_frames);
        for (std::size_t i = 1; i < got.size(); ++i)
            EXPECT_NEAR(static_cast<double>(got[i] - got[0]), static_cast<double>(want[i] - want[0]),
                        static_cast<double>(2 + shifts) * period)
                << "beep " << i;
    }
    double latency_ms = 1000.0 * (static_cast<double>(got[0]) - static_cast<double>(want[0])) / rate;
    RecordProperty("capture_to_playback_latency_ms", std::to_string(latency_ms));
    std::printf("capture -> playback latency through the layer: %.1f ms (period %u, buffer %u frames); "
                "gaps or losses inside the train: %zu%s\n",
                latency_ms, period_frames, buffer_frames, shifts, near_a_beep ? ", one next to a beep" : "");
}

// Callbacks record whether they ever run after close() returned.
TEST(AudioStream, NoCallbackRunsAfterClose) {
    TestSoundCard card;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0}, calls{0};
    // Both streams share this callback body, so both counters are atomic. A late call is counted,
    // not asserted on the spot, and is judged once at the end.
    auto note = [&] {
        ++calls;
        if (closed.load())
            ++late;
    };
    // The run time grows from 15 ms to 50 ms in steps of 5 ms, so that close() meets the streams
    // at different moments of their work. Even rounds close explicitly, odd rounds by replacing
    // the stream with an empty one.
    for (int round = 0; round < 8; ++round) {
        // Has to be reset before the new streams start, or the first callbacks of this round would
        // count as late.
        closed = false;
        auto in = host::build_input<float>(input("test_in_float"), {2, 48000, 0},
                                           [&](std::span<const float>) { note(); }, {});
        auto out = host::build_output<float>(output("test_out_float"), {2, 48000, 0},
                                             [&](std::span<float>) { note(); }, {});
        ASSERT_TRUE(in.ok() && out.ok());
        ASSERT_TRUE(in->play().ok());
        ASSERT_TRUE(out->play().ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 5 * round));
        if (round % 2 == 0) {
            in->close();
            out->close();
        } else {
            in = host::Stream{}; // closing by release
            *out = host::Stream{};
        }
        // Set only after both streams are gone: a callback that runs while close() is still at
        // work is allowed, one after it is not.
        closed = true;
        EXPECT_FALSE(in->is_open());
        EXPECT_FALSE(out->is_open());
    }
    // closed is still true from the last round, so a straggling callback in these 50 ms would be
    // counted.
    std::this_thread::sleep_for(50ms);
    // Without this, streams that never called back at all would pass the check for late calls.
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(late.load(), 0);
}

TEST(AudioStream, NoCallbackBeforePlayAndCloseTwiceIsHarmless) {
    TestSoundCard card;
    std::atomic<int> calls{0};
    auto s = host::build_output<std::int16_t>(output("test_out"), {1, 48000, 0},
                                              [&](std::span<std::int16_t>) { ++calls; }, {});
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->is_open());
    // 480 frames at 48000 Hz is a period of 10 ms, so the 50 ms wait below covers five periods in
    // which a stream that started by itself would have called back.
    EXPECT_EQ(s->period_frames(), 480u);
    std::this_thread::sleep_for(50ms);
    s->close();
    s->close();
    EXPECT_EQ(calls.load(), 0);
    // Closing is final: a closed stream reports a failure from play() instead of starting again.
    EXPECT_FALSE(s->play().ok());
}

// A callback that stalls longer than the device buffer makes the card overrun (capture) or underrun
// (playback); the layer recovers on its own and reports nothing.
TEST(AudioStream, RecoversFromAStalledCallbackSilently) {
    TestSoundCard card;
    // One second of samples, twice what the 500 ms run can take, so the fed data does not end
    // during the test. The values run from 1 to 30000 and start over at index 30000. Zero never
    // occurs, so silence slipped in during recovery would show as a mismatch.
    std::vector<std::int16_t> ramp(48000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int16_t>(i % 30000 + 1);
    card.feed_raw("test_in", std::as_bytes(std::span<const std::int16_t>(ramp)));
    for (bool capture_side : {true, false}) {
        std::atomic<int> calls{0}, errors{0};
        std::mutex m;
        std::vector<std::int16_t> got;
        auto stall_once = [&] {
            // The counter passes 5 once, so exactly one callback stalls, after four normal ones
            // have shown the stream running.
            if (++calls == 5)
                std::this_thread::sleep_for(150ms); // longer than either buffer (20 and 40 ms)
        };
        auto on_error = [&](const host::StreamError&) { ++errors; };
        host::Result<host::Stream> s = capture_side
                                           ? host::build_input<std::int16_t>(
                                                 input("test_in"), {1, 48000, 0},
                                                 [&](std::span<const std::int16_t> block) {
                                                     {
                                                         // The inner block ends the lock before the stall, so
                                                         // the mutex is not held while the callback sleeps.
                                                         std::lock_guard lock(m);
                                                         got.insert(got.end(), block.begin(), block.end());
                                                     }
                                                     stall_once();
                                                 },
                                                 on_error)
                                           : host::build_output<std::int16_t>(
                                                 output("test_out"), {1, 48000, 0},
                                                 [&](std::span<std::int16_t>) { stall_once(); }, on_error);
        ASSERT_TRUE(s.ok()) << s.error().message;
        ASSERT_TRUE(s->play().ok());
        std::this_thread::sleep_for(500ms);
        s->close();
        EXPECT_EQ(errors.load(), 0);
        // Well past the stall: 500 ms is 50 periods, the stall cost at most 15 plus a refill.
        EXPECT_GT(calls.load(), 20) << (capture_side ? "capture" : "playback");
        if (capture_side) {
            // The card lost time, but the samples the file feeds come in order without a gap.
            ASSERT_GT(got.size(), 4800u);
            // About 24000 samples at most arrive in 500 ms, so the comparison stays inside the
            // 48000 of the ramp. The stall comes in the fifth block, after 2400 samples at 480 a
            // period; more than 4800 were required above, so the compared stretch reaches past the
            // recovery.
            EXPECT_TRUE(std::equal(got.begin(), got.end(), ramp.begin()));
        }
    }
}

TEST(AudioStream, ADyingDeviceReportsAnErrorAndStops) {
    TestSoundCard card;
    for (bool capture_side : {true, false}) {
        // The error callback appends while the test is polling, so the list is read and written
        // under this mutex.
        std::mutex m;
        std::vector<std::string> errors;
        std::atomic<int> calls{0};
        auto on_error = [&](const host::StreamError& e) {
            std::lock_guard lock(m);
            errors.push_back(e.message);
        };
        host::Result<host::Stream> s = capture_side
                                           ? host::build_input<std::int16_t>(
                                                 input("test_in_fail"), {1, 48000, 0},
                                                 [&](std::span<const std::int16_t>) { ++calls; }, on_error)
                                           : host::build_output<std::int16_t>(
                                                 output("test_out_fail"), {1, 48000, 0},
                                                 [&](std::span<std::int16_t>) { ++calls; }, on_error);
        ASSERT_TRUE(s.ok()) << s.error().message;
        ASSERT_TRUE(s->play().ok());
        // The device dies 200 ms after start; wait for the report without a tight deadline.
        for (int i = 0; i < 300; ++i) {
            // Up to 300 rounds of 10 ms give the report three seconds to arrive. The sleep comes
            // before the lock, and the lock ends with each round, so the error callback can get in
            // while the test waits.
            std::this_thread::sleep_for(10ms);
            std::lock_guard lock(m);
            if (!errors.empty())
                break;
        }
        // Taken once the error has been seen. The next 100 ms are about ten periods in which a
        // stream that kept going would raise the count above this value.
        int calls_at_error = calls.load();
        std::this_thread::sleep_for(100ms);
        s->close();
        std::lock_guard lock(m);
        // Exactly one report: neither a repeat while the stream sits dead nor another one from
        // close(). The text must also contain the start of the device's name, so that a reader can
        // tell which device failed.
        ASSERT_EQ(errors.size(), 1u) << (capture_side ? "capture" : "playback");
        EXPECT_NE(errors[0].find("test_"), std::string::npos) << errors[0];
        EXPECT_GT(calls_at_error, 0);
        EXPECT_EQ(calls.load(), calls_at_error) << "callbacks after the stream failed";
    }
}

} // namespace
} // namespace sorventil::audio
