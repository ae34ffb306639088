// The mixer thread: keeps playback_queue 60 ms full with the soft-clipped sum of every entry of
// peer_buffers, resampled from 48 kHz to the playback rate.

#include <chrono>
#include <thread>

#include "stages.hpp"

namespace sorventil::audio {

Mixer::Mixer(std::uint32_t rate) {
    set_rate(rate);
}

void Mixer::set_rate(std::uint32_t rate) {
    if (rate == rate_ && target_ != 0)
        return;
    rate_ = rate;
    target_ = static_cast<std::size_t>(std::uint64_t{rate} * 60 / 1000);
    cap_ = rate / 2;
    // A zero rate cannot come from a device; guard the division anyway.
    resampler_.reset(rate == 0 ? 1.0 : 48000.0 / static_cast<double>(rate));
}

void Mixer::mix_batch(PeerBuffers& buffers, Gains& gains, SampleQueue& playback) {
    acc_.fill(0);
    {
        std::lock_guard lk(buffers.mutex);
        for (auto& [key, fifo] : buffers.value) {
            std::size_t n = std::min(fifo.size(), kFrame);
            if (n == 0)
                continue;
            float gain = gains.peer_gain(key); // the one nested lock: peer_buffers, then Gains::peers
            for (std::size_t i = 0; i < n; ++i)
                acc_[i] += static_cast<std::int32_t>(gain * static_cast<float>(fifo[i]));
            fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    const float master = gains.master_gain();
    for (std::size_t i = 0; i < kFrame; ++i)
        mixed_[i] = std::tanh((master * static_cast<float>(acc_[i])) * (1.0f / 32768.0f));
    out_.clear();
    for (float x : mixed_)
        resampler_.push(x, [this](float y) { out_.push_back(saturate_i16(y * 32767.0f)); });
    std::lock_guard lk(playback.mutex);
    append_capped(playback.value, out_.begin(), out_.end(), cap_);
}

void mixer_loop(std::shared_ptr<PeerBuffers> peer_buffers, std::shared_ptr<SampleQueue> playback_queue,
                SharedU32 out_rate, std::shared_ptr<Gains> gains, Flag stop) {
    Mixer mixer(out_rate->load());
    while (!stop->load()) {
        mixer.set_rate(out_rate->load());
        for (;;) {
            std::size_t level;
            {
                std::lock_guard lk(playback_queue->mutex);
                level = playback_queue->value.size();
            }
            if (level >= mixer.target())
                break;
            mixer.mix_batch(*peer_buffers, *gains, *playback_queue);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace sorventil::audio
