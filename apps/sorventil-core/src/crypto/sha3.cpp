/*
 * Computes SHA-3 digests and SHAKE output through OpenSSL. Each public function fetches its
 * algorithm on first use into a function-local static, whose initialisation is thread-safe, and
 * hands it to one shared routine that absorbs the parts in order and fills the output. The
 * functions return nothing and are noexcept, so a failure goes to primitives::fatal.
 */
#include "sha3.hpp"

#include <openssl/evp.h>

#include <memory>

#include "primitives.hpp"

namespace sorventil::sha3 {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// Fetched once; the algorithm objects live as long as the process.
const EVP_MD* fetch(const char* name) noexcept {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr)
        primitives::fatal("SHA-3 unavailable");
    return md;
}

// Freeing the context wipes the sponge state, which holds secret-derived values for most calls.
void digest(const EVP_MD* md, Parts in, std::span<std::uint8_t> out, bool xof) noexcept {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
    // Once a step has failed, ok stays false and the remaining OpenSSL calls are skipped,
    // including when no context could be allocated.
    for (const auto& part : in)
        ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    if (xof) {
        ok = ok && EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
    } else {
        // The length OpenSSL reports must equal the span, so an algorithm paired with the wrong
        // output size counts as a failure.
        unsigned int len = 0;
        ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
    }
    if (!ok)
        primitives::fatal("SHA-3");
}

} // namespace

void sha3_256(Parts in, std::span<std::uint8_t, 32> out) noexcept {
    static const EVP_MD* md = fetch("SHA3-256");
    digest(md, in, out, false);
}

void sha3_512(Parts in, std::span<std::uint8_t, 64> out) noexcept {
    static const EVP_MD* md = fetch("SHA3-512");
    digest(md, in, out, false);
}

void shake128(Parts in, std::span<std::uint8_t> out) noexcept {
    static const EVP_MD* md = fetch("SHAKE-128");
    digest(md, in, out, true);
}

void shake256(Parts in, std::span<std::uint8_t> out) noexcept {
    static const EVP_MD* md = fetch("SHAKE-256");
    digest(md, in, out, true);
}

} // namespace sorventil::sha3
