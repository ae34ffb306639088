// ALSA streams: one thread per started stream that waits in poll() on the PCM's descriptors and a stop
// eventfd, moves whole periods between the PCM and the callback, and recovers xruns in place.

#include "host.hpp"
#include "host_alsa_pcm.hpp"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

namespace sorventil::audio::host {

using alsa::alsa_error;
using alsa::HwParams;
using alsa::Pcm;
using alsa::SwParams;

namespace {

// Playback: 2 periods of 10 ms, so at most 20 ms in the device; a thread that wakes more than 10 ms
// late underruns, and the stream recovers on its own. Capture keeps 4: its buffer only fills when we
// are late, it adds no delay.
constexpr unsigned int kPlaybackPeriods = 2;
constexpr unsigned int kCapturePeriods = 4;
// Error wake-ups tolerated in a row: state_error() lets 100 pass and turns the 101st into -EIO.
constexpr int kMaxErrorWakes = 100;

// Carries the stop request into poll(). The counter is never read back, so once signalled the
// descriptor stays readable, and a signal sent before the thread reaches poll() is not lost.
class EventFd {
public:
    // On failure fd_ stays negative, which play() checks before it starts a thread.
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return fd_; }
    void signal() const {
        // An eventfd takes writes of exactly eight bytes, hence the 64-bit value.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

// Keeps a stream to the clock. ALSA's null device, or any device that runs faster than real time, is
// ready at every poll; unpaced, the stream thread would move samples as fast as it can go, and
// capture would flood the encoder and the peers. Credit grows with the monotonic clock at the stream's
// rate, plus a margin so that a real card whose clock runs a little fast is never held back, up to one
// buffer (what a late wake-up may legitimately find waiting).
class Pace {
public:
    Pace(std::uint32_t rate, snd_pcm_uframes_t buffer)
        : frames_per_ns_(static_cast<double>(rate) * kMargin / 1e9), cap_(static_cast<double>(buffer)),
          credit_(cap_), at_(Clock::now()) {}

    // Whole frames the clock allows now.
    snd_pcm_uframes_t allowed() {
        refill();
        return static_cast<snd_pcm_uframes_t>(credit_);
    }
    void take(snd_pcm_uframes_t frames) { credit_ = std::max(0.0, credit_ - static_cast<double>(frames)); }
    // Milliseconds until `frames` are allowed; 0 when they are now.
    int wait_ms(snd_pcm_uframes_t frames) {
        refill();
        const double missing = static_cast<double>(frames) - credit_;
        if (missing <= 0)
            return 0;
        return std::max(1, static_cast<int>(std::ceil(missing / frames_per_ns_ / 1e6)));
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr double kMargin = 1.005;

    void refill() {
        const auto now = Clock::now();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at_).count();
        credit_ = std::min(cap_, credit_ + static_cast<double>(ns) * frames_per_ns_);
        at_ = now;
    }

    double frames_per_ns_;
    double cap_;
    double credit_;
    Clock::time_point at_;
};

} // namespace

// Moves a block of `frames` frames between the stream's buffer and the user's typed callback.
using RawCallback = std::function<void(void* samples, std::size_t frames)>;

class StreamImpl {
public:
    StreamImpl(Pcm pcm, std::string name, Direction dir, std::uint16_t channels, std::uint32_t rate,
               std::size_t frame_bytes, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, RawCallback data,
               ErrorCallback error)
        : pcm_(std::move(pcm)), name_(std::move(name)), dir_(dir), channels_(channels), rate_(rate),
          frame_bytes_(frame_bytes), period_(period), buffer_(buffer), data_(std::move(data)),
          error_(std::move(error)),
          // uint64 storage keeps the samples aligned for any sample type.
          storage_((buffer * frame_bytes + 7) / 8) {}

    ~StreamImpl() { stop(); }

    // A second call while the thread exists succeeds without starting another one.
    Result<void> play() {
        if (stop_.fd() < 0)
            return Error{"cannot start '" + name_ + "': no stop event"};
        if (thread_.joinable())
            return {};
        thread_ = std::thread([this] { run(); });
        return {};
    }

    // Signals, joins, and only then closes the PCM, because the loop works on the raw handle until
    // it returns. A repeated call finds nothing to join and no PCM. It must not be called from a
    // stream callback, which runs on the very thread being joined.
    void stop() {
        if (thread_.joinable()) {
            stop_.signal();
            thread_.join();
        }
        // Discards what is still queued instead of playing it out, so closing does not wait for
        // the device.
        if (pcm_)
            snd_pcm_drop(pcm_.get());
        pcm_.reset();
    }

    std::uint32_t period() const { return static_cast<std::uint32_t>(period_); }
    std::uint32_t buffer() const { return static_cast<std::uint32_t>(buffer_); }

private:
    void* buf() { return storage_.data(); }

    // Runs the error callback on the stream thread.
    void fail(const std::string& what, int err) {
        if (error_)
            error_(StreamError{alsa_error(what, name_, err).message});
    }

    // Fills the playback buffer (silence is not assumed: the callback decides) and starts the device.
    // At most one buffer: ALSA's null device reports room for more however much it is given.
    int prime_and_start() {
        if (dir_ == Direction::Output) {
            for (snd_pcm_uframes_t primed = 0; primed + period_ <= buffer_; primed += period_) {
                snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
                if (avail < 0)
                    return static_cast<int>(avail);
                if (static_cast<snd_pcm_uframes_t>(avail) < period_)
                    break;
                if (int err = write_period(); err < 0)
                    return err;
            }
        }
        return snd_pcm_start(pcm_.get());
    }

    // Asks the callback for one period before writing it, so callers check for free space first.
    // After a failed write the block is not kept; the next call fetches new samples.
    int write_period() {
        data_(buf(), period_);
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), buf(), period_);
        return n < 0 ? static_cast<int>(n) : 0;
    }

    // Moves what the device has ready, at most what `pace` allows.
    int move_available(Pace& pace) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0)
            return static_cast<int>(avail);
        const snd_pcm_uframes_t allowed = pace.allowed();
        if (dir_ == Direction::Input) {
            // Whole periods only. A device whose position moves sample by sample has a few frames
            // more than the period when we wake; taking them would leave the next wake-up a few
            // frames short of a period, so every other period would come 10 ms late.
            auto frames = std::min({static_cast<snd_pcm_uframes_t>(avail), buffer_, allowed});
            frames -= frames % period_;
            if (frames == 0)
                return 0;
            snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buf(), frames);
            if (n == -EAGAIN)
                return 0;
            if (n < 0)
                return static_cast<int>(n);
            if (n > 0) {
                pace.take(static_cast<snd_pcm_uframes_t>(n));
                data_(buf(), static_cast<std::size_t>(n));
            }
            return 0;
        }
        for (snd_pcm_uframes_t left = allowed;
             static_cast<snd_pcm_uframes_t>(avail) >= period_ && left >= period_; left -= period_) {
            if (int err = write_period(); err < 0)
                return err == -EAGAIN ? 0 : err;
            pace.take(period_);
            avail -= static_cast<snd_pcm_sframes_t>(period_);
        }
        return 0;
    }

    // snd_pcm_recover handles xruns and suspends; anything it cannot fix ends the stream.
    bool recover(int err) {
        // A successful recovery leaves the PCM prepared but not running, with an empty playback
        // buffer, so it has to be primed and started again. Codes it does not handle, such as
        // -ENODEV or -EIO, come back unchanged and end the stream below.
        int r = snd_pcm_recover(pcm_.get(), err, 1);
        if (r >= 0)
            r = prime_and_start();
        if (r < 0) {
            fail("stream failed on", r);
            return false;
        }
        return true;
    }

    // A callback that throws ends the stream like a device failure; nothing leaves the thread.
    void run() {
        // An exception leaving a std::thread's function would terminate the whole process.
        try {
            loop();
        } catch (const std::exception& e) {
            if (error_)
                error_(StreamError{"stream callback failed on '" + name_ + "': " + e.what()});
        } catch (...) {
            if (error_)
                error_(StreamError{"stream callback failed on '" + name_ + "'"});
        }
    }

    void loop() {
        snd_pcm_t* pcm = pcm_.get();
        pthread_setname_np(pthread_self(), dir_ == Direction::Input ? "audio-capture" : "audio-playback");
        if (int err = prime_and_start(); err < 0 && !recover(err))
            return;
        int count = snd_pcm_poll_descriptors_count(pcm);
        if (count <= 0) {
            fail("cannot poll", count < 0 ? count : -EINVAL);
            return;
        }
        std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
        int error_wakes = 0;
        Pace pace(rate_, buffer_);
        for (;;) {
            // Ahead of the clock: sleep (still stoppable) instead of asking the device again.
            if (int wait = pace.wait_ms(period_); wait > 0) {
                pollfd stop{stop_.fd(), POLLIN, 0};
                int r = ::poll(&stop, 1, wait);
                if (r < 0 && errno != EINTR) {
                    fail("cannot poll", -errno);
                    return;
                }
                if (r > 0)
                    return;
                continue;
            }
            int got = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned int>(count));
            if (got < 0) {
                fail("cannot poll", got);
                return;
            }
            fds[static_cast<std::size_t>(count)] = pollfd{stop_.fd(), POLLIN, 0};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                fail("cannot poll", -errno);
                return;
            }
            if (fds[static_cast<std::size_t>(count)].revents != 0)
                return;
            unsigned short revents = 0;
            int err =
                snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned int>(count), &revents);
            if (err >= 0 && revents == 0)
                continue; // woken early: not a whole period yet
            if (err >= 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)))
                err = state_error(++error_wakes);
            else
                error_wakes = 0;
            if (err >= 0)
                err = move_available(pace);
            if (err < 0 && !recover(err))
                return;
        }
    }

    // What an error wake-up means, from the PCM's state. A device that keeps flagging errors while claiming
    // to run would otherwise keep this thread spinning.
    int state_error(int wakes_in_a_row) {
        // The returned code decides what recover() does: -EPIPE and -ESTRPIPE can be repaired,
        // while -ENODEV and -EIO end the stream.
        switch (snd_pcm_state(pcm_.get())) {
        case SND_PCM_STATE_XRUN:
            return -EPIPE;
        case SND_PCM_STATE_SUSPENDED:
            return -ESTRPIPE;
        case SND_PCM_STATE_DISCONNECTED:
            return -ENODEV;
        default:
            return wakes_in_a_row > kMaxErrorWakes ? -EIO : 0;
        }
    }

    Pcm pcm_;
    std::string name_;
    Direction dir_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::size_t frame_bytes_;
    // Period and buffer sizes in frames as the device granted them, not as requested.
    snd_pcm_uframes_t period_;
    snd_pcm_uframes_t buffer_;
    RawCallback data_;
    ErrorCallback error_;
    // Shared by capture and playback; a capture read may fill all of it, while playback uses one
    // period at a time.
    std::vector<std::uint64_t> storage_;
    EventFd stop_;
    // Being joinable doubles as the "already started" mark for play() and stop().
    std::thread thread_;
};

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
// Moves only the pointer; the StreamImpl stays at its address, which its running thread depends
// on.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
    // Without this check a self-move would close the stream it is meant to keep.
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Stream::~Stream() {
    close();
}

Result<void> Stream::play() {
    if (!impl_)
        return Error{"stream is closed"};
    return impl_->play();
}

// Can be repeated. Afterwards play() returns an error and the frame counts read 0.
void Stream::close() {
    if (impl_)
        impl_->stop();
    impl_.reset();
}

std::uint32_t Stream::period_frames() const {
    return impl_ ? impl_->period() : 0;
}
std::uint32_t Stream::buffer_frames() const {
    return impl_ ? impl_->buffer() : 0;
}

namespace {

// Every type but float maps to 16-bit, which fits because only those two are instantiated below.
template <class T> constexpr snd_pcm_format_t alsa_format() {
    if constexpr (std::is_same_v<T, float>)
        return SND_PCM_FORMAT_FLOAT;
    else
        return SND_PCM_FORMAT_S16;
}

Result<std::unique_ptr<StreamImpl>> open_stream(const Device& device, Direction dir, const StreamConfig& cfg,
                                                snd_pcm_format_t format, RawCallback data,
                                                ErrorCallback error) {
    const std::string& name = device.name();
    if (cfg.channels == 0 || cfg.sample_rate == 0)
        return Error{"invalid stream configuration for '" + name + "'"};
    auto pcm = alsa::open_pcm(name, dir);
    if (!pcm)
        return pcm.error();
    snd_pcm_t* p = pcm->get();

    snd_pcm_hw_params_t* hw_raw = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&hw_raw); err < 0)
        return alsa_error("cannot configure", name, err);
    HwParams hw(hw_raw);
    snd_pcm_uframes_t period = cfg.period_frames ? cfg.period_frames : cfg.sample_rate / 100;
    snd_pcm_uframes_t buffer = period * (dir == Direction::Output ? kPlaybackPeriods : kCapturePeriods);
    int err = snd_pcm_hw_params_any(p, hw_raw);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(p, hw_raw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(p, hw_raw, format);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(p, hw_raw, cfg.channels);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(p, hw_raw, cfg.sample_rate, 0);
    if (err >= 0)
        err = snd_pcm_hw_params_set_period_size_near(p, hw_raw, &period, nullptr);
    if (err >= 0)
        err = snd_pcm_hw_params_set_buffer_size_near(p, hw_raw, &buffer);
    if (err >= 0)
        err = snd_pcm_hw_params(p, hw_raw);
    if (err < 0)
        return alsa_error("device refuses the stream configuration:", name, err);
    snd_pcm_hw_params_get_period_size(hw_raw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw_raw, &buffer);

    snd_pcm_sw_params_t* sw_raw = nullptr;
    if (int e = snd_pcm_sw_params_malloc(&sw_raw); e < 0)
        return alsa_error("cannot configure", name, e);
    SwParams sw(sw_raw);
    snd_pcm_uframes_t boundary = 0;
    err = snd_pcm_sw_params_current(p, sw_raw);
    if (err >= 0)
        err = snd_pcm_sw_params_get_boundary(sw_raw, &boundary);
    if (err >= 0)
        err = snd_pcm_sw_params_set_avail_min(p, sw_raw, period);
    // The stream thread starts the device itself, after priming playback.
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(p, sw_raw, boundary);
    if (err >= 0)
        err = snd_pcm_sw_params(p, sw_raw);
    if (err < 0)
        return alsa_error("cannot configure", name, err);

    std::size_t frame_bytes =
        static_cast<std::size_t>(snd_pcm_format_physical_width(format) / 8) * cfg.channels;
    return std::make_unique<StreamImpl>(std::move(*pcm), name, dir, cfg.channels, cfg.sample_rate,
                                        frame_bytes, period, buffer, std::move(data), std::move(error));
}

} // namespace

template <class T>
Result<Stream> build_input(const Device& device, const StreamConfig& config, InputCallback<T> data,
                           ErrorCallback error) {
    // Copied because the callback outlives the `config` reference.
    std::size_t channels = config.channels;
    RawCallback raw = [cb = std::move(data), channels](void* samples, std::size_t frames) {
        if (cb)
            cb(std::span<const T>(static_cast<const T*>(samples), frames * channels));
    };
    auto impl =
        open_stream(device, Direction::Input, config, alsa_format<T>(), std::move(raw), std::move(error));
    if (!impl)
        return std::move(impl).error();
    return Stream(std::move(*impl));
}

template <class T>
Result<Stream> build_output(const Device& device, const StreamConfig& config, OutputCallback<T> data,
                            ErrorCallback error) {
    std::size_t channels = config.channels;
    RawCallback raw = [cb = std::move(data), channels](void* samples, std::size_t frames) {
        std::span<T> block(static_cast<T*>(samples), frames * channels);
        // The buffer is reused, so without this a missing callback, or one that fills only part of
        // the block, would replay old samples.
        std::fill(block.begin(), block.end(), T{});
        if (cb)
            cb(block);
    };
    auto impl =
        open_stream(device, Direction::Output, config, alsa_format<T>(), std::move(raw), std::move(error));
    if (!impl)
        return std::move(impl).error();
    return Stream(std::move(*impl));
}

// The templates are defined in this source file, so other sources can link only against the sample
// types instantiated here.
template Result<Stream> build_input<std::int16_t>(const Device&, const StreamConfig&,
                                                  InputCallback<std::int16_t>, ErrorCallback);
template Result<Stream> build_input<float>(const Device&, const StreamConfig&, InputCallback<float>,
                                           ErrorCallback);
template Result<Stream> build_output<std::int16_t>(const Device&, const StreamConfig&,
                                                   OutputCallback<std::int16_t>, ErrorCallback);
template Result<Stream> build_output<float>(const Device&, const StreamConfig&, OutputCallback<float>,
                                            ErrorCallback);

} // namespace sorventil::audio::host
