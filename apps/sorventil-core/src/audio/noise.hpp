#pragma once
// The noise suppressor behind our own block interface: 480 values at 48 kHz in 16-bit sample scale
// in, 480 values of the same scale out. One instance per encoder thread; it keeps its noise estimate
// for its whole life, also across device switches.

#include <memory>
#include <span>

#include "sorventil/runtime.hpp"

namespace sorventil::audio {

class NoiseSuppressor {
public:
    static Result<std::unique_ptr<NoiseSuppressor>> create();
    ~NoiseSuppressor();
    NoiseSuppressor(const NoiseSuppressor&) = delete;
    NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;

    // Suppresses noise in one 10 ms block; returns the voice probability of the block.
    float process(std::span<const float, 480> in, std::span<float, 480> out);

    // Only create() can make an Impl.
    struct Impl;
    explicit NoiseSuppressor(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sorventil::audio
