// Two real connections over the namespace's veth link: negotiation, data channels, audio, teardown.

#include "foreign_sdp.hpp"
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

    // A candidate for a media line the remote description does not have (audio and data: two) is
    // refused before it reaches the stack; one for a line it has is taken.
    const std::string line = "candidate:9 1 UDP 2015363327 10.77.0.9 40999 typ host";
    for (std::uint16_t mline : {std::uint16_t{2}, std::uint16_t{65535}})
        EXPECT_FALSE(p.a.pc->add_ice_candidate({line, std::nullopt, mline, std::nullopt})) << mline;
    EXPECT_TRUE(p.a.pc->add_ice_candidate({line, std::nullopt, 1, std::nullopt}));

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
    // Sealed frames are not Opus; tiny payloads and an empty one must survive too.
    std::vector<std::vector<std::uint8_t>> frames = {{0x00}, {0xff}, {0x01, 0x02}, {0xfc, 0xff, 0xfe}, {}};
    for (auto& f : random_frames(40, 300, 7))
        frames.push_back(std::move(f));
    frames.push_back(std::vector<std::uint8_t>(1100, 0x5a)); // a large frame
    const Heard heard = talk(p, frames);
    EXPECT_EQ(payloads(heard.at_b), frames);
    EXPECT_EQ(payloads(heard.at_a), frames);
    // Written every 20 ms and none lost: consecutive sequence numbers, timestamps 960 apart.
    EXPECT_TRUE(consecutive(heard.at_b));
    EXPECT_TRUE(consecutive(heard.at_a));
}

// The audio leaves the stack's element graph once it flows (on the adapter's own path); the data
// channels, whose DTLS then takes another way into the stack, the selected pair and the byte totals
// must not notice.
TEST_F(Connection, ChannelsPairAndByteTotalsKeepWorkingWhileAudioFlows) {
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    const auto before_a = p.a.pc->bytes(), before_b = p.b.pc->bytes();
    const auto frames = random_frames(50, 200, 11);
    std::size_t audio_bytes = 0;
    for (const auto& f : frames)
        audio_bytes += f.size();
    const Heard heard = talk(p, frames);
    ASSERT_EQ(payloads(heard.at_b), frames);
    ASSERT_EQ(payloads(heard.at_a), frames);
    for (int round = 0; round < 3; ++round) { // while the audio still flows and after
        const Heard more = talk(p, random_frames(5, 50, round));
        EXPECT_EQ(more.at_a.size(), 5u);
        ASSERT_TRUE(p.a.channel->send_text("von a " + std::to_string(round)));
        ASSERT_TRUE(
            p.b.channel->send_binary(std::vector<std::uint8_t>(3000, static_cast<std::uint8_t>(round))));
        auto at_b = wait_for(p.b.messages.second);
        auto at_a = wait_for(p.a.messages.second);
        ASSERT_TRUE(at_a && at_b);
        EXPECT_EQ(at_b->text(), "von a " + std::to_string(round));
        EXPECT_EQ(at_a->data, std::vector<std::uint8_t>(3000, static_cast<std::uint8_t>(round)));
    }
    // Each frame travels with at least 12 bytes of RTP header and a 10-byte SRTP tag.
    for (auto* pc : {p.a.pc.get(), p.b.pc.get()}) {
        const auto before = pc == p.a.pc.get() ? before_a : before_b;
        const auto now = pc->bytes();
        EXPECT_GE(now.sent - before.sent, audio_bytes + 22 * frames.size());
        EXPECT_GE(now.received - before.received, audio_bytes + 22 * frames.size());
    }
    auto pair = wait_pair(*p.b.pc);
    ASSERT_TRUE(pair);
    EXPECT_NE(pair->to_string().find("host"), std::string::npos) << pair->to_string();
    EXPECT_EQ(p.a.pc->connection_state(), rtc::ConnectionState::connected);
}

// Where the audio goes: around the stack's graph on this machine (the shared receive thread takes
// the transports over once audio arrives), through the graph when forced onto the fallback.
TEST_F(Connection, AudioTakesTheAdaptersOwnPathUnlessForcedOntoTheStacks) {
    auto receive_thread = [] {
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(t.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "rtc-recv")
                return true;
        }
        return false;
    };
    const char* forced = std::getenv("TANDREL_RTC_FALLBACK");
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(talk(p, random_frames(10, 50, 3)).at_b.size(), 10u);
    EXPECT_EQ(receive_thread(), !(forced && std::string(forced) == "1"));
}

// An idle link carries nothing but keep-alives: each side learns that its peer sends them and when
// anything last came; between audio frames they never reach the track. On the stack's own media
// path there are none.
TEST_F(Connection, KeepAlivesShowThatTheLinkCarriesAndNeverReachTheTrack) {
    const char* forced = std::getenv("TANDREL_RTC_FALLBACK");
    const bool ours = !(forced && std::string(forced) == "1");
    Pair p(api);
    auto r = p.connect();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(p.a.pc->heard().keeps_alive);
    auto both_heard = [&] { return p.a.pc->heard().keeps_alive && p.b.pc->heard().keeps_alive; };
    // Right after connecting the keys may not be known yet; keep-alives go out once they are.
    const auto deadline = std::chrono::steady_clock::now() + (ours ? 10s : 2s);
    while (!both_heard() && std::chrono::steady_clock::now() < deadline) {
        p.a.pc->keep_alive();
        p.b.pc->keep_alive();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(both_heard(), ours);
    if (!ours)
        return;
    const auto before = p.a.pc->heard().last;
    while (p.a.pc->heard().last == before) {
        p.b.pc->keep_alive();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(p.a.pc->heard().last, before);

    std::atomic<bool> talking{true};
    std::thread pinger([&] {
        while (talking) {
            p.a.pc->keep_alive();
            p.b.pc->keep_alive();
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto frames = random_frames(40, 120, 17);
    const Heard heard = talk(p, frames);
    talking = false;
    pinger.join();
    EXPECT_EQ(payloads(heard.at_b), frames);
    EXPECT_EQ(payloads(heard.at_a), frames);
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
    const auto frames = random_frames(20, 100, 5);
    const Heard heard = talk(p, frames);
    EXPECT_EQ(payloads(heard.at_b), frames);
    EXPECT_EQ(payloads(heard.at_a), frames);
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
    // The answer's audio, with 111 on the wire. (Only the answerer: the offerer here sends 96
    // under a description that says 111, which no real offer would do.)
    const auto frames = random_frames(25, 100, 9);
    const Heard heard = talk(p, frames, 10s, Talkers::b);
    EXPECT_EQ(payloads(heard.at_a), frames);
    EXPECT_TRUE(consecutive(heard.at_a));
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

// Released connections finish on the runtime: waits up to 20 s for the threads and descriptors to be
// back within two of what there was.
void expect_back_near(std::size_t threads0, std::size_t fds0) {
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

TEST_F(Connection, RebuildingDoesNotLeakThreadsOrDescriptors) {
    auto cycle = [&] {
        Pair p(api);
        auto r = p.connect();
        ASSERT_TRUE(r) << r.error().message;
        // Audio both ways, so that each side's transport is handed to the shared receive thread
        // and back before the connection goes.
        const Heard heard = talk(p, random_frames(10, 50, 1));
        ASSERT_EQ(heard.at_a.size(), 10u);
        ASSERT_EQ(heard.at_b.size(), 10u);
        std::this_thread::sleep_for(30ms);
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
    expect_back_near(threads0, fds0);
}

// Browsers hide their host addresses behind ".local" names. Answering such an offer and closing the
// connection, again and again as a hostile server makes us do, gives back every descriptor and
// thread: whatever the stack started to look such a name up must not keep the connection's ICE
// agent (its thread, main context and sockets) alive after the connection stopped.
TEST_F(Connection, AnsweringOffersWithHiddenHostNamesDoesNotLeak) {
    const std::string offer = test_common::foreign_sdp("chromium_offer.sdp");
    const std::string trickled = "candidate:1 1 udp 2113937151 0f3c1b9e-9d0e-4a67-a1b2-5d7f0c2e8a41.local "
                                 "50000 typ host generation 0";
    struct Case {
        const char* name;
        bool in_offer; // the names come in the offer itself
        bool trickled; // and one more comes trickled after the answer
    };
    const Case cases[] = {{"in the offer", true, false}, {"trickled", false, true}};
    auto cycle = [&](const Case& c) {
        auto pc = api->new_peer_connection(rtc::Configuration{});
        ASSERT_TRUE(pc) << pc.error().message;
        ASSERT_TRUE((*pc)->add_track(rtc::local_track()));
        std::string sdp = offer;
        if (!c.in_offer)
            sdp = std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]*\r?\n"), "");
        auto desc = rtc::SessionDescription::parse_offer(sdp);
        ASSERT_TRUE(desc);
        auto r = block_on((*pc)->set_remote_description(*desc));
        ASSERT_TRUE(r) << r.error().message;
        auto answer = block_on((*pc)->create_answer());
        ASSERT_TRUE(answer) << answer.error().message;
        r = block_on((*pc)->set_local_description(*answer));
        ASSERT_TRUE(r) << r.error().message;
        if (c.trickled) {
            rtc::IceCandidateInit init;
            init.candidate = trickled;
            init.sdp_mid = "0";
            init.sdp_mline_index = 0;
            ASSERT_TRUE((*pc)->add_ice_candidate(init));
        }
        block_on((*pc)->close());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cycle(c); // the first connection of a process sets up the stack's shared machinery
        if (HasFatalFailure())
            return;
        std::this_thread::sleep_for(500ms);
        const std::size_t threads0 = count_dir("/proc/self/task");
        const std::size_t fds0 = count_dir("/proc/self/fd");
        for (int i = 0; i < 10; ++i) {
            cycle(c);
            if (HasFatalFailure())
                return;
        }
        expect_back_near(threads0, fds0);
    }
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

// The trap leaves out what belongs to a connection that goes away, and nothing else.
TEST(StackLogTrapTest, LeavesOutOnlyTheStopOfAnUnlinkedSource) {
    const std::string headline =
        "0:00:04.014381195 13326 0x61d000234240 WARN basesrc gstbasesrc.c:3132:gst_base_src_loop:<appsrc3> "
        "error: Internal data stream error.";
    const std::string channel =
        "0:00:04.015205481 13326 0x61d000234240 WARN webrtcdatachannel "
        "webrtcdatachannel.c:100:_channel_store_error:<WebRTCDataChannel@0x621000367820> "
        "Error: Internal data stream error.";
    auto reason = [](const std::string& src, const std::string& why) {
        return "0:00:04.014390000 13326 0x61d000234240 WARN basesrc gstbasesrc.c:3132:gst_base_src_loop:<" +
               src + "> error: streaming stopped, reason " + why;
    };
    const std::string other = "0:00:04.1 13326 0x1 WARN nice agent.c:1:f: something else";
    struct Case {
        const char* what;
        std::vector<std::string> log;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"unlinked source and its channel", {headline, reason("appsrc3", "not-linked (-1)"), channel}, {}},
        {"another reason",
         {headline, reason("appsrc3", "error (-5)"), channel},
         {headline, reason("appsrc3", "error (-5)"), channel}},
        {"another source was unlinked", {headline, reason("appsrc4", "not-linked (-1)")}, {headline}},
        {"a headline alone", {headline, channel}, {headline, channel}},
        {"an unrelated warning beside it", {headline, reason("appsrc3", "not-linked (-1)"), other}, {other}},
    };
    for (const auto& c : cases) {
        std::string log, kept;
        for (const auto& l : c.log)
            log += l + "\n";
        for (const auto& l : c.kept)
            kept += l + "\n";
        EXPECT_EQ(worth_reporting(log), kept) << c.what;
    }
}
