// The development server itself: session service, join checks, room capacity, TURN credentials,
// and that relayed messages carry the sender the server knows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <fstream>

#include "link_helpers.hpp"
#include "process_counts.hpp"
#include "test_support.hpp"

using namespace link_helpers;
using testing_support::DevServer;
using testing_support::http_request;
using testing_support::RawWs;
using json = nlohmann::json;
using Msg = ServerMsg;

namespace {

// The steps share one session and depend on their order: the good join has to come before the
// wrong PINs, because the lockout they cause is not lifted again.
TEST(DevServerSessions, CreateJoinWrongPinLockoutAndCors) {
    DevServer server({"--allow-origin", "tandrel://app", "--max-pin-failures", "3"});
    auto created = http_request(server.port(), "POST", "/session", {}, "tandrel://app");
    ASSERT_EQ(created.status, 200u);
    EXPECT_EQ(created.allow_origin, "tandrel://app");
    const auto s = json::parse(created.body);
    for (const char* key : {"link", "pin", "code", "ws", "room", "token"})
        ASSERT_TRUE(s.contains(key) && s[key].is_string()) << key;
    const std::string code = s["code"], pin = s["pin"];
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(s["link"].get<std::string>(),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/j/" + code);
    EXPECT_EQ(s["ws"].get<std::string>(), server.ws_url());

    const std::string join = "/session/" + code + "/join";
    auto ok = http_request(server.port(), "POST", join, json{{"pin", pin}}.dump());
    ASSERT_EQ(ok.status, 200u);
    const auto j = json::parse(ok.body);
    // Comparing whole objects also shows that the join reply holds nothing beyond these three
    // fields, so link, pin and code are not repeated.
    EXPECT_EQ(j, (json{{"ws", s["ws"]}, {"room", s["room"]}, {"token", s["token"]}}));

    EXPECT_EQ(http_request(server.port(), "POST", "/session/nosuch/join", R"({"pin":"123456"})").status,
              404u);
    EXPECT_EQ(http_request(server.port(), "POST", join, "{not json").status, 400u);
    // The PIN has to be a JSON string; as a number it is a malformed request, not a wrong PIN.
    EXPECT_EQ(http_request(server.port(), "POST", join, R"({"pin":123456})").status, 400u);
    // Picks a PIN that is sure to differ from the real one, even if the real one happens to be
    // 000000.
    const std::string wrong = json{{"pin", pin == "000000" ? "111111" : "000000"}}.dump();
    EXPECT_EQ(http_request(server.port(), "POST", join, wrong).status, 403u);
    EXPECT_EQ(http_request(server.port(), "POST", join, wrong).status, 403u);
    // With a limit of 3 the third wrong PIN is itself answered 429, after two 403s. The two
    // malformed bodies above therefore did not count as failures, or the lock would have come
    // sooner.
    EXPECT_EQ(http_request(server.port(), "POST", join, wrong).status, 429u);
    // Locked for good, the right PIN included.
    EXPECT_EQ(http_request(server.port(), "POST", join, json{{"pin", pin}}.dump()).status, 429u);

    // The preflight succeeds although the session behind this path is locked by now.
    auto preflight = http_request(server.port(), "OPTIONS", join, {}, "tandrel://app");
    EXPECT_EQ(preflight.status, 204u);
    EXPECT_EQ(preflight.allow_origin, "tandrel://app");
    auto foreign = http_request(server.port(), "POST", "/session", {}, "https://evil.example");
    EXPECT_EQ(foreign.allow_origin, "");
    EXPECT_EQ(http_request(server.port(), "GET", "/session").status, 405u);
}

TEST(DevServerSessions, SessionsExpire) {
    DevServer server({"--session-ttl", "1"});
    const auto s = json::parse(http_request(server.port(), "POST", "/session").body);
    // Sleeps 100 ms past the one-second lifetime. The PIN sent afterwards is the right one, so the
    // 404 can only mean that the session is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string target = "/session/" + s["code"].get<std::string>() + "/join";
    EXPECT_EQ(http_request(server.port(), "POST", target, json{{"pin", s["pin"]}}.dump()).status, 404u);
}

TEST(DevServerJoin, RoomTokenIsRequiredWhereTheRoomHasOne) {
    DevServer server;
    const auto s = json::parse(http_request(server.port(), "POST", "/session").body);
    const std::string room = s["room"], token = s["token"];
    // No token, a wrong one, and the right one with a character added, so that a mere prefix match
    // would be caught. Each try needs its own link because a refused join ends the connection.
    for (std::optional<std::string> bad : {std::optional<std::string>{}, std::optional<std::string>{"wrong"},
                                           std::optional<std::string>{token + "x"}}) {
        auto link = open(server.ws_url());
        ASSERT_TRUE(link);
        link->tx.send(join(room, "mallory", bad));
        auto m = next(*link);
        ASSERT_TRUE(as<Msg::Error>(m));
        EXPECT_EQ(as<Msg::Error>(m)->code, "bad-token");
        EXPECT_TRUE(closes(*link));
    }
    auto link = open(server.ws_url());
    ASSERT_TRUE(link);
    link->tx.send(join(room, "alice", token));
    EXPECT_TRUE(as<Msg::Roster>(next(*link)));
    EXPECT_TRUE(
        server.wait_line([&](const std::string& l) { return l == "joined \"" + room + "\" \"alice\""; }));
    // Checked only after alice's line has appeared: the refused attempts came earlier, so a line
    // about them would have had time to show up.
    EXPECT_FALSE(server.seen([](const std::string& l) { return l.find("mallory") != std::string::npos; }));
}

TEST(DevServerJoin, MalformedFramesAreRefused) {
    DevServer server;
    struct Case {
        const char* first;
        const char* code;
    };
    // The third case leaves the token key out and is a bad join, while null is accepted further
    // down: the key is required even when there is no token. Room "r" comes from no session and
    // has no token, so offering it one is refused as well.
    for (const Case c :
         {Case{"{not json", "bad-join"}, Case{R"({"t":"ptt","active":true})", "bad-join"},
          Case{R"({"t":"join","room":"r","user_id":"u","name":"n"})", "bad-join"},
          Case{R"({"t":"join","room":"r","user_id":7,"name":"n","token":null})", "bad-join"},
          Case{R"({"t":"join","room":"","user_id":"u","name":"n","token":null})", "bad-join"},
          Case{R"({"t":"join","room":"r","user_id":"u","name":"n","token":"t"})", "bad-token"}}) {
        // A raw socket, because the typed client messages cannot express broken JSON or a field of
        // the wrong type.
        RawWs ws(server.port());
        ws.send_text(c.first);
        auto reply = ws.read();
        ASSERT_TRUE(reply) << c.first;
        const auto j = json::parse(*reply);
        EXPECT_EQ(j["t"], "error") << c.first;
        EXPECT_EQ(j["code"], c.code) << c.first;
        EXPECT_FALSE(ws.read()) << "connection should end after " << c.first;
    }
    // After a good join a malformed frame is answered and the connection stays.
    RawWs ws(server.port());
    ws.send_text(R"({"t":"join","room":"r","user_id":"u","name":"n","token":null})");
    ASSERT_TRUE(ws.read()); // roster
    ws.send_text("[1,2");
    auto reply = ws.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["code"], "bad-message");
    // Proves the connection still works after the error. A rekey also goes back to its sender,
    // with "by" filled in by the server.
    ws.send_text(R"({"t":"rekey"})");
    reply = ws.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply), (json{{"t", "rekey"}, {"by", "u"}}));
}

TEST(DevServerRelay, SenderIsTheJoinedUserWhateverTheMessageClaims) {
    DevServer server;
    auto bob = open(server.ws_url());
    ASSERT_TRUE(bob);
    bob->tx.send(join("r", "bob"));
    ASSERT_TRUE(as<Msg::Roster>(next(*bob)));
    RawWs alice(server.port());
    alice.send_text(R"({"t":"join","room":"r","user_id":"alice","name":"A","token":null})");
    ASSERT_TRUE(alice.read());
    EXPECT_EQ(next(*bob), Msg(Msg::PeerJoined{"alice", "A"}));
    // The typed Offer has no sender field, hence the raw socket. The forged "from" must not reach
    // bob, who sees alice.
    alice.send_text(R"({"t":"offer","to":"bob","sdp":"x","from":"mallory"})");
    // Bob's next message after the first offer is the ptt, so this one, addressed to somebody not
    // in the room, was not delivered to him.
    alice.send_text(R"({"t":"offer","to":"nobody","sdp":"y"})");
    alice.send_text(R"({"t":"ptt","active":false,"user_id":"mallory"})");
    EXPECT_EQ(next(*bob), Msg(Msg::Offer{"alice", "x"}));
    EXPECT_EQ(next(*bob), Msg(Msg::Ptt{"alice", false}));
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(int pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon makes the key match a whole name. For "VmRSS:   5120 kB" the number is read from
    // position 6; stol skips the blanks and stops before the unit. If the process is gone the file
    // does not open, the loop never runs and the result is 0.
    while (std::getline(f, line))
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return 0;
}

// A member that never reads: what the room sends it must not pile up in the server without end.
TEST(DevServerRelay, MemberThatNeverReadsIsDroppedOnceItsQueueIsFull) {
    DevServer server;
    RawWs sink(server.port());
    sink.send_text(R"({"t":"join","room":"r","user_id":"sink","name":"S","token":null})");
    // Waits for the server's log line rather than the roster, because this socket must not read
    // anything.
    ASSERT_TRUE(server.wait_line([](const std::string& l) { return l == R"(joined "r" "sink")"; }));
    RawWs talker(server.port());
    talker.send_text(R"({"t":"join","room":"r","user_id":"talker","name":"T","token":null})");
    ASSERT_TRUE(talker.read()); // the roster
    const long rss_before = status_kib(server.pid(), "VmRSS");
    const std::string frame =
        json{{"t", "ice"}, {"to", "sink"}, {"candidate", std::string(200 * 1024, 'c')}}.dump();
    auto slow = [](const std::string& l) { return l == R"(slow "r" "sink")"; };
    // 80 MB in all, far more than the socket buffers of both ends hold.
    int sent = 0;
    // Stops sending once the server reports the slow member, so sent is usually below the limit of
    // 400. The wait_line below still gives a server that lags behind the sender time to report it.
    for (; sent < 400 && !server.seen(slow); ++sent)
        talker.send_text(frame);
    const long rss_after = status_kib(server.pid(), "VmRSS");
    // The high-water mark also catches memory that was taken and released again before this point,
    // which the current figure would miss; the bound below therefore uses the peak.
    const long peak = status_kib(server.pid(), "VmHWM");
    std::printf("server memory: %ld KiB before, %ld KiB after %d frames of 200 KiB, peak %ld KiB\n",
                rss_before, rss_after, sent, peak);
    ASSERT_TRUE(server.wait_line(slow)) << "still queued for the silent member after " << sent << " frames";
    EXPECT_TRUE(server.wait_line([](const std::string& l) { return l == R"(left "r" "sink")"; }));
    // The first message after the roster has to be the departure, so the talker gets no reply for
    // frames sent to the full queue.
    auto left = talker.read();
    ASSERT_TRUE(left);
    EXPECT_EQ(json::parse(*left), (json{{"t", "peer-left"}, {"user_id", "sink"}}));
    // What the server kept stays near its bound, whatever was sent.
    if (test_common::kMemoryFiguresHold) {
        // 24 MiB of growth is allowed, against some 78 MiB if all 400 frames were kept.
        EXPECT_LT(peak - rss_before, 24 * 1024) << "peak " << peak << " KiB, " << rss_before << " KiB before";
    }
}

TEST(DevServerRelay, CapacityWarnAndRoomFull) {
    DevServer server({"--cap", "2", "--warn-at", "2"});
    auto a = open(server.ws_url());
    auto b = open(server.ws_url());
    auto c = open(server.ws_url());
    ASSERT_TRUE(a && b && c);
    a->tx.send(join("r", "a"));
    ASSERT_TRUE(as<Msg::Roster>(next(*a)));
    b->tx.send(join("r", "b"));
    ASSERT_TRUE(as<Msg::Roster>(next(*b)));
    // The second join reaches the warning mark of 2, and both members are told: the newcomer after
    // its roster, the other after the PeerJoined.
    EXPECT_EQ(next(*b), Msg(Msg::Warn{2, 2}));
    EXPECT_EQ(next(*a), Msg(Msg::PeerJoined{"b", "Name b"}));
    EXPECT_EQ(next(*a), Msg(Msg::Warn{2, 2}));
    c->tx.send(join("r", "c"));
    EXPECT_EQ(next(*c), Msg(Msg::RoomFull{2}));
    EXPECT_TRUE(closes(*c));
    // The same user joining again replaces its old connection instead of filling the room.
    auto a2 = open(server.ws_url());
    ASSERT_TRUE(a2);
    // The room is at its cap of 2 here, so the old connection of the same user must not count
    // against the new one. The roster then lists just b.
    a2->tx.send(join("r", "a"));
    auto roster = next(*a2);
    ASSERT_TRUE(as<Msg::Roster>(roster));
    EXPECT_EQ(as<Msg::Roster>(roster)->peers.size(), 1u);
    EXPECT_TRUE(closes(*a));
}

TEST(DevServerRelay, TurnCredentialsWhenConfigured) {
    testing_support::TempDir dir;
    const auto secret_file = dir.path() / "turn-secret";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts and reads it.
    std::ofstream(secret_file) << "s3cret\n";
    DevServer server({"--turn-url", "turn:127.0.0.1:3478?transport=udp", "--turn-secret-file",
                      secret_file.string(), "--turn-ttl", "600"});
    auto a = open(server.ws_url());
    ASSERT_TRUE(a);
    a->tx.send(join("r", "alice"));
    ASSERT_TRUE(as<Msg::Roster>(next(*a)));
    auto turn = next(*a);
    ASSERT_TRUE(as<Msg::Turn>(turn));
    const auto& creds = as<Msg::Turn>(turn)->creds;
    EXPECT_EQ(creds.urls, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
    EXPECT_EQ(creds.ttl, 600u);
    ASSERT_TRUE(creds.username.ends_with(":alice"));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Recomputes the credential over the username exactly as received, so the part before ":alice"
    // need not be predicted. The key length of 6 leaves out the newline in the file, which the
    // server therefore has to strip.
    HMAC(EVP_sha1(), "s3cret", 6, reinterpret_cast<const unsigned char*>(creds.username.data()),
         creds.username.size(), mac, &len);
    // A SHA-1 MAC of 20 bytes encodes to 28 characters. EVP_EncodeBlock also writes a terminating
    // NUL but leaves it out of the returned length, so the buffer starts larger and is then cut to
    // size.
    std::string b64(64, '\0');
    b64.resize(
        static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, len)));
    EXPECT_EQ(creds.credential, b64);
}

} // namespace
