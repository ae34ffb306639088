// The writer and reader tasks against stand-in socket halves: frame order, keep-alive pings,
// dropped frames, and when each task ends.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "signaling_internal.hpp"

namespace sig = sorventil::signaling;
using namespace std::chrono_literals;
using sorventil::asio::awaitable;
using tandrel::protocol::ClientMsg;
using tandrel::protocol::ServerMsg;

namespace {

// Records what the writer sends, as "ping" or the frame's text.
class RecordingSink final : public sig::detail::FrameSink {
public:
    explicit RecordingSink(sorventil::Sender<std::string> out, bool fail_text = false)
        : out_(std::move(out)), fail_text_(fail_text) {}
    awaitable<boost::system::error_code> ping() override {
        out_.send("ping");
        co_return boost::system::error_code{};
    }
    awaitable<boost::system::error_code> text(std::string data) override {
        out_.send(data);
        co_return fail_text_ ? boost::asio::error::broken_pipe : boost::system::error_code{};
    }
    void shutdown() override { shut_down = true; }

    std::atomic<bool> shut_down{false};

private:
    sorventil::Sender<std::string> out_;
    bool fail_text_;
};

// Plays a fixed list of frames, then waits for ever (an idle connection) or fails (a lost one).
class ScriptedSource final : public sig::detail::FrameSource {
public:
    ScriptedSource(std::vector<sig::detail::Frame> frames, bool end_with_error)
        : frames_(std::move(frames)), end_with_error_(end_with_error) {}
    awaitable<sig::detail::Frame> next() override {
        if (i_ < frames_.size())
            co_return frames_[i_++];
        if (end_with_error_)
            co_return sig::detail::Frame{boost::asio::error::eof, false, {}};
        sorventil::Waker never;
        co_await never.wait();
        co_return sig::detail::Frame{boost::asio::error::operation_aborted, false, {}};
    }

private:
    std::vector<sig::detail::Frame> frames_;
    std::size_t i_ = 0;
    bool end_with_error_;
};

// On a strand, as connect runs them: the deadline wait inside select is two racing operations,
// which must not complete on two threads at once.
std::future<void> start(awaitable<void> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(sorventil::runtime()), std::move(task),
                                 boost::asio::use_future);
}

std::string next(sorventil::Receiver<std::string>& rx) {
    auto p = rx.recv_for(10s);
    return p.item.value_or("<nothing>");
}

ClientMsg join() {
    return ClientMsg::Join{"room", "alice", "Alice", std::nullopt};
}

TEST(Writer, FirstPingAtOnceThenFramesInQueueOrder) {
    auto [rec_tx, rec_rx] = sorventil::unbounded<std::string>();
    auto [tx, rx] = sorventil::unbounded<ClientMsg>();
    auto done = start(sig::signaling_writer(std::make_shared<RecordingSink>(rec_tx), std::move(rx), 1h));
    // Nothing queued: the first tick is due at once.
    EXPECT_EQ(next(rec_rx), "ping");
    tx.send(join());
    tx.send(ClientMsg::Ptt{true});
    tx.send(ClientMsg::Rekey{});
    EXPECT_EQ(next(rec_rx), R"({"t":"join","room":"room","user_id":"alice","name":"Alice","token":null})");
    EXPECT_EQ(next(rec_rx), R"({"t":"ptt","active":true})");
    EXPECT_EQ(next(rec_rx), R"({"t":"rekey"})");
    // Every sender gone: the queued rest is written, then the writer ends without a further frame.
    auto clone = tx;
    tx.send(ClientMsg::Leave{});
    tx = {};
    clone = {};
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next(rec_rx), R"({"t":"leave"})");
    EXPECT_FALSE(rec_rx.try_recv().item);
}

TEST(Writer, EndsTheConnectionWhenItsQueueClosesButNotWhenASendFails) {
    for (bool fail : {false, true}) {
        auto [rec_tx, rec_rx] = sorventil::unbounded<std::string>();
        auto [tx, rx] = sorventil::unbounded<ClientMsg>();
        auto sink = std::make_shared<RecordingSink>(rec_tx, fail);
        auto done = start(sig::signaling_writer(sink, std::move(rx), 1h));
        EXPECT_EQ(next(rec_rx), "ping");
        if (fail)
            tx.send(join());
        else
            tx = {};
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        // A closed queue means nobody can use the link again, so the reader must not keep the
        // socket; a failed send leaves the reader to find the broken connection itself.
        EXPECT_EQ(sink->shut_down.load(), !fail) << fail;
    }
}

TEST(Writer, PingsKeepComingBetweenFrames) {
    auto [rec_tx, rec_rx] = sorventil::unbounded<std::string>();
    auto [tx, rx] = sorventil::unbounded<ClientMsg>();
    auto done = start(sig::signaling_writer(std::make_shared<RecordingSink>(rec_tx), std::move(rx), 5ms));
    std::vector<std::string> frames;
    int pings = 0;
    for (int i = 0; i < 20; ++i)
        tx.send(ClientMsg::Ptt{i % 2 == 0});
    while (pings < 4 || frames.size() < 20) {
        auto f = next(rec_rx);
        ASSERT_NE(f, "<nothing>");
        if (f == "ping")
            ++pings;
        else
            frames.push_back(f);
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(frames[i], i % 2 == 0 ? R"({"t":"ptt","active":true})" : R"({"t":"ptt","active":false})");
    tx = {};
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Writer, EndsWhenASendFailsAndThenRefusesMessages) {
    auto [rec_tx, rec_rx] = sorventil::unbounded<std::string>();
    auto [tx, rx] = sorventil::unbounded<ClientMsg>();
    auto done =
        start(sig::signaling_writer(std::make_shared<RecordingSink>(rec_tx, true), std::move(rx), 1h));
    tx.send(join());
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(tx.send(join())); // the outgoing queue's receiver went with the writer
}

sig::detail::Frame text(std::string s) {
    return {{}, true, std::move(s)};
}
sig::detail::Frame binary(std::string s) {
    return {{}, false, std::move(s)};
}

TEST(Reader, DeliversServerMessagesAndDropsTheRestThenCloses) {
    auto [tx, rx] = sorventil::unbounded<ServerMsg>();
    const std::string left = R"({"t":"peer-left","user_id":"bob"})";
    std::vector<sig::detail::Frame> frames{
        text("{}"),
        text("not json"),
        binary(left), // a binary frame is dropped even when its bytes would read
        text(R"({"t":"peer-left"})"),
        text(left),
        text(R"({"t":"roster","peers":[{"user_id":"a","name":"A"},{"user_id":"b"}]})"),
        text(R"(["ptt","carol",true])"),
    };
    auto done = start(sig::signaling_reader(std::make_shared<ScriptedSource>(frames, true), std::move(tx)));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    auto a = rx.recv_blocking();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, ServerMsg(ServerMsg::PeerLeft{"bob"}));
    auto b = rx.recv_blocking();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, ServerMsg(ServerMsg::Ptt{"carol", true}));
    // The reader held the only sender: after the queued messages the queue reports closed.
    EXPECT_FALSE(rx.recv_blocking());
}

TEST(Reader, EndsAtTheNextMessageOnceTheCallerIsGone) {
    auto [tx, rx] = sorventil::unbounded<ServerMsg>();
    auto source = std::make_shared<ScriptedSource>(std::vector{text(R"({"t":"rekey","by":"x"})")}, false);
    rx = {};
    auto done = start(sig::signaling_reader(source, std::move(tx)));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

} // namespace
