/*
 * Wraps OpenSSL's EVP interface in functions with fixed-size spans, and adds the wiping and id
 * ordering used by the handshake code. Algorithm objects are fetched once and shared, while keys
 * and contexts are made per call and released by their owners on every return path. Failures of
 * the random source, hashing, HKDF extraction or computing an own public key end the process; key
 * agreement, HKDF expansion and the AEAD functions return false instead. The only other lasting
 * state is a nonce buffer per thread and a process-wide fork counter that invalidates those
 * buffers in a child.
 */
#include "primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sorventil/crypto.hpp"

namespace sorventil {

// OPENSSL_cleanse is used because a plain memset on memory that is about to be released may be
// optimised away.
void wipe_bytes(void* data, std::size_t size) noexcept {
    OPENSSL_cleanse(data, size);
}

// Strict byte-wise order in which a prefix comes first: "ab" is less than "abc", and equal ids are
// not less either way. Both peers must compute the same order, since it decides who starts the
// handshake.
bool id_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        // Whether char is signed depends on the platform. Without the cast, byte 0xC3 could sort
        // before "a" on one machine and after it on another.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

} // namespace sorventil

namespace sorventil::primitives {
namespace {

// These deleters let unique_ptr free the OpenSSL objects, so the early returns below need no
// cleanup code.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Fetched once: an implicit fetch on every operation costs more than the audio-frame AEAD itself.
// The algorithm objects live as long as the process.
const EVP_CIPHER* chacha20_poly1305() noexcept {
    // Initialisation of a local static is thread-safe, so concurrent first calls still fetch only
    // once.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr)
        fatal("ChaCha20-Poly1305 unavailable");
    return cipher;
}

const EVP_MD* sha256_md() noexcept {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr)
        fatal("SHA-256 unavailable");
    return md;
}

EVP_KDF* hkdf_kdf() noexcept {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr)
        fatal("HKDF unavailable");
    return kdf;
}

// OpenSSL takes a non-null pointer even for empty octet strings.
void* octets(std::span<const std::uint8_t> s) noexcept {
    // Only its address matters; it is passed with length 0. The const_cast is needed because
    // OSSL_PARAM stores a non-const pointer even for inputs.
    static std::uint8_t empty = 0;
    return s.empty() ? &empty : const_cast<std::uint8_t*>(s.data());
}

// Runs one half of HKDF, chosen by mode: extraction uses the salt and ignores info, expansion uses
// info and ignores the salt. The key is the input secret in the first case and the extracted key
// in the second.
bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
    KdfCtx ctx(EVP_KDF_CTX_new(hkdf_kdf()));
    if (!ctx)
        return false;
    char digest[] = "SHA256";
    // At most five slots are filled: digest, mode, key, salt or info, and the end marker. The
    // entries hold pointers, so digest and mode must stay alive until the derive call returns.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size());
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    else
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    // Extraction needs an output of exactly the digest size, 32 bytes. Expansion can give at most
    // 255 blocks, 8160 bytes, and reports failure beyond that.
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// A forked child must not hand out the nonces its parent still has buffered.
std::atomic<unsigned> fork_epoch{0};
// Runs in the child right after fork. It only bumps a number; each pool notices the difference the
// next time it is used.
void after_fork_in_child() {
    fork_epoch.fetch_add(1, std::memory_order_relaxed);
}

// Holds 64 nonces, 768 bytes. Starting with used at the full size marks the pool as empty, so a
// thread's first request fills it.
struct NoncePool {
    std::array<std::uint8_t, 64 * kNonceBytes> bytes;
    std::size_t used = sizeof bytes;
    unsigned epoch = 0;
};

} // namespace

// abort does not unwind the stack, so destructors do not run on this path.
void fatal(const char* what) noexcept {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Draws from OpenSSL's private generator, which is meant for values that must stay secret. The
// size check comes first because the library takes an int, and a larger length would be cut by the
// cast.
void random_bytes(std::span<std::uint8_t> out) noexcept {
    if (out.size() > INT_MAX || RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1)
        fatal("random source");
}

void random_nonce(std::span<std::uint8_t, kNonceBytes> out) noexcept {
    // The static initialiser registers the fork handler once per process, before any pool is
    // filled.
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
    thread_local NoncePool pool;
    const unsigned epoch = fork_epoch.load(std::memory_order_relaxed);
    // Equality is enough because used moves in steps of 12 and 768 is a multiple of 12: the 65th
    // request finds the pool used up. A changed epoch throws away whatever was left from before
    // the fork.
    if (pool.used == pool.bytes.size() || pool.epoch != epoch) {
        // The public generator is enough here, as nonces are sent in clear; secrets go through
        // random_bytes instead.
        if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1)
            fatal("random source");
        pool.used = 0;
        pool.epoch = epoch;
    }
    std::memcpy(out.data(), pool.bytes.data() + pool.used, kNonceBytes);
    pool.used += kNonceBytes;
}

// Every 32-byte string is a usable X25519 secret, so a failure here points to the library and not
// to the input.
void x25519_public(std::span<const std::uint8_t, 32> secret, std::span<std::uint8_t, 32> out) noexcept {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    std::size_t len = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        fatal("x25519 public key");
}

namespace {

// The common last step of the three shared-secret functions. The caller keeps ownership of key,
// and out holds the secret only when this returns true.
bool derive_with(EVP_PKEY* key, std::span<const std::uint8_t, 32> peer_public,
                 std::span<std::uint8_t, 32> out) {
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t len = out.size();
    // OpenSSL refuses an all-zero result (a small-order peer key) here.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        // A failure may come after bytes were written, so the buffer is cleared rather than left
        // with part of a secret.
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    return true;
}

} // namespace

bool x25519_shared(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer_public,
                   std::span<std::uint8_t, 32> out) noexcept {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    return key && derive_with(key.get(), peer_public, out);
}

// own_public must be the key that belongs to secret, as x25519_public produced it; finish passes
// the one from its stored hello.
bool x25519_shared_known_public(std::span<const std::uint8_t, 32> secret,
                                std::span<const std::uint8_t, 32> own_public,
                                std::span<const std::uint8_t, 32> peer_public,
                                std::span<std::uint8_t, 32> out) noexcept {
    PkeyCtx import(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                                             const_cast<std::uint8_t*>(secret.data()), 32),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(own_public.data()), 32),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    // Both halves are imported as a key pair, which spares the scalar multiplication that loading
    // the secret alone would cost.
    if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
        EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
        return false;
    // Takes ownership at once, so the imported key is freed whatever derive_with returns.
    Pkey key(raw);
    return derive_with(key.get(), peer_public, out);
}

// The public key is written before the peer key is tried, so public_out is already filled when
// this returns false. Only a failure on the own key is fatal; a refused peer key is ordinary
// input.
bool x25519_public_and_shared(std::span<const std::uint8_t, 32> secret,
                              std::span<const std::uint8_t, 32> peer_public,
                              std::span<std::uint8_t, 32> public_out,
                              std::span<std::uint8_t, 32> shared_out) noexcept {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    std::size_t len = public_out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_out.data(), &len) != 1 ||
        len != public_out.size())
        fatal("x25519 public key");
    return derive_with(key.get(), peer_public, shared_out);
}

// The context is held as void* so that the header needs no OpenSSL types; the methods cast it
// back.
Sha256::Sha256() noexcept : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1)
        fatal("sha256");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::span<const std::uint8_t> data) noexcept {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
        fatal("sha256");
}

// Ends the computation: the object is not initialised again, so no update may follow.
void Sha256::final(std::span<std::uint8_t, 32> out) noexcept {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
        fatal("sha256");
}

void sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) noexcept {
    Sha256 h;
    h.update(data);
    h.final(out);
}

void hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, 32> prk) noexcept {
    // Mind the order: the input secret goes in the key position and the salt after it, the reverse
    // of this function's own parameters.
    if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk))
        fatal("hkdf extract");
}

bool hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) noexcept {
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

// Encrypts in the order OpenSSL requires: key and nonce, associated data, plaintext, final step,
// and only then the tag.
bool aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::span<std::uint8_t> out) noexcept {
    // The lengths are later cast to int, so larger ones are turned away here, before anything is
    // written.
    if (out.size() != plaintext.size() + kTagBytes || plaintext.size() > INT_MAX || aad.size() > INT_MAX)
        return false;
    // The context holds the cipher's copy of the key; freeing it wipes that copy.
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1)
        return false;
    // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
    // not encrypted.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1)
            return false;
        written = len;
    }
    std::uint8_t tail[kTagBytes]; // the stream cipher writes nothing here; it only needs a valid pointer
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1)
        return false;
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size())
        return false;
    // The tag exists only after the final step and goes straight behind the ciphertext; for 5
    // plaintext bytes it fills positions 5 to 20.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                               out.data() + plaintext.size()) == 1;
}

// Decrypts and checks in one pass. Plaintext reaches out before the tag has been verified, so the
// caller must not use it unless the result is true.
bool aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::span<std::uint8_t> out) noexcept {
    // The minimum size is tested first so that the subtraction after it cannot wrap. A sealed
    // input of exactly 16 bytes is valid and stands for an empty plaintext.
    if (sealed.size() < kTagBytes || out.size() != sealed.size() - kTagBytes || sealed.size() > INT_MAX ||
        aad.size() > INT_MAX)
        return false;
    const std::size_t ct_len = sealed.size() - kTagBytes;
    // The tag is copied because the control call takes a non-const pointer, while sealed is
    // read-only.
    std::uint8_t tag[kTagBytes];
    for (std::size_t i = 0; i < kTagBytes; ++i)
        tag[i] = sealed[ct_len + i];
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // From here failures are collected in ok instead of returning early, so that each of them
    // reaches the wipe at the end.
    bool ok = ctx &&
              EVP_DecryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    int written = 0;
    if (ok && ct_len > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(ct_len)) == 1;
        written = len;
    }
    std::uint8_t tail[kTagBytes]; // the stream cipher writes nothing here; it only needs a valid pointer
    if (ok)
        ok = EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1 &&
             static_cast<std::size_t>(written + len) == ct_len;
    // Removes the unverified plaintext that the decryption step may already have written.
    if (!ok && !out.empty())
        OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

} // namespace sorventil::primitives
