// Which signalling URLs are accepted, how hosts are read from them, and how certificate pins are
// parsed.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "signaling_internal.hpp"

namespace sig = sorventil::signaling;

namespace {

struct UrlCase {
    const char* url;
    bool ok;
};

TEST(ServerUrl, AcceptsWssWithHostAndWsOnlyToLoopback) {
    const UrlCase cases[] = {
        {"wss://", false},
        {"wss://:443", false},
        {"wss://user@", false},
        {"wss://user@/ws", false},
        {"wss://signal.example.org/ws", true},
        {"  wss://signal.example.org/ws \t\n", true},
        {"wss://[2001:db8::1]:8443/ws", true},
        {"WSS://signal.example.org/ws", false},
        {"Wss://signal.example.org", false},
        {"https://signal.example.org", false},
        {"http://localhost", false},
        {"ftp://localhost", false},
        {"signal.example.org", false},
        {"", false},
        {"ws://localhost", true},
        {"ws://localhost:8080", true},
        {"ws://localhost:8080/ws?x=1", true},
        {"ws://LocalHost/ws", true},
        {"ws://127.0.0.1", true},
        {"ws://127.0.0.1:9000/ws", true},
        {"ws://[::1]:9000", true},
        {"ws://[::1]", true},
        {"ws://127.0.0.2", false},
        {"ws://localhost.example.org", false},
        {"ws://localhostx", false},
        {"ws://localhost@evil.example.org/ws", false},
        {"ws://evil.example.org@localhost/ws", true},
        {"ws://a@b@127.0.0.1:1/", true},
        {"ws://signal.example.org", false},
        {"WS://localhost", false},
        {" ws://localhost ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sig::server_url_ok(c.url), c.ok) << c.url;
}

TEST(ServerUrl, HostIsLowerCasedAndTakenAfterTheLastAt) {
    struct HostCase {
        const char* url;
        // No value means that no host could be read; empty brackets count as none too.
        std::optional<std::string> host;
    };
    const HostCase cases[] = {
        {"no scheme here", std::nullopt},
        {"wss://", std::nullopt},
        {"wss://:443/x", std::nullopt},
        {"wss://u:p@", std::nullopt},
        {"wss://[]:1", std::nullopt},
        {"wss://Signal.EXAMPLE.org:443/ws", "signal.example.org"},
        {"wss://a@b@Host:1", "host"},
        {"wss://[::1]:9000/x", "::1"},
        {"wss://[::1", "::1"},
        {"ws://host?x=@y", "host"},
        {"ws://host#frag", "host"},
        {"ws://hÖst", "hÖst"},
        {"x://h/p://q", "h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sig::url_host(c.url), c.host) << c.url;
    EXPECT_TRUE(sig::is_loopback("ws://LOCALHOST:1"));
    EXPECT_TRUE(sig::is_loopback("wss://[::1]:1/"));
    EXPECT_FALSE(sig::is_loopback("ws://127.0.0.2"));
    EXPECT_FALSE(sig::is_loopback("ws://[::2]"));
}

TEST(ServerUrl, ConnectTargetKeepsPathAndQueryAndRefusesOtherSchemes) {
    // Unlike url_host, the parser keeps the spelling of the host. User information and fragment
    // are dropped, and host_header carries the port along.
    auto t = sig::detail::parse_ws_url("wss://u@Example.org:8443/ws?room=1#frag");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(t->tls);
    EXPECT_EQ(t->host, "Example.org");
    EXPECT_EQ(t->port, "8443");
    EXPECT_EQ(t->host_header, "Example.org:8443");
    EXPECT_EQ(t->target, "/ws?room=1");

    // The defaults: port 80 for ws, "/" for a missing path, also in front of a bare query. The
    // brackets of an IPv6 address are not part of host.
    t = sig::detail::parse_ws_url("ws://[::1]");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, "::1");
    EXPECT_EQ(t->port, "80");
    EXPECT_EQ(t->target, "/");
    EXPECT_EQ(sig::detail::parse_ws_url("ws://h?q")->target, "/?q");

    // The parser does not trim, so a leading blank is refused here although server_url_ok accepts
    // it. Line breaks must be refused in host and target alike, since in HTTP they would end a
    // header line and start another.
    for (const char* bad : {"WS://localhost", "http://localhost", "ws://", "ws://h:x",
                            "ws://h:", "wss://h/ws\r\nX-Injected: 1", "wss://h\r\n:443/ws", " wss://h/ws"})
        EXPECT_FALSE(sig::detail::parse_ws_url(bad)) << bad;
    EXPECT_FALSE(sig::server_url_ok("wss://h/ws\r\nX-Injected: 1"));
}

TEST(Pin, HexRulesAndTexts) {
    const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const std::string bad_hex = "CERT_SHA256 ist kein gültiges Hex";
    const std::string bad_len = "CERT_SHA256 muss 32 Byte (64 Hex-Zeichen) sein";
    struct PinCase {
        std::string text;
        std::optional<std::string> error;
    };
    // Blanks around the pin are trimmed, and the hex check comes before the length check: 63
    // digits are an odd number and fail as hex, while 62 digits are valid hex for 31 bytes and
    // fail on length. A "0x" prefix or a blank inside is not hex, even where the total is 64
    // characters.
    const PinCase cases[] = {
        {hex64, std::nullopt},
        {"  " + hex64 + "\n", std::nullopt},
        {hex64.substr(0, 63), bad_hex},
        {hex64.substr(0, 63) + "g", bad_hex},
        {hex64.substr(0, 62), bad_len},
        {hex64 + "00", bad_len},
        {"", bad_len},
        {"0x" + hex64.substr(2), bad_hex},
        {hex64.substr(0, 30) + " " + hex64.substr(31), bad_hex},
    };
    for (const auto& c : cases) {
        auto r = sig::pinned_connector(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, *c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            ASSERT_NE((*r)->pin(), nullptr);
            EXPECT_EQ((*r)->pin()->sha256[0], 0x00);
            // Byte 10 comes from characters 20 and 21, "aa" in lower case; byte 31 comes from the
            // last two, "FF" in upper case. Both spellings must decode.
            EXPECT_EQ((*r)->pin()->sha256[10], 0xaa);
            EXPECT_EQ((*r)->pin()->sha256[31], 0xff);
        }
    }
}

TEST(Pin, VerifierComparesTheDigestOfTheDer) {
    // Far too short for a real certificate, yet accepted below once the digest fits: the verifier
    // compares the hash of the bytes and does not need them to parse.
    const std::uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // A digest of something else.
    auto cfg = sig::pinned_connector("8b6fd5e5d3a4c9e9b31e0bb6b7c1b46e9acb2f5b1a1e1dbdee3d4a2e5c7e4a11");
    ASSERT_TRUE(cfg);
    // A reference into the object that cfg holds, so cfg must outlive it.
    const auto& pin = *(*cfg)->pin();
    auto r = pin.verify_end_entity(der);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "certificate pin mismatch");

    sig::PinnedCert exact;
    // SHA256 writes 32 bytes straight into the array of the pin.
    SHA256(der, sizeof der, exact.sha256.data());
    EXPECT_TRUE(exact.verify_end_entity(der));
    EXPECT_EQ(sig::PinnedCert{}.debug_string(), "PinnedCert { sha256: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                                                "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                                                "0, 0, 0, 0] }");
}

TEST(DefaultTls, BuiltInRootListIsFilled) {
    // Debian's bundle holds well over a hundred roots; a broken embed step would leave few or none.
    EXPECT_GT(sig::detail::builtin_root_count(), 100u);
    EXPECT_TRUE(sig::default_connector());
}

} // namespace
