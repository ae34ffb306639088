// The decoder thread: one Opus decoder per peer, each peer's voice appended to its own entry.

#include <opus/opus.h>

#include <climits>
#include <cstdio>

#include "stages.hpp"

namespace sorventil::audio {

void DecoderBank::DecoderFree::operator()(OpusDecoder* d) const {
    opus_decoder_destroy(d);
}

DecoderBank::DecoderBank() = default;
DecoderBank::~DecoderBank() = default;

// Fails only when a peer's decoder cannot be created. A packet that Opus rejects still returns
// success and appends nothing.
Result<void> DecoderBank::decode(const std::string& peer, std::span<const std::uint8_t> packet,
                                 PeerBuffers& buffers) {
    auto it = decoders_.find(peer);
    if (it == decoders_.end()) {
        int err = OPUS_OK;
        std::unique_ptr<OpusDecoder, DecoderFree> dec(opus_decoder_create(48000, 1, &err));
        if (!dec || err != OPUS_OK)
            return Error{opus_strerror(err)};
        // Stored only after creation succeeded, so a null decoder never enters the map.
        it = decoders_.emplace(peer, std::move(dec)).first;
    }
    // Opus takes a zero length as a lost packet and would synthesise audio for it.
    if (packet.empty() || packet.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    int n = opus_decode(it->second.get(), packet.data(), static_cast<opus_int32>(packet.size()), work_.data(),
                        static_cast<int>(kFrame), 0);
    if (n <= 0)
        return {};
    // Locked only after decoding, so other users of the buffers wait just for the append.
    std::lock_guard lk(buffers.mutex);
    append_capped(buffers.value[peer], work_.begin(), work_.begin() + n, kPeerCap);
    return {};
}

// Ends once the queue is closed and drained, or at the first decoder that cannot be created.
// Returning destroys the receiver, after which sends into this queue return false.
void decode_loop(Receiver<Inbound> inbound, std::shared_ptr<PeerBuffers> peer_buffers) {
    DecoderBank bank;
    while (auto item = inbound.recv_blocking()) {
        auto done = bank.decode(item->first, item->second, *peer_buffers);
        if (!done) {
            std::fprintf(stderr, "opus decoder: %s\n", done.error().message.c_str());
            return;
        }
    }
}

} // namespace sorventil::audio
