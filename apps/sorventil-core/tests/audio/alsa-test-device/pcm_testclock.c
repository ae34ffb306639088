// A sound card without hardware, for tests: an ALSA external PCM that moves its hardware pointer with
// CLOCK_MONOTONIC, wakes pollers with a timerfd once per period and reports xruns when the application
// falls behind, like a real card. Capture delivers silence and playback discards its data; ALSA's `file`
// plugin on top feeds capture from a raw file and writes playback to a WAV.
//
// Configuration: type testclock; rate N; channels N; format NAME (S16_LE, FLOAT_LE, S32_LE, ...);
// direction capture|playback (optional: like a real card, the device then does not open the other way);
// fail_after_ms N (optional: the device dies that long after starting, and stays dead).

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

struct testclock {
    snd_pcm_ioplug_t io;
    int timer_fd;
    unsigned int rate;
    unsigned int channels;
    snd_pcm_format_t format;
    unsigned int fail_after_ms;
    int running;
    int failed;
    struct timespec t0;
    uint64_t transferred; // frames the application moved since prepare
};

static uint64_t elapsed_ns(const struct testclock* tc) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)(now.tv_sec - tc->t0.tv_sec) * 1000000000u + (uint64_t)now.tv_nsec -
           (uint64_t)tc->t0.tv_nsec;
}

// Frames the "hardware" has played or captured since start.
static uint64_t hw_frames(struct testclock* tc) {
    if (!tc->running)
        return 0;
    uint64_t ns = elapsed_ns(tc);
    if (tc->fail_after_ms && ns >= (uint64_t)tc->fail_after_ms * 1000000u)
        tc->failed = 1;
    return ns * tc->rate / 1000000000u;
}

// Whether the application has fallen behind the clock: playback ran dry or capture overflowed.
static int is_xrun(struct testclock* tc, uint64_t hw) {
    if (tc->io.stream == SND_PCM_STREAM_PLAYBACK)
        return hw > tc->transferred;
    return hw - tc->transferred > tc->io.buffer_size;
}

static int arm_timer(struct testclock* tc, int on) {
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (on) {
        // Rounded up, so that a tick never comes before a whole period is there.
        uint64_t ns = ((uint64_t)tc->io.period_size * 1000000000u + tc->rate - 1) / tc->rate;
        its.it_value.tv_sec = (time_t)(ns / 1000000000u);
        its.it_value.tv_nsec = (long)(ns % 1000000000u);
        its.it_interval = its.it_value;
    }
    return timerfd_settime(tc->timer_fd, 0, &its, NULL) < 0 ? -errno : 0;
}

static int tc_start(snd_pcm_ioplug_t* io) {
    struct testclock* tc = io->private_data;
    if (tc->failed)
        return -ENODEV;
    clock_gettime(CLOCK_MONOTONIC, &tc->t0);
    tc->running = 1;
    return arm_timer(tc, 1);
}

static int tc_stop(snd_pcm_ioplug_t* io) {
    struct testclock* tc = io->private_data;
    tc->running = 0;
    return arm_timer(tc, 0);
}

static int tc_prepare(snd_pcm_ioplug_t* io) {
    struct testclock* tc = io->private_data;
    if (tc->failed)
        return -ENODEV;
    tc->running = 0;
    tc->transferred = 0;
    return arm_timer(tc, 0);
}

static snd_pcm_sframes_t tc_pointer(snd_pcm_ioplug_t* io) {
    struct testclock* tc = io->private_data;
    uint64_t hw = hw_frames(tc);
    if (tc->failed || is_xrun(tc, hw))
        return -EPIPE;
    return (snd_pcm_sframes_t)(hw % io->buffer_size);
}

static snd_pcm_sframes_t tc_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    struct testclock* tc = io->private_data;
    if (tc->failed)
        return -ENODEV;
    if (io->stream == SND_PCM_STREAM_CAPTURE)
        snd_pcm_areas_silence(areas, offset, tc->channels, size, tc->format);
    tc->transferred += size;
    return (snd_pcm_sframes_t)size;
}

static int tc_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                           unsigned short* revents) {
    struct testclock* tc = io->private_data;
    uint64_t ticks;
    (void)pfd;
    (void)nfds;
    // Only clears the tick; how much is there is worked out from the clock.
    if (read(tc->timer_fd, &ticks, sizeof ticks) < 0 && errno != EAGAIN)
        return -errno;
    *revents = 0;
    if (!tc->running)
        return 0;
    uint64_t hw = hw_frames(tc);
    if (tc->failed || is_xrun(tc, hw)) {
        *revents = POLLERR;
        return 0;
    }
    uint64_t avail = io->stream == SND_PCM_STREAM_PLAYBACK ? io->buffer_size - (tc->transferred - hw)
                                                           : hw - tc->transferred;
    if (avail >= io->period_size)
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

static int tc_close(snd_pcm_ioplug_t* io) {
    struct testclock* tc = io->private_data;
    close(tc->timer_fd);
    free(tc);
    return 0;
}

static const snd_pcm_ioplug_callback_t testclock_callback = {
    .start = tc_start,
    .stop = tc_stop,
    .pointer = tc_pointer,
    .transfer = tc_transfer,
    .close = tc_close,
    .prepare = tc_prepare,
    .poll_revents = tc_poll_revents,
};

static int set_constraints(struct testclock* tc) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned int format = (unsigned int)tc->format;
    unsigned int frame_bytes = (unsigned int)snd_pcm_format_physical_width(tc->format) / 8 * tc->channels;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(&tc->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&tc->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_CHANNELS, tc->channels,
                                               tc->channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_RATE, tc->rate, tc->rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16 * frame_bytes,
                                               tc->rate * frame_bytes)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return err;
    return 0;
}

static int read_uint(snd_config_t* n, unsigned int* out) {
    long v;
    int err = snd_config_get_integer(n, &v);
    if (err < 0)
        return err;
    if (v < 0)
        return -EINVAL;
    *out = (unsigned int)v;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(testclock) {
    snd_config_iterator_t i, next;
    struct testclock* tc;
    int err;
    (void)root;

    tc = calloc(1, sizeof *tc);
    if (!tc)
        return -ENOMEM;
    tc->rate = 48000;
    tc->channels = 1;
    tc->format = SND_PCM_FORMAT_S16_LE;
    tc->timer_fd = -1;

    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
        if (!strcmp(id, "rate"))
            err = read_uint(n, &tc->rate);
        else if (!strcmp(id, "channels"))
            err = read_uint(n, &tc->channels);
        else if (!strcmp(id, "fail_after_ms"))
            err = read_uint(n, &tc->fail_after_ms);
        else if (!strcmp(id, "direction")) {
            const char* s;
            err = snd_config_get_string(n, &s);
            if (err >= 0 && strcmp(s, "capture") && strcmp(s, "playback"))
                err = -EINVAL;
            if (err >= 0 && strcmp(s, stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback")) {
                free(tc);
                return -ENOENT;
            }
        } else if (!strcmp(id, "format")) {
            const char* s;
            err = snd_config_get_string(n, &s);
            if (err >= 0) {
                tc->format = snd_pcm_format_value(s);
                if (tc->format == SND_PCM_FORMAT_UNKNOWN)
                    err = -EINVAL;
            }
        } else {
            SNDERR("testclock: unknown field %s", id);
            err = -EINVAL;
        }
        if (err < 0) {
            SNDERR("testclock: bad value for %s", id);
            goto fail;
        }
    }
    if (tc->rate == 0 || tc->channels == 0) {
        err = -EINVAL;
        goto fail;
    }

    tc->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tc->timer_fd < 0) {
        err = -errno;
        goto fail;
    }
    tc->io.version = SND_PCM_IOPLUG_VERSION;
    tc->io.name = "tandrel test clock";
    tc->io.callback = &testclock_callback;
    tc->io.private_data = tc;
    tc->io.poll_fd = tc->timer_fd;
    tc->io.poll_events = POLLIN; // the timerfd is readable; poll_revents turns it into the direction
    tc->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    tc->io.mmap_rw = 0;

    err = snd_pcm_ioplug_create(&tc->io, name, stream, mode);
    if (err < 0)
        goto fail;
    err = set_constraints(tc);
    if (err < 0) {
        snd_pcm_ioplug_delete(&tc->io); // calls tc_close, which frees tc
        return err;
    }
    *pcmp = tc->io.pcm;
    return 0;

fail:
    if (tc->timer_fd >= 0)
        close(tc->timer_fd);
    free(tc);
    return err;
}

SND_PCM_PLUGIN_SYMBOL(testclock);
