// An ALSA device for the tests that plays like a sound card with no card: it takes interleaved
// 16-bit stereo at any rate, plays it in real time by the monotonic clock from the moment ALSA
// starts it, moves its hardware pointer a whole period at a time as a card's interrupt does, so
// that the delay it reports is the truth to a period, and underruns when it has played all it
// was given. What it is handed goes to the file its configuration names, in order. It is a
// device one program holds at a time, as a card without a mixer is: while another holds an
// exclusive flock() on that file, opening it fails with EBUSY.
//
// ALSA loads it by its configuration:
//   pcm_type.rivpaced { lib "<build>/tests/libasound_module_pcm_rivpaced.so" }
//   pcm.!default { type rivpaced file "<path>" }
// A test in the same process reads the position of the sample being heard now, continuously and
// over every start of the device since it was opened, with riv_paced_sink_heard(), looked up in
// the same library with dlopen().
//
// One device is open at a time (the one a test plays into); the position is that device's.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace {

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct paced_sink {
    snd_pcm_ioplug_t io{};
    int file = -1;
    int timer = -1;
};

// The open device's play, shared with the test's thread.
std::atomic<int64_t> run_start_ns{-1};  // when the current run started; -1 when stopped
std::atomic<int64_t> run_handed{0};     // frames handed since the device was prepared
std::atomic<int64_t> heard_before{0};   // frames heard in the runs before this one
std::atomic<int> play_rate{0};
std::atomic<int64_t> period_frames{0};

// Frames of the current run heard by now: the clock's share, no more than was handed.
int64_t run_heard(int64_t now_ns) {
    const int64_t start = run_start_ns.load();
    if (start < 0) {
        return 0;
    }
    const int64_t by_clock = (now_ns - start) * play_rate.load() / 1000000000;
    return std::min(by_clock, run_handed.load());
}

int sink_start(snd_pcm_ioplug_t *io) {
    play_rate = static_cast<int>(io->rate);
    period_frames = static_cast<int64_t>(io->period_size);
    run_start_ns = monotonic_ns();
    return 0;
}

int sink_stop(snd_pcm_ioplug_t *) {
    heard_before += run_heard(monotonic_ns());
    run_start_ns = -1;
    return 0;
}

int sink_prepare(snd_pcm_ioplug_t *) {
    run_handed = 0;
    return 0;
}

snd_pcm_sframes_t sink_pointer(snd_pcm_ioplug_t *io) {
    if (run_start_ns.load() < 0) {
        return static_cast<snd_pcm_sframes_t>(io->hw_ptr % io->buffer_size);
    }
    const int64_t now = monotonic_ns();
    const int64_t heard = run_heard(now);
    if (heard >= run_handed.load() && io->state == SND_PCM_STATE_RUNNING) {
        return -EPIPE;
    }
    const int64_t period = static_cast<int64_t>(io->period_size);
    return static_cast<snd_pcm_sframes_t>((heard / period * period) %
                                          static_cast<int64_t>(io->buffer_size));
}

snd_pcm_sframes_t sink_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    const char *from =
        static_cast<const char *>(areas[0].addr) + areas[0].first / 8 + offset * areas[0].step / 8;
    auto *sink = static_cast<paced_sink *>(io->private_data);
    size_t left = size * 4;
    while (left > 0) {
        const ssize_t wrote = write(sink->file, from, left);
        if (wrote < 0) {
            return -EIO;
        }
        from += wrote;
        left -= static_cast<size_t>(wrote);
    }
    run_handed += static_cast<int64_t>(size);
    return static_cast<snd_pcm_sframes_t>(size);
}

// The timer ticks every millisecond; ALSA then looks at the pointer for room to write.
int sink_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int,
                      unsigned short *revents) {
    uint64_t ticks = 0;
    auto *sink = static_cast<paced_sink *>(io->private_data);
    if (read(sink->timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN) {
        return -errno;
    }
    *revents = POLLOUT;
    return 0;
}

int sink_close(snd_pcm_ioplug_t *io) {
    auto *sink = static_cast<paced_sink *>(io->private_data);
    close(sink->file);
    close(sink->timer);
    delete sink;
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = sink_start;
    c.stop = sink_stop;
    c.pointer = sink_pointer;
    c.transfer = sink_transfer;
    c.prepare = sink_prepare;
    c.close = sink_close;
    c.poll_revents = sink_poll_revents;
    return c;
}();

int set_constraints(snd_pcm_ioplug_t *io) {
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    struct range {
        int parameter;
        unsigned low, high;
    };
    static const range ranges[] = {
        {SND_PCM_IOPLUG_HW_CHANNELS, 2, 2},
        {SND_PCM_IOPLUG_HW_RATE, 8000, 192000},
        {SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 1 << 16},
        {SND_PCM_IOPLUG_HW_PERIODS, 2, 64},
    };
    int status = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (status < 0) return status;
    status = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
    for (const range &r : ranges) {
        if (status < 0) return status;
        status = snd_pcm_ioplug_set_param_minmax(io, r.parameter, r.low, r.high);
    }
    return status;
}

}  // namespace

extern "C" {

// The frames heard since the device was opened, this moment.
int64_t riv_paced_sink_heard() { return heard_before.load() + run_heard(monotonic_ns()); }
// The frames the pointer moves by, once the device has started.
int64_t riv_paced_sink_period() { return period_frames.load(); }

SND_PCM_PLUGIN_DEFINE_FUNC(rivpaced) {
    (void)root;
    const char *file = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *entry = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (std::string_view(id) == "comment" || std::string_view(id) == "type") continue;
        if (std::string_view(id) == "file" && snd_config_get_string(entry, &file) >= 0) continue;
        SNDERR("rivpaced: unknown field %s", id);
        return -EINVAL;
    }
    if (!file || stream != SND_PCM_STREAM_PLAYBACK) {
        return -EINVAL;
    }
    auto *sink = new paced_sink;
    sink->file = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    sink->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const itimerspec every_ms{{0, 1000000}, {0, 1000000}};
    if (sink->file < 0 || flock(sink->file, LOCK_EX | LOCK_NB) < 0 ||
        ftruncate(sink->file, 0) < 0 || sink->timer < 0 ||
        timerfd_settime(sink->timer, 0, &every_ms, nullptr) < 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        if (sink->file >= 0) close(sink->file);
        if (sink->timer >= 0) close(sink->timer);
        delete sink;
        return -error;
    }
    heard_before = 0;
    run_handed = 0;
    run_start_ns = -1;
    sink->io.version = SND_PCM_IOPLUG_VERSION;
    sink->io.name = "riv paced test sink";
    sink->io.callback = &callbacks;
    sink->io.private_data = sink;
    sink->io.poll_fd = sink->timer;
    sink->io.poll_events = POLLIN;
    int status = snd_pcm_ioplug_create(&sink->io, name, stream, mode);
    if (status < 0) {
        sink_close(&sink->io);
        return status;
    }
    status = set_constraints(&sink->io);
    if (status < 0) {
        snd_pcm_ioplug_delete(&sink->io);
        return status;
    }
    *pcmp = sink->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(rivpaced);

}  // extern "C"
