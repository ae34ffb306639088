// The control channel between two participants: handshake, channel announcements, chat and room keys.
//
// Nothing received here is ever answered with an error: whatever is malformed, oversized, of the
// wrong length or fails to open is dropped and the channel stays open.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include "sorventil/mesh.hpp"
#include "tandrel/protocol/base64.hpp"

namespace sorventil::mesh {

namespace proto = tandrel::protocol;

namespace {

// Joins several lambdas into one visitor for std::visit, where an exact parameter type wins over a
// generic `const auto&`. A visit without a generic arm, as in dispatch_inner, stops compiling when
// the variant gains a type that no arm takes.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// A failed queue means the engine task has ended; there is nobody left to tell.
void report(const Sender<MeshEvent>& events, MeshEvent ev) {
    (void)events.send(std::move(ev));
}

// The receive budget of one control channel (kCtrlBurst, kCtrlPerSecond).
class CtrlBudget {
public:
    // A token bucket: the time since the last call refills it, up to kCtrlBurst, and a passed
    // message costs one token. A refused one costs nothing and the fraction stays: at 0.4 tokens a
    // message is refused, and once 0.6 more have come in the next one passes and leaves 0.
    bool take() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lk(m_);
        const std::chrono::duration<double> since = now - last_;
        last_ = now;
        tokens_ = std::min(kCtrlBurst, tokens_ + since.count() * kCtrlPerSecond);
        if (tokens_ < 1)
            return false;
        tokens_ -= 1;
        return true;
    }

private:
    std::mutex m_;
    // Starts full, so the messages both sides send as soon as the channel opens are not held
    // against the peer.
    double tokens_ = kCtrlBurst;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Gives exactly N bytes or nothing; a wrong length is neither cut nor padded. The decoded buffer
// is wiped because it may hold a room key, and wiping the returned array is left to the caller.
template <std::size_t N> std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
    auto bytes = proto::base64_decode(text);
    if (!bytes || bytes->size() != N)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    wipe_bytes(bytes->data(), bytes->size());
    return out;
}

// The answering side of the handshake. Only the length of x_pk is checked here; kem_pk goes to the
// crypto at whatever length it decoded to. Without a reply from the crypto nothing is sent and no
// Secure is reported.
void on_kem_hello(const std::string& peer, const proto::CtrlMsg::KemHello& m, const CtrlSend& send,
                  const Sender<MeshEvent>& events, PeerCrypto& crypto) {
    auto kem_pk = proto::base64_decode(m.kem_pk);
    auto x_pk = decode_exact<kX25519Bytes>(m.x_pk);
    if (!kem_pk || !x_pk)
        return;
    Hello hello{std::move(*kem_pk), *x_pk};
    auto reply = crypto.on_hello(peer, hello);
    if (!reply)
        return;
    // Must stay ahead of the report: Secure makes the engine send room keys, which the peer can
    // open only after it has this reply.
    send(proto::write_ctrl_msg(
        proto::CtrlMsg::KemReply{proto::base64_encode(reply->x_pk), proto::base64_encode(reply->kem_ct)}));
    report(events, MeshEvent::Secure{peer});
}

// The side that sent the hello finishes here. Nothing more goes over the wire; Secure is reported
// only if the crypto accepts the reply.
void on_kem_reply(const std::string& peer, const proto::CtrlMsg::KemReply& m, const Sender<MeshEvent>& events,
                  PeerCrypto& crypto) {
    auto x_pk = decode_exact<kX25519Bytes>(m.x_pk);
    auto kem_ct = proto::base64_decode(m.kem_ct);
    if (!x_pk || !kem_ct)
        return;
    if (crypto.on_reply(peer, Reply{*x_pk, std::move(*kem_ct)}))
        report(events, MeshEvent::Secure{peer});
}

// Opens a sealed message and hands the content to dispatch_inner rather than back to
// on_ctrl_message, so a handshake message or another Enc inside it is ignored and sealing never
// nests.
void on_enc(const std::string& peer, const proto::CtrlMsg::Enc& m, const Sender<MeshEvent>& events,
            ChanState& chan, PeerCrypto& crypto, const ChatGate& gate) {
    auto sealed = proto::base64_decode(m.data);
    if (!sealed)
        return;
    auto plain = crypto.open(peer, *sealed);
    if (!plain)
        return;
    auto inner =
        proto::read_ctrl_msg(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // The plaintext may hold a room key; it is not kept beyond this call.
    wipe_bytes(plain->data(), plain->size());
    if (!inner)
        return;
    dispatch_inner(peer, *inner, events, chan, gate);
    // The parsed message still holds the key as base64 text. It is wiped only after the dispatch,
    // which decodes the key from it.
    if (auto* rk = std::get_if<proto::CtrlMsg::RoomKey>(&inner->v))
        wipe_bytes(rk->key.data(), rk->key.size());
}

} // namespace

// Numbers the channels wired for a peer in rising order, so that first_time can tell a line of an
// earlier link from one of the current link. After forget the count begins anew.
std::uint64_t ChatSeen::new_link(const std::string& peer) {
    std::lock_guard lk(m_);
    return ++peers_[peer].first;
}

// False for a line that an earlier link already brought with the same ts and text, as when chat is
// resent after a reconnect. Repeats within one link all count as new. A match uses up its entry:
// if link 1 brought the same line twice, link 2 may repeat it twice unseen, and a third one is
// shown.
bool ChatSeen::first_time(const std::string& peer, std::uint64_t link, const proto::ChatMsg& chat) {
    const auto now = Clock::now();
    std::lock_guard lk(m_);
    auto& lines = peers_[peer].second;
    std::erase_if(lines, [&](const Line& l) { return now - l.at > kAge; });
    const auto again = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
        return l.link < link && l.ts == chat.ts && l.text == chat.text;
    });
    if (again != lines.end()) {
        lines.erase(again);
        return false;
    }
    // Lines are appended as they arrive, so the front is the oldest and makes room for the new
    // one.
    if (lines.size() >= kLines)
        lines.erase(lines.begin());
    lines.push_back(Line{link, chat.ts, chat.text, now});
    return true;
}

void ChatSeen::forget(const std::string& peer) {
    std::lock_guard lk(m_);
    peers_.erase(peer);
}

// Hands out a share, so the caller's channel stays alive even if set replaces it in the meantime.
std::shared_ptr<rtc::DataChannel> CtrlSlot::get() const {
    std::lock_guard lk(m_);
    return ch_;
}

void CtrlSlot::set(std::shared_ptr<rtc::DataChannel> ch) {
    std::shared_ptr<rtc::DataChannel> old;
    {
        std::lock_guard lk(m_);
        // Only the swap happens under the lock. Dropping the last share destroys the channel along
        // with its handlers, and that should not run while m_ is held.
        old = std::exchange(ch_, std::move(ch));
    }
    // `old` is released here, outside the lock.
}

// Acts on a message once any seal is off. Of the callers here only on_enc can bring a RoomKey, as
// on_ctrl_message drops one that comes unsealed. Handshake and Enc messages have empty arms
// because they count only on the outside.
void dispatch_inner(const std::string& peer, const proto::CtrlMsg& msg, const Sender<MeshEvent>& events,
                    ChanState& chan, const ChatGate& gate) {
    std::visit(Overloaded{
                   [&](const proto::CtrlMsg::Chat& m) {
                       // An empty gate lets everything through. The gate compares the full text;
                       // the cut comes after it.
                       if (!gate || gate(m.msg))
                           report(events, MeshEvent::Chat{peer, cut_chars(m.msg.text, kMaxChatChars)});
                   },
                   [&](const proto::CtrlMsg::Channel& m) {
                       auto name = cut_channel(m.name);
                       // Recorded before the event is queued, because the engine's handler relies
                       // on ChanState being up to date.
                       chan.set_peer(peer, name);
                       report(events, MeshEvent::PeerChannel{peer, std::move(name)});
                   },
                   [&](const proto::CtrlMsg::Channels& m) {
                       std::vector<std::string> names;
                       // Names beyond kMaxChannels are dropped and the first ones kept, which also
                       // bounds the reserve whatever the peer sends.
                       const std::size_t n = std::min(m.names.size(), kMaxChannels);
                       names.reserve(n);
                       for (std::size_t i = 0; i < n; ++i)
                           names.push_back(cut_channel(m.names[i]));
                       report(events, MeshEvent::Channels{std::move(names)});
                   },
                   [&](const proto::CtrlMsg::ChannelRemoved& m) {
                       report(events, MeshEvent::ChannelRemoved{cut_channel(m.name)});
                   },
                   [&](const proto::CtrlMsg::RoomKey& m) {
                       auto key = decode_exact<kKeyBytes>(m.key);
                       if (!key)
                           return;
                       // The sender is the peer of this channel, not a claim in the message;
                       // on_room_key checks it against the room authority.
                       MeshEvent::RoomKeyReceived ev{
                           peer, Key(std::span<const std::uint8_t, kKeyBytes>(*key)), m.gen};
                       wipe_bytes(key->data(), key->size());
                       report(events, std::move(ev));
                   },
                   [](const proto::CtrlMsg::KemHello&) {},
                   [](const proto::CtrlMsg::KemReply&) {},
                   [](const proto::CtrlMsg::Enc&) {},
               },
               msg.v);
}

// The hello goes out only if the crypto gives one for this peer. Our channel and the directory
// follow in either case and do not wait for the handshake.
void on_ctrl_open(const std::string& peer, const CtrlSend& send, ChanState& chan, PeerCrypto& crypto) {
    if (auto hello = crypto.begin(peer))
        send(proto::write_ctrl_msg(proto::CtrlMsg::KemHello{proto::base64_encode(hello->kem_pk),
                                                            proto::base64_encode(hello->x_pk)}));
    send(proto::write_ctrl_msg(proto::CtrlMsg::Channel{chan.mine()}));
    send(proto::write_ctrl_msg(proto::CtrlMsg::Channels{chan.dir()}));
}

void on_ctrl_message(const std::string& peer, std::string_view bytes, const CtrlSend& send,
                     const Sender<MeshEvent>& events, ChanState& chan, PeerCrypto& crypto,
                     const ChatGate& gate) {
    // Tested before parsing, so an oversized message costs no parse; one of exactly kMaxCtrlBytes
    // still passes.
    if (bytes.size() > kMaxCtrlBytes)
        return;
    auto msg = proto::read_ctrl_msg(bytes);
    if (!msg) {
        // Bytes that are no control message may still be a bare chat message, which goes through
        // the same gate and cut as the others.
        if (auto chat = proto::read_chat_msg(bytes); chat && (!gate || gate(*chat)))
            report(events, MeshEvent::Chat{peer, cut_chars(chat->text, kMaxChatChars)});
        return;
    }
    std::visit(Overloaded{
                   [&](const proto::CtrlMsg::KemHello& m) { on_kem_hello(peer, m, send, events, crypto); },
                   [&](const proto::CtrlMsg::KemReply& m) { on_kem_reply(peer, m, events, crypto); },
                   [&](const proto::CtrlMsg::Enc& m) { on_enc(peer, m, events, chan, crypto, gate); },
                   // A room key is accepted only sealed by the peer's session.
                   [](const proto::CtrlMsg::RoomKey&) {},
                   [&](const auto&) { dispatch_inner(peer, *msg, events, chan, gate); },
               },
               msg->v);
}

void send_ctrl(std::shared_ptr<rtc::DataChannel> ch, const proto::CtrlMsg& msg) {
    if (!ch)
        return;
    // The channel and the text are parameters, not captures: the lambda is a temporary that is
    // gone after this statement, while parameters live in the coroutine's frame. The text is
    // written before the spawn, so msg need not outlive the call.
    spawn([](std::shared_ptr<rtc::DataChannel> ch, std::string text) -> asio::awaitable<void> {
        (void)ch->send_text(text);
        co_return;
    }(std::move(ch), proto::write_ctrl_msg(msg)));
}

void wire_ctrl(std::string peer, const std::shared_ptr<CtrlSlot>& slot, std::shared_ptr<rtc::DataChannel> ch,
               Sender<MeshEvent> events, std::shared_ptr<ChanState> chan, std::shared_ptr<PeerCrypto> crypto,
               std::shared_ptr<ChatSeen> seen) {
    // The handlers live inside the channel, so they hold it only weakly; the slot keeps it alive.
    // They answer on the stack's thread, where a send only queues the message: that keeps the
    // kem-reply ahead of anything the engine sends once it has heard that the session is secure
    // (a room key sealed for a session the peer does not have yet would be lost).
    std::weak_ptr<rtc::DataChannel> weak = ch;
    CtrlSend send = [weak](std::string text) {
        if (auto ch = weak.lock())
            (void)ch->send_text(text);
    };
    ch->on_open([peer, chan, crypto, send] { on_ctrl_open(peer, send, *chan, *crypto); });
    ChatGate gate;
    if (seen)
        gate = [seen, peer, link = seen->new_link(peer)](const proto::ChatMsg& chat) {
            return seen->first_time(peer, link, chat);
        };
    // The last use of peer and events, hence the moves; the handlers above needed copies.
    // CtrlBudget holds a mutex and cannot be copied, so the handler keeps it by shared_ptr, and
    // copies of the handler draw on one budget.
    ch->on_message([peer = std::move(peer), events = std::move(events), chan, crypto, send,
                    gate = std::move(gate), budget = std::make_shared<CtrlBudget>()](rtc::Message m) {
        if (budget->take())
            on_ctrl_message(peer, m.text(), send, events, *chan, *crypto, gate);
    });
    // Last, so that whoever takes the channel from the slot finds its handlers in place.
    slot->set(std::move(ch));
}

} // namespace sorventil::mesh
