// Per-operation times of the handshake steps, the sealed control messages and the audio frames.
// Targets on the development machine: keygen ≤ 80 µs, encaps ≤ 90 µs, decaps ≤ 110 µs,
// full handshake ≤ 1 ms, audio seal or open ≤ 1 µs.

#include <benchmark/benchmark.h>

#include <vector>

#include "mlkem768.hpp"
#include "sorventil/crypto.hpp"

namespace {

using namespace sorventil;

void BM_MlKemKeyGen(benchmark::State& state) {
    for (auto _ : state) {
        auto kp = mlkem768::KeyGen();
        // Handing the result's pointer to DoNotOptimize keeps the compiler from dropping a key
        // pair that nothing else reads.
        benchmark::DoNotOptimize(kp.ek.data());
    }
}
BENCHMARK(BM_MlKemKeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKemEncaps(benchmark::State& state) {
    // Made once ahead of the loop, so key generation stays out of the encapsulation time.
    const auto kp = mlkem768::KeyGen();
    for (auto _ : state) {
        auto enc = mlkem768::Encaps(kp.ek);
        benchmark::DoNotOptimize(enc->c.data());
    }
}
BENCHMARK(BM_MlKemEncaps)->Unit(benchmark::kMicrosecond);

void BM_MlKemDecaps(benchmark::State& state) {
    const auto kp = mlkem768::KeyGen();
    // One ciphertext serves every iteration; it must come from this same key pair for both sides
    // to reach the same secret.
    const auto enc = mlkem768::Encaps(kp.ek);
    for (auto _ : state) {
        auto key = mlkem768::Decaps(kp.dk.span(), enc->c);
        benchmark::DoNotOptimize(key->data());
    }
}
BENCHMARK(BM_MlKemDecaps)->Unit(benchmark::kMicrosecond);

// begin → on_hello → on_reply between two registries.
void BM_FullHandshake(benchmark::State& state) {
    // Both registries outlive the loop, so from the second iteration on the handshake runs between
    // peers that have already completed one.
    PeerCrypto a("alice"), b("bob");
    for (auto _ : state) {
        auto hello = a.begin("bob");
        auto reply = b.on_hello("alice", *hello);
        benchmark::DoNotOptimize(a.on_reply("bob", *reply));
    }
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);

void BM_SessionSealOpen200(benchmark::State& state) {
    PeerCrypto a("alice"), b("bob");
    // The handshake must finish on both sides before the loop, since seal and open rely on its
    // session.
    auto reply = b.on_hello("alice", *a.begin("bob"));
    a.on_reply("bob", *reply);
    const Bytes message(200, 0x5a);
    for (auto _ : state) {
        auto sealed = a.seal("bob", message);
        // The time covers one seal plus one open of a 200-byte message, not either alone.
        benchmark::DoNotOptimize(b.open("alice", *sealed));
    }
}
BENCHMARK(BM_SessionSealOpen200)->Unit(benchmark::kMicrosecond);

// Sender and receiver sharing one room key. Only tx promotes it, because only tx seals; rx opens
// with the key merely staged.
struct Audio {
    RoomAudio tx, rx;
    Audio() {
        const RoomKey key = RoomKey::generate(1, "alice");
        tx.stage(key);
        // The number matches the one given to generate, and the key is staged first.
        tx.promote(1);
        rx.stage(key);
    }
};

void BM_AudioSealOutbound80(benchmark::State& state) {
    Audio audio;
    const Bytes payload(80, 0x33);
    for (auto _ : state)
        benchmark::DoNotOptimize(audio.tx.seal_outbound("alice", payload));
}
BENCHMARK(BM_AudioSealOutbound80)->Unit(benchmark::kNanosecond);

void BM_AudioOpenInbound80(benchmark::State& state) {
    Audio audio;
    // Sealed ahead of the loop, so only opening is timed, on the same bytes each iteration.
    const Bytes frame = audio.tx.seal_outbound("alice", Bytes(80, 0x33));
    for (auto _ : state)
        benchmark::DoNotOptimize(audio.rx.open_inbound("alice", frame));
}
BENCHMARK(BM_AudioOpenInbound80)->Unit(benchmark::kNanosecond);

} // namespace
