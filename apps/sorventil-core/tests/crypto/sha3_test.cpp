// The SHA-3 wrappers: known answers, input given in parts, and the property that the matrix
// sampling relies on when it asks for a longer SHAKE-128 output again.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "sha3.hpp"
#include "test_data.hpp"

namespace {

using namespace sorventil;
using crypto_test::hex;
using Bytes = std::vector<std::uint8_t>;

TEST(Sha3, KnownAnswers) {
    const Bytes abc = {'a', 'b', 'c'};
    Bytes h256(32), h512(64), s128(16), s256(32);
    // The input is a list of parts hashed as one message, so the empty list in the SHAKE calls
    // below means an empty message.
    sha3::sha3_256({abc}, std::span<std::uint8_t, 32>(h256));
    sha3::sha3_512({abc}, std::span<std::uint8_t, 64>(h512));
    sha3::shake128({}, s128);
    sha3::shake256({}, s256);
    EXPECT_EQ(h256, hex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
    EXPECT_EQ(h512, hex("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                        "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"));
    EXPECT_EQ(s128, hex("7f9c2ba4e88f827d616045507605853e"));
    EXPECT_EQ(s256, hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"));
}

TEST(Sha3, PartsEqualTheWholeAndLongerOutputsExtendShorterOnes) {
    Bytes in(1200);
    // The byte values wrap from 255 to 0. At 1200 bytes the input spans several SHA3-256 blocks of
    // 136 bytes.
    std::iota(in.begin(), in.end(), std::uint8_t{7});
    const std::span<const std::uint8_t> all(in), head = all.first(34), tail = all.subspan(34);
    Bytes whole(32), parts(32);
    sha3::sha3_256({all}, std::span<std::uint8_t, 32>(whole));
    // The cut at 34 falls inside a block, and the empty middle part must not affect the digest.
    sha3::sha3_256({head, {}, tail}, std::span<std::uint8_t, 32>(parts));
    EXPECT_EQ(whole, parts);

    // SHAKE-128 produces 168 bytes per block, so these are 3 and 6 blocks. The shorter output must
    // be a prefix of the longer, which lets a caller ask again for more and keep the bytes already
    // used.
    Bytes short_out(504), long_out(1008);
    sha3::shake128({head}, short_out);
    sha3::shake128({head.first(10), head.subspan(10)}, long_out);
    EXPECT_EQ(short_out, Bytes(long_out.begin(), long_out.begin() + 504));
}

} // namespace
