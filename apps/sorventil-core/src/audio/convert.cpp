// Sample conversion for the stream callbacks: interleaved device frames <-> mono 16-bit queues.

#include "stages.hpp"

namespace sorventil::audio {

void mix_capture(std::span<const std::int16_t> interleaved, unsigned channels, Fifo& out) {
    // With zero channels the loop below would step by 0 and never end.
    if (channels == 0)
        return;
    // Whole frames only: 5 values at 2 channels give 2 samples, and the fifth value is dropped.
    for (std::size_t f = 0; f + channels <= interleaved.size(); f += channels) {
        std::int32_t sum = 0;
        for (unsigned c = 0; c < channels; ++c)
            sum += interleaved[f + c];
        // The mean of 16-bit values fits 16 bits again. The divisor is cast to signed because an
        // unsigned one would turn a negative sum into a huge positive number; -3 over 2 channels
        // gives -1.
        out.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
    }
}

void mix_capture(std::span<const float> interleaved, unsigned channels, Fifo& out) {
    if (channels == 0)
        return;
    for (std::size_t f = 0; f + channels <= interleaved.size(); f += channels) {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c)
            sum += interleaved[f + c];
        out.push_back(to_sample(sum / static_cast<float>(channels)));
    }
}

namespace {
// Each queued mono sample goes to every channel of one frame; an empty queue plays silence.
template <class T, class Convert>
void fill_frames(std::span<T> interleaved, unsigned channels, Fifo& in, Convert convert) {
    if (channels == 0)
        return;
    // One sample leaves the queue per frame, not per channel: with one sample s queued, four
    // stereo slots become s, s, 0, 0. A trailing partial frame is left unwritten.
    for (std::size_t f = 0; f + channels <= interleaved.size(); f += channels) {
        std::int16_t s = 0;
        if (!in.empty()) {
            s = in.front();
            in.pop_front();
        }
        std::fill_n(interleaved.begin() + static_cast<std::ptrdiff_t>(f), channels, convert(s));
    }
}
} // namespace

void fill_playback(std::span<std::int16_t> interleaved, unsigned channels, Fifo& in) {
    fill_frames(interleaved, channels, in, [](std::int16_t s) { return s; });
}

void fill_playback(std::span<float> interleaved, unsigned channels, Fifo& in) {
    // Dividing by 32768 maps -32768 to -1.0 and keeps 32767 just below 1.0.
    fill_frames(interleaved, channels, in, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

} // namespace sorventil::audio
