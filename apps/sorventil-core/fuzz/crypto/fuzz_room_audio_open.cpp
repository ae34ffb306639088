// Arbitrary frames must never crash open_inbound; unsealed frames come back unchanged, sealed
// input opens only under the right sender, and nothing changes the key slots.

#include <algorithm>
#include <cstdlib>

#include "sorventil/crypto.hpp"

using namespace sorventil;

namespace {

struct Keys {
    RoomAudio tx, rx;
    Keys() {
        RoomKey older{"k", {}, 5}, newer{"c", {}, 5};
        older.key[0] = 1;
        newer.key[0] = 2;
        rx.stage(older);
        rx.stage(newer);
        tx.stage(older);
        tx.promote(5);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Keys keys;
    const ByteView input(data, size);
    const auto opened = keys.rx.open_inbound("alice", input);
    if (size > 0 && input[0] == 0x00 && (!opened || !std::ranges::equal(*opened, input.subspan(1))))
        std::abort();
    if (size > 0 && input[0] != 0x00 && input[0] != 0x01 && opened)
        std::abort();
    if (keys.rx.generation() != 5u || keys.rx.current()->creator != "c")
        std::abort();

    const Bytes frame = keys.tx.seal_outbound("alice", input);
    const auto back = keys.rx.open_inbound("alice", frame);
    if (frame.size() != size + 33 || !back || !std::ranges::equal(*back, input) ||
        keys.rx.open_inbound("bob", frame))
        std::abort();
    return 0;
}
