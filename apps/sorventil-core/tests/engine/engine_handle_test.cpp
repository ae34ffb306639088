// The Engine handle on its own: what each method posts or stores, with the audio pipeline's shared
// objects made by hand.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "sorventil/engine.hpp"

namespace sorventil {
namespace {

// Stands in for the code that normally owns the engine's shared objects. It keeps the receiving
// end of both queues and a second reference to each shared object, so a test can call a method and
// then read what was posted or stored. The engine is declared last and so destroyed first, while
// the receivers still exist.
struct Handle {
    Handle() {
        auto [dtx, drx] = unbounded<audio::DevCmd>();
        auto [ctx, crx] = unbounded<Cmd>();
        dev_rx = std::move(drx);
        cmd_rx = std::move(crx);
        auto buffers = std::make_shared<audio::PeerBuffers>();
        earcon = std::make_shared<audio::Earcon>(buffers, std::make_shared<std::atomic<bool>>(true));
        engine = std::make_unique<Engine>(std::move(dtx), std::move(ctx), gains, dsp, monitor, stop, bitrate,
                                          low_bandwidth, earcon);
    }
    Receiver<audio::DevCmd> dev_rx;
    Receiver<Cmd> cmd_rx;
    std::shared_ptr<audio::Gains> gains = std::make_shared<audio::Gains>();
    audio::SharedDsp dsp = std::make_shared<audio::Locked<audio::DspConfig>>();
    audio::Flag monitor = std::make_shared<std::atomic<bool>>(false);
    audio::Flag stop = std::make_shared<std::atomic<bool>>(false);
    audio::SharedU32 bitrate = std::make_shared<std::atomic<std::uint32_t>>(0);
    audio::Flag low_bandwidth = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<audio::Earcon> earcon;
    std::unique_ptr<Engine> engine;
};

TEST(EngineHandle, CommandsArriveInPostingOrder) {
    Handle h;
    h.engine->toggle_transmit();
    h.engine->set_transmit(true);
    h.engine->send_chat("hallo");
    h.engine->rotate_key();
    h.engine->reconnect();
    h.engine->set_channel("Funk 2");
    h.engine->remove_channel("funk 2");
    std::vector<Cmd> want{
        Cmd::ToggleTransmit{}, Cmd::SetTransmit{true},    Cmd::SendChat{"hallo"},      Cmd::RotateKey{},
        Cmd::Reconnect{},      Cmd::SetChannel{"Funk 2"}, Cmd::RemoveChannel{"funk 2"}};
    // The queue is first in, first out, so comparing element by element checks the order as well
    // as the content. "Funk 2" and "funk 2" differ in case to show that the handle passes names on
    // unchanged.
    for (const auto& w : want) {
        auto got = h.cmd_rx.try_recv();
        ASSERT_TRUE(got.item);
        EXPECT_EQ(*got.item, w);
    }
    // An empty queue here proves that no call posted more than one command.
    EXPECT_FALSE(h.cmd_rx.try_recv().item);
}

// Finite values are limited to 0 to 2: -0.5 becomes 0, 2.5 becomes 2 and 1.25 stays. Infinities do
// not go to the nearer bound but become 1, as NaN does.
TEST(EngineHandle, EarconVolumeIsClampedAndNonFiniteIsOne) {
    struct Case {
        float in;
        float want;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), 1.0f},
                 {std::numeric_limits<float>::infinity(), 1.0f},
                 {-std::numeric_limits<float>::infinity(), 1.0f},
                 {-0.5f, 0.0f},
                 {2.5f, 2.0f},
                 {1.25f, 1.25f}};
    Handle h;
    for (const auto& c : cases) {
        h.engine->set_earcon_volume(c.in);
        EXPECT_EQ(h.earcon->volume_value(), c.want) << c.in;
    }
}

TEST(EngineHandle, LowBandwidthSetsTheBitrateFirst) {
    Handle h;
    h.engine->set_low_bandwidth(true);
    // Bitrate and flag are separate atomics, so both are checked after each switch. Turning the
    // mode off puts the bitrate back to 0, the value the fixture starts with.
    EXPECT_EQ(h.bitrate->load(), 14000u);
    EXPECT_TRUE(h.low_bandwidth->load());
    h.engine->set_low_bandwidth(false);
    EXPECT_EQ(h.bitrate->load(), 0u);
    EXPECT_FALSE(h.low_bandwidth->load());
}

// How long a watching case goes on at most. Not a speed limit: on a busy machine it runs fewer
// rounds, and in the right order no round can fail.
constexpr auto kWatchBudget = std::chrono::seconds(5);

// The order itself, as the encoder sees it: whoever finds the flag switched finds the bitrate that goes
// with it already there. A reader watches from another thread while the switch happens; in the right
// order it can never see the flag ahead of the bitrate, in the wrong order it catches that in some of
// the rounds.
TEST(EngineHandle, NoReaderSeesTheLowBandwidthFlagAheadOfItsBitrate) {
    int caught = 0;
    const auto until = std::chrono::steady_clock::now() + kWatchBudget;
    for (int round = 0; round < 4000 && caught == 0 && std::chrono::steady_clock::now() < until; ++round) {
        const bool on = round % 2 == 0;
        Handle h;
        if (!on)
            h.engine->set_low_bandwidth(true);
        std::atomic<bool> watching{false};
        std::thread reader([&] {
            watching = true;
            for (;;) {
                if (h.low_bandwidth->load() == on) {
                    if (h.bitrate->load() != (on ? 14000u : 0u))
                        ++caught;
                    return;
                }
            }
        });
        while (!watching)
            std::this_thread::yield();
        h.engine->set_low_bandwidth(on);
        reader.join();
    }
    EXPECT_EQ(caught, 0) << "the flag changed before the bitrate";
}

TEST(EngineHandle, SettersReachTheSharedAudioState) {
    Handle h;
    audio::DspConfig cfg;
    cfg.gate = false;
    cfg.limiter_ceiling = 0.5f;
    h.engine->set_dsp(cfg);
    EXPECT_EQ(h.dsp->value, cfg);
    h.engine->set_monitor(true);
    EXPECT_TRUE(h.monitor->load());
    h.engine->set_earcon(false);
    EXPECT_FALSE(h.earcon->enabled->load());
    // Master volume is capped at 2, so 3 comes back as 2, while the peer's 0.5 is in range and
    // stays.
    h.engine->set_master_volume(3.0f);
    EXPECT_EQ(h.gains->master_gain(), 2.0f);
    h.engine->set_peer_volume("bob", 0.5f);
    EXPECT_EQ(h.gains->peer_gain("bob"), 0.5f);

    // No device name is still a command: it must arrive as SetInput with an empty name. Both
    // device commands share one queue, so the input change is read first.
    h.engine->set_input_device(std::nullopt);
    h.engine->set_output_device("hw:1");
    auto in = h.dev_rx.try_recv();
    ASSERT_TRUE(in.item);
    ASSERT_TRUE(std::holds_alternative<audio::DevCmd::SetInput>(in.item->cmd));
    EXPECT_FALSE(std::get<audio::DevCmd::SetInput>(in.item->cmd).name);
    auto out = h.dev_rx.try_recv();
    ASSERT_TRUE(out.item);
    ASSERT_TRUE(std::holds_alternative<audio::DevCmd::SetOutput>(out.item->cmd));
    EXPECT_EQ(std::get<audio::DevCmd::SetOutput>(out.item->cmd).name, "hw:1");
}

TEST(EngineHandle, PostingAfterTheReceiversAreGoneIsSilent) {
    Handle h;
    // Assigning an empty receiver destroys the old one and with it the only receiving end. The
    // test has no expectations: it passes when the posts below neither throw nor crash.
    h.cmd_rx = Receiver<Cmd>();
    h.dev_rx = Receiver<audio::DevCmd>();
    h.engine->toggle_transmit();
    h.engine->send_chat("niemand");
    h.engine->set_input_device("x");
}

TEST(EngineHandle, DropStopsTheAudioBeforeTheCommandQueueCloses) {
    Handle h;
    h.engine.reset();
    EXPECT_TRUE(h.stop->load());
    // An empty queue that is still open also gives no item, so only the closed flag shows that the
    // engine's sender is gone.
    auto p = h.cmd_rx.try_recv();
    EXPECT_FALSE(p.item);
    EXPECT_TRUE(p.closed);
}

// The order itself, as the engine task sees it: a reader that finds the queue closed must find the
// audio stopped already. The reader watches from another thread while the handle is dropped; in the
// right order it can never see the queue closed with the audio running, in the wrong order it
// catches that moment in some of the rounds.
TEST(EngineHandle, NoReaderSeesTheQueueClosedWhileTheAudioRuns) {
    int caught = 0;
    const auto until = std::chrono::steady_clock::now() + kWatchBudget;
    for (int round = 0; round < 2000 && caught == 0 && std::chrono::steady_clock::now() < until; ++round) {
        Handle h;
        std::atomic<bool> watching{false};
        std::thread reader([&] {
            watching = true;
            for (;;) {
                if (h.cmd_rx.try_recv().closed) {
                    if (!h.stop->load())
                        ++caught;
                    return;
                }
            }
        });
        while (!watching)
            std::this_thread::yield();
        h.engine.reset();
        reader.join();
    }
    EXPECT_EQ(caught, 0) << "the command queue closed before the audio was told to stop";
}

} // namespace
} // namespace sorventil
