// A call with a browser's WebRTC stack: Debian's Chromium (headless, fake microphone) offers audio
// and a "chat" channel to one of our connections, as another client's stack would, and both sides
// watch the call: the browser's connection state, the packets each side receives, whether the
// browser still gets RTCP from us, and a data-channel echo every five seconds. Run it inside a
// private network namespace (the page is served on loopback there):
//   scripts/netns-run build/apps/sorventil-core/bench/rtc/rtc_browser_call [--seconds 300]
// With TANDREL_RTC_FALLBACK=1 our side uses the stack's own media path. Prints one line per report
// and a verdict: the call stayed up with audio flowing both ways and the channel answering (exit
// status 0), or not (1); 77 when it cannot run here (no namespace, no Chromium). A short call of it
// is also one of the rtc tests.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sorventil/rtc.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
using namespace sorventil;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The browser's half of the call. It waits until candidate gathering is complete before posting
// the offer, because that one request is its only chance to tell us its candidates. Each channel
// message goes back with "echo:" in front, which is what Call counts. The statistics are posted
// every five seconds and become the reports the verdict is built on; an exception during the setup
// is posted as a report with an "error" member, which fails the call.
const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>call</title><script>
const post = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  const stream = await navigator.mediaDevices.getUserMedia({audio: true});
  const pc = new RTCPeerConnection();
  stream.getTracks().forEach(t => pc.addTrack(t, stream));
  const dc = pc.createDataChannel('chat');
  dc.onmessage = e => dc.send('echo:' + e.data);
  pc.ontrack = e => { const a = new Audio(); a.srcObject = new MediaStream([e.track]); a.play().catch(() => {}); };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    if (pc.iceGatheringState === 'complete') done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
  });
  const answer = await (await post('/offer', pc.localDescription.sdp)).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  setInterval(async () => {
    const s = {conn: pc.connectionState, ice: pc.iceConnectionState, dc: dc.readyState};
    (await pc.getStats()).forEach(r => {
      if (r.type === 'inbound-rtp' && r.kind === 'audio')
        Object.assign(s, {in_packets: r.packetsReceived, in_lost: r.packetsLost, jitter: r.jitter});
      if (r.type === 'outbound-rtp' && r.kind === 'audio') s.out_packets = r.packetsSent;
      // What our RTCP told the browser: receiver reports on its audio, sender reports on ours.
      if (r.type === 'remote-inbound-rtp')
        Object.assign(s, {rr_rtt_measurements: r.roundTripTimeMeasurements, rr_lost: r.packetsLost});
      if (r.type === 'remote-outbound-rtp')
        Object.assign(s, {sr_reports: r.reportsSent, sr_packets: r.packetsSent});
    });
    post('/stats', JSON.stringify(s));
  }, 5000);
})().catch(e => post('/stats', JSON.stringify({error: String(e)})));
</script>)";

// Our half of the call, shared by three parties: the server thread runs answer() and stores
// reports, the main thread writes audio and pings, and the connection's callbacks count what
// arrives. The mutex guards channel and reports; the counters are atomic so that they can be read
// without it.
struct Call {
    std::shared_ptr<rtc::Api> api;
    // Exists from the start, so the main loop can write to it before the browser has sent its
    // offer.
    std::shared_ptr<rtc::LocalTrack> track = rtc::local_track();
    std::shared_ptr<rtc::PeerConnection> pc;
    std::mutex m;
    // Null until the browser's channel arrives; the main loop sends no ping before that.
    std::shared_ptr<rtc::DataChannel> channel;
    std::atomic<std::uint64_t> received{0};
    std::atomic<int> echoes{0};
    // Printed with the verdict but not part of the decision. Our own close comes after that print,
    // so it is not included.
    std::atomic<int> states_left_connected{0};
    std::vector<Json> reports;

    // Turns the browser's offer into our complete answer, blocking the server thread meanwhile.
    // Returns an empty string when the offer does not parse or a negotiation step fails.
    std::string answer(const std::string& offer_sdp) {
        pc = *api->new_peer_connection({});
        (void)pc->add_track(track);
        // The callbacks are in place before the remote description is applied, so that a track or
        // channel it brings is not missed.
        pc->on_track([this](std::shared_ptr<rtc::RemoteTrack> t) {
            // The lambda captures nothing and takes what it needs as parameters: those are kept in
            // the coroutine's frame, while captures would be gone with the temporary lambda at the
            // first suspension. The counter is passed by reference, so the Call has to outlive
            // this reader.
            spawn([](std::shared_ptr<rtc::RemoteTrack> t,
                     std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
                while (auto p = co_await t->read())
                    ++n;
            }(std::move(t), received));
        });
        pc->on_connection_state_change([this](rtc::ConnectionState st) {
            if (st != rtc::ConnectionState::connected && st != rtc::ConnectionState::connecting &&
                st != rtc::ConnectionState::new_)
                ++states_left_connected;
        });
        pc->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
            ch->on_message([this](rtc::Message msg) {
                if (msg.text().starts_with("echo:"))
                    ++echoes;
            });
            std::lock_guard lk(m);
            channel = std::move(ch);
        });
        auto offer = rtc::SessionDescription::parse_offer(offer_sdp);
        if (!offer)
            return {};
        // Taken before the local description is set, since that is the step that starts gathering
        // in WebRTC.
        auto done = pc->gathering_complete();
        // The order is fixed by the offer and answer model: an answer can only be made once the
        // remote offer is applied, and applying it locally comes last. The first failing step ends
        // the coroutine with its error.
        auto r = block_on([&]() -> asio::awaitable<Result<void>> {
            if (auto r = co_await pc->set_remote_description(*offer); !r)
                co_return r;
            auto a = co_await pc->create_answer();
            if (!a)
                co_return a.error();
            co_return co_await pc->set_local_description(*a);
        }());
        if (!r) {
            std::fprintf(stderr, "answer failed: %s\n", r.error().message.c_str());
            return {};
        }
        // Candidates are not sent separately here, so the answer has to carry them. The
        // description is read again after the wait, because the one created above was made before
        // gathering. When ten seconds pass first, the call goes on with what is there.
        done.recv_for(10s);
        auto local = pc->local_description();
        return local ? local->sdp() : std::string();
    }
};

// Reads one HTTP request, returns its body and stores its target in path. Returns an empty string
// when the connection ends before the request is complete.
std::string read_request(int fd, std::string& path) {
    std::string data;
    char buf[8192];
    std::size_t header_end = std::string::npos, length = 0;
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return {};
        data.append(buf, static_cast<std::size_t>(n));
        // The header is parsed once, in the pass where its closing blank line first shows up;
        // later passes only wait for the rest of the body.
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
            const auto line_end = data.find("\r\n");
            const auto sp1 = data.find(' ');
            // In "POST /offer HTTP/1.1" the spaces are at 4 and 11, so this takes 6 characters
            // from position 5: "/offer".
            path = data.substr(sp1 + 1, data.find(' ', sp1 + 1) - sp1 - 1);
            (void)line_end;
            // The name with its colon and space is 16 characters long. The position check keeps a
            // match inside the body from counting. Without the field, length stays 0 and the body
            // is empty.
            if (auto cl = data.find("Content-Length: "); cl != std::string::npos && cl < header_end)
                length = std::stoul(data.substr(cl + 16));
        }
        // The 4 is the blank line's "\r\n\r\n". With the header ending at 100 and a length of 20,
        // the request is complete at 124 bytes.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + length)
            return data.substr(header_end + 4, length);
    }
}

// Announces that the connection closes, because the server loop reads a single request from each
// one.
void respond(int fd, const std::string& type, const std::string& body) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string all = head + body;
    std::size_t off = 0;
    // A write may take only part of the data, so the rest is sent from where it stopped.
    while (off < all.size()) {
        const ssize_t n = ::write(fd, all.data() + off, all.size() - off);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        // With "/usr/bin:/bin" the first piece ends at 8 and the next starts at 9. There no
        // further colon is found, so the end is the length, 13, and start becomes 14, which ends
        // the loop.
        const auto end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Returns the browser's pid or -1. The fake device supplies audio without a microphone, and the
// fake dialog grants access to it with nobody there to click. Turning off the mDNS feature leaves
// plain addresses in the browser's candidates instead of .local names, which our side would have
// to resolve first. The separate profile directory keeps the run apart from a user's own browser
// data.
pid_t start_browser(const std::string& url, const std::string& profile) {
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--use-fake-device-for-media-stream",
                                     "--use-fake-ui-for-media-stream",
                                     "--autoplay-policy=no-user-gesture-required",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--user-data-dir=" + profile};
    if (::geteuid() == 0)
        args.push_back("--no-sandbox"); // Chromium refuses to start as root otherwise
    args.push_back(url);
    // Points into the strings of args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "chromium", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}
} // namespace

int main(int argc, char** argv) {
    int seconds = 300;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds")
            seconds = std::atoi(argv[i + 1]);
    // Both skips come before anything is started, so a 77 leaves no process or directory behind.
    const char* ns = std::getenv("TANDREL_NETNS");
    if (!ns || std::string(ns) != "inside") {
        std::fprintf(stderr, "skipped: run through scripts/netns-run, as root\n");
        return 77;
    }
    if (!on_path("chromium")) {
        std::fprintf(stderr, "skipped: no chromium on PATH\n");
        return 77;
    }
    // Declared before the server thread that uses it and still alive when that thread is joined.
    Call call;
    call.api = *rtc::build_api();

    const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname then writes it into addr, from
    // where the URL takes it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 8) != 0 ||
        ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 1;
    std::atomic<bool> stop{false};
    // Handles one connection at a time, so other requests wait while an answer is being made.
    std::thread server([&] {
        while (!stop) {
            const int fd = ::accept(srv, nullptr, nullptr);
            if (fd < 0)
                break;
            std::string path;
            const std::string body = read_request(fd, path);
            if (path == "/offer") {
                respond(fd, "application/sdp", call.answer(body));
            } else if (path == "/stats") {
                auto j = Json::parse(body, nullptr, false);
                // Our counters are added when the report arrives, so each report pairs the
                // browser's figures with ours from nearly the same moment.
                j["ours_received"] = call.received.load();
                j["echoes"] = call.echoes.load();
                std::printf("%s\n", j.dump().c_str());
                std::fflush(stdout);
                std::lock_guard lk(call.m);
                call.reports.push_back(j);
                respond(fd, "text/plain", "ok");
            } else {
                // Any other target gets the page, whatever its name.
                respond(fd, "text/html", kPage);
            }
            ::close(fd);
        }
    });

    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char profile[] = "/tmp/tandrel-browser-XXXXXX";
    if (!::mkdtemp(profile))
        return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    const pid_t browser = start_browser(url, profile);
    if (browser < 0) {
        std::fprintf(stderr, "chromium does not start\n");
        return 1;
    }

    // Audio both ways: a 20 ms Opus silence frame, and a channel message every five seconds.
    const std::uint8_t silence[] = {0xf8, 0xff, 0xfe};
    const auto start = std::chrono::steady_clock::now();
    int sent_messages = 0;
    for (int frame = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++frame) {
        // The time is counted from the start and not from the previous frame, so delays do not add
        // up.
        std::this_thread::sleep_until(start + frame * 20ms);
        (void)call.track->write_sample(silence, 20ms);
        // 250 frames of 20 ms are five seconds; the first ping goes out at frame 249, after 4.98
        // s. Only pings that were accepted for sending count.
        if (frame % 250 == 249) {
            std::lock_guard lk(call.m);
            if (call.channel && call.channel->send_text("ping " + std::to_string(frame)))
                ++sent_messages;
        }
    }
    ::kill(browser, SIGTERM);
    // The browser has to be gone before its profile directory is removed, as it could still be
    // writing there.
    int status = 0;
    ::waitpid(browser, &status, 0);
    // Set before the shutdown, which wakes the server thread out of accept so that it can be
    // joined.
    stop = true;
    ::shutdown(srv, SHUT_RDWR);
    ::close(srv);
    server.join();
    std::error_code ec;
    // The error code form does not throw, so leftovers in the directory cannot cost us the
    // verdict.
    std::filesystem::remove_all(profile, ec);

    // The verdict: every browser report after the first ten seconds says connected, its received
    // packet count and ours kept growing, and the channel answered.
    std::lock_guard lk(call.m);
    // No report means no evidence of a call, so the verdict starts out as failed in that case.
    bool up = !call.reports.empty();
    std::uint64_t last_in = 0, last_ours = 0;
    int checked = 0;
    for (auto& r : call.reports) {
        if (r.contains("error")) {
            up = false;
            continue;
        }
        const auto in = r.value("in_packets", 0ull);
        const auto ours = r.value("ours_received", 0ull);
        // The first two reports only set the starting point. With received counts 0, 250, 500, 500
        // the third report passes and the fourth fails, because 500 is not more than 500. A
        // missing figure reads as 0 and fails the same way, and once up is false it stays so.
        if (checked++ >= 2)
            up = up && r.value("conn", "") == "connected" && in > last_in && ours > last_ours;
        last_in = in;
        last_ours = ours;
    }
    // One echo may be missing, since the last ping can still be under way when the browser is
    // stopped: of 60 pings, 59 echoes pass and 58 do not.
    const bool echoed = call.echoes.load() >= sent_messages - 1 && sent_messages > 0;
    std::printf("verdict: %s for %d s; browser received %llu packets, we received %llu; %d of %d channel "
                "messages echoed; connection left the connected state %d times\n",
                up && echoed ? "call stayed up" : "call FAILED", seconds,
                static_cast<unsigned long long>(last_in), static_cast<unsigned long long>(last_ours),
                call.echoes.load(), sent_messages, call.states_left_connected.load());
    // Null when the browser did not get as far as its offer.
    if (call.pc)
        block_on(call.pc->close());
    return up && echoed ? 0 : 1;
}
