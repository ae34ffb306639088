// wss:// links: certificate pinning, the standard verification, and a server that shows the
// pinned certificate without holding its key.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include "link_helpers.hpp"
#include "test_support.hpp"

using namespace link_helpers;
using namespace testing_support;
using Msg = ServerMsg;

namespace {

// Static, because all tests read the same three certificates and none changes them; each test
// starts servers of its own. All three are self-signed, as make_cert gets no issuer. expired_
// differs from good_ only in its dates and other_name_ only in its names, so a refusal can be put
// down to one property.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        good_ = std::make_unique<TestCert>(make_cert(dir_->path(), "good", CertOptions{}));
        // The days count from now, so the validity runs from 30 days ago until yesterday and has
        // ended whenever the test runs.
        CertOptions expired;
        expired.valid_from_days = -30;
        expired.valid_to_days = -1;
        expired_ = std::make_unique<TestCert>(make_cert(dir_->path(), "expired", expired));
        CertOptions other;
        other.cn = "other.example";
        other.dns = {"other.example"};
        other.ips = {};
        other_name_ = std::make_unique<TestCert>(make_cert(dir_->path(), "other", other));
    }
    static void TearDownTestSuite() {
        // TempDir removes its contents, so the PEM files go here and not only when the process
        // ends. They must stay until then, since tls_args hands out their paths and not the
        // certificates themselves.
        good_.reset();
        expired_.reset();
        other_name_.reset();
        dir_.reset();
    }
    static std::vector<std::string> tls_args(const TestCert& c) {
        return {"--cert", c.cert_file, "--key", c.key_file};
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<TestCert> good_, expired_, other_name_;
};

// Opening the link shows that the handshake passed; the roster that answers the join shows that
// messages travel both ways over it. A failed ASSERT_TRUE leaves only this helper, and the calling
// test goes on.
void expect_joins(tandrel::Result<sig::Link>& link) {
    ASSERT_TRUE(link) << link.error().message;
    link->tx.send(join("r", "alice"));
    EXPECT_TRUE(as<Msg::Roster>(next(*link)));
}

TEST_F(Tls, PinnedCertificateIsTrustedWhateverItsNameOrDates) {
    for (const TestCert* c : {good_.get(), expired_.get(), other_name_.get()}) {
        DevServer server(tls_args(*c));
        auto link = open(server.ws_url(true), c->sha256_hex);
        expect_joins(link);
        // Upper-case hex with blanks around it is the same pin.
        std::string upper = c->sha256_hex;
        for (auto& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto again = open(server.ws_url(true), " " + upper + " ");
        expect_joins(again);
    }
}

TEST_F(Tls, OtherDigestIsAPinMismatch) {
    DevServer server(tls_args(*good_));
    // A well-formed digest of another real certificate, so the refusal comes from the comparison
    // and not from parsing the pin.
    auto link = open(server.ws_url(true), other_name_->sha256_hex);
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().message.find("certificate pin mismatch"), std::string::npos)
        << link.error().message;
    // Three digits do not make whole bytes, so this pin already fails as hex text, with a message
    // other than the mismatch.
    auto bad_pin = open(server.ws_url(true), "abc");
    ASSERT_FALSE(bad_pin);
    EXPECT_EQ(bad_pin.error().message, "CERT_SHA256 ist kein gültiges Hex");
}

TEST_F(Tls, WithoutPinASelfSignedServerFailsStandardVerification) {
    DevServer server(tls_args(*good_));
    // No pin is given, which selects the standard verification. The name and dates of good_ are in
    // order; what it lacks is a trusted issuer.
    auto link = open(server.ws_url(true));
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().message.find("invalid peer certificate"), std::string::npos)
        << link.error().message;
    EXPECT_EQ(link.error().message.find("pin"), std::string::npos) << link.error().message;
}

// A TLS server that presents the pinned certificate with a key that only shares its public half.
TEST_F(Tls, PinnedCertificateWithoutItsKeyFailsTheHandshakeSignature) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    // OpenSSL compares only the public halves when it pairs a key with a certificate, so it
    // accepts this key. The certificate is set first, so that the key is checked against it. Both
    // calls take references of their own, and the smart pointers keep theirs.
    auto impostor = impostor_key(good_->cert.get());
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), good_->cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), impostor.get()), 1)
        << "OpenSSL refused to pair the certificate with the impostor key";
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // Written by the server thread alone and read only after the join, so it needs no lock.
    std::vector<int> versions;
    std::thread rogue([&] {
        // One connection for each protocol version tried below, after which the thread ends by
        // itself.
        for (int i = 0; i < 2; ++i) {
            tcp::socket sock(ioc);
            boost::system::error_code ec;
            acceptor.accept(sock, ec);
            if (ec)
                return;
            // Made after the accept, so that it takes the protocol version the test set last.
            asio::ssl::stream<tcp::socket> s(std::move(sock), ctx);
            // The handshake is expected to fail, so ec is not looked at. The version is settled by
            // the hello messages, before any signature is checked, and can still be read
            // afterwards.
            s.handshake(asio::ssl::stream_base::server, ec);
            versions.push_back(SSL_version(s.native_handle()));
        }
    });
    const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/ws";
    // TLS 1.3 and TLS 1.2 sign differently; both must be refused.
    for (int max_version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        // Set before the client connects. A TLS stream copies the limit when it is created, so the
        // change does not disturb a handshake still winding down from the round before.
        SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
        auto link = open(url, good_->sha256_hex);
        ASSERT_FALSE(link) << "accepted a server without the certificate's key (version " << max_version
                           << ")";
        // The digest matches here, so a pin mismatch would mean a refusal for the wrong reason.
        EXPECT_EQ(link.error().message.find("pin mismatch"), std::string::npos) << link.error().message;
        EXPECT_NE(link.error().message.find("TLS error"), std::string::npos) << link.error().message;
    }
    rogue.join();
    // Shows that each round really negotiated the version it was meant to test, and not the same
    // one twice.
    EXPECT_EQ(versions, (std::vector<int>{TLS1_3_VERSION, TLS1_2_VERSION}));
}

// The default configuration with a test root in place of the built-in list: chain, name and time
// are all checked.
TEST_F(Tls, DefaultVerificationChecksChainNameAndTime) {
    TempDir dir;
    CertOptions ca_opts;
    ca_opts.cn = "Test Root";
    ca_opts.dns = {};
    ca_opts.ips = {};
    ca_opts.ca = true;
    const auto ca = make_cert(dir.path(), "ca", ca_opts);
    CertOptions name_only;
    name_only.ips = {};
    const auto leaf = make_cert(dir.path(), "leaf", name_only, &ca);
    CertOptions old = name_only;
    // Copied from name_only and signed by the same root, so the dates alone are wrong.
    old.valid_from_days = -30;
    old.valid_to_days = -1;
    const auto expired_leaf = make_cert(dir.path(), "expired-leaf", old, &ca);

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference to the root, and ca keeps ownership of its certificate.
    X509_STORE_add_cert(store.get(), ca.cert.get());
    auto cfg = sig::detail::default_connector_with(store.get());
    ASSERT_TRUE(cfg);
    auto open_with = [&](const std::string& url) { return wait_for(sig::detail::connect_with(url, *cfg)); };

    DevServer server({"--cert", leaf.cert_file, "--key", leaf.key_file});
    const auto port = std::to_string(server.port());
    // The case where everything is right: it shows that the root is accepted, so each refusal
    // below comes from the one property changed.
    auto ok = open_with("wss://localhost:" + port + "/ws");
    expect_joins(ok);
    auto wrong_name = open_with("wss://127.0.0.1:" + port + "/ws"); // the certificate names only localhost
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().message.find("invalid peer certificate"), std::string::npos)
        << wrong_name.error().message;

    // The name only in the subject's common name, no subjectAltName at all: not a name of the host.
    CertOptions cn_only = name_only;
    cn_only.dns = {};
    const auto cn_leaf = make_cert(dir.path(), "cn-only", cn_only, &ca);
    DevServer by_cn({"--cert", cn_leaf.cert_file, "--key", cn_leaf.key_file});
    auto subject_name = open_with("wss://localhost:" + std::to_string(by_cn.port()) + "/ws");
    ASSERT_FALSE(subject_name) << "a certificate named only in its subject passed the host check";
    EXPECT_NE(subject_name.error().message.find("invalid peer certificate"), std::string::npos)
        << subject_name.error().message;

    DevServer stale({"--cert", expired_leaf.cert_file, "--key", expired_leaf.key_file});
    auto expired = open_with("wss://localhost:" + std::to_string(stale.port()) + "/ws");
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error().message.find("expired"), std::string::npos) << expired.error().message;

    // good_ names localhost and is within its dates, but the test root did not sign it, so only
    // the chain fails.
    DevServer self_signed(tls_args(*good_));
    EXPECT_FALSE(open_with("wss://localhost:" + std::to_string(self_signed.port()) + "/ws"));
}

} // namespace
