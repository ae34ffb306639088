// The network self-test.

#include "sorventil/selfcheck.hpp"

#include "sorventil/signaling.hpp"

#include "gathering.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace sorventil::selfcheck {

namespace {
constexpr int reply_rounds = 40;
constexpr auto reply_round = std::chrono::milliseconds(200);
// The loopback gives its verdict within this time, as the page promises. Each side's gathering
// is cut short: the stack never reports its end when the STUN server's name does not resolve
// (offline), and the host candidates found by then are in the description all the same. A STUN
// server that does not answer costs the stack about 2.5 s, so a reachable one is never cut.
constexpr auto loopback_budget = std::chrono::seconds(10);
constexpr auto gathering_limit = std::chrono::seconds(3);

const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
const std::uint8_t pong[] = {'p', 'o', 'n', 'g'};

// The handlers and the waiting coroutine share this through a shared_ptr, so a late message still
// finds its flags alive. The flags are atomic because handlers may run on another thread than the
// waiter.
struct Shared {
    std::atomic<bool> answerer_received{false};
    std::atomic<bool> offerer_received{false};
    // The channel the answerer was handed; kept here so that it lives as long as the run.
    std::mutex m;
    std::shared_ptr<rtc::DataChannel> answerer_channel;
};

asio::awaitable<void> close_all(std::shared_ptr<rtc::PeerConnection> offerer,
                                std::shared_ptr<rtc::PeerConnection> answerer) {
    if (offerer)
        co_await offerer->close();
    if (answerer)
        co_await answerer->close();
}

// Handlers of both sides: the answerer replies "pong" to whatever arrives; the offerer sends
// "ping" once its channel opens.
Result<std::shared_ptr<rtc::DataChannel>> wire(rtc::PeerConnection& offerer, rtc::PeerConnection& answerer,
                                               const std::shared_ptr<Shared>& shared) {
    answerer.on_data_channel([shared](std::shared_ptr<rtc::DataChannel> ch) {
        std::weak_ptr<rtc::DataChannel> weak = ch;
        ch->on_message([shared, weak](rtc::Message) {
            shared->answerer_received = true;
            if (auto c = weak.lock())
                (void)c->send_binary(pong);
        });
        std::lock_guard lk(shared->m);
        shared->answerer_channel = std::move(ch);
    });
    // The channel has to exist before create_offer, or the offer would carry no data section to
    // negotiate.
    auto channel = offerer.create_data_channel("selfcheck");
    if (!channel)
        return channel;
    // The open handler is stored in the channel itself, so a strong reference here would keep the
    // channel alive through its own handler.
    std::weak_ptr<rtc::DataChannel> weak = *channel;
    (*channel)->on_message([shared](rtc::Message) { shared->offerer_received = true; });
    (*channel)->on_open([weak] {
        if (auto c = weak.lock())
            (void)c->send_binary(ping);
    });
    return channel;
}

asio::awaitable<void> wait_for_reply(std::shared_ptr<Shared> shared, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int round = 0; round < reply_rounds && !shared->offerer_received && Clock::now() < deadline;
         ++round) {
        timer.expires_after(reply_round);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Until gathering has completed (or the connection went), or until the gathering limit or the
// deadline of the whole loopback, whichever comes first.
asio::awaitable<void> wait_gathered(Receiver<bool>& gathered, Clock::time_point deadline) {
    co_await await_gathering(gathered, std::min(Clock::now() + gathering_limit, deadline));
}

asio::awaitable<Result<Loopback>> negotiate(rtc::PeerConnection& offerer, rtc::PeerConnection& answerer,
                                            std::shared_ptr<Shared> shared) {
    const auto deadline = Clock::now() + loopback_budget;
    auto channel = wire(offerer, answerer, shared);
    if (!channel)
        co_return std::move(channel).error();

    auto offer_gathered = offerer.gathering_complete();
    auto offer = co_await offerer.create_offer();
    if (!offer)
        co_return std::move(offer).error();
    if (auto r = co_await offerer.set_local_description(*offer); !r)
        co_return std::move(r).error();
    co_await wait_gathered(offer_gathered, deadline);
    auto local_offer = offerer.local_description();
    if (!local_offer)
        co_return Error{"no local offer"};

    if (auto r = co_await answerer.set_remote_description(*local_offer); !r)
        co_return std::move(r).error();
    auto answer_gathered = answerer.gathering_complete();
    auto answer = co_await answerer.create_answer();
    if (!answer)
        co_return std::move(answer).error();
    if (auto r = co_await answerer.set_local_description(*answer); !r)
        co_return std::move(r).error();
    co_await wait_gathered(answer_gathered, deadline);
    auto local_answer = answerer.local_description();
    if (!local_answer)
        co_return Error{"no local answer"};

    if (auto r = co_await offerer.set_remote_description(*local_answer); !r)
        co_return std::move(r).error();
    Loopback out;
    out.stun = sdp_has_srflx(*local_offer) || sdp_has_srflx(*local_answer);

    co_await wait_for_reply(shared, deadline);
    out.can_send = shared->answerer_received;
    out.can_receive = shared->offerer_received;
    (void)*channel; // the offerer's channel lives until here
    co_return out;
}
} // namespace

// With only signaling and stun set, the result is
// {"signaling":true,"can_send":false,"can_receive":false,"stun":true}. All values are booleans, so
// nothing needs escaping.
std::string to_json(const SelfCheck& c) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"signaling\":") + b(c.signaling) + ",\"can_send\":" + b(c.can_send) +
           ",\"can_receive\":" + b(c.can_receive) + ",\"stun\":" + b(c.stun) + "}";
}

rtc::Configuration config() {
    rtc::Configuration c;
    c.ice_servers.push_back(rtc::IceServer{{rtc::stun_url()}, "", ""});
    return c;
}

// A server-reflexive candidate is an address learned from a STUN server, so finding one in the SDP
// shows that the server answered.
bool sdp_has_srflx(const rtc::SessionDescription& d) {
    return d.sdp().find("typ srflx") != std::string::npos;
}

asio::awaitable<Result<Loopback>> webrtc_loopback() {
    auto api = rtc::build_api();
    if (!api)
        co_return std::move(api).error();
    auto offerer = (*api)->new_peer_connection(config());
    if (!offerer)
        co_return std::move(offerer).error();
    auto answerer = (*api)->new_peer_connection(config());
    if (!answerer) {
        // The offerer already exists at this point and is closed before the error is returned;
        // close_all skips the null side.
        co_await close_all(*offerer, nullptr);
        co_return std::move(answerer).error();
    }
    auto shared = std::make_shared<Shared>();
    auto r = co_await negotiate(**offerer, **answerer, shared);
    // Both ends are closed whether the negotiation succeeded or failed, and its result is passed
    // on afterwards.
    co_await close_all(*offerer, *answerer);
    co_return r;
}

asio::awaitable<SelfCheck> run(std::string url) {
    // OpenSSL sets itself up on first use, once per process; the probe needs nothing installed.
    SelfCheck out;
    {
        auto link = co_await signaling::connect(std::move(url), std::nullopt);
        out.signaling = link.ok();
        // Both ends go at once: nothing is queued, so no message reaches the server.
    }
    auto loop = co_await webrtc_loopback();
    // A failed loopback leaves these three flags at their initial values and its error text is not
    // passed on. The signaling result stands on its own.
    if (loop) {
        out.can_send = loop->can_send;
        out.can_receive = loop->can_receive;
        out.stun = loop->stun;
    }
    co_return out;
}

} // namespace sorventil::selfcheck
