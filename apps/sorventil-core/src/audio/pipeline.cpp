// Starting one audio pipeline: shared state, then the device, encoder, decoder and mixer threads.

#include <pthread.h>

#include <thread>

#include "sorventil/audio.hpp"

namespace sorventil {

namespace {

// Starts a detached thread with a name (visible in debuggers and /proc), so each pipeline thread can
// be told apart; nobody waits for it to end.
template <class F, class... Args> void start_detached(const char* name, F&& fn, Args&&... args) {
    std::thread t(std::forward<F>(fn), std::forward<Args>(args)...);
    pthread_setname_np(t.native_handle(), name);
    t.detach();
}

template <class T> std::shared_ptr<std::atomic<T>> shared_atomic(T v) {
    return std::make_shared<std::atomic<T>>(v);
}

} // namespace

Result<AudioHandles> setup_audio(std::optional<std::string> in_name, std::optional<std::string> out_name) {
    using namespace audio;
    auto capture_queue = std::make_shared<SampleQueue>();
    auto playback_queue = std::make_shared<SampleQueue>();
    auto peer_buffers = std::make_shared<PeerBuffers>();
    auto transmit = shared_atomic(false);
    auto gains = std::make_shared<Gains>();
    auto dsp = std::make_shared<Locked<DspConfig>>();
    auto monitor = shared_atomic(false);
    auto stop = shared_atomic(false);
    auto low_bandwidth = shared_atomic(false);
    auto bitrate = shared_atomic(std::uint32_t{0});
    auto earcon = std::make_shared<Earcon>(peer_buffers, shared_atomic(true));
    auto in_rate = shared_atomic(std::uint32_t{48000});
    auto out_rate = shared_atomic(std::uint32_t{48000});
    auto [dev_tx, dev_rx] = unbounded<DevCmd>();
    auto [rate_tx, rate_rx] = unbounded<RateReport>();

    start_detached("audio-devices", run_devices, std::move(rate_tx), std::move(dev_rx), std::move(in_name),
                   std::move(out_name), capture_queue, playback_queue, stop, in_rate, out_rate);

    // The device thread publishes both rates before it reports, so only the arrival matters here.
    if (!rate_rx.recv_blocking())
        return Error{"receiving on a closed channel"};
    rate_rx = Receiver<RateReport>();

    auto [packet_tx, packet_rx] = unbounded<Packet>();
    auto [inbound_tx, inbound_rx] = unbounded<Inbound>();

    start_detached("audio-encoder", encode_loop, capture_queue, in_rate, transmit, std::move(packet_tx), dsp,
                   peer_buffers, monitor, stop, bitrate, low_bandwidth);
    start_detached("audio-decoder", decode_loop, std::move(inbound_rx), peer_buffers);
    start_detached("audio-mixer", mixer_loop, peer_buffers, playback_queue, out_rate, gains, stop);

    return AudioHandles{std::move(dev_tx),
                        transmit,
                        std::move(packet_rx),
                        std::move(inbound_tx),
                        gains,
                        dsp,
                        monitor,
                        stop,
                        bitrate,
                        low_bandwidth,
                        earcon};
}

} // namespace sorventil
