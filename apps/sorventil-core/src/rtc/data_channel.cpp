// Data channels: stack signals turned into our handlers, with "open" delivered exactly once.

#include "state.hpp"

#include <cstring>

namespace sorventil::rtc {

namespace {
using Weak = std::weak_ptr<DataChannel::State>;

// These callbacks hold only a weak pointer, so a connected signal does not keep the State alive,
// and one that arrives after its end is ignored. A successful lock() keeps the State alive until
// the call returns.
void on_open_sig(GstWebRTCDataChannel*, gpointer data) {
    if (auto s = gst::unbox<Weak>(data).lock())
        s->opened();
}
void on_close_sig(GstWebRTCDataChannel*, gpointer data) {
    if (auto s = gst::unbox<Weak>(data).lock())
        s->closed();
}
// An error ends the channel just as a close does; if both signals come, close_fired lets only the
// first one through.
void on_error_sig(GstWebRTCDataChannel*, GError*, gpointer data) {
    if (auto s = gst::unbox<Weak>(data).lock())
        s->closed();
}
void on_string_sig(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    if (auto s = gst::unbox<Weak>(data).lock()) {
        Message m;
        if (str)
            m.data.assign(reinterpret_cast<const std::uint8_t*>(str),
                          reinterpret_cast<const std::uint8_t*>(str) + std::strlen(str));
        s->received(std::move(m));
    }
}
void on_data_sig(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    if (auto s = gst::unbox<Weak>(data).lock()) {
        Message m;
        m.binary = true;
        if (bytes) {
            gsize n = 0;
            auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
            m.data.assign(p, p + n);
        }
        s->received(std::move(m));
    }
}

// Each connection gets its own boxed weak pointer, which GLib frees through unbox_free when the
// handler goes away.
template <class F> gulong connect(GstWebRTCDataChannel* ch, const char* sig, F fn, const Weak& w) {
    return g_signal_connect_data(ch, sig, G_CALLBACK(fn), gst::box(w), &gst::unbox_free<Weak>,
                                 GConnectFlags{});
}
} // namespace

std::shared_ptr<DataChannel::State> DataChannel::State::wrap(GstWebRTCDataChannel* ch) {
    auto s = std::make_shared<State>();
    s->ch = gst::ref(ch);
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    s->label = label ? label : "";
    g_free(label);
    Weak w = s;
    s->handler_ids = {
        connect(ch, "on-open", on_open_sig, w),         connect(ch, "on-close", on_close_sig, w),
        connect(ch, "on-error", on_error_sig, w),       connect(ch, "on-message-string", on_string_sig, w),
        connect(ch, "on-message-data", on_data_sig, w),
    };
    // The answering side gets its channels already open, and "on-open" may or may not follow.
    GstWebRTCDataChannelState st{};
    // Read after the signals are connected: the other order would miss an opening that falls
    // between the two. If both the signal and this check report it, open_fired keeps the handler
    // to one call.
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        s->opened();
    return s;
}

// If no handler is set yet, only open is recorded, and on_open() makes the call later. An opening
// reported after the close is ignored.
void DataChannel::State::opened() {
    std::function<void()> fn;
    {
        std::lock_guard lk(m);
        if (close_fired)
            return;
        open = true;
        if (open_fired || !open_fn)
            return;
        open_fired = true;
        // A copy, so closed() may clear open_fn while the handler runs. The call is made after the
        // lock is released, which lets the handler use methods that take m, such as is_open().
        fn = open_fn;
    }
    fn();
}

// Final: once close_fired is set, opened() and received() do nothing. Clearing the handlers
// releases what they captured, and messages still waiting in early are dropped.
void DataChannel::State::closed() {
    std::function<void()> fn;
    {
        std::lock_guard lk(m);
        open = false;
        if (close_fired)
            return;
        close_fired = true;
        fn = std::move(close_fn);
        close_fn = nullptr;
        open_fn = nullptr;
        message_fn = nullptr;
        early.clear();
    }
    if (fn)
        fn();
}

void DataChannel::State::received(Message msg) {
    std::function<void(Message)> fn;
    {
        std::lock_guard lk(m);
        if (close_fired)
            return;
        // Without a handler the message waits in early. That is also the case while on_message()
        // is working through the queue, which keeps later messages behind earlier ones.
        if (!message_fn) {
            early.push_back(std::move(msg));
            return;
        }
        fn = message_fn;
    }
    fn(std::move(msg));
}

// Clearing the ids makes a second call harmless. The close handler is not called from here.
void DataChannel::State::disconnect() {
    for (gulong id : handler_ids)
        g_signal_handler_disconnect(ch.get(), id);
    handler_ids.clear();
}

DataChannel::DataChannel(std::shared_ptr<State> s) : s_(std::move(s)) {}

DataChannel::~DataChannel() {
    if (s_)
        s_->disconnect();
}

const std::string& DataChannel::label() const {
    return s_->label;
}

bool DataChannel::is_open() const {
    std::lock_guard lk(s_->m);
    return s_->open;
}

Result<void> DataChannel::send_text(std::string_view text) {
    if (text.empty())
        return Error{"refusing to send an empty message"};
    if (text.size() > max_message_size)
        return Error{"message too large"};
    // Only a snapshot: the channel may close right after it, and a failure then comes back as the
    // stack's error below.
    if (!is_open())
        return Error{"data channel is not open"};
    const std::string copy(text); // the stack wants a terminated string
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(s_->ch.get(), copy.c_str(), &err)) {
        Error e{err ? err->message : "send failed"};
        if (err)
            g_error_free(err);
        return e;
    }
    return {};
}

Result<void> DataChannel::send_binary(std::span<const std::uint8_t> data) {
    if (data.empty())
        return Error{"refusing to send an empty message"};
    if (data.size() > max_message_size)
        return Error{"message too large"};
    if (!is_open())
        return Error{"data channel is not open"};
    // GLib copies the data here, so the caller's span need not outlive the call; our reference is
    // dropped whether or not the send succeeds.
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(s_->ch.get(), bytes, &err);
    g_bytes_unref(bytes);
    if (!ok) {
        Error e{err ? err->message : "send failed"};
        if (err)
            g_error_free(err);
        return e;
    }
    return {};
}

// Stores fn for opened() if the channel is not open yet, and otherwise calls it at once on the
// caller's thread. After a close, or once an open handler has fired, fn is discarded.
void DataChannel::on_open(std::function<void()> fn) {
    {
        std::lock_guard lk(s_->m);
        if (s_->open_fired || s_->close_fired)
            return;
        if (!s_->open) {
            s_->open_fn = std::move(fn);
            return;
        }
        // Set under the lock before the call, so an opened() on another thread cannot fire as
        // well.
        s_->open_fired = true;
    }
    fn();
}

void DataChannel::on_message(std::function<void(Message)> fn) {
    std::deque<Message> early;
    {
        std::lock_guard lk(s_->m);
        if (s_->close_fired)
            return;
        early.swap(s_->early);
        if (early.empty()) {
            s_->message_fn = std::move(fn);
            return;
        }
    }
    // Deliver what came early, then install the handler; anything arriving meanwhile queues up.
    for (;;) {
        for (auto& msg : early)
            fn(std::move(msg));
        early.clear();
        std::lock_guard lk(s_->m);
        // The empty test and the installation share one lock, so no message can fall between them.
        // With m1 and m2 queued and m3 arriving meanwhile, the second pass delivers m3, finds the
        // queue empty and installs fn. After a close, nothing is installed.
        if (s_->early.empty()) {
            if (!s_->close_fired)
                s_->message_fn = std::move(fn);
            return;
        }
        early.swap(s_->early);
    }
}

// Unlike on_open(), a late registration is not dropped: if the channel has already closed, fn runs
// at once on the caller's thread, outside the lock.
void DataChannel::on_close(std::function<void()> fn) {
    {
        std::lock_guard lk(s_->m);
        if (!s_->close_fired) {
            s_->close_fn = std::move(fn);
            return;
        }
    }
    fn(); // ended before anyone listened
}

} // namespace sorventil::rtc
