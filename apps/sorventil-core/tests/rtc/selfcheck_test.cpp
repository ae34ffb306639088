// The network self-test against real connections in the namespace and a real signalling server.

#include "rtc_fixture.hpp"

#include "sorventil/selfcheck.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Checks the self-test's verdict from end to end, then its configuration, srflx search and JSON
// form without a network. The cases on the fixture first pass the namespace check of StackTest and
// also fail if the stack logs a warning, while the plain cases need neither. Where the signalling
// probe should succeed, a child server process is started for that case and stopped when its
// object goes out of scope. The STUN host is passed through an environment variable, which is
// state of the whole process, so each case depends on the value set before it runs. The child
// inherits the environment declared here.
extern char** environ;

namespace {
using namespace rtc_test;
namespace sc = sorventil::selfcheck;

// The development signalling server on a free loopback port.
class DevServer {
public:
    // Port 0 lets the system choose a free port, and the server's first output, read through a
    // pipe, tells which one. A failure at any step leaves the port at 0, which the cases check
    // before they build a URL.
    DevServer() {
        int out[2];
        if (::pipe(out) != 0)
            return;
        // These actions run in the child, in order: the pipe's write end becomes its standard
        // output, then its copy of the read end is closed.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(TANDREL_DEVSERVER), const_cast<char*>("--port"),
                        const_cast<char*>("0"), nullptr};
        // The call returns an error number instead of setting errno. The pid is reset on failure
        // because its content is then unspecified and the destructor relies on it.
        if (::posix_spawn(&pid_, TANDREL_DEVSERVER, &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // The parent has closed its own write end by now, so a child that exits without printing a
        // number gives end of file here instead of a read that blocks for good.
        FILE* f = ::fdopen(out[0], "r");
        if (f && std::fscanf(f, "%d", &port_) != 1)
            port_ = 0;
        // Closing the stream also closes the pipe's read end beneath it.
        if (f)
            std::fclose(f);
    }
    ~DevServer() {
        // The guard matters: kill with -1 would signal every process this one may signal. Waiting
        // afterwards reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class SelfCheckTest : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        // A skip or a failed assertion in the base only returns from the base's own SetUp, so
        // without this check the lines below would still run.
        if (IsSkipped() || HasFatalFailure())
            return;
        // A STUN server address inside the namespace where nothing listens.
        ::setenv("TANDREL_STUN_HOST", std::getenv("TANDREL_NETNS_ADDR_A"), 1);
    }
};

TEST_F(SelfCheckTest, LoopbackTalksBothWaysWithoutStun) {
    // The ASSERT macros use a plain return, which a coroutine does not allow. The error is
    // therefore recorded inside, and an empty optional carries the failure out to the assertion
    // below.
    auto r = block_on([]() -> asio::awaitable<std::optional<sc::Loopback>> {
        auto l = co_await sc::webrtc_loopback();
        if (!l)
            ADD_FAILURE() << l.error().message;
        co_return l ? std::optional(*l) : std::nullopt;
    }());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->can_send);
    EXPECT_TRUE(r->can_receive);
    EXPECT_FALSE(r->stun);
}

TEST_F(SelfCheckTest, RunReportsTheSignallingProbeAndTheLoopback) {
    DevServer server;
    ASSERT_GT(server.port(), 0);
    const std::string up = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    auto with_server = block_on(sc::run(up));
    // The values stand in the order of the JSON keys: signaling, can_send, can_receive, stun. The
    // last is false because nothing answers at the address set in SetUp.
    EXPECT_EQ(with_server, (sc::SelfCheck{true, true, true, false}));
    EXPECT_EQ(sc::to_json(with_server),
              R"({"signaling":true,"can_send":true,"can_receive":true,"stun":false})");

    // Nothing listening: only the probe fails.
    auto without = block_on(sc::run("ws://127.0.0.1:1/ws"));
    EXPECT_EQ(without, (sc::SelfCheck{false, true, true, false}));
}

// Offline, the STUN server's name does not resolve and the stack never reports the end of
// gathering; the verdict must come all the same, with what the run could find out.
TEST_F(SelfCheckTest, StunNameThatDoesNotResolveStillGivesAVerdict) {
    ::setenv("TANDREL_STUN_HOST", "stun.tandrel.invalid", 1);
    DevServer server;
    ASSERT_GT(server.port(), 0);
    // The verdict comes through a channel and not through block_on, so a run that never ends fails
    // this case after 90 s instead of hanging it.
    auto [tx, rx] = unbounded<sc::SelfCheck>();
    // URL and sender are parameters, not captures: parameters live in the coroutine's frame, while
    // captures would be gone with the temporary lambda at the end of this statement.
    spawn([](std::string url, Sender<sc::SelfCheck> out) -> asio::awaitable<void> {
        (void)out.send(co_await sc::run(std::move(url)));
    }("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", std::move(tx)));
    auto verdict = rx.recv_for(90s).item;
    ASSERT_TRUE(verdict) << "no verdict after 90 s";
    EXPECT_EQ(*verdict, (sc::SelfCheck{true, true, true, false}));
}

TEST(SelfCheck, ConfigHasOnlyThePublicStunServer) {
    ::setenv("TANDREL_STUN_HOST", "stun.example.test", 1);
    auto c = sc::config();
    // This stops the case before the indexing below if the list is empty.
    ASSERT_EQ(c.ice_servers.size(), 1u);
    EXPECT_EQ(c.ice_servers[0].urls, std::vector<std::string>{"stun:stun.example.test:19302"});
    EXPECT_EQ(c.ice_servers[0].username, "");
    EXPECT_EQ(c.ice_servers[0].credential, "");
    EXPECT_EQ(c.ice_transport_policy, rtc::IceTransportPolicy::all);
    ::unsetenv("TANDREL_STUN_HOST");
}

TEST(SelfCheck, SrflxIsFoundByteExactAnywhere) {
    const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    // The match is case-sensitive and wants exactly one space after "typ". It looks at the whole
    // text and not only at candidate lines, so a session name containing the words counts too.
    const struct {
        const char* extra;
        bool want;
    } cases[] = {
        {"a=candidate:1 1 UDP 1 198.51.100.7 4000 typ srflx raddr 10.0.0.1 rport 4000\r\n", true},
        {"a=candidate:1 1 UDP 1 10.0.0.1 4000 typ host\r\n", false},
        {"a=candidate:1 1 UDP 1 10.0.0.1 4000 typ relay\r\n", false},
        {"a=candidate:1 1 UDP 1 10.0.0.1 4000 typ SRFLX\r\n", false},
        {"a=candidate:1 1 UDP 1 10.0.0.1 4000 typ  srflx\r\n", false},
        {"s=typ srflx\r\n", true},
    };
    for (const auto& c : cases) {
        auto d = rtc::SessionDescription::parse_offer(head + c.extra);
        ASSERT_TRUE(d) << c.extra;
        EXPECT_EQ(sc::sdp_has_srflx(*d), c.want) << c.extra;
    }
}

TEST(SelfCheck, JsonListsTheFourKeysInOrder) {
    EXPECT_EQ(sc::to_json({}), R"({"signaling":false,"can_send":false,"can_receive":false,"stun":false})");
    // Alternating values make a swap of neighbouring fields visible, which the all-false case
    // above cannot show.
    EXPECT_EQ(sc::to_json({false, true, false, true}),
              R"({"signaling":false,"can_send":true,"can_receive":false,"stun":true})");
}

} // namespace
