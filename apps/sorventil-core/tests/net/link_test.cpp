// Real links to the development server over plain WebSocket on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "link_helpers.hpp"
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

} // namespace
