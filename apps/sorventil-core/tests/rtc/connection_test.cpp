// Two real connections over the namespace's veth link: negotiation, data channels, audio, teardown.

#include "rtc_fixture.hpp"

#include <gmock/gmock.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace {
using namespace rtc_test;

class Connection : public StackTest {};

std::optional<rtc::CandidatePair> wait_pair(rtc::PeerConnection& pc) {
    for (int i = 0; i < 50; ++i) {
        if (auto p = pc.selected_candidate_pair())
            return p;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

TEST_F(Connection, NegotiatesWithTrickledCandidatesAndTalksBothWays) {
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GT(p.a.candidates_sent.load(), 0);
    EXPECT_GT(p.b.candidates_sent.load(), 0);
    ASSERT_TRUE(p.b.channel);
    EXPECT_EQ(p.b.channel->label(), "chat");

    ASSERT_TRUE(p.a.channel->send_text("hallo"));
    ASSERT_TRUE(p.b.channel->send_text("zurück"));
    const std::vector<std::uint8_t> bin = {0, 1, 2, 255};
    ASSERT_TRUE(p.a.channel->send_binary(bin));
    auto m1 = wait_for(p.b.messages.second);
    auto m2 = wait_for(p.a.messages.second);
    auto m3 = wait_for(p.b.messages.second);
    ASSERT_TRUE(m1 && m2 && m3);
    EXPECT_FALSE(m1->binary);
    EXPECT_EQ(m1->text(), "hallo");
    EXPECT_EQ(m2->text(), "zurück");
    EXPECT_TRUE(m3->binary);
    EXPECT_EQ(m3->data, bin);

    // Messages the stack cannot carry are refused before they reach it (an empty one kills the channel).
    EXPECT_FALSE(p.a.channel->send_text(""));
    EXPECT_FALSE(p.a.channel->send_binary({}));
    EXPECT_FALSE(p.a.channel->send_text(std::string(rtc::max_message_size + 1, 'x')));
    ASSERT_TRUE(p.a.channel->send_text("still open"));
    auto m4 = wait_for(p.b.messages.second);
    ASSERT_TRUE(m4);
    EXPECT_EQ(m4->text(), "still open");

    // "open" ran exactly once on each side, also on the answering side where the channel arrives open.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(p.a.opens.second.try_recv().item);
    EXPECT_FALSE(p.b.opens.second.try_recv().item);

    auto pair = wait_pair(*p.a.pc);
    ASSERT_TRUE(pair);
    EXPECT_NE(pair->to_string().find("host"), std::string::npos) << pair->to_string();
    EXPECT_EQ(p.a.pc->connection_state(), rtc::ConnectionState::connected);
    const auto bytes = p.a.pc->bytes();
    EXPECT_GT(bytes.sent, 0u);
    EXPECT_GT(bytes.received, 0u);
}

TEST_F(Connection, AudioPayloadsArriveUnchangedBothWays) {
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    // Sealed frames are not Opus; tiny payloads must survive too.
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint8_t>> frames = {{0x00}, {0xff}, {0x01, 0x02}, {0xfc, 0xff, 0xfe}};
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> f(1 + rng() % 300);
        for (auto& b : f)
            b = static_cast<std::uint8_t>(rng());
        frames.push_back(std::move(f));
    }
    std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        for (const auto& f : frames) {
            EXPECT_TRUE(p.a.track->write_sample(f, 20ms));
            EXPECT_TRUE(p.b.track->write_sample(f, 20ms));
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    auto read_all = [&](Side& s) {
        std::vector<std::vector<std::uint8_t>> got;
        auto track = wait_for(s.tracks.second);
        if (!track)
            return got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < frames.size() && std::chrono::steady_clock::now() < deadline) {
            auto pk = (*track)->try_read();
            if (pk.item)
                got.push_back(std::move(pk.item->payload));
            else
                std::this_thread::sleep_for(2ms);
        }
        return got;
    };
    auto at_b = read_all(p.b);
    auto at_a = read_all(p.a);
    writer.join();
    EXPECT_EQ(at_b, frames);
    EXPECT_EQ(at_a, frames);
}

// Other stacks' jitter buffers expect the RTP clock to advance by exactly one frame per frame:
// 960 ticks of the 48 kHz clock per 20 ms sample, however unevenly the samples are written.
TEST_F(Connection, RtpTimestampsAdvanceByOneFramePerSample) {
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    constexpr int kSamples = 40;
    std::thread writer([&] {
        // As from an encoder thread that runs late now and then: two samples at once, then a pause.
        const std::uint8_t frame[] = {0xfc, 1, 2};
        for (int i = 0; i < kSamples; ++i) {
            EXPECT_TRUE(p.a.track->write_sample(frame, 20ms));
            if (i % 2 == 1)
                std::this_thread::sleep_for(40ms);
        }
    });
    std::vector<rtc::RemoteTrack::Packet> got;
    if (auto track = wait_for(p.b.tracks.second)) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < kSamples && std::chrono::steady_clock::now() < deadline) {
            if (auto pk = (*track)->try_read(); pk.item)
                got.push_back(std::move(*pk.item));
            else
                std::this_thread::sleep_for(2ms);
        }
    }
    writer.join();
    ASSERT_GE(got.size(), kSamples / 2u) << "too few packets arrived";
    for (std::size_t i = 1; i < got.size(); ++i) {
        const auto frames = static_cast<std::uint16_t>(got[i].sequence - got[i - 1].sequence);
        EXPECT_EQ(static_cast<std::uint32_t>(got[i].timestamp - got[i - 1].timestamp), 960u * frames)
            << "packet " << i << ", " << frames << " sample(s) after the one before";
    }
}

TEST_F(Connection, InteroperatesWithOffersOfOtherStacks) {
    // Bundled sections with credentials of their own, and candidates without the "candidate:"
    // prefix, are both legal elsewhere and refused by the stack unless repaired.
    PairOptions o;
    o.strip_candidate_prefix = true;
    o.mangle = [](std::string sdp) {
        const std::regex ufrag("a=ice-ufrag:[^\r\n]+"), pwd("a=ice-pwd:[^\r\n]+");
        // Keep the first section's credentials, give every later one different ones.
        const auto second = sdp.find("m=", sdp.find("m=") + 2);
        std::string head = sdp.substr(0, second), tail = sdp.substr(second);
        tail = std::regex_replace(tail, ufrag, "a=ice-ufrag:OtherUfrag");
        tail = std::regex_replace(tail, pwd, "a=ice-pwd:OtherPasswordOtherPassword");
        return head + tail;
    };
    Pair p(api, o);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(p.a.channel->send_text("ping"));
    auto m = wait_for(p.b.messages.second);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text(), "ping");
}

TEST_F(Connection, AnswererSendsWithTheOfferedPayloadType) {
    // Other stacks offer Opus as 111; the answer must send with it, not add a receive-only section.
    PairOptions o;
    o.mangle = [](std::string sdp) {
        sdp = std::regex_replace(sdp, std::regex("(m=audio [0-9]+ [A-Z/]+) 96"), "$1 111");
        return std::regex_replace(sdp, std::regex("a=(rtpmap|fmtp|rtcp-fb):96"), "a=$1:111");
    };
    o.mangle_local = true;
    Pair p(api, o);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    auto local = p.b.pc->local_description();
    ASSERT_TRUE(local);
    EXPECT_NE(local->sdp().find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << local->sdp();
    EXPECT_EQ(local->sdp().find("a=recvonly"), std::string::npos) << local->sdp();
    const std::uint8_t frame[] = {9, 8, 7};
    std::thread writer([&] {
        for (int i = 0; i < 25; ++i) {
            (void)p.b.track->write_sample(frame, 20ms);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto track = wait_for(p.a.tracks.second);
    std::optional<rtc::RemoteTrack::Packet> pk;
    for (int i = 0; track && i < 500 && !pk; ++i, std::this_thread::sleep_for(2ms))
        pk = (*track)->try_read().item;
    writer.join();
    ASSERT_TRUE(pk);
    EXPECT_EQ(pk->payload, std::vector<std::uint8_t>(std::begin(frame), std::end(frame)));
}

TEST_F(Connection, ChannelEndsWhenThePeerGoes) {
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    auto [tx, rx] = unbounded<int>();
    p.a.channel->on_close([tx = std::move(tx)] { tx.send(1); });
    block_on(p.b.pc->close());
    EXPECT_TRUE(wait_for(rx, 30s));
    EXPECT_FALSE(p.a.channel->is_open());
    EXPECT_FALSE(p.a.channel->send_text("anyone?"));
}

TEST_F(Connection, FullDescriptionAfterGathering) {
    auto pc = api->new_peer_connection({});
    ASSERT_TRUE(pc);
    auto ch = (*pc)->create_data_channel("selfcheck");
    ASSERT_TRUE(ch);
    auto done = (*pc)->gathering_complete();
    auto r = block_on([&]() -> asio::awaitable<Result<void>> {
        auto offer = co_await (*pc)->create_offer();
        if (!offer)
            co_return offer.error();
        co_return co_await (*pc)->set_local_description(*offer);
    }());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(wait_for(done));
    auto local = (*pc)->local_description();
    ASSERT_TRUE(local);
    EXPECT_NE(local->sdp().find("typ host"), std::string::npos) << local->sdp();
    block_on((*pc)->close());
    // A closed connection refuses further work instead of touching the stopped stack.
    EXPECT_FALSE((*pc)->create_data_channel("x"));
    EXPECT_FALSE(
        block_on([&]() -> asio::awaitable<bool> { co_return (co_await (*pc)->create_offer()).ok(); }()));
}

TEST_F(Connection, RebuildingDoesNotLeakThreadsOrDescriptors) {
    auto cycle = [&] {
        Pair p(api);
        auto r = p.connect();
        ASSERT_TRUE(r) << r.error().message;
        const std::uint8_t f[] = {1, 2, 3};
        (void)p.a.track->write_sample(f, 20ms);
        p.close();
    };
    cycle(); // the first connection of a process sets up the stack's shared machinery
    std::this_thread::sleep_for(500ms);
    const std::size_t threads0 = count_dir("/proc/self/task");
    const std::size_t fds0 = count_dir("/proc/self/fd");
    for (int i = 0; i < 20; ++i) {
        cycle();
        if (HasFatalFailure())
            return;
    }
    // Release finishes on the runtime; give it a moment.
    std::size_t threads = 0, fds = 0;
    for (int i = 0; i < 200; ++i) {
        threads = count_dir("/proc/self/task");
        fds = count_dir("/proc/self/fd");
        if (threads <= threads0 + 2 && fds <= fds0 + 2)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(threads, threads0 + 2) << "threads before " << threads0;
    EXPECT_LE(fds, fds0 + 2) << "descriptors before " << fds0;
}

// Connections released right before exit are still stopping on the runtime. Exit must wait for
// them: disposing a running pipeline is a critical of the stack (fatal in these tests) and may
// corrupt memory, as may OpenSSL's exit cleanup under the DTLS elements.
TEST_F(Connection, ExitRightAfterReleasingConnectionsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, not a fork of a threaded one
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<Pair>> pairs;
            for (int i = 0; i < 3; ++i) {
                pairs.push_back(std::make_unique<Pair>(api));
                if (!pairs.back()->connect())
                    std::_Exit(2);
            }
            // A busy runtime, as under load: the teardowns queue up behind other work.
            for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
                asio::post(runtime(), [] { std::this_thread::sleep_for(300ms); });
            for (auto& p : pairs)
                for (Side* s : {&p->a, &p->b}) {
                    s->channel.reset();
                    s->pc.reset(); // released without closing: the teardown runs on the runtime
                }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("still stopping")));
}

// A trap answers for its own case only: what the stack logged before it was set is not held
// against it, so one failing case does not fail the others in the same process.
TEST(StackLogTrapTest, HoldsOnlyWhatWasLoggedSinceItWasSet) {
    REQUIRE_NETNS();
    auto api = rtc::build_api();
    ASSERT_TRUE(api) << api.error().message;
    Pair p(*api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    StackLogTrap before;
    // A candidate line the transport cannot read: it says so in the log.
    ASSERT_TRUE(p.a.pc->add_ice_candidate({"candidate:garbage", std::nullopt, 0, std::nullopt}));
    for (int i = 0; i < 100 && before.lines().empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_THAT(before.lines(), ::testing::HasSubstr("candidate:garbage"));
    StackLogTrap after;
    EXPECT_EQ(after.lines(), "");
}

// What a user sees on the first start on a fresh machine: the stack builds its plugin registry,
// and many plugins complain about missing hardware and libraries while it does. None of that may
// reach the terminal. The start runs in a fresh process with an empty cache and the stack's log
// at its defaults (see kFirstStartCache).
TEST(FirstStart, BuildsThePluginRegistryWithoutPrintingAnything) {
    REQUIRE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, not a fork of this one
    std::string cache;
    if (const char* set = std::getenv(kFirstStartCache)) {
        cache = set; // the child: the parent made the directory
    } else {
        char tmpl[] = "/tmp/tandrel-first-start-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        cache = tmpl;
        ::setenv(kFirstStartCache, tmpl, 1);
    }
    const auto start = [] {
        auto api = rtc::build_api();
        if (!api)
            return 2;
        auto pc = (*api)->new_peer_connection({});
        if (!pc || !(*pc)->create_data_channel("chat"))
            return 3;
        const bool offered = block_on([&]() -> asio::awaitable<bool> {
            auto offer = co_await (*pc)->create_offer();
            co_return offer&& co_await (*pc)->set_local_description(*offer);
        }());
        block_on((*pc)->close());
        return offered ? 0 : 4;
    };
    EXPECT_EXIT(std::exit(start()), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
    ::unsetenv(kFirstStartCache);
    // The start did build a registry, so the scan really ran.
    EXPECT_GT(count_dir((cache + "/gstreamer-1.0").c_str()), 0u);
    std::filesystem::remove_all(cache);
}

} // namespace
