// Real serverless calls over the namespace's veth link: the three steps, status and roster, chat
// both ways, speech from one side's microphone in the other side's speaker, bad codes, and the end
// of a session.

#include "serverless_fixture.hpp"

#include "foreign_sdp.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using namespace serverless_test;
using audio::testing::TestSoundCard;

long long ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

std::vector<std::string> lines_of(const std::string& sdp) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        const auto eol = sdp.find("\r\n", at);
        if (eol == std::string::npos) {
            out.push_back(sdp.substr(at)); // no CRLF at the end: reported by the caller
            break;
        }
        out.push_back(sdp.substr(at, eol - at));
        at = eol + 2;
    }
    return out;
}

// The lines of an offer that a standard SDP parser reads, checked against the grammar of RFC 8866
// (session and media lines, their order), RFC 8839 (ICE attributes) and RFC 8122 (fingerprint).
// Returns what does not fit.
std::vector<std::string> sdp_grammar_problems(const std::string& sdp) {
    const std::string token = R"([!#$%&'*+\-.^_`{|}~0-9A-Za-z]+)";
    const std::string ice = R"([A-Za-z0-9+/])";
    const std::string addr = R"([0-9A-Za-z.:\-]+)";
    const std::regex version("v=0");
    const std::regex origin("o=\\S+ [0-9]+ [0-9]+ " + token + " " + token + " \\S+");
    const std::regex name("s=[^\\r\\n\\x00]+");
    const std::regex timing("t=(0|[1-9][0-9]{9,}) (0|[1-9][0-9]{9,})");
    const std::regex media("m=" + token + " [0-9]{1,5}(/[0-9]+)? " + token + "(/" + token + ")*( " + token +
                           ")+");
    const std::regex audio("m=audio [0-9]{1,5} UDP/TLS/RTP/SAVPF( [0-9]{1,3})+");
    const std::regex application("m=application [0-9]{1,5} UDP/DTLS/SCTP webrtc-datachannel");
    const std::regex attribute("a=" + token + "(:[^\\r\\n\\x00]*)?");
    const std::regex fingerprint(
        "a=fingerprint:(sha-1|sha-224|sha-256|sha-384|sha-512) [0-9A-F]{2}(:[0-9A-F]{2})*");
    const std::regex ufrag("a=ice-ufrag:" + ice + "{4,256}");
    const std::regex pwd("a=ice-pwd:" + ice + "{22,256}");
    const std::regex candidate("a=candidate:" + ice + "{1,32} [0-9]{1,3} " + token + " [0-9]{1,10} " + addr +
                               " [0-9]{1,5} typ (host|srflx|prflx|relay|" + token + ")( raddr " + addr +
                               ")?( rport [0-9]{1,5})?( " + token + " [^ ]+)*");
    std::vector<std::string> bad;
    if (!sdp.ends_with("\r\n"))
        bad.push_back("does not end with CRLF");
    const auto lines = lines_of(sdp);
    // Session part: v, o, s, optional i/u/e/p/c/b, at least one t (r, z), optional k, then a*, then media.
    std::size_t i = 0;
    auto expect = [&](const std::regex& re, const char* what) {
        if (i < lines.size() && std::regex_match(lines[i], re))
            ++i;
        else
            bad.push_back(std::string("expected ") + what + " at line " + std::to_string(i + 1));
    };
    expect(version, "v=");
    expect(origin, "o=");
    expect(name, "s=");
    while (i < lines.size() && std::string("iuepcb").find(lines[i][0]) != std::string::npos)
        ++i;
    expect(timing, "t=");
    while (i < lines.size() && (lines[i][0] == 't' || lines[i][0] == 'r' || lines[i][0] == 'z'))
        ++i;
    bool in_media = false;
    std::size_t audio_lines = 0, app_lines = 0, fingerprints = 0, ufrags = 0, pwds = 0, candidates = 0;
    for (; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.starts_with("m=")) {
            in_media = true;
            if (!std::regex_match(l, media))
                bad.push_back("media line: " + l);
            audio_lines += std::regex_match(l, audio);
            app_lines += std::regex_match(l, application);
        } else if (l.starts_with("a=")) {
            if (!std::regex_match(l, attribute))
                bad.push_back("attribute: " + l);
            const auto check = [&](const char* prefix, const std::regex& re, std::size_t& count) {
                if (l.starts_with(prefix)) {
                    ++count;
                    if (!std::regex_match(l, re))
                        bad.push_back(std::string(prefix) + " " + l);
                }
            };
            check("a=fingerprint:", fingerprint, fingerprints);
            check("a=ice-ufrag:", ufrag, ufrags);
            check("a=ice-pwd:", pwd, pwds);
            check("a=candidate:", candidate, candidates);
        } else if (!(in_media && (l.starts_with("i=") || l.starts_with("c=") || l.starts_with("b=") ||
                                  l.starts_with("k=")))) {
            bad.push_back("line out of place: " + l);
        }
    }
    if (audio_lines != 1 || app_lines != 1)
        bad.push_back("wants one audio and one application section");
    if (fingerprints == 0 || ufrags == 0 || pwds == 0 || candidates == 0)
        bad.push_back("no fingerprint, ICE credentials or candidates");
    return bad;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const UiEvent kUp = UiEvent::Status{true, false};

std::vector<Participant> rows(const std::string& name, const std::string& badge) {
    return {Participant{"me", name, true, std::nullopt, false, "Funk 1", true},
            Participant{"peer", "Peer", false, badge, false, "Funk 1", false}};
}

bool is_peer_line(const UiEvent::Chat& c) {
    return c.from == "Peer";
}

// Sends numbered lines from one side until the other side has one: the offerer's channel opens a
// moment after the connection is up.
bool chat_flows(Serverless& from, Events& to) {
    for (int i = 0; i < 50; ++i) {
        from.send_chat("probe " + std::to_string(i));
        if (to.take_of<UiEvent::Chat>(is_peer_line, 200ms))
            return true;
    }
    return false;
}

// The three steps of a call, both sides up and the chat channel open.
struct Call {
    Events ea, eb;
    std::shared_ptr<Serverless> a, b;
    std::string offer, answer;
    long long connect_ms = 0;

    // Anna offers, Bert answers; Anna has not taken the answer yet.
    void offer_and_answer(const Devices& da = kSideA, const Devices& db = kSideB) {
        auto made = create_offer(da, "Anna", ea.sink());
        ASSERT_TRUE(made) << made.error().message;
        a = std::move(made->session);
        offer = made->code;
        auto answered = accept_offer(db, "Bert", offer, eb.sink());
        ASSERT_TRUE(answered) << answered.error().message;
        b = std::move(answered->session);
        answer = answered->code;
    }
    void run(const Devices& da = kSideA, const Devices& db = kSideB) {
        offer_and_answer(da, db);
        if (::testing::Test::HasFatalFailure())
            return;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = accept_answer(*a, answer);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(ea.take(is_up), kUp);
        connect_ms = ms_since(t0);
        ASSERT_EQ(eb.take(is_up), kUp);
    }
    static bool is_up(const UiEvent& e) { return e == kUp; }
};

int pipeline_threads() {
    return threads_named("audio-devices") + threads_named("audio-encoder") + threads_named("audio-decoder") +
           threads_named("audio-mixer");
}

// Stops both sessions by releasing them and waits until their pipelines have ended.
void end_and_wait(Call& c, long long* stop_ms = nullptr, long long* decoder_ms = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    c.a.reset();
    c.b.reset();
    EXPECT_TRUE(wait_until([] {
        return threads_named("audio-devices") + threads_named("audio-encoder") +
                   threads_named("audio-mixer") ==
               0;
    }));
    if (stop_ms)
        *stop_ms = ms_since(t0);
    EXPECT_TRUE(wait_until([] { return threads_named("audio-decoder") == 0; }));
    if (decoder_ms)
        *decoder_ms = ms_since(t0);
}

TEST(ServerlessCall, ConnectsCarriesChatAndSpeechAndEnds) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap; // what the stack logs during this case
    TestSoundCard card(two_sides());
    // Anna's microphone says the same sentence over and over; whenever she transmits, Bert hears it.
    const auto sentence = audio::testing::speech("Hier spricht Anna, ohne Server, bitte kommen.", 48000);
    std::vector<float> fed;
    for (int i = 0; i < 8; ++i) {
        fed.insert(fed.end(), sentence.begin(), sentence.end());
        fed.insert(fed.end(), 48000 / 4, 0.0f);
    }
    card.feed(kSideA.in, fed);

    Call c;
    ASSERT_NO_FATAL_FAILURE(c.offer_and_answer());
    // Before the offerer's channel has arrived a line only echoes.
    c.b->send_chat("zu früh");
    EXPECT_EQ(c.eb.take_of<UiEvent::Chat>(), (UiEvent::Chat{"Bert", "zu früh"}));

    const auto t0 = std::chrono::steady_clock::now();
    auto r = accept_answer(*c.a, c.answer);
    ASSERT_TRUE(r) << r.error().message;
    // Status, then the two rows with the link kind; the same on both sides.
    ASSERT_EQ(c.ea.take(Call::is_up), kUp);
    const auto up_ms = ms_since(t0);
    EXPECT_EQ(c.ea.take_of<UiEvent::Roster>(), (UiEvent::Roster{rows("Anna", "DIREKT")}));
    ASSERT_EQ(c.eb.take(Call::is_up), kUp);
    EXPECT_EQ(c.eb.take_of<UiEvent::Roster>(), (UiEvent::Roster{rows("Bert", "DIREKT")}));

    // Chat both ways: the own line echoes under the own name, the other side sees "Peer".
    ASSERT_TRUE(chat_flows(*c.a, c.eb));
    c.a->send_chat("Grüße aus A 👋");
    EXPECT_EQ(c.eb.take_of<UiEvent::Chat>([](auto& m) { return m.text.starts_with("Grüße"); }),
              (UiEvent::Chat{"Peer", "Grüße aus A 👋"}));
    EXPECT_EQ(c.ea.take_of<UiEvent::Chat>([](auto& m) { return m.text.starts_with("Grüße"); }),
              (UiEvent::Chat{"Anna", "Grüße aus A 👋"}));
    c.b->send_chat("Antwort aus B");
    EXPECT_EQ(c.ea.take_of<UiEvent::Chat>(is_peer_line), (UiEvent::Chat{"Peer", "Antwort aus B"}));
    EXPECT_EQ(c.eb.take_of<UiEvent::Chat>([](auto& m) { return m.text == "Antwort aus B"; }),
              (UiEvent::Chat{"Bert", "Antwort aus B"}));

    // Push-to-talk off: Anna's microphone hears her all the time, but not a frame of it leaves. A
    // second of Bert's playback, counted in what his device really played, stays silent.
    // Frames from the size of the WAV being written (mono 16-bit after a 44-byte header; checked below).
    auto played_frames = [&] {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(card.playback_file(kSideB.out), ec);
        return ec || bytes < 44 ? std::size_t{0} : static_cast<std::size_t>((bytes - 44) / 2);
    };
    auto play_on = [&](std::size_t frames) {
        const auto from = played_frames();
        EXPECT_TRUE(wait_until([&] { return played_frames() >= from + frames; }, 60s));
        return from;
    };
    const std::size_t quiet_before_from = play_on(48000), quiet_before_to = played_frames();

    // Speech: three seconds of transmitting.
    c.a->set_transmit(true);
    EXPECT_EQ(c.ea.take_of<UiEvent::Status>(), (UiEvent::Status{true, true}));
    std::this_thread::sleep_for(3s);
    c.a->set_transmit(false);
    EXPECT_EQ(c.ea.take_of<UiEvent::Status>(), (UiEvent::Status{true, false}));
    // Off again: once what was on its way has played (a second), the next second is silent.
    (void)play_on(48000);
    const std::size_t quiet_after_from = play_on(48000), quiet_after_to = played_frames();

    long long stop_ms = 0, decoder_ms = 0;
    end_and_wait(c, &stop_ms, &decoder_ms);
    // Nothing else was said: the early line never reached the offerer, nothing came after the end.
    for (const auto& e : c.ea.rest()) {
        if (auto* m = std::get_if<UiEvent::Chat>(&e.v)) {
            EXPECT_NE(m->text, "zu früh");
        }
    }

    const auto heard = card.played(kSideB.out).channel(0);
    EXPECT_EQ(played_frames(), heard.size());
    const auto env = audio::testing::envelope(heard, 48000);
    for (auto [from, to, when] : {std::tuple{quiet_before_from, quiet_before_to, "before transmitting"},
                                  std::tuple{quiet_after_from, quiet_after_to, "after transmitting"}}) {
        double loudest = 0;
        for (std::size_t i = from / 480; i < std::min(env.size(), to / 480); ++i)
            loudest = std::max(loudest, env[i]);
        EXPECT_LT(loudest, 0.005) << "Bert heard Anna " << when << " (push-to-talk off)";
    }
    std::size_t first = env.size(), last = 0;
    for (std::size_t i = 0; i < env.size(); ++i)
        if (env[i] > 0.02) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, env.size()) << "Bert heard nothing";
    const double heard_s = static_cast<double>(last - first) / 100.0;
    EXPECT_GT(heard_s, 2.0);
    const std::vector<double> part(env.begin() + static_cast<std::ptrdiff_t>(first),
                                   env.begin() + static_cast<std::ptrdiff_t>(std::min(last, first + 250)));
    const auto fed_env = audio::testing::envelope(fed, 48000);
    const double r_speech = audio::testing::best_match(part, fed_env, fed_env.size() - part.size()).r;
    // Whether what was heard is what was said, half a second at a time: each chunk is matched on its
    // own, because on a busy machine a late packet leaves a gap in playback and moves the rest of the
    // speech later, which no single delay fits. Chunks of pause are left out.
    std::vector<double> chunk_r;
    for (std::size_t at = 0; at + 50 <= part.size(); at += 50) {
        const std::vector<double> chunk(part.begin() + static_cast<std::ptrdiff_t>(at),
                                        part.begin() + static_cast<std::ptrdiff_t>(at + 50));
        std::size_t voiced = 0;
        for (double e : chunk)
            voiced += e > 0.02 ? 1 : 0;
        if (voiced >= 20)
            chunk_r.push_back(audio::testing::best_match(chunk, fed_env, fed_env.size() - chunk.size()).r);
    }
    ASSERT_GE(chunk_r.size(), 3u) << "too little speech heard";
    std::size_t poor = 0;
    std::string chunks;
    for (double pr : chunk_r) {
        poor += pr > 0.8 ? 0 : 1;
        chunks += " " + std::to_string(pr).substr(0, 5);
    }
    // A gap falls into one chunk at most now and then; speech that is garbled, too fast or too slow,
    // or noise matches in none.
    EXPECT_LE(poor, 1u) << "chunk r:" << chunks;
    std::printf("codes: offer %zu, answer %zu characters; accept_answer -> connected %lld ms; speech heard "
                "%.1f s, envelope r=%.3f (by chunks:%s); after the end: device, encoder, mixer gone in %lld "
                "ms, decoder in "
                "%lld ms\n",
                c.offer.size(), c.answer.size(), static_cast<long long>(up_ms), heard_s, r_speech,
                chunks.c_str(), stop_ms, decoder_ms);
    RecordProperty("connect_ms", std::to_string(up_ms));
    RecordProperty("stop_ms", std::to_string(stop_ms));
    EXPECT_EQ(trap.lines(), "");
}

TEST(ServerlessCall, EndingLeavesNoThreadOrDescriptorBehind) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap; // what the stack logs during this case
    TestSoundCard card(two_sides());
    std::vector<long long> connect_ms;
    auto cycle = [&] {
        Call c;
        c.run();
        if (::testing::Test::HasFatalFailure())
            return;
        connect_ms.push_back(c.connect_ms);
        EXPECT_TRUE(chat_flows(*c.a, c.eb));
        EXPECT_EQ(pipeline_threads(), 8); // four of each session
        end_and_wait(c);
    };
    cycle(); // the first connection of a process sets up the stack's shared machinery
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(500ms);
    const std::size_t threads0 = rtc_test::count_dir("/proc/self/task");
    const std::size_t fds0 = rtc_test::count_dir("/proc/self/fd");
    for (int i = 0; i < 3; ++i) {
        cycle();
        ASSERT_FALSE(HasFatalFailure());
    }
    // The connections stop on the runtime; give them a moment.
    std::size_t threads = 0, fds = 0;
    for (int i = 0; i < 200; ++i) {
        threads = rtc_test::count_dir("/proc/self/task");
        fds = rtc_test::count_dir("/proc/self/fd");
        if (threads <= threads0 + 2 && fds <= fds0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(threads, threads0 + 2) << "threads before " << threads0;
    EXPECT_LE(fds, fds0) << "descriptors before " << fds0;
    EXPECT_EQ(threads_named("audio-"), 0); // the device callback threads too
    std::string figures;
    for (auto ms : connect_ms)
        figures += " " + std::to_string(ms);
    std::printf("accept_answer -> connected, ms (the first call of the process first):%s\n", figures.c_str());
    EXPECT_EQ(trap.lines(), "");
}

// The stack's own warning when a description is refused; expected where a test provokes it.
std::string without_refusals(const std::string& log) {
    std::istringstream in(log);
    std::string out, line;
    while (std::getline(in, line))
        if (line.find("_set_description_task") == std::string::npos)
            out += line + "\n";
    return out;
}

TEST(ServerlessCall, BadCodesFailAndLeaveTheSessionsAlone) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap; // what the stack logs during this case
    TestSoundCard card(two_sides());
    Call c;
    auto made = create_offer(kSideA, "Anna", c.ea.sink());
    ASSERT_TRUE(made) << made.error().message;
    c.a = std::move(made->session);
    const std::string offer_sdp = *serverless::decode_code(made->code);
    std::string no_audio = offer_sdp;
    no_audio.erase(no_audio.find("m=audio"), no_audio.find("m=application") - no_audio.find("m=audio"));
    auto code = [](std::string_view text) { return serverless::encode_code(text); };
    const std::string not_sdp = "invalid SDP: no version line";
    std::string unpadded = code("v=0\r\n");
    unpadded.erase(unpadded.find('='));

    // A waiting offerer refuses what is not an answer, and still takes the right one afterwards.
    struct Case {
        std::string code;
        std::string error;
    };
    for (const Case& k : {
             Case{"Hallo Bert", "ungültiger Code (kein base64)"},
             Case{code("\xfe\xff"), "ungültiger Code (kein UTF-8)"},
             Case{code("kein SDP"), not_sdp},
             Case{"   ", not_sdp},
             Case{made->code, "invalid SDP: an offer where an answer is expected"},
         }) {
        auto r = accept_answer(*c.a, k.code);
        EXPECT_EQ(r ? "ok" : r.error().message, k.error) << k.code.substr(0, 40);
    }
    auto answered = accept_offer(kSideB, "Bert", made->code, c.eb.sink());
    ASSERT_TRUE(answered) << answered.error().message;
    c.b = std::move(answered->session);
    auto r = accept_answer(*c.a, answered->code);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(c.ea.take(Call::is_up), kUp);
    ASSERT_EQ(c.eb.take(Call::is_up), kUp);
    // The same answer a second time: the stack refuses it and the call goes on.
    auto again = accept_answer(*c.a, answered->code);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("state"), std::string::npos) << again.error().message;
    ASSERT_TRUE(chat_flows(*c.a, c.eb));

    // Failed offers on a third side: each builds its pipeline, stops it again and fails, while the
    // call runs on.
    EXPECT_EQ(threads_named("audio-encoder"), 2);
    for (const Case& k : {
             Case{"  " + made->code.substr(0, 20) + "\n" + made->code.substr(20) + " ",
                  "ungültiger Code (kein base64)"},
             Case{unpadded, "ungültiger Code (kein base64)"},
             Case{code("\xc3\x28"), "ungültiger Code (kein UTF-8)"},
             Case{code("Hallo, das ist kein SDP."), not_sdp},
             Case{"", not_sdp},
             Case{code(no_audio), "invalid SDP: no audio section"},
             Case{code(std::string(1 << 20, 'x')), not_sdp},
             Case{code("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + std::string(1 << 20, 'x')),
                  "invalid SDP: no audio section"},
             Case{answered->code, "invalid SDP: an answer where an offer is expected"},
         }) {
        Events ec;
        auto failed = accept_offer(kSideC, "Cora", k.code, ec.sink());
        EXPECT_EQ(failed ? "ok" : failed.error().message, k.error) << k.code.substr(0, 40);
        EXPECT_TRUE(wait_until(
            [] { return threads_named("audio-encoder") == 2 && threads_named("audio-mixer") == 2; }));
        EXPECT_EQ(ec.rest(0ms), std::vector<UiEvent>{});
    }
    c.a->send_chat("noch da?");
    EXPECT_EQ(c.eb.take_of<UiEvent::Chat>([](auto& m) { return m.text == "noch da?"; }),
              (UiEvent::Chat{"Peer", "noch da?"}));
    end_and_wait(c);
    EXPECT_EQ(without_refusals(trap.lines()), "");
}

// The codes of `sdp` cut at every multiple of 4 characters that ends inside its first audio section:
// each still valid base64.
std::vector<std::string> cuts_in_audio(const std::string& sdp) {
    const std::string code = serverless::encode_code(sdp);
    const std::size_t from = sdp.find("m=audio");
    const std::size_t to = sdp.find("m=", from + 1);
    std::vector<std::string> out;
    for (std::size_t n = 4; n < code.size(); n += 4)
        if (n / 4 * 3 > from && n / 4 * 3 <= to)
            out.push_back(code.substr(0, n));
    return out;
}

TEST(ServerlessCall, DescriptionsWithoutOpusAreRefusedAndTheWaitingSessionStaysUsable) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap;
    TestSoundCard card(two_sides());
    using test_common::foreign_sdp;
    using test_common::keep_payloads;
    const std::string browser_offer = foreign_sdp("chromium_offer.sdp");
    const std::string browser_answer = foreign_sdp("chromium_answer.sdp");
    ASSERT_NE(browser_offer.find("a=rtpmap:111 opus/48000/2"), std::string::npos);
    const std::string no_opus = "invalid SDP: the audio section offers no opus/48000/2";
    auto code = [](std::string_view text) { return serverless::encode_code(text); };
    struct Case {
        std::string what;
        std::string code;
        std::string error;
    };

    // Offers of a browser that leave us no Opus: refused before anything is applied, on a side that
    // then has no session left over.
    std::vector<Case> offers{
        {"PCMU only", code(keep_payloads(browser_offer, {"0"})), no_opus},
        {"only RED", code(keep_payloads(browser_offer, {"63", "9", "0", "8", "13", "110", "126"})), no_opus},
        {"Opus at 8 kHz", code(std::regex_replace(browser_offer, std::regex("opus/48000/2"), "opus/8000/2")),
         no_opus},
        {"no rtpmap at all", code(test_common::without_rtpmap(browser_offer)),
         "invalid SDP: the audio section maps no payload type"},
    };
    // Cut inside the audio section, before its Opus line is complete (later cuts keep a usable Opus).
    const std::size_t opus_end = browser_offer.find("\r\n", browser_offer.find("a=rtpmap:111 "));
    const auto cuts = cuts_in_audio(browser_offer);
    for (std::size_t i = 0; i < cuts.size(); i += 7)
        if (serverless::decode_code(cuts[i])->size() < opus_end)
            offers.push_back({"cut at " + std::to_string(cuts[i].size()), cuts[i], ""});
    for (const Case& k : offers) {
        Events ec;
        auto r = accept_offer(kSideC, "Cora", k.code, ec.sink());
        ASSERT_FALSE(r) << k.what;
        if (!k.error.empty()) {
            EXPECT_EQ(r.error().message, k.error) << k.what;
        }
        EXPECT_TRUE(r.error().message.starts_with("invalid SDP")) << k.what << ": " << r.error().message;
        EXPECT_TRUE(wait_until([] { return threads_named("audio-encoder") == 0; })) << k.what;
        EXPECT_EQ(ec.rest(0ms), std::vector<UiEvent>{}) << k.what;
    }
    // The browser's own offer is served: the answer sends Opus on the browser's payload type.
    {
        Events ec;
        auto served = accept_offer(kSideC, "Cora", code(browser_offer), ec.sink());
        ASSERT_TRUE(served) << served.error().message;
        const std::string answer = *serverless::decode_code(served->code);
        EXPECT_NE(answer.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("a=recvonly"), std::string::npos) << answer;
    }
    EXPECT_TRUE(wait_until([] { return threads_named("audio-encoder") == 0; }));

    // A waiting offerer refuses answers without Opus, from the browser and made of the right
    // answer, and cut ones; then the right answer still makes the call.
    Call c;
    ASSERT_NO_FATAL_FAILURE(c.offer_and_answer());
    const std::string right = *serverless::decode_code(c.answer);
    const std::string opus_line = right.substr(
        right.find("a=rtpmap:"), right.find("\r\n", right.find("a=rtpmap:")) - right.find("a=rtpmap:"));
    std::vector<Case> answers{
        {"browser answer, PCMU only", code(keep_payloads(browser_answer, {"0"})), no_opus},
        {"browser answer, only RED", code(keep_payloads(browser_answer, {"63"})), no_opus},
        {"right answer, PCMU instead of Opus",
         code(std::regex_replace(right, std::regex(opus_line),
                                 opus_line.substr(0, opus_line.find(' ')) + " PCMU/8000")),
         no_opus},
        {"right answer, no rtpmap", code(test_common::without_rtpmap(right)),
         "invalid SDP: the audio section maps no payload type"},
    };
    // Cut anywhere in the audio section: before the Opus line is whole we refuse it, after it the
    // stack does (the fingerprint or the data section is missing), and neither spoils the session.
    for (const auto& cut : cuts_in_audio(right))
        answers.push_back({"right answer cut at " + std::to_string(cut.size()), cut, ""});
    for (const Case& k : answers) {
        auto r = accept_answer(*c.a, k.code);
        ASSERT_FALSE(r) << k.what;
        if (!k.error.empty()) {
            EXPECT_EQ(r.error().message, k.error) << k.what;
        }
    }
    EXPECT_EQ(c.ea.rest(0ms), std::vector<UiEvent>{});
    auto r = accept_answer(*c.a, c.answer);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(c.ea.take(Call::is_up), kUp);
    ASSERT_EQ(c.eb.take(Call::is_up), kUp);
    ASSERT_TRUE(chat_flows(*c.a, c.eb));
    end_and_wait(c);
    EXPECT_EQ(without_refusals(trap.lines()), "");
}

TEST(ServerlessSession, OfferCodeIsOneLineOfStandardSdp) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap; // what the stack logs during this case
    TestSoundCard card(two_sides());
    Events ea;
    const auto t0 = std::chrono::steady_clock::now();
    auto made = create_offer(kSideA, "Anna", ea.sink());
    ASSERT_TRUE(made) << made.error().message;
    const auto gather_ms = ms_since(t0);
    EXPECT_TRUE(std::regex_match(made->code, std::regex("[A-Za-z0-9+/]+={0,2}")));
    EXPECT_EQ(made->code.size() % 4, 0u);
    const auto sdp = serverless::decode_code(made->code);
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp_grammar_problems(*sdp), std::vector<std::string>{}) << *sdp;
    // The code carries every candidate; report how much of it a direct call does not need.
    const std::size_t candidates = count_of(*sdp, "a=candidate:");
    const std::size_t tcp = count_of(*sdp, " TCP ");
    std::string udp_only;
    for (const auto& l : lines_of(*sdp))
        if (!(l.starts_with("a=candidate:") && l.find(" TCP ") != std::string::npos))
            udp_only += l + "\r\n";
    std::printf("offer code %zu characters after %lld ms of gathering; %zu candidates, %zu of them TCP; "
                "without the TCP ones %zu characters\n",
                made->code.size(), static_cast<long long>(gather_ms), candidates, tcp,
                serverless::encode_code(udp_only).size());
    EXPECT_GE(candidates, 1u);
    EXPECT_EQ(ea.rest(0ms), std::vector<UiEvent>{}); // nothing happens before an answer
    EXPECT_EQ(trap.lines(), "");
}

// The ICE agent never finishes gathering when the STUN server's name does not resolve; the step
// then gives its code after a while, with the host candidates, and the call works.
TEST(ServerlessCall, UnresolvableStunServerStillGivesAWorkingCode) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap; // what the stack logs during this case
    TestSoundCard card(two_sides());
    const std::string stun = std::getenv("TANDREL_STUN_HOST");
    ::setenv("TANDREL_STUN_HOST", "stun.example.invalid", 1);
    Call c;
    const auto t0 = std::chrono::steady_clock::now();
    // The step is bounded by 10 s of gathering. Past 30 s it has no bound: the case says so and ends
    // the process, rather than running into the test's time limit with nothing said.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, 30s, [&] { return returned; })) {
            std::fprintf(stderr, "FAILED: the offer step gave no code within 30 s: gathering has no bound\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
    });
    auto made = create_offer(kSideA, "Anna", c.ea.sink());
    const auto offer_ms = ms_since(t0);
    {
        std::lock_guard lk(m);
        returned = true;
    }
    cv.notify_all();
    watchdog.join();
    ::setenv("TANDREL_STUN_HOST", stun.c_str(), 1);
    ASSERT_TRUE(made) << made.error().message;
    // Gathering ends at its bound (10 s), not much later even on a busy machine.
    EXPECT_LE(offer_ms, 20'000);
    c.a = std::move(made->session);
    EXPECT_GE(count_of(*serverless::decode_code(made->code), "typ host"), 1u);
    auto answered = accept_offer(kSideB, "Bert", made->code, c.eb.sink());
    ASSERT_TRUE(answered) << answered.error().message;
    c.b = std::move(answered->session);
    auto r = accept_answer(*c.a, answered->code);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(c.ea.take(Call::is_up), kUp);
    EXPECT_EQ(c.eb.take(Call::is_up), kUp);
    EXPECT_TRUE(chat_flows(*c.a, c.eb));
    std::printf("offer code without a resolvable STUN server after %lld ms\n", offer_ms);
    end_and_wait(c);
    EXPECT_EQ(trap.lines(), "");
}

TEST(ServerlessSession, TransmitNotifiesOnlyChanges) {
    REQUIRE_NETNS();
    const rtc_test::StackLogTrap trap; // what the stack logs during this case
    TestSoundCard card(two_sides());
    Events ea;
    auto made = create_offer(kSideA, "Anna", ea.sink());
    ASSERT_TRUE(made) << made.error().message;
    Serverless& s = *made->session;
    s.set_transmit(false); // already off: nothing
    s.set_transmit(true);
    s.set_transmit(true); // already on: nothing
    s.set_transmit(false);
    s.toggle_transmit();
    s.toggle_transmit();
    // Also while the connection is not up.
    EXPECT_EQ(ea.rest(), (std::vector<UiEvent>{UiEvent::Status{true, true}, UiEvent::Status{true, false},
                                               UiEvent::Status{true, true}, UiEvent::Status{true, false}}));
    EXPECT_EQ(trap.lines(), "");
}

TEST(ServerlessSession, WithoutDevicesNothingStarts) {
    TestSoundCard card(two_sides());
    const Devices none{"no-such-microphone", "sideA_out"};
    ::testing::internal::CaptureStderr();
    Events ea;
    auto offer = create_offer(none, "Anna", ea.sink());
    auto answer = accept_offer(none, "Bert", "irrelevant", ea.sink());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(offer);
    ASSERT_FALSE(answer);
    // The device layer's own reason, which the page shows.
    EXPECT_EQ(offer.error().message, "Input-Device: Input-Device 'no-such-microphone' nicht gefunden");
    EXPECT_EQ(answer.error().message, "Input-Device: Input-Device 'no-such-microphone' nicht gefunden");
    EXPECT_TRUE(wait_until([] { return threads_named("audio-") == 0; }));
}

} // namespace
