#include <dirent.h>
#include <unistd.h>

#include "rtc_fixture.hpp"

#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace rtc_test {

namespace {
// Runs before main, so before the stack reads its environment. Each process logs to its own file:
// the registry scan's helper process and the death tests' children write files of their own.
struct StackLog {
    std::string dir;
    StackLog() {
        if (const char* cache = std::getenv(kFirstStartCache)) {
            for (const char* v : {"GST_DEBUG", "GST_DEBUG_NO_COLOR", "GST_DEBUG_FILE"})
                ::unsetenv(v);
            ::setenv("XDG_CACHE_HOME", cache, 1);
            return;
        }
        char tmpl[] = "/tmp/tandrel-rtc-log-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        ::setenv("GST_DEBUG", "2", 1); // warnings and errors
        ::setenv("GST_DEBUG_NO_COLOR", "1", 1);
        ::setenv("GST_DEBUG_FILE", (dir + "/%p.log").c_str(), 1);
    }
    ~StackLog() {
        if (dir.empty())
            return;
        if (auto* d = ::opendir(dir.c_str())) {
            while (auto* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    std::remove((dir + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(dir.c_str());
    }
    std::string path() const { return dir + "/" + std::to_string(::getpid()) + ".log"; }
};
StackLog g_log;

bool harmless(const std::string& line) {
    // The stack's transport asks its not yet linked receive path a question at start-up; the
    // query is answered again once the path is linked.
    if (line.find("gst_pad_peer_query:<nicesrc") != std::string::npos &&
        line.find("could not send sticky events") != std::string::npos)
        return true;
    // The transport answers a latency query by configuring its own latency, and complains
    // about its sub-branches that carry no media; on a busy machine the same note comes from
    // the connection's pipeline when it recalculates its latency.
    if (line.find("did not really configure latency") != std::string::npos)
        return true;
    // A sample written while a closing connection unlinks its send branch is refused by that
    // branch (see worth_reporting for the rest of that story).
    return line.find("appsrc") != std::string::npos && line.find("not-linked") != std::string::npos;
}

// "<appsrc3>" in a line of that source, or nothing.
std::string appsrc_named(const std::string& line) {
    const auto at = line.find("<appsrc");
    if (at == std::string::npos)
        return {};
    const auto end = line.find('>', at);
    return end == std::string::npos ? std::string() : line.substr(at, end + 1 - at);
}

bool stream_error(const std::string& line) {
    return line.find("Internal data stream error") != std::string::npos;
}

} // namespace

StackLogTrap::StackLogTrap() {
    (void)rtc::build_api();
    std::ifstream f(g_log.path(), std::ios::ate);
    if (f)
        start_ = f.tellg();
}

std::string worth_reporting(const std::string& log) {
    std::vector<std::string> all;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    // A source that pushes while a going connection unlinks it (the send branch of a closing
    // connection, a data channel whose association ended) is refused with "not-linked" and stops:
    // its error headline, the reason and a data channel's report of that error belong to the
    // going connection, and the others are not affected. Any other reason stays reported.
    std::set<std::string> unlinked;
    for (const auto& line : all)
        if (line.find("not-linked") != std::string::npos)
            if (auto src = appsrc_named(line); !src.empty())
                unlinked.insert(src);
    std::string out;
    for (const auto& line : all) {
        if (harmless(line))
            continue;
        const auto src = appsrc_named(line);
        if (!src.empty() && unlinked.contains(src) && stream_error(line))
            continue;
        if (!unlinked.empty() && line.find("webrtcdatachannel") != std::string::npos && stream_error(line))
            continue;
        out += line + "\n";
    }
    return out;
}

std::string StackLogTrap::lines() const {
    std::ifstream f(g_log.path());
    f.seekg(start_);
    std::ostringstream log;
    log << f.rdbuf();
    return worth_reporting(log.str());
}

void StackTest::SetUp() {
    REQUIRE_NETNS();
    trap_.emplace();
    auto a = rtc::build_api();
    ASSERT_TRUE(a) << a.error().message;
    api = *a;
}

void StackTest::TearDown() {
    if (trap_) {
        EXPECT_EQ(trap_->lines(), "") << "the stack logged warnings or errors";
    }
}

Pair::Pair(std::shared_ptr<rtc::Api> api, PairOptions opts) : api_(std::move(api)), opts_(std::move(opts)) {}

Pair::~Pair() {
    close();
}

void Pair::close() {
    for (Side* s : {&a, &b}) {
        if (s->pc)
            block_on(s->pc->close());
        s->channel.reset();
        s->pc.reset();
    }
}

Result<void> Pair::build(Side& s) {
    auto pc = api_->new_peer_connection(opts_.config);
    if (!pc)
        return pc.error();
    s.pc = *pc;
    if (opts_.tracks) {
        s.track = rtc::local_track();
        if (auto r = s.pc->add_track(s.track); !r)
            return r.error();
    }
    return {};
}

Result<void> Pair::connect(std::chrono::milliseconds timeout) {
    if (auto r = build(a); !r)
        return r;
    if (auto r = build(b); !r)
        return r;
    auto wire = [strip = opts_.strip_candidate_prefix](Side& from, Side& to) {
        std::weak_ptr<rtc::PeerConnection> peer = to.pc;
        from.pc->on_local_candidate([&from, peer, strip](std::optional<rtc::IceCandidateInit> c) {
            if (!c) {
                ++from.end_of_candidates;
                return;
            }
            ++from.candidates_sent;
            if (strip && c->candidate.starts_with("candidate:"))
                c->candidate.erase(0, 10);
            auto back = rtc::candidate_from_json(rtc::to_json(*c));
            if (auto p = peer.lock(); p && back)
                (void)p->add_ice_candidate(*back);
        });
        from.pc->on_connection_state_change(
            [tx = from.states.first](rtc::ConnectionState st) { tx.send(st); });
        from.pc->on_track(
            [tx = from.tracks.first](std::shared_ptr<rtc::RemoteTrack> t) { tx.send(std::move(t)); });
    };
    wire(a, b);
    wire(b, a);
    auto hook = [](Side& s, const std::shared_ptr<rtc::DataChannel>& ch) {
        s.channel = ch;
        ch->on_open([tx = s.opens.first] { tx.send(1); });
        ch->on_message([tx = s.messages.first](rtc::Message m) { tx.send(std::move(m)); });
    };
    b.pc->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) { hook(b, ch); });
    auto ch = a.pc->create_data_channel("chat");
    if (!ch)
        return ch.error();
    hook(a, *ch);

    auto r = block_on([&]() -> asio::awaitable<Result<void>> {
        auto offer = co_await a.pc->create_offer();
        if (!offer)
            co_return offer.error();
        if (opts_.mangle && opts_.mangle_local) {
            auto changed = rtc::SessionDescription::parse_offer(opts_.mangle(offer->sdp()));
            if (!changed)
                co_return changed.error();
            offer = std::move(changed);
        }
        if (auto r = co_await a.pc->set_local_description(*offer); !r)
            co_return r;
        auto remote_offer =
            rtc::SessionDescription::parse_offer(opts_.mangle ? opts_.mangle(offer->sdp()) : offer->sdp());
        if (!remote_offer)
            co_return remote_offer.error();
        if (auto r = co_await b.pc->set_remote_description(*remote_offer); !r)
            co_return r;
        auto answer = co_await b.pc->create_answer();
        if (!answer)
            co_return answer.error();
        if (auto r = co_await b.pc->set_local_description(*answer); !r)
            co_return r;
        auto remote_answer = rtc::SessionDescription::parse_answer(answer->sdp());
        if (!remote_answer)
            co_return remote_answer.error();
        co_return co_await a.pc->set_remote_description(*remote_answer);
    }());
    if (!r)
        return r;
    if (!wait_for(a.opens.second, timeout) || !wait_for(b.opens.second, timeout))
        return Error{"data channel did not open"};
    return {};
}

Heard talk(Pair& p, const std::vector<std::vector<std::uint8_t>>& frames, std::chrono::milliseconds timeout,
           Talkers who) {
    Heard heard;
    const bool a_talks = who != Talkers::b, b_talks = who != Talkers::a;
    std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        for (const auto& f : frames) {
            if (a_talks) {
                EXPECT_TRUE(p.a.track->write_sample(f, 20ms));
            }
            if (b_talks) {
                EXPECT_TRUE(p.b.track->write_sample(f, 20ms));
            }
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    auto take = [](Side& s, std::vector<rtc::RemoteTrack::Packet>& got) {
        if (!s.remote) {
            auto t = s.tracks.second.try_recv().item; // the track comes with its first packet
            if (!t)
                return;
            s.remote = std::move(*t);
        }
        for (auto pk = s.remote->try_read(); pk.item; pk = s.remote->try_read())
            got.push_back(std::move(*pk.item));
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (
        ((b_talks && heard.at_a.size() < frames.size()) || (a_talks && heard.at_b.size() < frames.size())) &&
        std::chrono::steady_clock::now() < deadline) {
        if (b_talks)
            take(p.a, heard.at_a);
        if (a_talks)
            take(p.b, heard.at_b);
        std::this_thread::sleep_for(2ms);
    }
    writer.join();
    return heard;
}

std::vector<std::vector<std::uint8_t>> random_frames(std::size_t n, std::size_t max_size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint8_t> f(1 + rng() % max_size);
        for (auto& b : f)
            b = static_cast<std::uint8_t>(rng());
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> payloads(const std::vector<rtc::RemoteTrack::Packet>& got) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : got)
        out.push_back(p.payload);
    return out;
}

::testing::AssertionResult consecutive(const std::vector<rtc::RemoteTrack::Packet>& got) {
    for (std::size_t i = 1; i < got.size(); ++i) {
        const auto seq = static_cast<std::uint16_t>(got[i].sequence - got[i - 1].sequence);
        const auto ts = static_cast<std::uint32_t>(got[i].timestamp - got[i - 1].timestamp);
        if (seq != 1 || ts != 960)
            return ::testing::AssertionFailure()
                   << "packet " << i << ": sequence +" << seq << ", timestamp +" << ts;
    }
    return ::testing::AssertionSuccess();
}

} // namespace rtc_test
