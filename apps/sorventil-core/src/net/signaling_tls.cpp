// TLS client configurations of the signalling link: the pinned one and the default one.

#include <cstdio>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "signaling_internal.hpp"

namespace sorventil::signaling {

namespace detail {
// PEM text, read by builtin_roots with an explicit length, so it needs no terminating zero.
extern const unsigned char web_roots_pem[];
extern const std::size_t web_roots_pem_size;
} // namespace detail

namespace {

// Shared by verify_end_entity and tls_error_text so that both report a mismatch in the same words.
constexpr const char* k_pin_mismatch = "certificate pin mismatch";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// OpenSSL does this work once and ignores repeats, so every entry point can call it without
// tracking whether another already did.
void init_tls() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Replaces OpenSSL's chain, name and validity checks on the pinned path. The handshake signature
// is checked by OpenSSL afterwards with the public key of this same certificate.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
    const auto* pin = static_cast<const PinnedCert*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // The first i2d_X509 call, given no buffer, only returns the encoded length. A missing
    // certificate takes the same failure path as one that cannot be encoded.
    const int len = leaf ? i2d_X509(leaf, nullptr) : -1;
    if (len <= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    // i2d_X509 advances the pointer it is given past the written bytes, hence a copy rather than
    // the vector's own.
    unsigned char* p = der.data();
    i2d_X509(leaf, &p);
    if (!pin->verify_end_entity(der)) {
        // tls_error_text looks for exactly this code to name a pin mismatch; changing it here
        // means changing it there.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // The stored result must read as OK once the pin matches, or tls_error_text would blame the
    // certificate for a later, unrelated handshake failure.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

void base_setup(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // On a client this is what makes a failed verification abort the handshake, for the default
    // checks and the pin callback alike.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

struct Roots {
    std::unique_ptr<X509_STORE, StoreFree> store;
    std::size_t count = 0;
};

// The static is initialised once, even when several threads arrive together. If the store or the
// BIO cannot be created, count stays 0, which default_connector turns into an error.
const Roots& builtin_roots() {
    static const Roots roots = [] {
        Roots r;
        r.store.reset(X509_STORE_new());
        std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(detail::web_roots_pem, static_cast<int>(detail::web_roots_pem_size)));
        if (!r.store || !bio)
            return r;
        for (;;) {
            std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert)
                break;
            // The store takes its own reference, so cert can be freed at the end of each round.
            // Only accepted certificates are counted.
            if (X509_STORE_add_cert(r.store.get(), cert.get()) == 1)
                ++r.count;
        }
        // Left in this thread's error queue, that entry could be mistaken for the failure of a
        // later TLS operation.
        ERR_clear_error(); // the end of the bundle reads as "no start line"
        return r;
    }();
    return roots;
}

} // namespace

// The digest covers the whole DER certificate, not just its key, so a renewed certificate needs a
// new pin even when the key stays the same. The comparison takes the same time wherever the bytes
// differ.
Result<void> PinnedCert::verify_end_entity(std::span<const std::uint8_t> der) const {
    std::array<std::uint8_t, 32> digest{};
    SHA256(der.data(), der.size(), digest.data());
    if (CRYPTO_memcmp(digest.data(), sha256.data(), digest.size()) != 0)
        return Error{k_pin_mismatch};
    return {};
}

// Bytes appear in decimal: a digest starting 0a ff prints as "[10, 255, ".
std::string PinnedCert::debug_string() const {
    std::string out = "PinnedCert { sha256: [";
    for (std::size_t i = 0; i < sha256.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(sha256[i]);
    }
    return out + "] }";
}

TlsConfig::TlsConfig(std::shared_ptr<const PinnedCert> pin)
    : ctx_(asio::ssl::context::tls_client), pin_(std::move(pin)) {
    SSL_CTX* ctx = ctx_.native_handle();
    base_setup(ctx);
    // The callback gets a raw pointer, so pin_ must live as long as the context can verify. The
    // const_cast only satisfies the C signature; verify_pinned casts back to const. Without a pin,
    // OpenSSL's own checks stay active and need the root store that default_connector_with sets.
    if (pin_)
        SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, const_cast<PinnedCert*>(pin_.get()));
}

// Accepts upper and lower case but no separators such as colons. Empty input passes the parity
// test and the loop, then fails the length check with zero bytes.
Result<std::shared_ptr<const TlsConfig>> pinned_connector(std::string_view hex) {
    const auto text = detail::trim(hex);
    if (text.size() % 2 != 0)
        return Error{"CERT_SHA256 ist kein gültiges Hex"};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return Error{"CERT_SHA256 ist kein gültiges Hex"};
        // For "a3", hi is 10 and lo is 3, giving 10 * 16 + 3 = 163.
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    if (bytes.size() != 32)
        return Error{"CERT_SHA256 muss 32 Byte (64 Hex-Zeichen) sein"};
    init_tls();
    auto pin = std::make_shared<PinnedCert>();
    std::copy(bytes.begin(), bytes.end(), pin->sha256.begin());
    return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(std::move(pin)));
}

void install_tls_provider() {
    init_tls();
}

Result<std::shared_ptr<const TlsConfig>> default_connector() {
    init_tls();
    const auto& roots = builtin_roots();
    // An empty store would make every handshake fail with a misleading certificate error, so this
    // stops earlier with the real cause.
    if (roots.count == 0)
        return Error{"TLS error: no built-in root certificates"};
    return detail::default_connector_with(roots.store.get());
}

namespace detail {

Result<std::shared_ptr<const TlsConfig>> default_connector_with(X509_STORE* roots) {
    init_tls();
    auto cfg = std::make_shared<TlsConfig>(nullptr);
    // Shared, reference-counted store: the roots are parsed once per process.
    SSL_CTX_set1_cert_store(cfg->context().native_handle(), roots);
    return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

std::size_t builtin_root_count() {
    return builtin_roots().count;
}

std::string tls_error_text(const boost::system::error_code& ec, long verify_result, bool pinned) {
    // Tested first because the general branch below would give OpenSSL's generic text for this
    // code instead of naming the pin. When verification itself was fine, the handshake failed for
    // another reason and ec describes it.
    if (pinned && verify_result == X509_V_ERR_APPLICATION_VERIFICATION)
        return std::string("TLS error: invalid peer certificate: ") + k_pin_mismatch;
    if (verify_result != X509_V_OK)
        return std::string("TLS error: invalid peer certificate: ") +
               X509_verify_cert_error_string(verify_result);
    return "TLS error: " + ec.message();
}

} // namespace detail

} // namespace sorventil::signaling
