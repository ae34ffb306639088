#pragma once
// Helpers of the signalling tests: the development server as a child process, certificates made
// on the fly, and small synchronous HTTP and WebSocket clients.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testing_support {

// A private temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct CertOptions {
    std::string cn = "localhost";
    std::vector<std::string> dns = {"localhost"};
    std::vector<std::string> ips = {"127.0.0.1"};
    long valid_from_days = -1; // relative to now
    long valid_to_days = 30;
    bool ca = false;
};

// An EC P-256 certificate; self-signed unless an issuer is given.
struct TestCert {
    Key key;
    Cert cert;
    std::string cert_file, key_file; // PEM files in the directory given to make_cert
    std::string sha256_hex;          // digest of the DER encoding
};
TestCert make_cert(const std::filesystem::path& dir, const std::string& name, const CertOptions& opts,
                   const TestCert* issuer = nullptr);

// A key that has the certificate's public key but a random private scalar: it can be loaded next to
// the certificate, yet its signatures do not verify.
Key impostor_key(X509* cert);

// tandrel-devserver as a child process on a free loopback port.
class DevServer {
public:
    explicit DevServer(std::vector<std::string> args = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    std::uint16_t port() const { return port_; }
    int pid() const { return pid_; }
    std::string ws_url(bool tls = false) const;
    // Sends a control command and returns its "ok ..." / "error ..." answer.
    std::string command(const std::string& line);
    // Waits for a stdout line that satisfies pred; none on timeout.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether such a line was seen already, without waiting.
    bool seen(const std::function<bool(const std::string&)>& pred);

private:
    void read_output();

    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::size_t consumed_ = 0; // command answers already handed out
    bool eof_ = false;
};

struct HttpResult {
    unsigned status = 0;
    std::string body;
    std::string allow_origin; // Access-Control-Allow-Origin
};
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = {}, const std::string& origin = {});

// A plain WebSocket client that sends raw frames, to feed the server what the product never writes.
class RawWs {
public:
    RawWs(std::uint16_t port, const std::string& target = "/ws");
    ~RawWs();
    void send_text(const std::string& text);
    // The next text frame, or none when the connection ends or nothing comes within the timeout.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A WebSocket server on a free loopback port that takes one connection and sends it the given
// text frames (each under 64 KiB) as fast as the socket takes them, reading nothing. It notices
// when the socket takes no more (the client reads slower or not at all, and the kernel's buffers are
// full).
class FloodServer {
public:
    explicit FloodServer(std::vector<std::string> frames);
    ~FloodServer();
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;

    std::string ws_url() const;
    // Frames written whole so far.
    std::size_t written() const { return written_.load(); }
    // Whether the socket takes nothing more right now.
    bool stalled() const { return stalled_.load(); }
    // Whether every frame was written.
    bool done() const { return done_.load(); }
    // Whether the connection ended before every frame was written (the client went away).
    bool cut_off() const { return cut_off_.load(); }
    // Stops writing and ends the connection with a FIN after what was written.
    void finish();

private:
    void serve();

    std::vector<std::string> frames_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> stalled_{false}, done_{false}, cut_off_{false}, finish_{false}, stop_{false};
    std::thread thread_;
};

} // namespace testing_support
