#include <alsa/asoundlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace {

// What the device is asked to hold: short enough that a seek is heard at once, long enough for
// a frame of a slow machine's demo to pass without an underrun.
constexpr unsigned device_latency_us = 60000;
constexpr int device_wait_ms = 50;
constexpr long idle_sleep_ns = 2000000;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

}  // namespace

struct music {
    soundtrack *track = nullptr;
    snd_pcm_t *pcm = nullptr;
    int rate = 0;
    snd_pcm_uframes_t period = 0;
    std::vector<int16_t> buffer;  // one period, the player's own
    std::thread player;
    std::atomic<bool> quit{false};

    // Commands, written by the frame's thread: the fields, then the serial (release).
    std::atomic<uint64_t> command_serial{0};
    std::atomic<int64_t> command_frame{0};
    std::atomic<bool> command_playing{false};

    // The player's report, a sequence lock the reader retries and the writer never waits on.
    std::atomic<uint64_t> report_sequence{0};
    std::atomic<uint64_t> report_serial{0};  // the command it has carried out
    std::atomic<int64_t> report_heard{0};    // frame being heard at report_ns
    std::atomic<int64_t> report_handed{0};   // frames handed to the device, from the start
    std::atomic<int64_t> report_ns{0};
    std::atomic<bool> report_playing{false};
    std::atomic<bool> report_ended{false};  // nothing more to hear: the clock runs free

    // The frame's thread's own: the latest command, and the clock it last gave.
    uint64_t serial = 0;
    double command_seconds = 0.0;
    bool playing = false;
    double last_seconds = 0.0;
};

namespace {

struct report_values {
    uint64_t serial;
    int64_t heard;
    int64_t handed;
    int64_t ns;
    bool playing;
    bool ended;
};

void publish(music &m, const report_values &v) {
    const uint64_t sequence = m.report_sequence.load(std::memory_order_relaxed);
    m.report_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m.report_serial.store(v.serial, std::memory_order_relaxed);
    m.report_heard.store(v.heard, std::memory_order_relaxed);
    m.report_handed.store(v.handed, std::memory_order_relaxed);
    m.report_ns.store(v.ns, std::memory_order_relaxed);
    m.report_playing.store(v.playing, std::memory_order_relaxed);
    m.report_ended.store(v.ended, std::memory_order_relaxed);
    m.report_sequence.store(sequence + 2, std::memory_order_release);
}

report_values read_report(const music &m) {
    for (;;) {
        const uint64_t before = m.report_sequence.load(std::memory_order_acquire);
        report_values v{m.report_serial.load(std::memory_order_relaxed),
                        m.report_heard.load(std::memory_order_relaxed),
                        m.report_handed.load(std::memory_order_relaxed),
                        m.report_ns.load(std::memory_order_relaxed),
                        m.report_playing.load(std::memory_order_relaxed),
                        m.report_ended.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && m.report_sequence.load(std::memory_order_relaxed) == before) {
            return v;
        }
    }
}

void pause_briefly() {
    const timespec pause{0, idle_sleep_ns};
    nanosleep(&pause, nullptr);
}

// When the device's position was first seen where it is. A card's pointer moves in steps, so the
// clock is carried on from the look that saw the step, not from a later look at the same place.
struct first_seen {
    int64_t heard = -1;
    int64_t ns = 0;
    int64_t at(int64_t position, int64_t now) {
        if (position != heard) {
            heard = position;
            ns = now;
        }
        return ns;
    }
};

// The player: hands the device one period at a time, without blocking longer than a wait's
// timeout, and says after each step which frame is being heard.
void play(music &m) {
    uint64_t serial = 0;
    bool playing = false;
    bool device_failed = false;
    bool at_end = false;
    int64_t start = 0;         // the frame the latest command started from
    int64_t handed = 0;        // frames handed since then
    int64_t pending = 0;       // frames of `buffer` not yet taken by the device
    int64_t pending_from = 0;  // where in `buffer` they begin
    int64_t ended_ns = 0;
    first_seen seen;

    while (!m.quit.load(std::memory_order_relaxed)) {
        const uint64_t wanted = m.command_serial.load(std::memory_order_acquire);
        if (wanted != serial) {
            serial = wanted;
            playing = m.command_playing.load(std::memory_order_relaxed);
            start = m.command_frame.load(std::memory_order_relaxed);
            if (!device_failed) {
                snd_pcm_drop(m.pcm);
                snd_pcm_prepare(m.pcm);
            }
            at_end = seek_soundtrack(m.track, start) != 0;
            handed = pending = pending_from = 0;
            ended_ns = 0;
            seen = first_seen();
        }
        const int64_t now = monotonic_ns();
        if (!playing) {
            publish(m, {serial, start, start, now, false, false});
            pause_briefly();
            continue;
        }
        if (pending == 0 && !at_end && !device_failed) {
            pending = read_soundtrack(m.track, m.buffer.data(), static_cast<int64_t>(m.period));
            pending_from = 0;
            at_end = pending == 0;
        }
        if (pending == 0 || device_failed) {
            // Everything is handed over: once the device has played it out, the clock runs free.
            snd_pcm_sframes_t delay = 0;
            if (!device_failed && snd_pcm_state(m.pcm) == SND_PCM_STATE_PREPARED && handed > 0) {
                snd_pcm_start(m.pcm);
            }
            const bool drained = device_failed || snd_pcm_state(m.pcm) != SND_PCM_STATE_RUNNING ||
                                 snd_pcm_delay(m.pcm, &delay) < 0 || delay <= 0;
            if (drained) {
                // The last frame was heard when the clock, carried on from the last position
                // seen, reached it.
                if (ended_ns == 0) {
                    ended_ns = seen.heard < 0
                                   ? now
                                   : std::min(now, seen.ns + (start + handed - seen.heard) *
                                                                 1000000000 / m.rate);
                }
                publish(m, {serial, start + handed, start + handed, ended_ns, true, true});
            } else {
                const int64_t heard = start + handed - delay;
                publish(m, {serial, heard, start + handed, seen.at(heard, monotonic_ns()), true,
                            false});
            }
            pause_briefly();
            continue;
        }
        snd_pcm_wait(m.pcm, device_wait_ms);
        const snd_pcm_sframes_t taken = snd_pcm_writei(m.pcm, m.buffer.data() + 2 * pending_from,
                                                       static_cast<snd_pcm_uframes_t>(pending));
        if (taken == -EAGAIN) {
            continue;
        }
        if (taken < 0) {
            // An underrun (a frame that held the machine too long) is recovered; anything else
            // ends the music here.
            if (snd_pcm_recover(m.pcm, static_cast<int>(taken), 1) < 0) {
                device_failed = true;
            }
            continue;
        }
        pending -= taken;
        pending_from += taken;
        handed += taken;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(m.pcm, &delay) < 0 || delay < 0) {
            delay = 0;
        }
        delay = std::min<snd_pcm_sframes_t>(delay, handed);
        const int64_t heard = start + handed - delay;
        publish(m, {serial, heard, start + handed, seen.at(heard, monotonic_ns()), true, false});
    }
}

void command(music *m, double seconds, bool playing) {
    m->command_seconds = seconds;
    m->playing = playing;
    m->last_seconds = seconds;
    m->command_frame.store(music_frame(m, seconds), std::memory_order_relaxed);
    m->command_playing.store(playing, std::memory_order_relaxed);
    m->serial = m->command_serial.fetch_add(1, std::memory_order_release) + 1;
}

}  // namespace

music *start_music(soundtrack *track) {
    snd_lib_error_set_handler(quiet_alsa);
    auto *m = new music;
    m->track = track;
    m->rate = soundtrack_rate(track);
    int status = snd_pcm_open(&m->pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (status >= 0) {
        status = snd_pcm_set_params(m->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                    static_cast<unsigned>(m->rate), 1, device_latency_us);
    }
    snd_pcm_uframes_t buffer_size = 0;
    if (status >= 0) {
        status = snd_pcm_get_params(m->pcm, &buffer_size, &m->period);
    }
    if (status < 0) {
        std::fprintf(stderr, "no sound: the audio device cannot be used (%s); playing silent\n",
                     snd_strerror(status));
        if (m->pcm) {
            snd_pcm_close(m->pcm);
        }
        close_soundtrack(track);
        delete m;
        return nullptr;
    }
    m->buffer.assign(2 * m->period, 0);
    publish(*m, {0, 0, 0, monotonic_ns(), false, false});
    m->player = std::thread(play, std::ref(*m));
    return m;
}

void stop_music(music *m) {
    if (!m) {
        return;
    }
    m->quit.store(true, std::memory_order_relaxed);
    m->player.join();
    snd_pcm_drop(m->pcm);
    snd_pcm_close(m->pcm);
    close_soundtrack(m->track);
    delete m;
}

void music_play(music *m, double seconds) {
    if (m) {
        command(m, seconds, true);
    }
}

void music_pause(music *m, double seconds) {
    if (m) {
        command(m, seconds, false);
    }
}

void music_seek(music *m, double seconds) {
    if (m) {
        command(m, seconds, m->playing);
    }
}

int64_t music_frame(const music *m, double seconds) {
    return seconds > 0.0 ? std::llround(seconds * m->rate) : 0;
}

double music_seconds(music *m) {
    if (!m) {
        return -1.0;
    }
    const report_values v = read_report(*m);
    // Until the player has carried out the latest command, and while paused, the clock stands
    // where it was put.
    if (v.serial != m->serial || !m->playing || !v.playing) {
        return m->command_seconds;
    }
    const double since = static_cast<double>(monotonic_ns() - v.ns) * 1e-9;
    double frames = static_cast<double>(v.heard) + since * m->rate;
    if (!v.ended) {
        frames = std::min(frames, static_cast<double>(v.handed));
    }
    // The device reports its position in steps; between them the clock never runs back.
    const double seconds = std::max(frames / m->rate, m->last_seconds);
    m->last_seconds = seconds;
    return seconds;
}
