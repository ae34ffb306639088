// Starting a voice session: audio pipeline, WebRTC API and local track, room keys, the outbound
// audio task, the signalling link and the join, the shared room objects, and the engine task.

#include <chrono>

#include "engine_task.hpp"
#include "sorventil/rtc.hpp"

namespace sorventil {

namespace {

using namespace std::chrono_literals;
namespace proto = tandrel::protocol;

// How long a failed start waits for the pipeline it made to end: its threads stop within about
// 100 ms of the stop flag.
constexpr auto kPipelineEndLimit = 10s;

// Seals every encoded packet with the current send key (plain while there is none) and writes it
// as one 20 ms sample on the shared track. No pacing of its own: the encoder produces one packet
// per 20 ms of captured audio, and nothing while nobody transmits.
asio::awaitable<void> outbound_audio_task(std::string my_id, Receiver<audio::Packet> packets,
                                          std::shared_ptr<RoomAudio> room,
                                          std::shared_ptr<rtc::LocalTrack> track,
                                          std::shared_ptr<void> session) {
    for (;;) {
        auto packet = co_await packets.recv();
        if (!packet)
            break; // the encoder thread has ended
        const Bytes framed = room->seal_outbound(my_id, *packet);
        // With no peer connected the write goes nowhere; that is fine.
        (void)track->write_sample(framed, 20ms);
    }
    session.reset();
}

// Stops a pipeline that a failed start made, and waits (off the runtime's workers) until its
// threads have ended, so that its devices are closed when the error reaches the caller.
asio::awaitable<void> stop_pipeline(AudioHandles handles) {
    handles.stop->store(true);
    auto threads = handles.threads;
    // The decoder ends once every inbound sender is gone.
    handles = AudioHandles{};
    auto join = [threads] { (void)threads->join_for(kPipelineEndLimit); };
    co_await run_blocking(std::move(join));
}

} // namespace

asio::awaitable<Result<std::unique_ptr<Engine>>> start(EngineConfig config, UiSink sink) {
    signaling::install_tls_provider();

    // The page learns what each device switch has left in use, and why a refused one was refused.
    audio::DeviceReport report = [sink](audio::DeviceInUse d) {
        sink(UiEvent::Device{d.input, std::move(d.name), std::move(d.refused)});
    };
    auto open_audio = [in = config.input_device, out = config.output_device, report = std::move(report)] {
        return setup_audio(in, out, report);
    };
    auto made = co_await run_blocking(std::move(open_audio));
    if (!made)
        co_return std::move(made).error();
    AudioHandles audio = std::move(*made);
    auto end = std::make_shared<SessionEnd>(audio.threads);

    auto api = rtc::build_api();
    if (!api) {
        auto err = std::move(api).error();
        co_await stop_pipeline(std::move(audio));
        co_return err;
    }
    auto track = rtc::local_track();
    auto room = std::make_shared<RoomAudio>();
    spawn(outbound_audio_task(config.user_id, std::move(audio.outbound_rx), room, track, end->hold()));

    auto link = co_await signaling::connect(config.server, config.cert_sha256);
    if (!link) {
        auto err = std::move(link).error();
        co_await stop_pipeline(std::move(audio));
        co_return err;
    }
    // The first message of the link.
    if (!link->tx.send(proto::ClientMsg::Join{config.room, config.user_id, config.name, config.token})) {
        *link = signaling::Link{};
        co_await stop_pipeline(std::move(audio));
        co_return Error{"channel closed"};
    }
    sink(UiEvent::Status{true, false});

    auto [mesh_out_tx, mesh_out_rx] = unbounded<proto::ClientMsg>();
    auto [events_tx, events_rx] = unbounded<MeshEvent>();
    auto chan = std::make_shared<ChanState>();
    auto crypto = std::make_shared<PeerCrypto>(config.user_id);
    auto mesh = std::make_unique<Mesh>(*api, track, config.user_id, std::move(mesh_out_tx),
                                       std::move(audio.inbound_tx), std::move(events_tx), chan, crypto, room);
    auto [cmd_tx, cmd_rx] = unbounded<Cmd>();
    auto [promote_tx, promote_rx] = unbounded<std::uint32_t>();

    engine::EngineIo io;
    io.mesh = engine::mesh_port(std::move(mesh));
    io.sink = std::move(sink);
    io.link = std::move(*link);
    io.mesh_out = std::move(mesh_out_rx);
    io.mesh_events = std::move(events_rx);
    io.cmds = std::move(cmd_rx);
    io.promote_rx = std::move(promote_rx);
    io.promote_tx = std::move(promote_tx);
    io.rejoin = engine::RejoinData{config.server, config.room,        config.user_id,
                                   config.name,   config.cert_sha256, config.token};
    io.relay_enabled = config.relay_enabled;
    io.chan = std::move(chan);
    io.crypto = std::move(crypto);
    io.room = std::move(room);
    io.transmit = audio.transmit;
    io.earcon = audio.earcon;
    io.clock = engine::system_clock();
    io.connect = [](std::string url, std::optional<std::string> pin) {
        return signaling::connect(std::move(url), std::move(pin));
    };
    io.session = end->hold();
    spawn(engine::engine_loop(std::move(io)));

    co_return std::make_unique<Engine>(std::move(audio.dev_tx), std::move(cmd_tx), audio.gains, audio.dsp,
                                       audio.monitor, audio.stop, audio.bitrate, audio.low_bandwidth,
                                       audio.earcon, std::move(end));
}

} // namespace sorventil
