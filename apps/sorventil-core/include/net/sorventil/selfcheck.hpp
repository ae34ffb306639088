#pragma once
// The network self-test: can this machine take part in a call? It opens (and at once drops) a
// signalling connection, runs a loopback pair of peer connections inside this process that
// exchange one data-channel message each way, and looks for a server-reflexive candidate.

#include <string>

#include "sorventil/rtc.hpp"
#include "sorventil/runtime.hpp"

namespace sorventil::selfcheck {

struct SelfCheck {
    bool signaling = false;   // a WebSocket connection to the signalling URL opened
    bool can_send = false;    // the loopback answerer received the offerer's message
    bool can_receive = false; // the loopback offerer received the answerer's reply
    bool stun = false;        // the loopback offer or answer holds a server-reflexive candidate
    friend bool operator==(const SelfCheck&, const SelfCheck&) = default;
};

// {"signaling":…,"can_send":…,"can_receive":…,"stun":…}
std::string to_json(const SelfCheck& c);

struct Loopback {
    bool can_send = false;
    bool can_receive = false;
    bool stun = false;
};

// Runs the whole test against a signalling URL that is already trimmed and accepted. Never fails:
// every failure shows as false values.
asio::awaitable<SelfCheck> run(std::string url);

// The loopback pair alone; fails with the stack's error, "no local offer" or "no local answer".
asio::awaitable<Result<Loopback>> webrtc_loopback();

// One ICE server, the public STUN server; everything else at the stack's defaults.
rtc::Configuration config();

// Whether the description's SDP text contains "typ srflx".
bool sdp_has_srflx(const rtc::SessionDescription& d);

} // namespace sorventil::selfcheck
