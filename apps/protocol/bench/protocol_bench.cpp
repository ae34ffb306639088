// Per-message cost of the wire formats: the largest signalling message a room produces (a roster of
// 64 members) and the largest control message (a handshake opening with its 1184-byte key).
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "tandrel/protocol/base64.hpp"
#include "tandrel/protocol/ctrl_msg.hpp"
#include "tandrel/protocol/json.hpp"
#include "tandrel/protocol/signaling_msg.hpp"

namespace {

using namespace tandrel::protocol;

std::vector<PeerInfo> make_peers() {
    std::vector<PeerInfo> peers;
    for (int i = 0; i < 64; ++i)
        peers.push_back(
            {"user-" + std::to_string(100000 + i) + "-4f1c9a2e", "Teilnehmer Nr. " + std::to_string(i)});
    return peers;
}

// The client has no roster writer (the server writes rosters); this is the same text through the
// writer that every message uses.
std::string write_roster(const std::vector<PeerInfo>& peers) {
    json::Writer w;
    w.begin_object().key("t").string("roster").key("peers").begin_array();
    for (const auto& p : peers)
        w.begin_object().key("user_id").string(p.user_id).key("name").string(p.name).end_object();
    w.end_array().end_object();
    return std::move(w).take();
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

void BM_RosterWrite(benchmark::State& state) {
    const auto peers = make_peers();
    for (auto _ : state)
        benchmark::DoNotOptimize(write_roster(peers));
    state.SetLabel(std::to_string(write_roster(peers).size()) + " bytes");
}
BENCHMARK(BM_RosterWrite);

void BM_RosterRead(benchmark::State& state) {
    const std::string text = write_roster(make_peers());
    for (auto _ : state) {
        auto msg = read_server_msg(text);
        if (!msg.ok() || std::get<ServerMsg::Roster>(msg->v).peers.size() != 64)
            state.SkipWithError("roster did not read");
        benchmark::DoNotOptimize(msg);
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_RosterRead);

// Reference point: the library's own tree, which the strict reader cannot use.
void BM_RosterParseLibraryTree(benchmark::State& state) {
    const std::string text = write_roster(make_peers());
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_RosterParseLibraryTree);

// The strict reader's own tree alone, without the message checks.
void BM_RosterParseTree(benchmark::State& state) {
    const std::string text = write_roster(make_peers());
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
}
BENCHMARK(BM_RosterParseTree);

const auto kem_pk = random_bytes(1184);
const auto x_pk = random_bytes(32);

void BM_KemHelloWrite(benchmark::State& state) {
    const CtrlMsg msg = CtrlMsg::KemHello{base64_encode(kem_pk), base64_encode(x_pk)};
    for (auto _ : state)
        benchmark::DoNotOptimize(write_ctrl_msg(msg));
    state.SetLabel(std::to_string(write_ctrl_msg(msg).size()) + " bytes");
}
BENCHMARK(BM_KemHelloWrite);

void BM_KemHelloRead(benchmark::State& state) {
    const std::string text = write_ctrl_msg(CtrlMsg::KemHello{base64_encode(kem_pk), base64_encode(x_pk)});
    for (auto _ : state) {
        auto msg = read_ctrl_msg(text);
        if (!msg.ok())
            state.SkipWithError("kem-hello did not read");
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_KemHelloRead);

// With the base64 steps that the callers add around the message.
void BM_KemHelloEncodeWrite(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            write_ctrl_msg(CtrlMsg::KemHello{base64_encode(kem_pk), base64_encode(x_pk)}));
}
BENCHMARK(BM_KemHelloEncodeWrite);

void BM_KemHelloReadDecode(benchmark::State& state) {
    const std::string text = write_ctrl_msg(CtrlMsg::KemHello{base64_encode(kem_pk), base64_encode(x_pk)});
    for (auto _ : state) {
        auto msg = read_ctrl_msg(text);
        if (!msg.ok()) {
            state.SkipWithError("kem-hello did not read");
            break;
        }
        const auto& hello = std::get<CtrlMsg::KemHello>(msg->v);
        auto pk = base64_decode(hello.kem_pk);
        auto x = base64_decode(hello.x_pk);
        if (!pk || pk->size() != 1184 || !x || x->size() != 32)
            state.SkipWithError("keys did not decode");
        benchmark::DoNotOptimize(pk);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_KemHelloReadDecode);

} // namespace
