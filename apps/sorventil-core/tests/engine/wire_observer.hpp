#pragma once
// A participant that shows what travels on the wire: it joins the room through the signalling
// server, answers the engines' offers with plain WebRTC connections, runs the handshake on each
// control channel (so that it is sent what a secure peer gets), and keeps every RTP payload and
// every control message exactly as it arrived. It makes no offers, never holds the room key, and
// can send a peer control messages of its own, sealed or plain.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorventil/mesh.hpp"
#include "sorventil/signaling.hpp"

namespace engine_test {

using namespace sorventil;
namespace proto = tandrel::protocol;

class WireObserver {
public:
    WireObserver(std::string ws_url, std::string room, std::string id);
    ~WireObserver();

    const std::string id;
    // The RTP payloads received from `peer` so far.
    std::vector<Bytes> payloads(const std::string& peer);
    // The control messages received from `peer` so far, as text.
    std::vector<std::string> control(const std::string& peer);
    // How many control messages came from `peer`, kept or not.
    std::size_t control_count(const std::string& peer);
    // Whether control messages are kept from now on (a flood would only fill the test's memory).
    void keep_control(bool keep);
    bool secure_with(const std::string& peer) const { return crypto_->is_secure(peer); }
    // What the control channels reported (chat lines, room keys, ...).
    std::vector<MeshEvent> events();
    // Seals `msg` for `peer` with the observer's session and sends it on the control channel.
    bool send_sealed(const std::string& peer, const proto::CtrlMsg& msg);
    // Sends `text` to `peer` as it is, on the control channel (what a hostile member may send).
    bool send_plain(const std::string& peer, const std::string& text);

private:
    // What the handlers record; shared with them, since they may run on after a connection closes.
    struct Record {
        std::mutex m;
        std::map<std::string, std::vector<Bytes>> payloads;
        std::map<std::string, std::vector<std::string>> control;
        std::map<std::string, std::size_t> control_count;
        bool keep_control = true;
        std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    };
    struct Peer {
        std::shared_ptr<rtc::PeerConnection> pc;
        std::vector<std::string> early_ice;
        bool remote_set = false;
    };
    asio::awaitable<void> run(std::string ws_url, std::string room, Receiver<int> stop);
    asio::awaitable<void> on_offer(std::string from, std::string sdp);
    void on_ice(const std::string& from, const std::string& candidate);

    std::shared_ptr<rtc::Api> api_;
    std::shared_ptr<PeerCrypto> crypto_;
    std::shared_ptr<ChanState> chan_ = std::make_shared<ChanState>();
    std::shared_ptr<Record> rec_ = std::make_shared<Record>();
    std::pair<Sender<MeshEvent>, Receiver<MeshEvent>> events_ = unbounded<MeshEvent>();
    std::mutex seen_m_;
    std::vector<MeshEvent> seen_;
    // The observer's own task only.
    Sender<proto::ClientMsg> to_server_;
    std::map<std::string, Peer> peers_;

    Sender<int> stop_;
    std::future<void> task_;
};

} // namespace engine_test
