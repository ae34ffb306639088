// Our Keccak sponge against OpenSSL's SHA-3 for lengths around the block boundaries, and
// SHAKE-128 squeezed in pieces against one long squeeze.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <numeric>
#include <vector>

#include "keccak.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The digest is fetched by name, and out_len is fully honoured only for an XOF; a fixed digest
// writes its own size, so callers pass 32 for SHA3-256 and 64 for SHA3-512.
Bytes openssl_digest(const char* name, const Bytes& in, std::size_t out_len, bool xof) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(out_len);
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    if (xof)
        EVP_DigestFinalXOF(ctx, out.data(), out.size());
    else
        EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return out;
}

TEST(Keccak, MatchesOpenSslAcrossBlockBoundaries) {
    // The lengths straddle the sponge rates: 72 bytes for SHA3-512, 136 for SHA3-256 and
    // SHAKE-256, 168 for SHAKE-128. Padding changes shape there, as a full last block needs
    // another block for the padding alone.
    for (std::size_t len : {0, 1, 7, 8, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1184, 1120}) {
        SCOPED_TRACE(len);
        Bytes in(len);
        std::iota(in.begin(), in.end(), static_cast<std::uint8_t>(len));
        Bytes h256(32), h512(64), s256(200);
        sorventil::keccak::sha3_256(in, std::span<std::uint8_t, 32>(h256));
        sorventil::keccak::sha3_512(in, std::span<std::uint8_t, 64>(h512));
        sorventil::keccak::shake256(in, s256);
        EXPECT_EQ(h256, openssl_digest("SHA3-256", in, 32, false));
        EXPECT_EQ(h512, openssl_digest("SHA3-512", in, 64, false));
        EXPECT_EQ(s256, openssl_digest("SHAKE-256", in, 200, true));

        // Input goes in as two halves so that the second may start inside a block: 1184 splits
        // into 592 and 592, and 592 is three blocks of 168 plus 88 bytes. Absorbing ends with
        // finish(), before the first squeeze.
        auto shake = sorventil::keccak::shake128();
        shake.absorb(std::span(in).first(len / 2));
        shake.absorb(std::span(in).subspan(len / 2));
        shake.finish();
        Bytes pieces(1000);
        std::size_t at = 0;
        for (std::size_t step : {3, 168, 1, 200, 5, 168, 455})
            shake.squeeze(std::span(pieces).subspan(at, step)), at += step;
        // The steps must add up to 1000, or the tail of pieces would stay zero.
        ASSERT_EQ(at, pieces.size());
        EXPECT_EQ(pieces, openssl_digest("SHAKE-128", in, 1000, true));
    }
}

} // namespace
