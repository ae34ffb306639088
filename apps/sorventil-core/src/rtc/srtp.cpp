/*
 * Turns exported master keys into libsrtp sessions and uses them to protect and check RTP packets
 * in place. Session::make() initialises the library on first use, builds a policy from the tag and
 * direction and returns the session that owns the handle. protect() and unprotect() then work on
 * that handle. A session is made for one direction, so two-way audio needs two.
 */
#include "srtp.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

// Callers size their buffers by kMaxTrailer, so the build must fail if libsrtp could append more.
static_assert(sorventil::rtc::srtp::kMaxTrailer >= SRTP_MAX_TRAILER_LEN);

namespace sorventil::rtc::srtp {

bool init() {
    // The static runs srtp_init() once, even when first calls race, and a failure is remembered
    // too.
    static const bool ok = srtp_init() == srtp_err_status_ok;
    return ok;
}

void Session::Free::operator()(void* s) const noexcept {
    if (s)
        srtp_dealloc(static_cast<srtp_t>(s));
}

Result<Session> Session::make(std::span<const std::uint8_t, kMasterLength> master, Tag tag, Direction dir) {
    if (!init())
        return Error{"libsrtp could not be initialised"};
    srtp_policy_t p{};
    if (tag == Tag::sha1_80)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    else
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp); // unused: RTCP stays with the stack
    p.ssrc.type = dir == Direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
    std::array<std::uint8_t, kMasterLength> key;
    std::copy(master.begin(), master.end(), key.begin());
    p.key = key.data();
    p.window_size = 128; // the replay window (the library's default, named here on purpose)
    p.allow_repeat_tx = 0;
    srtp_t s = nullptr;
    const srtp_err_status_t err = srtp_create(&s, &p);
    // Wiped before the error check, so that neither return path leaves the key copy on the stack.
    OPENSSL_cleanse(key.data(), key.size());
    if (err != srtp_err_status_ok)
        return Error{"libsrtp refused the session key (error " + std::to_string(static_cast<int>(err)) + ")"};
    return Session(s);
}

Session::~Session() = default;

std::size_t Session::protect(std::uint8_t* buf, std::size_t len) {
    int n = static_cast<int>(len);
    if (srtp_protect(static_cast<srtp_t>(s_.get()), buf, &n) != srtp_err_status_ok)
        return 0;
    return static_cast<std::size_t>(n);
}

std::size_t Session::unprotect(std::uint8_t* buf, std::size_t len) {
    int n = static_cast<int>(len);
    if (srtp_unprotect(static_cast<srtp_t>(s_.get()), buf, &n) != srtp_err_status_ok)
        return 0;
    return static_cast<std::size_t>(n);
}

} // namespace sorventil::rtc::srtp
