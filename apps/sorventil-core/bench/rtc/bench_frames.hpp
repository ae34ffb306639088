#pragma once
// The frames both sides of the client benchmark write, and the byte-exact check of what arrives.

#include <cstdint>
#include <span>
#include <vector>

namespace rtc_bench {

// Frame n of a sender: 48..143 bytes, the sender and n up front, the rest derived from both.
inline std::vector<std::uint8_t> make_frame(std::uint8_t sender, std::uint32_t n) {
    std::vector<std::uint8_t> f(48 + (n * 37u + sender * 11u) % 96u);
    f[0] = sender;
    for (int i = 0; i < 4; ++i)
        f[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::uint32_t x = n * 2654435761u ^ (sender + 1u) * 40503u;
    for (std::size_t i = 5; i < f.size(); ++i) {
        x = x * 1103515245u + 12345u;
        f[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return f;
}

// What one receiver saw of one sender. Counting only happens between begin() and end().
struct FrameCheck {
    std::uint8_t sender = 0;
    bool counting = false;
    bool have_last = false;
    std::uint32_t last = 0;
    std::uint64_t good = 0;      // byte-exact, in order
    std::uint64_t bad = 0;       // changed bytes or another sender's frame
    std::uint64_t lost = 0;      // numbers skipped
    std::uint64_t reordered = 0; // an old or repeated number

    void take(std::span<const std::uint8_t> p) {
        if (p.size() < 5 || p[0] != sender) {
            bad += counting;
            return;
        }
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<std::uint32_t>(p[1 + i]) << (8 * i);
        const auto want = make_frame(sender, n);
        if (!std::equal(p.begin(), p.end(), want.begin(), want.end())) {
            bad += counting;
            return;
        }
        if (have_last && n <= last) {
            reordered += counting;
            return;
        }
        if (counting) {
            ++good;
            if (have_last)
                lost += n - last - 1;
        }
        have_last = true;
        last = n;
    }
};

} // namespace rtc_bench
