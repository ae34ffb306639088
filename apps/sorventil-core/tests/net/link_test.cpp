// Real links to the development server over plain WebSocket on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "link_helpers.hpp"
#include "process_counts.hpp"
#include "test_support.hpp"

using namespace link_helpers;
using testing_support::DevServer;
using Msg = ServerMsg;

namespace {

TEST(Link, JoinThenRelayedMessagesAndSocketClosedWhenBothHalvesAreGone) {
    DevServer server;
    auto alice = open(server.ws_url(), "not a pin"); // a pin plays no part on ws://
    ASSERT_TRUE(alice) << alice.error().message;
    // Nothing reaches the server before the caller's first message: the join opens the room.
    alice->tx.send(join("r1", "alice"));
    auto roster = next(*alice);
    ASSERT_TRUE(as<Msg::Roster>(roster));
    EXPECT_TRUE(as<Msg::Roster>(roster)->peers.empty());

    auto bob = open(server.ws_url());
    ASSERT_TRUE(bob);
    bob->tx.send(join("r1", "bob"));
    auto bob_roster = next(*bob);
    ASSERT_TRUE(as<Msg::Roster>(bob_roster));
    EXPECT_EQ(as<Msg::Roster>(bob_roster)->peers,
              (std::vector<tandrel::protocol::PeerInfo>{{"alice", "Name alice"}}));
    EXPECT_EQ(next(*alice), Msg(Msg::PeerJoined{"bob", "Name bob"}));

    alice->tx.send(ClientMsg::Offer{"bob", "v=0 offer"});
    alice->tx.send(ClientMsg::Ice{"bob", R"({"candidate":"c"})"});
    EXPECT_EQ(next(*bob), Msg(Msg::Offer{"alice", "v=0 offer"}));
    EXPECT_EQ(next(*bob), Msg(Msg::Ice{"alice", R"({"candidate":"c"})"}));
    bob->tx.send(ClientMsg::Answer{"alice", "v=0 answer"});
    bob->tx.send(ClientMsg::Ptt{true});
    EXPECT_EQ(next(*alice), Msg(Msg::Answer{"bob", "v=0 answer"}));
    EXPECT_EQ(next(*alice), Msg(Msg::Ptt{"bob", true}));
    bob->tx.send(ClientMsg::Rekey{});
    EXPECT_EQ(next(*alice), Msg(Msg::Rekey{"bob"}));
    EXPECT_EQ(next(*bob), Msg(Msg::Rekey{"bob"}));

    // Bob's caller drops both ends: his socket closes at once, with nothing more to read, and the
    // server tells alice, who has sent nothing meanwhile.
    *bob = {};
    EXPECT_EQ(next(*alice), Msg(Msg::PeerLeft{"bob"}));
    alice->tx.send(ClientMsg::Rekey{});
    EXPECT_EQ(next(*alice), Msg(Msg::Rekey{"alice"}));
}

TEST(Link, MalformedAndBinaryFramesAreDroppedWhileTheLinkStaysUp) {
    DevServer server;
    auto alice = open(server.ws_url());
    ASSERT_TRUE(alice);
    alice->tx.send(join("r1", "alice"));
    ASSERT_TRUE(as<Msg::Roster>(next(*alice)));
    EXPECT_EQ(server.command("send alice text {}"), "ok send 1");
    EXPECT_EQ(server.command("send alice text {\"t\":\"rekey\""), "ok send 1");
    EXPECT_EQ(server.command("send alice text {\"t\":\"Rekey\",\"by\":\"x\"}"), "ok send 1");
    EXPECT_EQ(server.command("send alice binary {\"t\":\"rekey\",\"by\":\"binary\"}"), "ok send 1");
    EXPECT_EQ(server.command("send alice text {\"t\":\"rekey\",\"by\":\"text\"}"), "ok send 1");
    EXPECT_EQ(next(*alice), Msg(Msg::Rekey{"text"}));
    // Still up in both directions.
    alice->tx.send(ClientMsg::Rekey{});
    EXPECT_EQ(next(*alice), Msg(Msg::Rekey{"alice"}));
}

TEST(Link, IncomingQueueClosesWhenTheServerDropsTheConnection) {
    DevServer server;
    auto alice = open(server.ws_url());
    ASSERT_TRUE(alice);
    alice->tx.send(join("r1", "alice"));
    ASSERT_TRUE(as<Msg::Roster>(next(*alice)));
    EXPECT_EQ(server.command("drop alice"), "ok drop 1");
    EXPECT_TRUE(closes(*alice));
}

TEST(Link, RefusedUpgradeCarriesTheStatusAndTheNextAttemptWorks) {
    DevServer server;
    EXPECT_EQ(server.command("refuse 60"), "ok refuse");
    auto refused = open(server.ws_url());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("503"), std::string::npos) << refused.error().message;
    EXPECT_EQ(server.command("refuse 0"), "ok refuse");
    EXPECT_TRUE(open(server.ws_url()));
    auto nobody = open("ws://127.0.0.1:1/ws");
    ASSERT_FALSE(nobody);
    EXPECT_FALSE(nobody.error().message.empty());
}

TEST(Link, PlainWsToAnotherHostIsRefusedBeforeAnySocketOpens) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // 127.0.0.2 is on this machine but is not one of the loopback names the rule accepts, so a
    // listener there sees whether the client tried to connect anyway.
    asio::io_context ioc;
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    listener.non_blocking(true);
    const auto port = std::to_string(listener.local_endpoint().port());
    const std::string text =
        "ws:// nur für Loopback erlaubt — nutze wss:// (Nichts verlässt unverschlüsselt den Rechner)";
    const std::vector<std::string> urls{"ws://127.0.0.2:" + port + "/ws", "ws://localhost@127.0.0.2:" + port,
                                        "ws://signal.example.org/ws"};
    for (const auto& url : urls) {
        auto r = open(url, "00");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message, text) << url;
    }
    tcp::socket accepted(ioc);
    boost::system::error_code ec;
    listener.accept(accepted, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the client opened a connection";

    // The listener does notice a connection when one is made.
    tcp::socket probe(ioc);
    probe.connect(listener.local_endpoint());
    listener.non_blocking(false);
    listener.accept(accepted, ec);
    EXPECT_FALSE(ec);
}

TEST(Link, ServerThatStaysSilentEndsTheAttempt) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // The kernel completes the TCP handshake from the backlog; nothing ever answers after that.
    asio::io_context ioc;
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = std::to_string(listener.local_endpoint().port());
    auto pinned = sig::pinned_connector(std::string(64, 'a'));
    ASSERT_TRUE(pinned);
    auto plain = wait_for(
        sig::detail::connect_with("ws://127.0.0.1:" + port + "/ws", nullptr, std::chrono::milliseconds(300)));
    ASSERT_FALSE(plain);
    auto tls = wait_for(sig::detail::connect_with("wss://127.0.0.1:" + port + "/ws", *pinned,
                                                  std::chrono::milliseconds(300)));
    ASSERT_FALSE(tls);
    EXPECT_NE(tls.error().message.find("TLS error"), std::string::npos) << tls.error().message;
}

// A plain TCP listener on loopback that keeps every byte each connection sends. It answers the
// first request head with 400 and reads on until the client closes.
namespace asio = boost::asio;

class WireRecorder {
    using tcp = asio::ip::tcp;

public:
    WireRecorder() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~WireRecorder() {
        stopping_ = true;
        // Wakes the blocking accept.
        boost::system::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(endpoint_, ec);
        thread_.join();
    }
    std::string port() const { return std::to_string(endpoint_.port()); }
    // The bytes of every connection that has ended so far, once `count` have ended.
    std::optional<std::vector<std::string>> ended(std::size_t count) {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return conns_.size() >= count; }))
            return std::nullopt;
        return conns_;
    }
    std::size_t count() {
        std::lock_guard lk(m_);
        return conns_.size();
    }

private:
    void serve() {
        for (;;) {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stopping_)
                return;
            std::string got;
            bool answered = false;
            char buf[4096];
            for (;;) {
                const auto n = s.read_some(asio::buffer(buf), ec);
                got.append(buf, n);
                if (ec)
                    break;
                if (!answered && got.find("\r\n\r\n") != std::string::npos) {
                    answered = true;
                    asio::write(s,
                                asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n"
                                                              "Content-Length: 0\r\n\r\n")),
                                ec);
                }
            }
            std::lock_guard lk(m_);
            conns_.push_back(std::move(got));
            cv_.notify_all();
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    const tcp::endpoint endpoint_{acceptor_.local_endpoint()};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> conns_;
};

// A link may carry CR/LF (the page URL-decodes a direct link's address) or other control bytes;
// none of them may reach the request line or the headers.
TEST(Link, ControlBytesInTheUrlNeverReachTheWire) {
    WireRecorder wire;
    const std::string base = "ws://127.0.0.1:" + wire.port();
    const std::string injected =
        "\r\nX-Injected: 1\r\n\r\nGET /second HTTP/1.1\r\nHost: other.example\r\n\r\n";
    const std::vector<std::string> urls{
        base + "/ws" + injected,
        base + "/ws?room=1" + injected,
        base + "/ws\nX-Injected: 1",
        base + "/w s",
        base + "/ws\tx",
        base + "/ws" + std::string(1, '\x7f'),
        base + "/ws" + std::string(1, '\0') + "x",
        "ws://127.0.0.1:" + wire.port() + "\r\nX-Injected: 1/ws",
        "ws://x\r\nX-Injected: 1@127.0.0.1:" + wire.port() + "/ws",
    };
    for (const auto& url : urls) {
        EXPECT_FALSE(sig::server_url_ok(url)) << url;
        auto r = open(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message, "URL error: control character or space in the URL") << url;
    }
    // The same path without the bytes goes out as one well-formed request, and it is the only
    // connection the listener saw.
    auto clean = open(base + "/ws?room=1");
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().message, "HTTP error: 400 Bad Request");
    auto conns = wire.ended(1);
    ASSERT_TRUE(conns);
    ASSERT_EQ(conns->size(), 1u) << "a URL with control bytes opened a connection:\n" << conns->front();
    const auto& req = conns->front();
    EXPECT_TRUE(req.starts_with("GET /ws?room=1 HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("\r\n\r\n"), req.size() - 4) << req;
    EXPECT_EQ(req.find("X-Injected"), std::string::npos) << req;
}

// ---- a server that sends faster than its messages are taken ----

// About 1 KiB each: fewer messages fill the socket buffers than with real-sized candidates, which
// keeps the floods short where every message costs much (a sanitized build).
std::string flood_candidate(std::size_t i) {
    return R"({"candidate":"candidate:)" + std::to_string(i) + " 1 UDP 2015363327 10.0.0." +
           std::to_string(i % 250) + " " + std::to_string(1024 + i % 60000) +
           R"( typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":")" + std::string(900, 'u') +
           R"("})";
}

// The relay of candidate i, as a server writes it.
std::vector<std::string> flood_frames(std::size_t n) {
    std::vector<std::string> frames;
    frames.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        frames.push_back(
            nlohmann::json{{"t", "ice"}, {"from", "flut"}, {"candidate", flood_candidate(i)}}.dump());
    return frames;
}

// Waits until the server can write no more while the link holds a full queue, or until it has
// written everything (which a link that reads on without bound lets it do).
void wait_held_back(const testing_support::FloodServer& server, sig::Link& link) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server.done() && !(server.stalled() && link.rx.queued() == sig::kInboundQueued) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::size_t kept_kib() {
    ::malloc_trim(0);
    return test_common::resident_bytes() >> 10;
}

// While nobody takes the messages, the link reads no more than kInboundQueued of them ahead and TCP
// holds the server back; once they are taken, every one arrives, in order.
TEST(Link, AServerThatFloodsIsHeldBackAndLosesNothing) {
    constexpr std::size_t kFlood = 40'000; // some 40 MB, several times what the socket buffers hold
    auto frames = flood_frames(kFlood);
    const auto before = kept_kib();
    testing_support::FloodServer server(std::move(frames));
    auto link = open(server.ws_url());
    ASSERT_TRUE(link) << link.error().message;
    wait_held_back(server, *link);
    const auto queued = link->rx.queued();
    const auto written = server.written();
    const auto during = kept_kib();
    EXPECT_FALSE(server.done()) << "the whole flood was read while nobody took anything";
    EXPECT_LE(queued, sig::kInboundQueued);

    for (std::size_t i = 0; i < kFlood; ++i) {
        auto m = next(*link, std::chrono::seconds(30));
        const auto* ice = as<Msg::Ice>(m);
        ASSERT_TRUE(ice) << "message " << i;
        ASSERT_EQ(ice->candidate, flood_candidate(i));
    }
    EXPECT_TRUE(server.done());
    // The server's FIN after the last one closes the queue.
    EXPECT_TRUE(closes(*link));
    const auto after = kept_kib();
    std::printf("%zu server messages nobody took: %zu queued, %zu written by the server; memory (KiB) %zu "
                "before, %zu while held back, %zu after all were taken\n",
                kFlood, queued, written, before, during, after);
    if (test_common::kMemoryFiguresHold) {
        // Without the hold the queue kept every message: some 40 MiB here.
        EXPECT_LT(during - std::min(during, before), 16u * 1024);
    }
}

// A link that holds the server back still ends at once from either side: after the server's FIN
// every message written before it arrives and the queue closes; a dropped link closes the socket.
TEST(Link, AHeldBackLinkStillEndsFromEitherSide) {
    for (const bool server_ends : {true, false}) {
        SCOPED_TRACE(server_ends ? "the server ends" : "the link is dropped");
        testing_support::FloodServer server(flood_frames(40'000));
        std::optional<sig::Link> link(open(server.ws_url()).value());
        wait_held_back(server, *link);
        ASSERT_FALSE(server.done());
        if (server_ends) {
            server.finish();
            std::size_t got = 0;
            for (;;) {
                auto p = link->rx.recv_for(std::chrono::seconds(30));
                if (p.closed)
                    break;
                ASSERT_TRUE(p.item) << "nothing more after " << got;
                ++got;
            }
            EXPECT_EQ(got, server.written());
        } else {
            link.reset();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!server.cut_off() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(server.cut_off());
        }
    }
}

} // namespace
