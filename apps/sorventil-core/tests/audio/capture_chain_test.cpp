// The capture side: resampler, dynamics, the Opus encoder with its bitrate and low-bandwidth rules,
// and the encoder thread's monitor and transmit decisions.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "noise.hpp"
#include "sorventil/audio.hpp"
#include "stages.hpp"

namespace sorventil::audio {
namespace {

// Feeds a fresh resampler one sample at a time. The ratio is input samples per output sample:
// 96000 gives 2.0, 16000 gives a third.
std::vector<float> resample(std::uint32_t rate, const std::vector<float>& in) {
    LinearResampler r;
    r.reset(static_cast<double>(rate) / 48000.0);
    std::vector<float> out;
    for (float x : in)
        r.push(x, [&](float y) { out.push_back(y); });
    return out;
}

TEST(Resampler, OutputCounts) {
    struct Case {
        std::uint32_t rate;
        std::size_t inputs; // the first one only primes
        std::size_t outputs;
    };
    // After the priming sample the count is (inputs - 1) * 48000 / rate, so 16001 samples at 16
    // kHz give 16000 * 3 = 48000.
    for (Case c : {Case{48000, 48001, 48000}, Case{44100, 44101, 48000}, Case{96000, 96001, 48000},
                   Case{48000, 1, 0}, Case{16000, 16001, 48000}}) {
        std::vector<float> in(c.inputs, 0.25f);
        auto out = resample(c.rate, in);
        // One sample of slack covers rounding in the fractional position, since a ratio such as
        // 44100 / 48000 has no exact binary form.
        EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(c.outputs), 1.0) << c.rate;
    }
}

TEST(Resampler, SameRateDelaysByOneSample) {
    std::vector<float> in;
    for (int i = 0; i < 2000; ++i)
        in.push_back(std::sin(static_cast<float>(i) * 0.05f));
    auto out = resample(48000, in);
    // The newest input is held back until its successor arrives, so the output is one shorter. The
    // values must match exactly: at ratio 1 interpolation may not alter a sample.
    ASSERT_EQ(out.size(), in.size() - 1);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], in[i]) << i;
}

TEST(Resampler, DoubleRateKeepsEverySecondSample) {
    std::vector<float> in;
    for (int i = 0; i < 101; ++i)
        in.push_back(static_cast<float>(i));
    auto out = resample(96000, in);
    // Inputs 0 to 100 give 0, 2, ... 98. The sample 100 is still held back as the last one.
    ASSERT_EQ(out.size(), 50u);
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], static_cast<float>(2 * i));
}

// The Dynamics object carries its envelope and gains from call to call, so a test passes the same
// one to continue a signal and a new one to start afresh.
std::vector<std::int16_t> run_dynamics(Dynamics& d, const DspConfig& cfg, const std::vector<float>& in) {
    std::vector<std::int16_t> out(in.size());
    d.process(cfg, in, out);
    return out;
}

DspConfig only(bool gate, bool compressor, bool limiter) {
    DspConfig c;
    c.gate = gate;
    c.compressor = compressor;
    c.limiter = limiter;
    return c;
}

TEST(Dynamics, AllStagesOffOnlyScales) {
    Dynamics d;
    auto out = run_dynamics(d, only(false, false, false), {0.5f, -0.5f, 1.5f, -2.0f, 0.0f, NAN, 1.0f});
    // 0.5 * 32767 = 16383.5 is truncated towards zero, values beyond full scale are clamped to
    // 32767 on both sides, so -32768 does not appear, and NaN becomes silence.
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -16383, 32767, -32767, 0, 0, 32767}));
}

TEST(Dynamics, LimiterAlternatesJustBelowCeiling) {
    Dynamics d;
    auto out = run_dynamics(d, only(false, false, true), std::vector<float>(960, 1.0f));
    // The first sample is already held down, so there is no attack phase in which a peak gets
    // through. The exact values also catch a change in rounding.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i % 2 == 0 ? 31783 : 31784) << i;
}

TEST(Dynamics, OutOfRangeSettingsActAsTheirLimits) {
    std::vector<float> signal;
    // The peak of 1.6 lies above even the highest ceiling compared here, so the limiter has work
    // to do in each ceiling case.
    for (int i = 0; i < 960; ++i)
        signal.push_back(1.6f * std::sin(static_cast<float>(i) * 0.01f));
    struct Case {
        const char* what;
        DspConfig a, b;
    };
    // Takes the configuration by value, so an edit for one case does not leak into the next.
    auto with = [](DspConfig c, auto edit) {
        edit(c);
        return c;
    };
    DspConfig lim = only(false, false, true);
    DspConfig comp = only(false, true, false);
    for (const Case& c : {
             Case{"ceiling 2.0", with(lim, [](auto& x) { x.limiter_ceiling = 2.0f; }),
                  with(lim, [](auto& x) { x.limiter_ceiling = 1.0f; })},
             Case{"ceiling 0.0", with(lim, [](auto& x) { x.limiter_ceiling = 0.0f; }),
                  with(lim, [](auto& x) { x.limiter_ceiling = 0.05f; })},
             Case{"ratio 0.5", with(comp, [](auto& x) { x.comp_ratio = 0.5f; }),
                  with(comp, [](auto& x) { x.comp_ratio = 1.0f; })},
             Case{"ratio NaN", with(comp, [](auto& x) { x.comp_ratio = NAN; }),
                  with(comp, [](auto& x) { x.comp_ratio = 1.0f; })},
         }) {
        // Separate objects, because state left by the first run would change the second. Exact
        // equality shows that the bad setting is treated as the limit itself, not just as
        // something near it.
        Dynamics da, db;
        EXPECT_EQ(run_dynamics(da, c.a, signal), run_dynamics(db, c.b, signal)) << c.what;
    }
    // Ratio 1 leaves only the make-up gain.
    Dynamics d;
    auto out =
        run_dynamics(d, with(comp, [](auto& x) { x.comp_ratio = 0.5f; }), std::vector<float>(960, 0.5f));
    // 0.5 times the make-up gain of 1.4 is 0.7 of full scale, about 22937.
    for (std::int16_t s : out)
        ASSERT_NEAR(s, 0.7 * 32767, 1.0);
}

TEST(Dynamics, CompressorReducesLoudLevels) {
    Dynamics d;
    // 9600 samples are 200 ms at 48 kHz, enough for the envelope to settle, so only the last
    // sample is compared: 0.42 of full scale, about 13762.
    auto out = run_dynamics(d, only(false, true, false), std::vector<float>(9600, 0.6f));
    // Settled: envelope 0.6 -> gain (0.15 + 0.45 / 3) / 0.6 = 0.5, times make-up 1.4.
    EXPECT_NEAR(out.back(), 0.6 * 0.5 * 1.4 * 32767, 40);
}

TEST(Dynamics, GateClosesSlowlyAndOpensFast) {
    Dynamics d;
    DspConfig gate = only(true, false, false);
    // 960 samples are 20 ms, so the gain should have fallen to about exp(-20 / 150) = 0.875. The
    // later steps continue from this state, so their order matters.
    run_dynamics(d, gate, std::vector<float>(960, 0.001f));
    // Below the threshold the gain falls with the 150 ms constant from its open start.
    EXPECT_NEAR(d.gate_gain, std::pow(0.99986112, 960), 1e-3);
    // Another second is more than six time constants, which takes the gain close to zero.
    run_dynamics(d, gate, std::vector<float>(48000, 0.001f));
    EXPECT_LT(d.gate_gain, 0.01f);
    float closed = d.gate_gain;
    // Speech above the threshold opens it within a few milliseconds.
    run_dynamics(d, gate, std::vector<float>(96, 0.2f));
    // The 96 samples are 2 ms, one opening time constant: the distance to 1 shrinks to exp(-1),
    // about 37 percent, of what it was.
    EXPECT_NEAR(d.gate_gain, 1.0 - (1.0 - closed) * std::exp(-1.0), 0.01);
    run_dynamics(d, gate, std::vector<float>(960, 0.2f));
    EXPECT_GT(d.gate_gain, 0.999f);
}

TEST(NoiseSuppressor, DampsSteadyNoiseAndKeepsTheScale) {
    auto made = NoiseSuppressor::create();
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto& ns = **made;
    // A fixed seed gives the same noise on each run, so the energy limits below do not fail by
    // chance.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 600.0f); // in 16-bit sample scale
    std::array<float, 480> in{}, out{};
    double e_in = 0, e_out = 0;
    for (int block = 0; block < 300; ++block) { // 3 s
        for (float& v : in)
            v = noise(rng);
        ns.process(in, out);
        // The first 200 blocks, 2 s, let the suppressor learn the noise; energy is summed over the
        // last second only.
        if (block >= 200) {
            for (std::size_t i = 0; i < 480; ++i) {
                e_in += double(in[i]) * in[i];
                e_out += double(out[i]) * out[i];
            }
        }
    }
    EXPECT_LT(e_out, 0.25 * e_in); // settled on the noise: most of it is gone

    // A loud tone burst after the noise comes through at its own scale.
    double t_in = 0, t_out = 0;
    for (int block = 0; block < 10; ++block) {
        // The block number is part of the phase, so the tone of about 400 Hz runs on without
        // clicks at block borders.
        for (std::size_t i = 0; i < 480; ++i)
            in[i] = 12000.0f * std::sin(static_cast<float>(block * 480 + static_cast<int>(i)) * 0.0523f) +
                    noise(rng);
        ns.process(in, out);
        for (std::size_t i = 0; i < 480; ++i) {
            t_in += double(in[i]) * in[i];
            t_out += double(out[i]) * out[i];
        }
    }
    // These are energies: 0.3 to 1.5 allows an amplitude factor of roughly 0.55 to 1.22. Output in
    // a different sample scale would fall far outside.
    EXPECT_GT(t_out, 0.3 * t_in);
    EXPECT_LT(t_out, 1.5 * t_in);
}

struct ChainTest : ::testing::Test {
    std::unique_ptr<CaptureChain> chain;
    DecoderBank decoders;
    PeerBuffers decoded;

    void SetUp() override {
        auto made = CaptureChain::create(48000);
        ASSERT_TRUE(made.ok()) << made.error().message;
        chain = std::move(*made);
    }
    // Writes straight into the frame that encode() reads, bypassing resampler, suppressor and
    // dynamics, so a test controls the exact samples.
    void set_frame(auto gen) {
        auto f = chain->frame();
        for (std::size_t i = 0; i < f.size(); ++i)
            f[i] = gen(i);
    }
};

TEST_F(ChainTest, LowBandwidthSkipsOnlyQuietFrames) {
    struct Case {
        std::int16_t peak;
        bool low_bandwidth;
        bool sent;
    };
    for (Case c : {Case{249, true, false}, Case{-249, true, false}, Case{250, true, true},
                   Case{-250, true, true}, Case{0, false, true}, Case{0, true, false}}) {
        // The other samples reach at most 6 * 20 = 120, so the one at 500 alone decides on which
        // side of the limit of 250 a frame with a nonzero peak falls.
        set_frame([&](std::size_t i) -> std::int16_t { return i == 500 ? c.peak : (i % 7) * 20; });
        EXPECT_EQ(chain->encode(0, c.low_bandwidth).has_value(), c.sent) << c.peak << " " << c.low_bandwidth;
    }
}

TEST_F(ChainTest, OpusRoundTripAndBitrate) {
    // A 440 Hz tone through real Opus, first at the automatic bitrate, then at 14 kb/s.
    std::vector<std::int16_t> sent, got;
    std::size_t bytes_auto = 0, bytes_low = 0, bytes_back = 0;
    for (int n = 0; n < 150; ++n) {
        set_frame([&](std::size_t i) {
            // Time counts on across frames, which keeps both tones continuous; a phase jump at
            // each border would cost extra bits and upset the size comparison.
            double t = static_cast<double>(n * 960 + static_cast<int>(i)) / 48000.0;
            return static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                             3000 * std::sin(2 * std::numbers::pi * 3100 * t));
        });
        auto f = chain->frame();
        sent.insert(sent.end(), f.begin(), f.end());
        // Automatic, then 14 kb/s, then automatic again.
        auto packet = chain->encode(n >= 50 && n < 100 ? 14000 : 0, false);
        ASSERT_TRUE(packet.has_value());
        ASSERT_LE(packet->size(), kPacketMax);
        (n < 50 ? bytes_auto : n < 100 ? bytes_low : bytes_back) += packet->size();
        ASSERT_TRUE(decoders.decode("peer", *packet, decoded).ok());
        // Read without the lock because no other thread has this object. The entry is cleared
        // after copying, so that the next round appends only its own frame.
        auto& entry = decoded.value["peer"];
        got.insert(got.end(), entry.begin(), entry.end());
        entry.clear();
    }
    // 14 kb/s is 35 bytes per 20 ms on average; variable bitrate lets a tonal signal run a little over.
    EXPECT_LT(bytes_low / 50, 50u) << bytes_auto / 50;
    EXPECT_GT(bytes_auto, bytes_low * 3 / 2) << bytes_auto / 50 << " " << bytes_low / 50;
    // Shows that the low bitrate does not stick once the automatic setting returns.
    EXPECT_GT(bytes_back, bytes_low * 3 / 2) << bytes_back / 50 << " " << bytes_low / 50;

    // Each packet must decode to a full frame of 960 samples, or the lag search below would
    // compare shifted audio.
    ASSERT_EQ(got.size(), sent.size());
    // Opus delays by its look-ahead; find the best lag and require a close match there.
    double best = 0;
    // The range skips the first 100 ms, where the codec starts up. The highest index read, 39999 +
    // 999 = 40998, lies before sample 48000, where the 14 kb/s part begins, so only automatic
    // bitrate is judged.
    for (std::size_t lag = 0; lag < 1000; ++lag) {
        double sxy = 0, sxx = 0, syy = 0;
        for (std::size_t i = 4800; i < 40000; ++i) {
            double x = sent[i], y = got[i + lag];
            sxy += x * y;
            sxx += x * x;
            syy += y * y;
        }
        // Dividing by both energies makes this a normalised correlation: 1 means the same shape,
        // whatever the volume.
        best = std::max(best, sxy / std::sqrt(sxx * syy));
    }
    EXPECT_GT(best, 0.95);
}

TEST_F(ChainTest, FramesFollowTheBlocksOfTheSuppressor) {
    // 48 kHz input is delayed by one sample; frames appear once two suppressor blocks are full.
    Fifo in(960 * 3, 1000);
    chain->push(in.begin(), in.end());
    int frames = 0;
    // process_frame() has to use up a frame each time, or this loop would not end.
    while (chain->has_frame()) {
        chain->process_frame(DspConfig{});
        ++frames;
    }
    EXPECT_EQ(frames, 2); // 2879 resampled samples: five whole blocks, two whole frames
    // The five blocks leave 2879 - 2400 = 479 samples, so the next input completes the sixth block
    // and with it the third frame.
    Fifo more(2, 1000);
    chain->push(more.begin(), more.end());
    EXPECT_TRUE(chain->has_frame());
}

// The encoder thread over hand-fed capture samples.
struct EncodeLoopTest : ::testing::Test {
    // The queue, flags and buffers are shared with the encoder thread through shared pointers; a
    // test steers the running loop by changing them.
    std::shared_ptr<SampleQueue> capture = std::make_shared<SampleQueue>();
    SharedU32 in_rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
    Flag transmit = std::make_shared<std::atomic<bool>>(false);
    SharedDsp dsp = std::make_shared<Locked<DspConfig>>();
    std::shared_ptr<PeerBuffers> buffers = std::make_shared<PeerBuffers>();
    Flag monitor = std::make_shared<std::atomic<bool>>(false);
    Flag stop = std::make_shared<std::atomic<bool>>(false);
    SharedU32 bitrate = std::make_shared<std::atomic<std::uint32_t>>(0);
    Flag low_bandwidth = std::make_shared<std::atomic<bool>>(false);
    Receiver<Packet> packets;
    std::thread thread;

    void SetUp() override {
        auto [tx, rx] = unbounded<Packet>();
        packets = std::move(rx);
        // The sender moves into the thread, so the fixture keeps only the receiving end.
        thread = std::thread(encode_loop, capture, in_rate, transmit, std::move(tx), dsp, buffers, monitor,
                             stop, bitrate, low_bandwidth);
    }
    void TearDown() override {
        // Must come before join(), which would otherwise wait for a loop that has not been told to
        // end.
        stop->store(true);
        thread.join();
    }
    void feed(std::size_t n) {
        std::lock_guard lk(capture->mutex);
        for (std::size_t i = 0; i < n; ++i)
            capture->value.push_back(
                static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.07)));
    }
    // A missing entry counts as empty, since the monitor audio under "self" may not have been
    // created yet.
    std::size_t self_size() {
        std::lock_guard lk(buffers->mutex);
        auto it = buffers->value.find("self");
        return it == buffers->value.end() ? 0 : it->second.size();
    }
    bool wait_for(auto cond) {
        // Polls for at least 10 s, so a slow machine does not fail the test, and returns as soon
        // as the condition holds.
        for (int i = 0; i < 2000 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cond();
    }
};

TEST_F(EncodeLoopTest, TransmitsOnePacketPerFrame) {
    transmit->store(true);
    // The extra sample primes the resampler; without it only 4799 samples would come out and the
    // fifth frame would stay incomplete.
    feed(960 * 5 + 1);
    for (int i = 0; i < 5; ++i) {
        auto p = packets.recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(p.item.has_value()) << i;
        EXPECT_FALSE(p.item->empty());
    }
    EXPECT_FALSE(packets.recv_for(std::chrono::milliseconds(50)).item.has_value());
    EXPECT_EQ(self_size(), 0u);
}

TEST_F(EncodeLoopTest, MonitoredFramesAreNeverSentAndCapped) {
    transmit->store(true);
    monitor->store(true);
    // Twenty frames are meant to overfill the monitor buffer, which must then stand exactly at its
    // cap.
    feed(960 * 20 + 1);
    ASSERT_TRUE(wait_for([&] { return self_size() == kMonitorCap; }));
    feed(960 * 4);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lk(capture->mutex);
        return capture->value.empty();
    }));
    // An empty queue only shows that the samples were taken; the pause gives the thread time to
    // finish them before the size is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(self_size(), kMonitorCap);
    // Transmit is on as well, so an empty packet queue shows that monitoring takes precedence.
    EXPECT_FALSE(packets.try_recv().item.has_value());
}

TEST_F(EncodeLoopTest, KeepsRunningWhenThePacketReceiverIsGone) {
    transmit->store(true);
    // Replacing the receiver drops the original one, so the thread's sends no longer have a
    // destination.
    packets = Receiver<Packet>();
    feed(960 * 3);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lk(capture->mutex);
        return capture->value.empty();
    }));
    // With no receiver left, monitor audio is the sign of life: it can grow only if the loop
    // survived the failed sends.
    monitor->store(true);
    feed(960 * 3);
    EXPECT_TRUE(wait_for([&] { return self_size() >= 960; }));
}

} // namespace
} // namespace sorventil::audio
