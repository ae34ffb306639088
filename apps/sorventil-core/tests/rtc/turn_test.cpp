// A relayed connection through Debian's coturn, started inside the test's namespace.

#include "rtc_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <thread>

extern char** environ;

namespace {
using namespace rtc_test;

// True when something holds the UDP port already (the server has bound it).
bool udp_port_taken(const char* ip, int port) {
    // Binding is itself the probe: it fails while the server holds the port. If it succeeds, the
    // port was free and the close below gives it back for the server to take.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    ::close(fd);
    return taken;
}

// Runs coturn as a child process for the lifetime of the object. The constructor returns once the
// server holds its UDP port or the wait is over, and the destructor stops the process and collects
// it.
class TurnServer {
public:
    TurnServer(const std::string& ip, int port) {
        // The user and password here have to match those in the test's ice_servers entry, and the
        // allowed peer range has to cover the namespace's addresses.
        std::vector<std::string> args = {"turnserver",
                                         "--listening-ip=" + ip,
                                         "--relay-ip=" + ip,
                                         "--listening-port=" + std::to_string(port),
                                         "--min-port=49152",
                                         "--max-port=49200",
                                         "--lt-cred-mech",
                                         "--user=tester:geheim",
                                         "--realm=tandrel.test",
                                         "--allowed-peer-ip=10.77.0.0-10.77.0.255",
                                         "--no-tls",
                                         "--no-dtls",
                                         "--no-cli",
                                         "--no-stdout-log",
                                         "--log-file=/dev/null",
                                         "--pidfile=/dev/null",
                                         "--fingerprint"};
        // argv only points into the strings of args, so args must stay alive and unchanged until
        // the spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // The spawn call finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // The p variant searches PATH, so the plain program name is enough.
        if (::posix_spawnp(&pid_, "turnserver", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // The spawn returns before the server has bound its socket, and a client asking too early
        // would get no answer. The loop polls up to 100 times with 50 ms between, about 5 s, and
        // is passed over when the spawn failed.
        for (int i = 0; pid_ > 0 && i < 100 && !udp_port_taken(ip.c_str(), port); ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~TurnServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class Turn : public StackTest {};

TEST_F(Turn, RelayOnlyConnectionNamesRelayInThePair) {
    const std::string ip = std::getenv("TANDREL_NETNS_ADDR_A");
    // Declared outside the inner block, so the server outlives the pair: both connections are torn
    // down while their relay is still running.
    TurnServer server(ip, 3478);
    ASSERT_TRUE(server.running());
    PairOptions o;
    o.config.ice_servers = {{{"turn:" + ip + ":3478?transport=udp"}, "tester", "geheim"}};
    // The two sides could reach each other directly inside the namespace. The relay policy keeps
    // the direct candidates out, so a connection can only come about through the server.
    o.config.ice_transport_policy = rtc::IceTransportPolicy::relay;
    {
        Pair p(api, o);
        auto r = p.connect(20s);
        ASSERT_TRUE(r) << r.error().message;
        // The non-ASCII letter also checks that UTF-8 text arrives unchanged through the relay.
        ASSERT_TRUE(p.a.channel->send_text("über TURN"));
        auto m = wait_for(p.b.messages.second);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->text(), "über TURN");
        // The selected pair may not be known yet when the channel already works, so it is asked
        // for up to 50 times, 100 ms apart.
        std::optional<rtc::CandidatePair> pair;
        for (int i = 0; i < 50 && !pair; ++i, std::this_thread::sleep_for(100ms))
            pair = p.a.pc->selected_candidate_pair();
        ASSERT_TRUE(pair);
        EXPECT_NE(pair->to_string().find("relay"), std::string::npos) << pair->to_string();
    }
}

} // namespace
