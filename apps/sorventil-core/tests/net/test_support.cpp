/*
 * Supplies the peers and key material that network tests talk to: certificates on disk, a dev
 * server run as a child process, an HTTP client for single requests, a raw websocket client and a
 * websocket server that pushes frames until its client stops reading. DevServer and FloodServer
 * each run one thread beside the test. The first collects the child's output lines under a mutex
 * and wakes waiters through a condition variable, while the second reports through flags and a
 * counter. Both destructors make their thread's blocking call return before they join it.
 */
#include "test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and it holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-sig-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// The value uses OpenSSL's configuration syntax. For a self-signed certificate, issuer and cert
// are the same object.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // The certificate takes a copy of the extension, appended at the end because of the -1, so the
    // original is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

// Without an issuer the certificate signs itself. The order matters: the subject and public key go
// in before the issuer name and key identifiers that are derived from them, and signing comes
// after every extension because the signature covers them all.
TestCert make_cert(const std::filesystem::path& dir, const std::string& name, const CertOptions& opts,
                   const TestCert* issuer) {
    TestCert out;
    out.key.reset(EVP_EC_gen("P-256"));
    check(out.key != nullptr, "key");
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // Dropping one bit leaves at most 63, so the serial is a positive integer that fits in eight
    // octets without a leading zero.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
    // Both limits are day offsets from now and may be negative: -10 and -1 give a certificate that
    // expired yesterday.
    X509_gmtime_adj(X509_getm_notBefore(x), opts.valid_from_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), opts.valid_to_days * 86400L);
    X509_set_pubkey(x, out.key.get());
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(opts.cn.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    add_ext(x, issuer_cert, NID_basic_constraints, opts.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(x, issuer_cert, NID_key_usage,
            opts.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer)
        add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& d : opts.dns)
        san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : opts.ips)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty())
        add_ext(x, issuer_cert, NID_subject_alt_name, san);
    check(X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");

    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    // The digest covers the whole encoded certificate, signature included, so it can't be taken
    // before signing. It becomes 64 lowercase hex digits, high nibble first: byte 0xAF gives "af".
    X509_digest(x, EVP_sha256(), digest, &len);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out.sha256_hex += hex[digest[i] >> 4];
        out.sha256_hex += hex[digest[i] & 15];
    }

    out.cert_file = (dir / (name + ".crt")).string();
    out.key_file = (dir / (name + ".key")).string();
    FILE* f = std::fopen(out.cert_file.c_str(), "w");
    check(f && PEM_write_X509(f, x) == 1, "write cert");
    std::fclose(f);
    f = std::fopen(out.key_file.c_str(), "w");
    check(f && PEM_write_PrivateKey(f, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    std::fclose(f);
    return out;
}

// Pairs the certificate's own public point with an unrelated random private number. The key
// therefore looks like the certificate's key when public halves are compared, yet its signatures
// don't verify against that certificate.
Key impostor_key(X509* cert) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    unsigned char point[256];
    std::size_t point_len = 0;
    char group[80];
    check(EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) == 1,
          "public point");
    check(EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1,
          "group");
    BIGNUM* priv = BN_new();
    // 250 bits stay below the group order of P-256, the curve make_cert uses.
    BN_rand(priv, 250, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, point_len);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    // The builder keeps pointers to group, point and priv until this call copies them out, so all
    // three must live at least this long.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(priv);
    check(ok, "impostor key");
    return Key(key);
}

DevServer::DevServer(std::vector<std::string> args) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps these descriptors out of other children. A stray copy of the output
    // pipe's write end would keep read_output from ever seeing end of file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s{TANDREL_DEVSERVER};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_s, so it must be complete before they are taken. All of this
    // allocates, which is why it happens before the fork.
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that case.
        if (getppid() != parent)
            _exit(127);
        // The duplicates on 0 and 1 don't inherit close-on-exec, so they alone of the pipe ends
        // survive the exec.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_output(); });
    // The first line the child prints is its port number. If exec failed, the pipe closes and the
    // wait ends with nothing.
    auto first = wait_line([](const std::string&) { return true; });
    if (!first)
        throw std::runtime_error("devserver did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(*first));
    std::lock_guard lk(m_);
    // The port line is spent, so command starts looking at the line after it.
    consumed_ = 1;
}

// The child is reaped first, which closes its end of the output pipe and lets the reader thread
// finish. out_fd_ is closed after the join, so the thread never reads a descriptor number that has
// been reused.
DevServer::~DevServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    close(in_fd_);
    if (reader_.joinable())
        reader_.join();
    close(out_fd_);
}

void DevServer::read_output() {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        // A read may stop in the middle of a line: "ok 1\nerr" delivers "ok 1" and keeps "err"
        // until its newline arrives.
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard lk(m_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard lk(m_);
    eof_ = true;
    cv_.notify_all();
}

std::string DevServer::ws_url(bool tls) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

// Answers are matched to commands by order alone, so calls must not overlap. With unread lines "x"
// and "ok 1", "x" is skipped for good and "ok 1" is returned.
std::string DevServer::command(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(in_fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        throw std::runtime_error("devserver stdin closed");
    std::unique_lock lk(m_);
    std::optional<std::string> answer;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
        for (; consumed_ < lines_.size(); ++consumed_) {
            const auto& s = lines_[consumed_];
            if (s.starts_with("ok ") || s.starts_with("error ")) {
                answer = s;
                ++consumed_;
                return true;
            }
        }
        // Checked after the scan, so an answer printed just before the child exited is still
        // found.
        return eof_;
    });
    return answer.value_or("no answer");
}

// Searches from the first line each time and leaves consumed_ alone, so lines that came before the
// call match too. pred runs with m_ held and must not call back into this object.
std::optional<std::string> DevServer::wait_line(const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
        for (const auto& s : lines_)
            if (pred(s)) {
                found = s;
                return true;
            }
        return eof_;
    });
    return found;
}

bool DevServer::seen(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard lk(m_);
    for (const auto& s : lines_)
        if (pred(s))
            return true;
    return false;
}

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& origin) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!origin.empty())
        req.set(http::field::origin, origin);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    HttpResult out;
    out.status = res.result_int();
    out.body = res.body();
    // An absent header reads as an empty string.
    out.allow_origin = std::string(res[http::field::access_control_allow_origin]);
    return out;
}

struct RawWs::Impl {
    // Declared before the stream that uses it, so it is destroyed after it.
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
};

RawWs::RawWs(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
    beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

RawWs::~RawWs() = default;

void RawWs::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

// Gives nothing for a timeout, a close and an error alike.
std::optional<std::string> RawWs::read(std::chrono::milliseconds timeout) {
    beast::flat_buffer buf;
    std::optional<boost::system::error_code> result;
    impl_->ws.async_read(buf, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    impl_->ioc.restart();
    impl_->ioc.run_for(timeout);
    if (!result) {
        // The pending handler refers to buf and result on this stack frame, so the read is
        // cancelled and run to its end before returning.
        beast::get_lowest_layer(impl_->ws).cancel();
        impl_->ioc.restart();
        impl_->ioc.run();
        return std::nullopt;
    }
    if (*result)
        return std::nullopt;
    return beast::buffers_to_string(buf.data());
}

struct FloodServer::Impl {
    asio::io_context ioc;
    // Port 0 lets the system pick a free one. The acceptor listens from construction, so a client
    // can connect before serve reaches accept.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FloodServer::FloodServer(std::vector<std::string> frames)
    : frames_(std::move(frames)), impl_(std::make_unique<Impl>()) {
    thread_ = std::thread([this] { serve(); });
}

FloodServer::~FloodServer() {
    // Both flags are set before the poke, so that serve sees stop_ when the accept returns.
    finish_ = true;
    stop_ = true;
    // Wakes an accept that never got its connection.
    boost::system::error_code ec;
    tcp::socket poke(impl_->ioc);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
    thread_.join();
}

std::string FloodServer::ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws";
}

void FloodServer::finish() {
    // Ends the sending, even in the middle of a frame; serve goes on draining the client's data
    // until the destructor sets stop_.
    finish_ = true;
}

void FloodServer::serve() {
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(impl_->ioc);
    impl_->acceptor.accept(ws.next_layer(), ec);
    if (ec || stop_)
        return;
    ws.accept(ec);
    if (ec)
        return;
    // Server frames are unmasked: a header and the text. Written by hand on a non-blocking socket,
    // so that a full socket shows instead of blocking.
    auto& sock = ws.next_layer();
    sock.non_blocking(true);
    for (const auto& text : frames_) {
        // 0x81 marks a final text frame. Lengths below 126 take one byte; 126 announces two more,
        // high byte first, so 300 is sent as 126, 1, 44. That form reaches 65535.
        std::string frame(1, '\x81');
        if (text.size() < 126) {
            frame += static_cast<char>(text.size());
        } else {
            frame += static_cast<char>(126);
            frame += static_cast<char>((text.size() >> 8) & 0xff);
            frame += static_cast<char>(text.size() & 0xff);
        }
        frame += text;
        std::size_t off = 0;
        while (off < frame.size() && !finish_) {
            const auto n = sock.write_some(asio::buffer(frame.data() + off, frame.size() - off), ec);
            off += n;
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                // Stays true while the client leaves the socket full. The 50 ms limit on the poll
                // lets finish_ be noticed during a stall.
                stalled_ = true;
                pollfd p{sock.native_handle(), POLLOUT, 0};
                if (::poll(&p, 1, 50) > 0)
                    stalled_ = false;
            } else if (ec) {
                cut_off_ = true;
                return;
            }
        }
        // finish_ interrupted this frame, so it isn't counted as written.
        if (off < frame.size())
            break;
        stalled_ = false;
        ++written_;
    }
    done_ = written_ == frames_.size();
    // A FIN after what was written: the client still reads what is under way. What it sends is
    // read and dropped until the end, so that closing never resets the connection early.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    while (!stop_) {
        pollfd p{sock.native_handle(), POLLIN, 0};
        // The timeout bounds how long a silent client can delay the next look at stop_.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        (void)sock.read_some(asio::buffer(buf), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            break;
    }
}

} // namespace testing_support
