// Starting one audio pipeline: shared state, then the device, encoder, decoder and mixer threads.

#include <pthread.h>

#include <thread>

#include "sorventil/audio.hpp"

namespace sorventil {

namespace audio {

// Destroying a joinable std::thread calls std::terminate, so threads that join_for has not joined
// are detached and run on. Their bodies hold copies of the shared pointers, which keep the queues
// and flags alive.
PipelineThreads::~PipelineThreads() {
    std::lock_guard lk(threads_m_);
    for (auto& t : threads_)
        if (t.joinable())
            t.detach();
}

// Needs one matching end_one; without it the count stays above zero and join_for can only time
// out.
void PipelineThreads::begin_one() {
    std::lock_guard lk(running_->m);
    ++running_->count;
}

// Works on r alone, since a detached body can end after the PipelineThreads object is gone.
void PipelineThreads::end_one(Running& r) {
    std::lock_guard lk(r.m);
    --r.count;
    r.cv.notify_all();
}

void PipelineThreads::adopt(const char* name, std::thread t) {
    // A name per thread, so that each pipeline thread can be told apart in debuggers and /proc.
    pthread_setname_np(t.native_handle(), name);
    // The name is set before this step because the move empties t.
    std::lock_guard lk(threads_m_);
    threads_.push_back(std::move(t));
}

bool PipelineThreads::join_for(std::chrono::milliseconds timeout) {
    {
        // A timeout returns before any join, so the threads stay joinable and a later call can try
        // again.
        std::unique_lock lk(running_->m);
        if (!running_->cv.wait_for(lk, timeout, [&] { return running_->count == 0; }))
            return false;
    }
    // Every body has returned, so these joins only wait for the threads' last instructions.
    std::lock_guard lk(threads_m_);
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    return true;
}

} // namespace audio

namespace {

// T follows the argument, so the rates and the bitrate are spelled as std::uint32_t; a plain 0
// would give std::atomic<int>.
template <class T> std::shared_ptr<std::atomic<T>> shared_atomic(T v) {
    return std::make_shared<std::atomic<T>>(v);
}

} // namespace

Result<AudioHandles> setup_audio(std::optional<std::string> in_name, std::optional<std::string> out_name,
                                 audio::DeviceReport report) {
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
    auto threads = std::make_shared<PipelineThreads>();

    // The only rate sender moves into this thread. If a copy stayed here, the channel would remain
    // open and the receive below could block forever after an early end.
    threads->start("audio-devices", [rate_tx = std::move(rate_tx), dev_rx = std::move(dev_rx),
                                     in_name = std::move(in_name), out_name = std::move(out_name),
                                     capture_queue, playback_queue, stop, in_rate, out_rate,
                                     report = std::move(report)]() mutable {
        run_devices(std::move(rate_tx), std::move(dev_rx), std::move(in_name), std::move(out_name),
                    capture_queue, playback_queue, stop, in_rate, out_rate, std::move(report));
    });

    // The device thread publishes both rates before it reports, so only the arrival matters here.
    auto rates = rate_rx.recv_blocking();
    rate_rx = Receiver<RateReport>();
    // An empty rates means the channel closed without a report; a held error is a failure the
    // device thread reported itself.
    if (!rates || !*rates) {
        // It has ended without rates; nothing is left running. Its reason is what the user needs.
        (void)threads->join_for(std::chrono::seconds(10));
        return Error{rates ? rates->error().message : "the audio device thread ended without a report"};
    }

    auto [packet_tx, packet_rx] = unbounded<Packet>();
    auto [inbound_tx, inbound_rx] = unbounded<Inbound>();

    // The remaining threads start only after a good device report, so the failure path above has a
    // single thread to join.
    threads->start("audio-encoder", [=, packet_tx = std::move(packet_tx)]() mutable {
        encode_loop(capture_queue, in_rate, transmit, std::move(packet_tx), dsp, peer_buffers, monitor, stop,
                    bitrate, low_bandwidth);
    });
    // Unlike the other three threads, the decoder is not handed the stop flag.
    threads->start("audio-decoder", [inbound_rx = std::move(inbound_rx), peer_buffers]() mutable {
        decode_loop(std::move(inbound_rx), peer_buffers);
    });
    // At 48 kHz the fill target is 2880 samples. From an empty queue, with nothing drained
    // meanwhile, that takes four batches: the resampler primes on its first sample, so three give
    // 959 + 960 + 960 = 2879.
    threads->start("audio-mixer", [=] { mixer_loop(peer_buffers, playback_queue, out_rate, gains, stop); });

    // The sample queues and rates are not handed out; the thread bodies keep them alive.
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
                        earcon,
                        threads};
}

} // namespace sorventil
