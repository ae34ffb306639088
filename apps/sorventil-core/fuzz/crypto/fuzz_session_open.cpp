// Opening arbitrary bytes must never crash and never authenticate; a message sealed from the
// input opens exactly once, and failed opens leave the replay window as it was.

#include <algorithm>
#include <cstdlib>

#include "sorventil/crypto.hpp"

using namespace sorventil;

namespace {

struct Pair {
    Session a, b;
    Pair() {
        Hello h;
        h.kem_pk.assign(kMlKemEncapsKeyBytes, 1);
        Reply r;
        r.kem_ct.assign(kMlKemCiphertextBytes, 2);
        const std::array<std::uint8_t, 32> x{3}, k{4};
        a = derive(true, x, k, "a", "b", h, r);
        b = derive(false, x, k, "a", "b", h, r);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Pair p;
    const ByteView input(data, size);
    const auto max = p.b.recv_max, window = p.b.recv_window;
    if (p.b.open(input))
        std::abort(); // forged without the key
    if (p.b.recv_max != max || p.b.recv_window != window)
        std::abort();

    const Bytes sealed = p.a.seal(input);
    const auto opened = p.b.open(sealed);
    if (!opened || !std::ranges::equal(*opened, input) || p.b.open(sealed))
        std::abort();
    return 0;
}
