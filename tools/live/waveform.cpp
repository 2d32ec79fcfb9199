#include "waveform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace {

constexpr int64_t chunk_frames = 4096;

struct wave_request {
    double start = 0.0;
    double length = 0.0;
    int columns = 0;

    bool operator==(const wave_request &o) const {
        return start == o.start && length == o.length && columns == o.columns;
    }
};

}  // namespace

struct waveform {
    std::mutex lock;
    std::condition_variable wake;
    std::thread worker;

    // Under the lock: what the frame asked for last, the track, and the latest envelope done.
    bool quit = false;
    wave_request request;
    uint64_t request_serial = 0;
    soundtrack *new_track = nullptr;
    bool track_changed = false;
    wave_envelope done;
    uint64_t done_serial = 0;
    // Read by the worker between chunks: a later request drops the one in hand.
    std::atomic<uint64_t> latest{0};

    // The frame's own.
    wave_request asked;
    bool asked_once = false;
    uint64_t taken_serial = 0;
    wave_envelope shown;
};

namespace {

// The envelope of one request; false when a newer request came meanwhile.
bool envelope_of(waveform &w, soundtrack *track, const wave_request &r, uint64_t serial,
                 std::vector<int16_t> &chunk, wave_envelope &out) {
    out.start = r.start;
    out.length = r.length;
    out.low.assign(static_cast<std::size_t>(r.columns), INT16_MAX);
    out.high.assign(static_cast<std::size_t>(r.columns), INT16_MIN);
    if (!track || r.columns <= 0 || !(r.length > 0.0)) return true;
    const double rate = soundtrack_rate(track);
    const auto first_frame = [&](int column) {
        return static_cast<int64_t>(
            std::floor((r.start + column * (r.length / r.columns)) * rate));
    };
    int column = 0;
    int64_t begin = first_frame(0), end = std::max(first_frame(1), begin + 1);
    // Columns wholly before the music's start hold nothing.
    while (column < r.columns && end <= 0) {
        ++column;
        begin = end;
        end = std::max(first_frame(column + 1), begin + 1);
    }
    if (column == r.columns) return true;
    int64_t position = std::max<int64_t>(begin, 0);
    if (seek_soundtrack(track, position) != 0) return true;
    while (column < r.columns) {
        if (w.latest.load(std::memory_order_relaxed) != serial) return false;
        const int64_t got = read_soundtrack(track, chunk.data(), chunk_frames);
        if (got <= 0) break;
        for (int64_t i = 0; i < got && column < r.columns; ++i, ++position) {
            while (position >= end && column < r.columns) {
                ++column;
                begin = end;
                end = std::max(first_frame(column + 1), begin + 1);
            }
            if (column == r.columns) break;
            const int16_t a = chunk[static_cast<std::size_t>(2 * i)];
            const int16_t b = chunk[static_cast<std::size_t>(2 * i + 1)];
            int16_t &low = out.low[static_cast<std::size_t>(column)];
            int16_t &high = out.high[static_cast<std::size_t>(column)];
            low = std::min({low, a, b});
            high = std::max({high, a, b});
        }
    }
    return true;
}

void work(waveform &w) {
    soundtrack *track = nullptr;
    std::vector<int16_t> chunk(static_cast<std::size_t>(2 * chunk_frames));
    uint64_t finished = 0;
    wave_envelope envelope;
    std::unique_lock<std::mutex> held(w.lock);
    for (;;) {
        w.wake.wait(held, [&] {
            return w.quit || w.track_changed || w.request_serial != finished;
        });
        if (w.quit) break;
        soundtrack *old = nullptr;
        if (w.track_changed) {
            old = track;
            track = w.new_track;
            w.new_track = nullptr;
            w.track_changed = false;
        }
        const wave_request request = w.request;
        const uint64_t serial = w.request_serial;
        held.unlock();
        close_soundtrack(old);
        const bool whole = envelope_of(w, track, request, serial, chunk, envelope);
        held.lock();
        if (whole && !w.track_changed) {
            finished = serial;
            std::swap(w.done, envelope);
            w.done_serial = serial;
        }
    }
    held.unlock();
    close_soundtrack(track);
}

}  // namespace

waveform *start_waveform() {
    auto *w = new waveform;
    try {
        w->worker = std::thread(work, std::ref(*w));
    } catch (const std::system_error &) {
        delete w;
        return nullptr;
    }
    return w;
}

void waveform_track(waveform &w, soundtrack *track) {
    soundtrack *unused = nullptr;
    {
        std::lock_guard<std::mutex> held(w.lock);
        unused = w.new_track;  // handed over before the worker took it
        w.new_track = track;
        w.track_changed = true;
        // The same span is worked out again from the new track.
        w.latest.store(++w.request_serial, std::memory_order_relaxed);
    }
    close_soundtrack(unused);
    w.wake.notify_one();
}

const wave_envelope &waveform_envelope(waveform &w, double start, double length, int columns) {
    const wave_request request{start, length, columns};
    const bool new_request = !w.asked_once || !(request == w.asked);
    {
        std::lock_guard<std::mutex> held(w.lock);
        if (new_request) {
            w.request = request;
            w.latest.store(++w.request_serial, std::memory_order_relaxed);
        }
        if (w.done_serial != w.taken_serial) {
            w.shown = w.done;
            w.taken_serial = w.done_serial;
        }
    }
    if (new_request) {
        w.asked = request;
        w.asked_once = true;
        w.wake.notify_one();
    }
    return w.shown;
}

void stop_waveform(waveform *w) {
    if (!w) return;
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->quit = true;
        w->latest.store(++w->request_serial, std::memory_order_relaxed);
    }
    w->wake.notify_one();
    w->worker.join();
    close_soundtrack(w->new_track);
    delete w;
}
