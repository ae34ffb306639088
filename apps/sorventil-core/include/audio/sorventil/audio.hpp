#pragma once
// One audio pipeline: capture device -> capture_queue -> encoder thread -> Opus packets out;
// (peer id, Opus packet) in -> decoder thread -> peer_buffers -> mixer thread -> playback_queue
// -> playback device. This header holds the state those threads share, the handles through which
// the rest of the engine steers a pipeline, and the thread bodies themselves.
//
// All samples are signed 16-bit mono. Every mutex-guarded item has its own mutex; the only nesting
// is the mixer holding peer_buffers while it looks up a gain under Gains::peers.

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sorventil/runtime.hpp"

namespace sorventil::audio {

// A value and the mutex that guards it.
template <class T> struct Locked {
    std::mutex mutex;
    T value{};
};

using Fifo = std::deque<std::int16_t>;
// capture_queue (at the capture device's rate) and playback_queue (at the playback device's rate).
using SampleQueue = Locked<Fifo>;
// peer_buffers: key -> samples at 48 kHz. Keys are peer user ids, "self" (monitor) and "__earcon__".
using PeerBuffers = Locked<std::unordered_map<std::string, Fifo>>;

using Flag = std::shared_ptr<std::atomic<bool>>;
using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;

inline constexpr std::string_view kSelfKey = "self";
inline constexpr std::string_view kEarconKey = "__earcon__";

// A request to the device thread. An absent name means IN_DEVICE / OUT_DEVICE when set, else the
// host's default device.
struct DevCmd {
    struct SetInput {
        std::optional<std::string> name;
    };
    struct SetOutput {
        std::optional<std::string> name;
    };
    std::variant<SetInput, SetOutput> cmd;
};

// What the device thread runs on after it has served a switch request: the direction, the device in
// use (none: the one an absent name chooses, IN_DEVICE / OUT_DEVICE or the host's default) and, when
// the request was refused, why. The interface shows it, so that it never shows a device that is not
// in use.
struct DeviceInUse {
    bool input = true;
    std::optional<std::string> name;
    std::optional<std::string> refused;
};
// Called on the device thread after each switch request; empty: nobody is told.
using DeviceReport = std::function<void(DeviceInUse)>;

// One Opus packet, exactly as the encoder produced it.
using Packet = std::vector<std::uint8_t>;
// (peer user id, Opus packet) as the remote-track readers hand it to the decoder.
using Inbound = std::pair<std::string, Packet>;
// (input rate, output rate), reported once by the device thread; or why the devices could not be
// chosen, in the device layer's own words ("Input-Device: kein Default-Input").
using RateReport = Result<std::pair<std::uint32_t, std::uint32_t>>;

// Playback gains, each part under its own lock. Missing values count as 1.0.
struct Gains {
    Locked<std::optional<float>> master{{}, 1.0f};
    Locked<std::unordered_map<std::string, float>> peers;

    // Both clamp to 0.0..2.0; the caller has already turned non-finite values into 1.0.
    void set_master(float value);
    void set_peer(std::string_view peer, float value);

    float master_gain();
    float peer_gain(const std::string& key);
};

// Voice-processing settings of the capture chain. Field order is also the JSON array order.
struct DspConfig {
    bool gate = true;
    float gate_threshold = 0.015f;
    bool compressor = true;
    float comp_threshold = 0.15f;
    float comp_ratio = 3.0f;
    float comp_makeup = 1.4f;
    bool limiter = true;
    float limiter_ceiling = 0.97f;

    friend bool operator==(const DspConfig&, const DspConfig&) = default;
};

// Reads either JSON form: an object with all eight keys (others ignored) or an array of exactly
// eight elements in field order. Numbers may be integers or fractions.
Result<DspConfig> dsp_config_from_json(const nlohmann::json& value);

using SharedDsp = std::shared_ptr<Locked<DspConfig>>;

// The talk-start click: two short decaying tones, played through the "__earcon__" entry.
class Earcon {
public:
    static constexpr std::size_t kLength = 1343;

    // Synthesises the click; the volume starts at 1.0.
    Earcon(std::shared_ptr<PeerBuffers> peer_buffers, Flag enabled);

    // Restarts the click from its beginning (cuts one still playing). Safe from any thread.
    void click();

    const std::vector<std::int16_t>& samples() const noexcept { return samples_; }

    // Shared with the Engine, which writes both; the volume is held as the bits of a float.
    Flag enabled;
    std::shared_ptr<std::atomic<std::uint32_t>> volume;

    float volume_value() const noexcept { return std::bit_cast<float>(volume->load()); }
    void store_volume(float v) noexcept { volume->store(std::bit_cast<std::uint32_t>(v)); }

private:
    std::vector<std::int16_t> samples_;
    std::shared_ptr<PeerBuffers> peer_buffers_;
};

// The threads of one pipeline. They end on their own (the stop flag; the decoder when its inbound
// queue closes); an owner that must know when the devices are closed waits for them here.
// Threads not joined when this goes away are left to end by themselves.
class PipelineThreads {
public:
    PipelineThreads() = default;
    PipelineThreads(const PipelineThreads&) = delete;
    PipelineThreads& operator=(const PipelineThreads&) = delete;
    ~PipelineThreads();

    // Starts `fn` on a named thread of the pipeline.
    template <class F> void start(const char* name, F fn) {
        begin_one();
        adopt(name, std::thread([running = running_, fn = std::move(fn)]() mutable {
                  fn();
                  end_one(*running);
              }));
    }
    // Waits at most `timeout` until every thread has ended, then joins them; true when all have.
    // Call it from a plain thread, never from one of the pipeline's own.
    bool join_for(std::chrono::milliseconds timeout);

private:
    // Shared with the threads, which count themselves out as they end.
    struct Running {
        std::mutex m;
        std::condition_variable cv;
        std::size_t count = 0;
    };
    void begin_one();
    static void end_one(Running& r);
    void adopt(const char* name, std::thread t);

    std::shared_ptr<Running> running_ = std::make_shared<Running>();
    std::mutex threads_m_;
    std::vector<std::thread> threads_;
};

// What a pipeline hands to its owner, in this order.
struct AudioHandles {
    Sender<DevCmd> dev_tx;
    Flag transmit;
    Receiver<Packet> outbound_rx;
    Sender<Inbound> inbound_tx;
    std::shared_ptr<Gains> gains;
    SharedDsp dsp;
    Flag monitor;
    Flag stop;
    SharedU32 bitrate; // 0 = the encoder's automatic bitrate
    Flag low_bandwidth;
    std::shared_ptr<Earcon> earcon;
    // Not steering but ending: the pipeline's threads, for an owner that waits until they are gone.
    std::shared_ptr<PipelineThreads> threads;
};

// Capture and playback device names in the device layer's order (an unreadable list is empty).
std::pair<std::vector<std::string>, std::vector<std::string>> list_devices();

// Thread bodies, started by setup_audio.
void run_devices(Sender<RateReport> rate_tx, Receiver<DevCmd> dev_rx, std::optional<std::string> in_name,
                 std::optional<std::string> out_name, std::shared_ptr<SampleQueue> capture_queue,
                 std::shared_ptr<SampleQueue> playback_queue, Flag stop, SharedU32 in_rate,
                 SharedU32 out_rate, DeviceReport report = {});

void encode_loop(std::shared_ptr<SampleQueue> capture_queue, SharedU32 in_rate, Flag transmit,
                 Sender<Packet> packets, SharedDsp dsp, std::shared_ptr<PeerBuffers> peer_buffers,
                 Flag monitor, Flag stop, SharedU32 bitrate, Flag low_bandwidth);

void decode_loop(Receiver<Inbound> inbound, std::shared_ptr<PeerBuffers> peer_buffers);

void mixer_loop(std::shared_ptr<PeerBuffers> peer_buffers, std::shared_ptr<SampleQueue> playback_queue,
                SharedU32 out_rate, std::shared_ptr<Gains> gains, Flag stop);

} // namespace sorventil::audio

namespace sorventil {

using audio::AudioHandles;

// Builds one pipeline and starts its device, encoder, decoder and mixer threads. Fails with the
// device layer's reason when the devices cannot be chosen; nothing else is started then.
// `report` hears, on the device thread, what is in use after each switch request.
Result<AudioHandles> setup_audio(std::optional<std::string> in_name, std::optional<std::string> out_name,
                                 audio::DeviceReport report = {});

} // namespace sorventil
