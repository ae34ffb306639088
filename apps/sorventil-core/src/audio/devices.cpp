// The device thread and the stream callbacks: opens both devices, reports their rates, then
// switches either one live on request, building and starting the new stream before the old one is
// closed.

#include "devices.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "stages.hpp"

namespace sorventil::audio {

namespace {

const char* kind_word(host::Direction dir) {
    return dir == host::Direction::Input ? "Input" : "Output";
}

// The given name, else the environment variable when it is set (read anew each time).
std::optional<std::string> name_or_env(std::optional<std::string> given, const char* var) {
    // An explicit name wins even when it is empty: it is returned as it stands and choose then
    // takes the default device, so the variable is read only when no name was given at all.
    if (given)
        return given;
    if (const char* v = std::getenv(var))
        return std::string(v);
    return std::nullopt;
}

// What the interface shows for a device chosen for `given`: its full name when it was asked for by
// name, none when the request named none (the default, as the interface's own "default" entry).
std::optional<std::string> shown_name(const std::optional<std::string>& given, const ChosenDevice& chosen) {
    if (given && !given->empty())
        return chosen.device.name();
    return std::nullopt;
}

// Multiplied by the device's rate in build_input, so the bound is a length of time rather than a
// fixed count: 96000 queued samples at 48000 Hz, 88200 at 44100 Hz.
constexpr std::size_t kCaptureCapSeconds = 2;

// Drops the oldest samples so that the newest `cap` remain: with 96480 queued and a cap of 96000
// the first 480 go. The caller must already hold the queue's mutex.
void trim_front(Fifo& fifo, std::size_t cap) {
    if (fifo.size() > cap)
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(fifo.size() - cap));
}

void report_line(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s%s\n", what, detail.c_str());
}

} // namespace

Result<ChosenDevice> choose(const host::Host& host, host::Direction dir,
                            const std::optional<std::string>& name) {
    auto all = host.devices();
    if (!all)
        return std::move(all).error();
    std::optional<host::Device> picked;
    // An empty name has to count as absent here, because find("") matches at position 0 and would
    // pick the first device of the direction instead of the default.
    if (name && !name->empty()) {
        for (auto& d : *all) {
            // The list order decides between several matches, so a short fragment picks the
            // earliest one. The entry is moved out of the list, which is fine because the loop
            // ends at once.
            if (d.has(dir) && d.name().find(*name) != std::string::npos) {
                picked = std::move(d);
                break;
            }
        }
        if (!picked)
            return Error{std::string(kind_word(dir)) + "-Device '" + *name + "' nicht gefunden"};
    } else {
        picked = host.default_device(dir);
        if (!picked)
            return Error{dir == host::Direction::Input ? "kein Default-Input" : "kein Default-Output"};
    }
    auto cfg = picked->default_config(dir);
    if (!cfg)
        return std::move(cfg).error();
    // The 0 leaves the period to the device layer. The format and its name travel along so that
    // build_input and build_output can refuse a format they have no callback for and still say
    // which one it was.
    ChosenDevice c{*picked, {cfg->channels, cfg->sample_rate, 0}, cfg->format, cfg->format_name};
    return c;
}

Result<host::Stream> build_input(const ChosenDevice& chosen, std::shared_ptr<SampleQueue> capture_queue) {
    const unsigned channels = chosen.config.channels;
    // The encoder drains the queue every few milliseconds; the bound only matters once it has ended
    // (no Opus encoder), when the queue would otherwise grow for as long as the stream runs.
    const std::size_t cap = std::size_t{chosen.config.sample_rate} * kCaptureCapSeconds;
    auto on_error = [](const host::StreamError& e) { report_line("input stream error: ", e.message); };
    switch (chosen.format) {
    case host::SampleFormat::I16:
        // The callback holds its own shared_ptr, so the queue lives at least as long as the
        // stream. Mixing and trimming share one lock, so no other holder of the mutex sees the
        // queue above the cap.
        return host::build_input<std::int16_t>(
            chosen.device, chosen.config,
            [q = capture_queue, channels, cap](std::span<const std::int16_t> data) {
                std::lock_guard lk(q->mutex);
                mix_capture(data, channels, q->value);
                trim_front(q->value, cap);
            },
            on_error);
    case host::SampleFormat::F32:
        return host::build_input<float>(
            chosen.device, chosen.config,
            [q = capture_queue, channels, cap](std::span<const float> data) {
                std::lock_guard lk(q->mutex);
                mix_capture(data, channels, q->value);
                trim_front(q->value, cap);
            },
            on_error);
    default:
        return Error{"Input-Format " + chosen.format_name + " nicht unterstützt"};
    }
}

// Mirrors build_input, but nothing is trimmed: this callback takes from the queue, so its length
// depends on whoever fills it. The lock is held while the whole block is filled, so a long hold
// elsewhere delays playback.
Result<host::Stream> build_output(const ChosenDevice& chosen, std::shared_ptr<SampleQueue> playback_queue) {
    const unsigned channels = chosen.config.channels;
    auto on_error = [](const host::StreamError& e) { report_line("output stream error: ", e.message); };
    switch (chosen.format) {
    case host::SampleFormat::I16:
        return host::build_output<std::int16_t>(
            chosen.device, chosen.config,
            [q = playback_queue, channels](std::span<std::int16_t> data) {
                std::lock_guard lk(q->mutex);
                fill_playback(data, channels, q->value);
            },
            on_error);
    case host::SampleFormat::F32:
        return host::build_output<float>(
            chosen.device, chosen.config,
            [q = playback_queue, channels](std::span<float> data) {
                std::lock_guard lk(q->mutex);
                fill_playback(data, channels, q->value);
            },
            on_error);
    default:
        return Error{"Output-Format " + chosen.format_name + " nicht unterstützt"};
    }
}

// A device that offers both directions appears in both lists, inputs first. A failed listing comes
// back as two empty lists, which a caller cannot tell from a host without devices.
std::pair<std::vector<std::string>, std::vector<std::string>> list_devices() {
    std::pair<std::vector<std::string>, std::vector<std::string>> lists;
    auto all = host::default_host().devices();
    if (!all)
        return lists;
    for (const auto& d : *all) {
        if (d.has_input())
            lists.first.push_back(d.name());
        if (d.has_output())
            lists.second.push_back(d.name());
    }
    return lists;
}

namespace {

// One direction of the device thread: its environment variable, texts, queue, rate and stream.
struct Side {
    host::Direction dir;
    const char* env;
    const char* word; // "input" or "output", as the switch texts start
    std::shared_ptr<SampleQueue> queue;
    SharedU32 rate;
    host::Stream stream;
    std::optional<std::string> in_use; // as shown_name gives it

    // Passes a copy of the queue pointer, so the side keeps its own and can build again for the
    // next switch.
    Result<host::Stream> build(const ChosenDevice& c) const {
        return dir == host::Direction::Input ? build_input(c, queue) : build_output(c, queue);
    }

    // Make before break: the new stream runs and its rate is published before the old one closes.
    // Returns why the request was refused, or none when the new device is in use.
    std::optional<std::string> switch_to(const host::Host& host, const std::optional<std::string>& given) {
        auto chosen = choose(host, dir, name_or_env(given, env));
        if (!chosen) {
            std::fprintf(stderr, "%s switch failed: %s; keeping current\n", word,
                         chosen.error().message.c_str());
            return chosen.error().message;
        }
        auto fresh = build(*chosen);
        if (!fresh) {
            std::fprintf(stderr, "%s rebuild failed: %s; keeping current\n", word,
                         fresh.error().message.c_str());
            return fresh.error().message;
        }
        if (auto started = fresh->play(); !started) {
            std::fprintf(stderr, "%s switch: new device won't start; keeping current\n", word);
            fresh->close();
            return started.error().message;
        }
        rate->store(chosen->config.sample_rate);
        stream.close();
        stream = std::move(*fresh);
        in_use = shown_name(given, *chosen);
        return std::nullopt;
    }

    void serve(const host::Host& host, const std::optional<std::string>& given, const DeviceReport& report) {
        auto refused = switch_to(host, given);
        if (report)
            report(DeviceInUse{dir == host::Direction::Input, in_use, std::move(refused)});
    }
};

} // namespace

void run_devices(Sender<RateReport> rate_tx, Receiver<DevCmd> dev_rx, std::optional<std::string> in_name,
                 std::optional<std::string> out_name, std::shared_ptr<SampleQueue> capture_queue,
                 std::shared_ptr<SampleQueue> playback_queue, Flag stop, SharedU32 in_rate,
                 SharedU32 out_rate, DeviceReport report) {
    const host::Host host = host::default_host();
    // A device that cannot be chosen ends the thread; its reason goes to the starter as well.
    auto refuse = [&](const char* what, const std::string& why) {
        report_line(what, why);
        rate_tx.send(Error{what + why});
    };
    auto in_dev = choose(host, host::Direction::Input, name_or_env(in_name, "IN_DEVICE"));
    if (!in_dev) {
        refuse("Input-Device: ", in_dev.error().message);
        return;
    }
    auto out_dev = choose(host, host::Direction::Output, name_or_env(out_name, "OUT_DEVICE"));
    if (!out_dev) {
        refuse("Output-Device: ", out_dev.error().message);
        return;
    }
    std::fprintf(stderr, "Input : %s @ %uHz | Output: %s @ %uHz\n", in_dev->device.name().c_str(),
                 in_dev->config.sample_rate, out_dev->device.name().c_str(), out_dev->config.sample_rate);
    in_rate->store(in_dev->config.sample_rate);
    out_rate->store(out_dev->config.sample_rate);
    rate_tx.send(std::pair{in_dev->config.sample_rate, out_dev->config.sample_rate});

    Side input{host::Direction::Input,      "IN_DEVICE",        "input",
               std::move(capture_queue),    std::move(in_rate), {},
               shown_name(in_name, *in_dev)};
    Side output{host::Direction::Output,       "OUT_DEVICE",        "output",
                std::move(playback_queue),     std::move(out_rate), {},
                shown_name(out_name, *out_dev)};
    auto in_stream = input.build(*in_dev);
    if (!in_stream) {
        report_line("input stream: ", in_stream.error().message);
        return;
    }
    auto out_stream = output.build(*out_dev);
    if (!out_stream) {
        report_line("output stream: ", out_stream.error().message);
        return;
    }
    if (auto r = in_stream->play(); !r) {
        report_line("play input: ", r.error().message);
        return;
    }
    if (auto r = out_stream->play(); !r) {
        report_line("play output: ", r.error().message);
        return;
    }
    input.stream = std::move(*in_stream);
    output.stream = std::move(*out_stream);

    for (;;) {
        if (stop->load()) {
            output.stream.close();
            input.stream.close();
            return;
        }
        auto polled = dev_rx.try_recv();
        if (!polled.item) {
            // Empty or every sender gone: both just wait for the stop flag.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Commands in a row are served back to back; the stop flag is next read after an empty poll.
        do {
            std::visit(
                [&](auto& c) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, DevCmd::SetInput>)
                        input.serve(host, c.name, report);
                    else
                        output.serve(host, c.name, report);
                },
                polled.item->cmd);
            polled = dev_rx.try_recv();
        } while (polled.item);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace sorventil::audio
