// The mesh's senders to peers, early candidates, and the offer rule.

#include <utility>

#include "sorventil/mesh.hpp"
#include "tandrel/protocol/base64.hpp"

namespace sorventil {

namespace proto = tandrel::protocol;

namespace mesh {

// Both sides apply the same comparison with the ids swapped, so the peer whose id sorts first
// sends the offer and the other waits for it in on_offer.
bool is_offerer(std::string_view my_id, std::string_view peer_id) noexcept {
    return id_less(my_id, peer_id);
}

std::string local_candidate_json(const rtc::IceCandidateInit& c) {
    rtc::IceCandidateInit out;
    // The prefix is added only where it is lacking: "1 1 udp" becomes "candidate:1 1 udp", while a
    // text that already starts with it is left alone.
    out.candidate = c.candidate.starts_with("candidate:") ? c.candidate : "candidate:" + c.candidate;
    out.sdp_mid = std::string();
    // Everything travels bundled on the first media line.
    out.sdp_mline_index = c.sdp_mline_index.value_or(0);
    return rtc::to_json(out);
}

} // namespace mesh

namespace {

ByteView bytes_of(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void wipe_string(std::string& s) {
    wipe_bytes(s.data(), s.size());
}

std::string enc_text(const Bytes& sealed) {
    return proto::write_ctrl_msg(proto::CtrlMsg::Enc{proto::base64_encode(sealed)});
}

} // namespace

PeerConn::PeerConn(std::shared_ptr<rtc::PeerConnection> pc_, std::shared_ptr<mesh::CtrlSlot> ctrl_)
    : pc(std::move(pc_)), ctrl(std::move(ctrl_)) {}

void PeerConn::add_or_queue_ice(std::string candidate) {
    // A real candidate takes a few hundred bytes; a peer must not make us keep megabytes.
    if (candidate.size() > mesh::kMaxCandidateBytes)
        return;
    // A peer that goes on sending after the description must not make the stack keep more and more.
    if (taken_ >= mesh::kMaxCandidates)
        return;
    if (remote_set_) {
        if (auto init = rtc::candidate_from_json(candidate)) {
            ++taken_;
            (void)pc->add_ice_candidate(*init);
        }
        return;
    }
    ++taken_;
    pending_ice_.push_back(std::move(candidate));
}

// on_offer and on_answer call this once set_remote_description has succeeded. The flag lets later
// candidates bypass the queue, and on_offer reads it to tell a negotiated connection from a
// waiting one. Swapping the queue out leaves it empty, so a second call adds nothing twice.
void PeerConn::flush_ice() {
    remote_set_ = true;
    const std::vector<std::string> taken = std::exchange(pending_ice_, {});
    for (const auto& text : taken)
        if (auto init = rtc::candidate_from_json(text))
            (void)pc->add_ice_candidate(*init);
}

void Mesh::send_room_key(const std::string& peer, const RoomKey& key) {
    // Every plain copy of the key is wiped once it is sealed.
    proto::CtrlMsg msg = proto::CtrlMsg::RoomKey{key.gen, proto::base64_encode(key.key.span())};
    std::string text = proto::write_ctrl_msg(msg);
    // bytes_of only borrows the buffer of text, so sealing has to come before the wipe.
    auto sealed = crypto_->seal(peer, bytes_of(text));
    wipe_string(text);
    wipe_string(std::get<proto::CtrlMsg::RoomKey>(msg.v).key);
    // A room key never travels in plain.
    if (!sealed)
        return;
    // Without a connection or a control channel the sealed key is dropped, not queued.
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    if (auto ch = it->second->ctrl->get())
        (void)ch->send_text(enc_text(*sealed));
}

void Mesh::broadcast_chat(const proto::ChatMsg& chat) {
    const std::string text = proto::write_ctrl_msg(proto::CtrlMsg::Chat{chat});
    for (const auto& [id, conn] : peers_)
        send_chat_text(id, *conn, text);
}

void Mesh::send_chat_text(const std::string& peer, const PeerConn& conn, const std::string& text) {
    auto ch = conn.ctrl->get();
    if (!ch)
        return;
    if (auto sealed = crypto_->seal(peer, bytes_of(text)))
        (void)ch->send_text(enc_text(*sealed));
    else
        (void)ch->send_text(text);
    // Kept a while in case the link turns out to have gone silent with it under way.
    const auto now = Clock::now();
    auto& lines = sent_[peer];
    while (!lines.empty() &&
           (lines.size() >= mesh::kResendLines || now - lines.front().at > mesh::kResendAge))
        lines.pop_front();
    lines.push_back(SentLine{now, text});
}

void Mesh::keep_unsent(const std::string& peer, const PeerConn& conn) {
    std::optional<Clock::time_point> since;
    {
        std::lock_guard lk(conn.watch->m);
        conn.watch->stopped = true;
        since = conn.watch->silent_since;
    }
    auto it = sent_.find(peer);
    if (!since || it == sent_.end())
        return;
    // A data channel that has been silent may still hold what went out since shortly before the
    // silence, and with the connection it is gone.
    auto& unsent = unsent_[peer];
    const auto from = *since - mesh::kInFlight;
    for (auto& line : it->second)
        if (line.at >= from && unsent.size() < mesh::kResendLines)
            unsent.push_back(std::move(line.text));
    sent_.erase(it);
}

void Mesh::resend_chat(const std::string& peer) {
    auto it = unsent_.find(peer);
    auto conn = peers_.find(peer);
    if (it == unsent_.end() || conn == peers_.end())
        return;
    const std::vector<std::string> lines = std::move(it->second);
    unsent_.erase(it);
    for (const auto& text : lines)
        send_chat_text(peer, *conn->second, text);
}

void Mesh::send_plain(const std::string& text) {
    for (const auto& [id, conn] : peers_)
        if (auto ch = conn->ctrl->get())
            (void)ch->send_text(text);
}

void Mesh::broadcast_channel(const std::string& name) {
    send_plain(proto::write_ctrl_msg(proto::CtrlMsg::Channel{name}));
}

void Mesh::broadcast_channels(const std::vector<std::string>& names) {
    send_plain(proto::write_ctrl_msg(proto::CtrlMsg::Channels{names}));
}

void Mesh::broadcast_channel_removed(const std::string& canon) {
    send_plain(proto::write_ctrl_msg(proto::CtrlMsg::ChannelRemoved{canon}));
}

} // namespace sorventil
