// Peer connection operations. The stack answers through promises on its own thread; each promise
// reply is turned into an item on a queue that the calling task awaits, so nothing ever blocks on
// a promise.

#include "media_path.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorventil::rtc {

namespace {
using Reply = Result<gst::Structure>;

void on_promise(GstPromise* promise, gpointer data) {
    auto tx = gst::unbox<Sender<Reply>>(data);
    // Called once the promise has left the pending state, so this does not wait.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        tx.send(Error{"the connection dropped the operation"});
        return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* err = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        tx.send(Error{err ? err->message : "operation failed"});
        if (err)
            g_error_free(err);
        return;
    }
    tx.send(gst::Structure(reply ? gst_structure_copy(reply) : nullptr));
}

// Emits an action signal that takes a promise as its last argument and awaits the reply.
template <class... Args>
asio::awaitable<Reply> with_promise(GstElement* webrtc, const char* signal, Args... args) {
    auto [tx, rx] = unbounded<Reply>();
    GstPromise* p = gst_promise_new_with_change_func(on_promise, gst::box(std::move(tx)),
                                                     &gst::unbox_free_notify<Sender<Reply>>);
    g_signal_emit_by_name(webrtc, signal, args..., p);
    gst_promise_unref(p);
    auto r = co_await rx.recv();
    if (!r)
        co_return Error{"the connection dropped the operation"};
    co_return std::move(*r);
}

asio::awaitable<Result<SessionDescription>> create_sdp(std::shared_ptr<PeerConnection::State> s,
                                                       const char* signal, const char* field) {
    {
        std::lock_guard lk(s->m);
        if (s->closed)
            co_return Error{"connection is closed"};
    }
    auto r = co_await with_promise(s->webrtc, signal, static_cast<GstStructure*>(nullptr));
    if (!r)
        co_return std::move(r).error();
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*r || !gst_structure_get(r->get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        !desc)
        co_return Error{std::string("the stack gave no ") + field};
    gst::Desc owned(desc);
    co_return sdp::from_gst(desc);
}

asio::awaitable<Result<void>> set_desc(std::shared_ptr<PeerConnection::State> s, const char* signal,
                                       gst::Desc desc) {
    {
        std::lock_guard lk(s->m);
        if (s->closed)
            co_return Error{"connection is closed"};
    }
    auto r = co_await with_promise(s->webrtc, signal, desc.get());
    if (!r)
        co_return std::move(r).error();
    co_return Result<void>{};
}
} // namespace

PeerConnection::PeerConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}

PeerConnection::~PeerConnection() {
    // Release without waiting: stopping the pipeline blocks, and we may be on a stack thread. It
    // runs on the blocking pool, never on the runtime's workers.
    if (s_)
        asio::post(blocking_pool(), [s = std::move(s_), t = teardown_token()]() mutable {
            s->shutdown();
            s.reset(); // the pipeline's own teardown, if this was the last reference, holds a token now
            t.reset();
        });
}

Result<void> PeerConnection::add_track(const std::shared_ptr<LocalTrack>& track) {
    if (!track)
        return Error{"no track"};
    if (track->codec().mime_type != "audio/opus")
        return Error{"unsupported codec " + track->codec().mime_type};
    std::lock_guard lk(s_->m);
    if (s_->closed)
        return Error{"connection is closed"};
    if (s_->track)
        return Error{"the connection has a track already"};
    // The send branch is linked later, once we know whether we offer (our payload type) or answer
    // (the offer's payload type: the stack pairs the offered section with a branch of exactly that
    // type, and would otherwise make a receive-only transceiver and never send).
    s_->track = track;
    return {};
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
    {
        std::lock_guard lk(s_->m);
        if (s_->closed)
            return Error{"connection is closed"};
    }
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(s_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch)
        return Error{"the stack refused to create data channel " + label};
    auto cs = DataChannel::State::wrap(ch);
    g_object_unref(ch);
    s_->track_channel(cs);
    return std::make_shared<DataChannel>(cs);
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_offer() {
    if (auto r = s_->link_send_branch(96); !r)
        co_return std::move(r).error();
    co_return co_await create_sdp(s_, "create-offer", "offer");
}

asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
    co_return co_await create_sdp(s_, "create-answer", "answer");
}

asio::awaitable<Result<void>> PeerConnection::set_local_description(SessionDescription d) {
    gst::Desc desc = sdp::to_gst(d);
    if (!desc)
        co_return Error{"invalid SDP"};
    co_return co_await set_desc(s_, "set-local-description", std::move(desc));
}

asio::awaitable<Result<void>> PeerConnection::set_remote_description(SessionDescription d) {
    auto m = sdp::parse(d.sdp());
    if (!m)
        co_return std::move(m).error();
    bool has_track = false;
    {
        std::lock_guard lk(s_->m);
        has_track = s_->track != nullptr;
    }
    // Refused before the stack sees any of it: applied, it would take the description and stay silent,
    // and the connection could not take the right one afterwards.
    if (has_track)
        if (auto r = sdp::check_audio(m->get()); !r)
            co_return std::move(r).error();
    if (d.type() == SdpType::offer) {
        if (auto r = s_->link_send_branch(sdp::offered_opus_payload(m->get()).value_or(96)); !r)
            co_return std::move(r).error();
    }
    if (s_->media)
        s_->media->set_receive_payload(sdp::offered_opus_payload(m->get()).value_or(-1));
    sdp::unify_bundle_credentials(m->get());
    if (!stack_can_look_up_names())
        sdp::drop_hidden_hosts(m->get());
    const auto media_lines = gst_sdp_message_medias_len(m->get());
    gst::Desc desc(gst_webrtc_session_description_new(
        d.type() == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, m->release()));
    auto r = co_await set_desc(s_, "set-remote-description", std::move(desc));
    if (r) {
        std::lock_guard lk(s_->m);
        s_->remote_media_lines = media_lines;
    }
    co_return r;
}

Result<void> PeerConnection::add_ice_candidate(const IceCandidateInit& c) {
    {
        std::lock_guard lk(s_->m);
        if (s_->closed)
            return Error{"connection is closed"};
        // Only a media line the remote description has: the stack is not trusted with others.
        if (s_->remote_media_lines && c.sdp_mline_index.value_or(0) >= *s_->remote_media_lines)
            return Error{"candidate for a media line the remote description does not have"};
    }
    if (c.candidate.empty())
        return {}; // end of candidates: nothing to tell the stack
    if (sdp::names_hidden_host(c.candidate) && !stack_can_look_up_names())
        return {}; // see stack_can_look_up_names
    // Without the prefix the stack turns the candidate into nothing.
    const std::string line = c.candidate.starts_with("candidate:") ? c.candidate : "candidate:" + c.candidate;
    g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", static_cast<guint>(c.sdp_mline_index.value_or(0)),
                          line.c_str());
    return {};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(s_->webrtc, "local-description", &desc, nullptr);
    if (!desc)
        return std::nullopt;
    gst::Desc owned(desc);
    return sdp::from_gst(desc);
}

Receiver<bool> PeerConnection::gathering_complete() {
    auto [tx, rx] = unbounded<bool>();
    std::lock_guard lk(s_->m);
    if (s_->gathering_done)
        tx.send(true);
    else if (!s_->closed)
        s_->gathering_waiters.push_back(std::move(tx));
    return std::move(rx);
}

void PeerConnection::on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> fn) {
    std::lock_guard lk(s_->m);
    if (!s_->closed)
        s_->candidate_fn = std::move(fn);
}

void PeerConnection::on_connection_state_change(std::function<void(ConnectionState)> fn) {
    std::lock_guard lk(s_->m);
    if (!s_->closed)
        s_->state_fn = std::move(fn);
}

void PeerConnection::on_track(std::function<void(std::shared_ptr<RemoteTrack>)> fn) {
    std::lock_guard lk(s_->m);
    if (!s_->closed)
        s_->track_fn = std::move(fn);
}

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
    std::lock_guard lk(s_->m);
    if (!s_->closed)
        s_->channel_fn = std::move(fn);
}

ConnectionState PeerConnection::connection_state() const {
    return s_->conn_state.load();
}

std::optional<CandidatePair> PeerConnection::selected_candidate_pair() const {
    std::lock_guard lk(s_->m);
    return s_->pair;
}

ByteCounts PeerConnection::bytes() const {
    return {s_->counters->sent.load(), s_->counters->received.load()};
}

void PeerConnection::keep_alive() {
    if (s_->media)
        s_->media->keep_alive();
}

LinkHeard PeerConnection::heard() const {
    return s_->media ? s_->media->heard() : LinkHeard{};
}

asio::awaitable<void> PeerConnection::close() {
    auto s = s_;
    // Closing the channels first tells the peer at once; stopping the pipeline alone leaves its
    // side waiting for a timeout. The reset needs a moment on the wire before we stop.
    std::vector<std::shared_ptr<DataChannel::State>> chans;
    {
        std::lock_guard lk(s->m);
        if (!s->closed)
            for (auto& w : s->channels)
                if (auto c = w.lock())
                    chans.push_back(std::move(c));
    }
    bool any_open = false;
    for (auto& c : chans) {
        bool open = false;
        {
            std::lock_guard lk(c->m);
            open = c->open;
        }
        if (open) { // not under the lock: the stack may report the close right away
            any_open = true;
            gst_webrtc_data_channel_close(c->ch.get());
        }
    }
    if (any_open) {
        asio::steady_timer t(runtime().get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
    }
    // Stopping blocks until the stack's threads have stopped. The job is named first: GCC 12 may
    // destroy a temporary inside a co_await twice.
    auto job = [s] { s->shutdown(); };
    co_await run_blocking(std::move(job));
}

asio::awaitable<void> PeerConnection::stop() {
    auto job = [s = s_] { s->shutdown(); };
    co_await run_blocking(std::move(job));
}

} // namespace sorventil::rtc
