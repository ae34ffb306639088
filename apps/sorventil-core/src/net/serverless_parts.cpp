// What runs on a serverless session's connection once it is built.
//
// The outgoing audio sender needs no RTCP reader of ours: the WebRTC stack reads and answers the
// receivers' reports itself, so there is nothing to drain.

#include <utility>

#include "serverless_internal.hpp"
#include "sorventil/channels.hpp"
#include "tandrel/protocol/ctrl_msg.hpp"

namespace sorventil::serverless {

std::shared_ptr<rtc::DataChannel> ChatSlot::get() const {
    std::lock_guard lk(m_);
    return newest_;
}

void ChatSlot::put(std::shared_ptr<rtc::DataChannel> ch) {
    std::lock_guard lk(m_);
    if (newest_)
        older_.push_back(std::move(newest_));
    newest_ = std::move(ch);
}

void on_chat_message(std::span<const std::uint8_t> bytes, const UiSink& sink) {
    if (bytes.size() > kMaxChatBytes)
        return;
    auto line = tandrel::protocol::read_chat_msg(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!line)
        return;
    sink(UiEvent::Chat{std::string(kPeerName), cut_chars(line->text, kMaxChatChars)});
}

void wire_chat(const std::shared_ptr<ChatSlot>& slot, std::shared_ptr<rtc::DataChannel> ch, UiSink sink) {
    ch->on_message([sink = std::move(sink)](rtc::Message m) { on_chat_message(m.data, sink); });
    slot->put(std::move(ch));
}

std::vector<Participant> roster(const std::string& name, std::string badge) {
    const std::string channel(kDefaultChannel);
    return {
        Participant{"me", name, true, std::nullopt, false, channel, true},
        Participant{std::string(kPeerId), std::string(kPeerName), false, std::move(badge), false, channel,
                    false},
    };
}

asio::awaitable<std::string> badge_of(PairText pair_text, std::chrono::milliseconds wait) {
    // Named, not a temporary inside the co_await: GCC 12 can destroy such a temporary twice.
    auto kind = co_await mesh::selected_kind(std::move(pair_text), wait);
    co_return kind;
}

namespace {
asio::awaitable<void> report_states(Receiver<rtc::ConnectionState> states, std::string name,
                                    PairText pair_text, UiSink sink, std::chrono::milliseconds wait) {
    using rtc::ConnectionState;
    // One state at a time: a state that comes while the link kind is looked up waits for it.
    while (auto st = co_await states.recv()) {
        if (*st == ConnectionState::disconnected || *st == ConnectionState::failed) {
            sink(UiEvent::Status{false, false});
        } else if (*st == ConnectionState::connected) {
            auto badge = co_await badge_of(pair_text, wait);
            sink(UiEvent::Status{true, false});
            sink(UiEvent::Roster{roster(name, std::move(badge))});
        }
        // Nothing is ever restarted: a connection that drops may come back by itself.
    }
}
} // namespace

std::function<void(rtc::ConnectionState)> state_handler(std::string name, PairText pair_text, UiSink sink,
                                                        std::chrono::milliseconds wait) {
    auto [tx, rx] = unbounded<rtc::ConnectionState>();
    spawn(report_states(std::move(rx), std::move(name), std::move(pair_text), std::move(sink), wait));
    // The stack's thread only queues the state; the task above ends when this handler is dropped.
    return [tx = std::move(tx)](rtc::ConnectionState st) { (void)tx.send(st); };
}

asio::awaitable<void> read_track(std::shared_ptr<rtc::RemoteTrack> track, Sender<audio::Inbound> decoder) {
    for (;;) {
        auto packet = co_await track->read();
        if (!packet)
            break;
        if (packet->payload.empty())
            continue;
        // A decoder that has ended drops the packet; reading goes on until the track ends.
        (void)decoder.send(audio::Inbound{std::string(kPeerId), std::move(packet->payload)});
    }
}

asio::awaitable<void> write_samples(Receiver<audio::Packet> packets, std::shared_ptr<rtc::LocalTrack> track) {
    while (auto packet = co_await packets.recv())
        (void)track->write_sample(*packet, kFrame);
}

Result<Parts> build_pc(const std::string& name, const UiSink& sink) {
    auto audio = setup_audio(std::nullopt, std::nullopt);
    if (!audio)
        return std::move(audio).error();
    auto& h = *audio;
    auto fail = [&](Error e) -> Result<Parts> {
        h.stop->store(true);
        return e;
    };
    auto api = rtc::build_api();
    if (!api)
        return fail(std::move(api).error());
    // A track of the session's own, with the voice session's codec and ids.
    std::shared_ptr<rtc::LocalTrack> track = rtc::local_track();
    spawn(write_samples(std::move(h.outbound_rx), track));

    auto made = (*api)->new_peer_connection(rtc::Configuration{{rtc::IceServer{{rtc::stun_url()}, "", ""}}});
    if (!made)
        return fail(std::move(made).error());
    std::shared_ptr<rtc::PeerConnection> pc = std::move(*made);
    if (auto r = pc->add_track(track); !r)
        return fail(std::move(r).error());

    pc->on_track([decoder = h.inbound_tx](std::shared_ptr<rtc::RemoteTrack> t) {
        spawn(read_track(std::move(t), decoder));
    });
    auto chat = std::make_shared<ChatSlot>();
    pc->on_data_channel(
        [chat, sink](std::shared_ptr<rtc::DataChannel> ch) { wire_chat(chat, std::move(ch), sink); });
    // Held weakly: the session's reference is the one that keeps the connection.
    pc->on_connection_state_change(state_handler(name, mesh::selected_pair_text(pc), sink));
    // Every other handle of the pipeline (device switches, gains, voice processing, monitor,
    // bitrate, click) goes here: a serverless session runs with the defaults.
    return Parts{std::move(pc), h.transmit, std::move(chat), h.stop};
}

} // namespace sorventil::serverless
