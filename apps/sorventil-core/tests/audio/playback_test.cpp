// The playback side: decoders and their caps, the mixer's soft clip, gains, batch sizes and
// playback-queue limits, and how the decoder and mixer threads end.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <thread>

#include "sorventil/audio.hpp"
#include "stages.hpp"

namespace sorventil::audio {
namespace {

// Encodes one unbroken sine as count packets of 960 samples, 20 ms each at 48000. The phase runs
// on n * 960 + i, so packet 1 starts where packet 0 stopped and there is no jump between them.
std::vector<Packet> opus_packets(int count, double amplitude = 8000) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    std::vector<Packet> out;
    std::vector<std::int16_t> pcm(960);
    for (int n = 0; n < count; ++n) {
        for (int i = 0; i < 960; ++i)
            pcm[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(amplitude * std::sin((n * 960 + i) * 0.06));
        // 4000 bytes is only room for the encoder, and the packet is then cut to the length it
        // returned. A negative length is an error code, and max turns it into an empty packet
        // rather than a huge size.
        Packet p(4000);
        int len = opus_encode(enc, pcm.data(), 960, p.data(), 4000);
        p.resize(static_cast<std::size_t>(std::max(len, 0)));
        out.push_back(std::move(p));
    }
    opus_encoder_destroy(enc);
    return out;
}

TEST(Decoders, OneDecoderPerPeerAndCappedEntries) {
    DecoderBank bank;
    PeerBuffers buffers;
    auto packets = opus_packets(21); // 20160 samples, more than the 19200 cap
    for (const auto& p : packets)
        ASSERT_TRUE(bank.decode("alice", p, buffers).ok());
    EXPECT_EQ(buffers.value["alice"].size(), kPeerCap);

    // An empty packet makes the decoder but appends nothing; garbage is dropped, the decoder kept.
    ASSERT_TRUE(bank.decode("bob", {}, buffers).ok());
    // Bob counts already, although none of his audio has been decoded.
    EXPECT_EQ(bank.decoders(), 2u);
    // Looks with contains() because operator[] would itself create the entry whose absence is
    // being tested.
    EXPECT_FALSE(buffers.value.contains("bob"));
    const Packet garbage = {0xff, 0xff, 0xff, 0xff, 0x01};
    ASSERT_TRUE(bank.decode("bob", garbage, buffers).ok());
    EXPECT_FALSE(buffers.value.contains("bob"));
    ASSERT_TRUE(bank.decode("bob", packets[0], buffers).ok());
    EXPECT_EQ(buffers.value["bob"].size(), 960u);
    EXPECT_EQ(bank.decoders(), 2u);
}

// The members live for one whole test. batch() clears only the playback queue, so samples left in
// buffers, and the state inside the Mixer passed in, carry over to the next batch.
struct MixerTest : ::testing::Test {
    PeerBuffers buffers;
    Gains gains;
    SampleQueue playback;

    void put(const std::string& key, std::size_t n, std::int16_t value) {
        buffers.value[key] = Fifo(n, value);
    }
    std::vector<std::int16_t> batch(Mixer& m) {
        playback.value.clear();
        m.mix_batch(buffers, gains, playback);
        return {playback.value.begin(), playback.value.end()};
    }
};

// The expected values follow tanh(sum / 32768) * 32767, cut toward zero: 16384 gives tanh(0.5) *
// 32767 = 15142. Sources are added before the curve, so two at 32767 sum to 65534 and play as
// 31588 instead of wrapping.
TEST_F(MixerTest, SoftClipAtEveryLevel) {
    struct Case {
        std::vector<std::int16_t> sources;
        std::int16_t played;
    };
    for (const Case& c : {Case{{16384}, 15142}, Case{{32767}, 24954}, Case{{32767, 32767}, 31588},
                          Case{{-32768, -32768}, -31588}, Case{{}, 0}}) {
        buffers.value.clear();
        for (std::size_t i = 0; i < c.sources.size(); ++i)
            put("p" + std::to_string(i), 960, c.sources[i]);
        // A new mixer for each case, so that no value held from the case before leaks into the
        // first output and every case primes again.
        Mixer m(48000);
        auto out = batch(m);
        ASSERT_EQ(out.size(), 959u); // the very first value only primes the resampler
        for (std::int16_t s : out)
            ASSERT_EQ(s, c.played);
    }
}

TEST_F(MixerTest, ShortEntryFillsTheStartOnly) {
    Mixer m(48000);
    batch(m); // primes the resampler with silence
    put("peer", 500, 16384);
    auto out = batch(m);
    ASSERT_EQ(out.size(), 960u);
    // Shifted by the resampler's one-sample delay: out[0] is the last value of the batch before.
    EXPECT_EQ(out[0], 0);
    for (std::size_t i = 1; i <= 500; ++i)
        ASSERT_EQ(out[i], 15142) << i;
    for (std::size_t i = 501; i < 960; ++i)
        ASSERT_EQ(out[i], 0) << i;
    // at() throws if the entry has been erased, so this line checks both halves of the rule.
    EXPECT_TRUE(buffers.value.at("peer").empty()); // emptied, but kept
}

// Gains apply before the soft clip. 32766 at 0.5 must play like a plain source of 16383, near
// 15141; halving after the curve would give 12477. That is why half_level is measured from such a
// source first.
TEST_F(MixerTest, GainsWeightEachEntry) {
    Mixer ref(48000);
    put("x", 960, 16383);
    const std::int16_t half_level = batch(ref).at(0);

    struct Case {
        const char* what;
        std::vector<std::string> keys; // each holding 960 samples of 32766
        const char* gain_key;          // a peer gain set under this key, or the master if null
        float gain;
        std::int16_t played;
    };
    for (const Case& c : {
             Case{"peer at 0", {"alice"}, "alice", 0.0f, 0},
             Case{"self at 0.5", {"self"}, "self", 0.5f, half_level},
             Case{"click at 0.5", {"__earcon__"}, "__earcon__", 0.5f, half_level},
             Case{"other peer's gain", {"alice"}, "bob", 0.0f, 24954},
             Case{"master 0", {"alice", "self", "__earcon__"}, nullptr, 0.0f, 0},
         }) {
        // Gains and entries belong to the fixture, so every row first puts back the neutral state
        // that the row before it changed.
        gains.peers.value.clear();
        gains.set_master(1.0f);
        buffers.value.clear();
        for (const auto& k : c.keys)
            put(k, 960, 32766);
        if (c.gain_key)
            gains.set_peer(c.gain_key, c.gain);
        else
            gains.set_master(c.gain);
        Mixer m(48000);
        for (std::int16_t s : batch(m))
            ASSERT_EQ(s, c.played) << c.what;
    }
}

// Target, cap and batch are 60 ms, 500 ms and 20 ms at each rate: 44100 gives 2646, 22050 and 882.
TEST_F(MixerTest, RatesTargetsCapsAndBatchSizes) {
    struct Case {
        std::uint32_t rate;
        std::size_t target, cap;
        double per_batch;
    };
    for (Case c :
         {Case{48000, 2880, 24000, 960}, Case{44100, 2646, 22050, 882}, Case{96000, 5760, 48000, 1920}}) {
        Mixer m(c.rate);
        EXPECT_EQ(m.target(), c.target);
        EXPECT_EQ(m.cap(), c.cap);
        playback.value.clear();
        // Ten batches stay well under the cap, 9600 against 24000 at 48000, so trimming can't
        // distort the count. The tolerance of 2 covers the priming value and fractional steps.
        for (int i = 0; i < 10; ++i)
            m.mix_batch(buffers, gains, playback);
        EXPECT_NEAR(static_cast<double>(playback.value.size()), c.per_batch * 10, 2.0) << c.rate;
    }
}

TEST_F(MixerTest, PlaybackQueueKeepsItsNewestHalfSecond) {
    Mixer m(48000);
    playback.value.assign(23900, 1);
    put("p", 960, 16384);
    m.mix_batch(buffers, gains, playback);
    ASSERT_EQ(playback.value.size(), 24000u);
    EXPECT_EQ(playback.value.back(), 15142); // the newest batch is kept, the oldest samples go
    EXPECT_EQ(playback.value.front(), 1);
    // 23900 old samples and 959 new ones make 24859, so 859 leave at the front and 23041 ones
    // remain, which is 24000 - 959.
    EXPECT_EQ(std::count(playback.value.begin(), playback.value.end(), 1), 24000 - 959);
}

TEST_F(MixerTest, RateChangeResetsTheResampler) {
    Mixer m(48000);
    batch(m);
    m.set_rate(44100);
    EXPECT_EQ(m.target(), 2646u);
    // 959 / (48000 / 44100) is just over 881, and with the output at position 0 that makes 882.
    EXPECT_EQ(batch(m).size(), 882u); // primes again: 959 of the 960 values, at step 48000/44100
}

TEST(PipelineThreads, MixerKeepsSixtyMillisecondsAndStops) {
    auto buffers = std::make_shared<PeerBuffers>();
    auto playback = std::make_shared<SampleQueue>();
    auto rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
    auto gains = std::make_shared<Gains>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread t(mixer_loop, buffers, playback, rate, gains, stop);
    // Takes the queue's mutex itself, so it must not be called while the lock is already held.
    auto level = [&] {
        std::lock_guard lk(playback->mutex);
        return playback->value.size();
    };
    // Waits at most about two seconds for the first fill, so a mixer that never fills the queue
    // fails the checks below instead of hanging the test.
    for (int i = 0; i < 1000 && level() < 2880; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int round = 0; round < 5; ++round) {
        std::size_t n = level();
        EXPECT_GE(n, 2880u);
        // Leaves room for one whole batch, added when the queue was just short of its target.
        EXPECT_LE(n, 2880u + 960u);
        {
            // Play 20 ms; the mixer tops the queue up again.
            std::lock_guard lk(playback->mutex);
            playback->value.erase(playback->value.begin(), playback->value.begin() + 960);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop->store(true);
    t.join();
}

TEST(PipelineThreads, DecoderEndsWhenEverySenderIsGone) {
    auto buffers = std::make_shared<PeerBuffers>();
    auto [tx, rx] = unbounded<Inbound>();
    std::thread t(decode_loop, std::move(rx), buffers);
    // A second handle on the same queue. Both must be destroyed before the decoder can end, so
    // each is moved into a block of its own and dies there.
    auto tx2 = tx;
    for (auto& p : opus_packets(2))
        tx2.send({"peer", p});
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    t.join(); // returns only because the queue closed
    // Read without the mutex, which is fine once join() has returned and the thread is gone.
    EXPECT_EQ(buffers->value["peer"].size(), 1920u);
}

} // namespace
} // namespace sorventil::audio
