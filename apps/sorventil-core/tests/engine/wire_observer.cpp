/*
 * Runs the observer as a single coroutine that watches three queues: the stop signal, the events
 * its control channels report, and the messages of the signalling server. Offers and candidates
 * change the peer map, which is touched by that coroutine alone and so needs no lock. Connection
 * callbacks instead write what arrives into a shared record under its mutex, and the accessors
 * that a test calls copy out of it under the same mutex. The constructor starts the coroutine; the
 * destructor stops it and waits, because it works on members of this object.
 */
#include "wire_observer.hpp"

#include <gtest/gtest.h>

#include "tandrel/protocol/base64.hpp"

namespace engine_test {

WireObserver::WireObserver(std::string ws_url, std::string room, std::string id_)
    : id(std::move(id_)), crypto_(std::make_shared<PeerCrypto>(id)) {
    auto api = rtc::build_api();
    EXPECT_TRUE(api) << api.error().message;
    if (api)
        api_ = *api;
    // No value ever goes through this queue. The loop in run looks only at whether it is closed,
    // so dropping the sender is the whole stop signal.
    auto [stop_tx, stop_rx] = unbounded<int>();
    stop_ = std::move(stop_tx);
    task_ = asio::co_spawn(task_executor(), run(std::move(ws_url), std::move(room), std::move(stop_rx)),
                           asio::use_future);
}

WireObserver::~WireObserver() {
    // Overwriting the sender closes the queue. This has to come before the wait, or run would keep
    // looping and the wait would not end.
    stop_ = Sender<int>();
    task_.wait();
}

asio::awaitable<void> WireObserver::run(std::string ws_url, std::string room, Receiver<int> stop) {
    auto link = co_await signaling::connect(ws_url, std::nullopt);
    if (!link) {
        ADD_FAILURE() << "observer: " << link.error().message;
        co_return;
    }
    to_server_ = link->tx;
    (void)to_server_.send(proto::ClientMsg::Join{room, id, "Observer", std::nullopt});
    // All three queues share one waker, so a single wait covers whichever of them changes first.
    auto waker = std::make_shared<Waker>();
    link->rx.set_waker(waker);
    stop.set_waker(waker);
    events_.second.set_waker(waker);
    for (;;) {
        if (stop.try_recv().closed)
            break;
        while (auto ev = events_.second.try_recv().item) {
            std::lock_guard lk(seen_m_);
            seen_.push_back(std::move(*ev));
        }
        auto p = link->rx.try_recv();
        if (p.closed)
            break;
        if (!p.item) {
            // A wake does not say which queue changed, so the loop starts over and looks at all
            // three again.
            co_await waker->wait();
            continue;
        }
        if (auto* o = std::get_if<proto::ServerMsg::Offer>(&p.item->v)) {
            auto from = o->from;
            auto sdp = o->sdp;
            // The whole negotiation is awaited here, so a candidate queued behind this offer is
            // looked at only after on_offer has returned.
            co_await on_offer(std::move(from), std::move(sdp));
        } else if (auto* i = std::get_if<proto::ServerMsg::Ice>(&p.item->v)) {
            on_ice(i->from, i->candidate);
        }
    }
    for (auto& [peer, conn] : peers_)
        co_await conn.pc->close();
    peers_.clear();
    to_server_ = Sender<proto::ClientMsg>();
}

asio::awaitable<void> WireObserver::on_offer(std::string from, std::string sdp) {
    // A repeated offer from the same peer replaces its connection; the old entry goes with its
    // queued candidates and its remote_set flag.
    if (auto it = peers_.find(from); it != peers_.end()) {
        co_await it->second.pc->close();
        peers_.erase(it);
    }
    rtc::Configuration cfg{{rtc::IceServer{{rtc::stun_url()}, "", ""}}, rtc::IceTransportPolicy::all};
    auto made = api_->new_peer_connection(cfg);
    if (!made) {
        ADD_FAILURE() << made.error().message;
        co_return;
    }
    auto pc = *made;
    (void)pc->add_track(rtc::local_track());
    // The handlers are installed before any description is set, so that no candidate, track or
    // channel can turn up unheard. They capture copies and shared pointers, never this.
    pc->on_local_candidate([out = to_server_, from](std::optional<rtc::IceCandidateInit> c) {
        if (c)
            (void)out.send(proto::ClientMsg::Ice{from, mesh::local_candidate_json(*c)});
    });
    pc->on_track([rec = rec_, from](std::shared_ptr<rtc::RemoteTrack> t) {
        // The values are passed as parameters because these live in the coroutine's frame.
        // Captures would live in the temporary lambda, which is gone by the time the coroutine
        // resumes.
        spawn([](std::shared_ptr<Record> rec, std::shared_ptr<rtc::RemoteTrack> t,
                 std::string from) -> asio::awaitable<void> {
            for (;;) {
                auto packet = co_await t->read();
                if (!packet)
                    break;
                // Taken after the await and released at the end of the pass, so the mutex is never
                // held while the coroutine is suspended.
                std::lock_guard lk(rec->m);
                rec->payloads[from].push_back(std::move(packet->payload));
            }
        }(rec, std::move(t), from));
    });
    pc->on_data_channel([rec = rec_, from, events = events_.first, chan = chan_,
                         crypto = crypto_](std::shared_ptr<rtc::DataChannel> ch) {
        {
            std::lock_guard lk(rec->m);
            rec->channels[from] = ch;
        }
        std::weak_ptr<rtc::DataChannel> weak = ch;
        mesh::CtrlSend send = [weak](std::string text) {
            if (auto c = weak.lock())
                (void)c->send_text(text);
        };
        ch->on_open([from, send, chan, crypto] { mesh::on_ctrl_open(from, send, *chan, *crypto); });
        ch->on_message([rec, from, send, events, chan, crypto](rtc::Message m) {
            {
                // The text is recorded as it came, before the handler opens it, so a sealed
                // message is kept in its sealed form. Counting does not depend on keep_control.
                std::lock_guard lk(rec->m);
                ++rec->control_count[from];
                if (rec->keep_control)
                    rec->control[from].emplace_back(m.text());
            }
            mesh::on_ctrl_message(from, m.text(), send, events, *chan, *crypto);
        });
    });
    auto& peer = peers_[from];
    peer.pc = pc;
    auto desc = rtc::SessionDescription::parse_offer(std::move(sdp));
    if (!desc) {
        ADD_FAILURE() << desc.error().message;
        co_return;
    }
    auto set = co_await pc->set_remote_description(std::move(*desc));
    EXPECT_TRUE(set) << set.error().message;
    peer.remote_set = true;
    for (const auto& text : peer.early_ice)
        if (auto init = rtc::candidate_from_json(text))
            (void)pc->add_ice_candidate(*init);
    peer.early_ice.clear();
    auto answer = co_await pc->create_answer();
    if (!answer) {
        ADD_FAILURE() << answer.error().message;
        co_return;
    }
    auto local = co_await pc->set_local_description(*answer);
    EXPECT_TRUE(local);
    (void)to_server_.send(proto::ClientMsg::Answer{from, answer->sdp()});
}

void WireObserver::on_ice(const std::string& from, const std::string& candidate) {
    auto it = peers_.find(from);
    // A candidate from a sender that has no entry, thus before its first offer, is dropped.
    if (it == peers_.end())
        return;
    if (!it->second.remote_set) {
        it->second.early_ice.push_back(candidate);
        return;
    }
    if (auto init = rtc::candidate_from_json(candidate))
        (void)it->second.pc->add_ice_candidate(*init);
}

std::vector<Bytes> WireObserver::payloads(const std::string& peer) {
    std::lock_guard lk(rec_->m);
    return rec_->payloads[peer];
}

std::vector<std::string> WireObserver::control(const std::string& peer) {
    std::lock_guard lk(rec_->m);
    return rec_->control[peer];
}

std::vector<MeshEvent> WireObserver::events() {
    std::lock_guard lk(seen_m_);
    return seen_;
}

// Wraps the sealed bytes as base64 in an enc message. The result is false if sealing fails, if no
// channel from the peer has been recorded, or if the send fails.
bool WireObserver::send_sealed(const std::string& peer, const proto::CtrlMsg& msg) {
    const std::string text = proto::write_ctrl_msg(msg);
    auto sealed =
        crypto_->seal(peer, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!sealed)
        return false;
    std::shared_ptr<rtc::DataChannel> ch;
    {
        // The lock covers just the copy of the pointer; an unknown peer yields null, which is
        // checked below. Sending happens outside the lock.
        std::lock_guard lk(rec_->m);
        ch = rec_->channels[peer];
    }
    if (!ch)
        return false;
    return ch->send_text(proto::write_ctrl_msg(proto::CtrlMsg::Enc{proto::base64_encode(*sealed)})).ok();
}

std::size_t WireObserver::control_count(const std::string& peer) {
    std::lock_guard lk(rec_->m);
    return rec_->control_count[peer];
}

void WireObserver::keep_control(bool keep) {
    std::lock_guard lk(rec_->m);
    rec_->keep_control = keep;
}

bool WireObserver::send_plain(const std::string& peer, const std::string& text) {
    std::shared_ptr<rtc::DataChannel> ch;
    {
        std::lock_guard lk(rec_->m);
        if (auto it = rec_->channels.find(peer); it != rec_->channels.end())
            ch = it->second;
    }
    return ch && ch->send_text(text).ok();
}

} // namespace engine_test
