#include "waveform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace {

constexpr int64_t chunk_frames = 4096;
// Summary blocks read between two looks at the requests and two showings of the progress.
constexpr int64_t summary_step_frames = 1 << 20;

struct wave_request {
    double start = 0.0;
    double length = 0.0;
    int columns = 0;

    bool operator==(const wave_request &o) const {
        return start == o.start && length == o.length && columns == o.columns;
    }
};

// The lowest and highest sample of each block of the track from its start, as far as it has
// been read.
struct wave_summary {
    std::vector<int16_t> low;
    std::vector<int16_t> high;
    int64_t frames = 0;  // read so far
    bool complete = false;
    bool placed = false;  // the track's next read is frame `frames`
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
    uint64_t done_step = 0;  // one more for each envelope handed over, whole or in progress
    // Read by the worker between chunks: a later request drops the one in hand.
    std::atomic<uint64_t> latest{0};

    // The frame's own.
    wave_request asked;
    bool asked_once = false;
    uint64_t taken_step = 0;
    wave_envelope shown;
};

namespace {

// The frames of a request's columns: column i holds those from bounds[i] up to bounds[i + 1].
std::vector<int64_t> column_bounds(const wave_request &r, double rate) {
    std::vector<int64_t> bounds(static_cast<std::size_t>(r.columns) + 1);
    for (int i = 0; i <= r.columns; ++i) {
        bounds[static_cast<std::size_t>(i)] =
            static_cast<int64_t>(std::floor((r.start + i * (r.length / r.columns)) * rate));
    }
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        bounds[i] = std::max(bounds[i], bounds[i - 1] + 1);
    }
    return bounds;
}

void empty_envelope(const wave_request &r, wave_envelope &out) {
    out.start = r.start;
    out.length = r.length;
    out.low.assign(static_cast<std::size_t>(std::max(r.columns, 0)), INT16_MAX);
    out.high.assign(static_cast<std::size_t>(std::max(r.columns, 0)), INT16_MIN);
}

void take_frame(const int16_t *frame, int16_t &low, int16_t &high) {
    low = std::min({low, frame[0], frame[1]});
    high = std::max({high, frame[0], frame[1]});
}

// The envelope of a request decoded frame by frame; false when a newer request came meanwhile.
bool decoded_envelope(waveform &w, soundtrack *track, const wave_request &r, uint64_t serial,
                      std::vector<int16_t> &chunk, wave_envelope &out) {
    empty_envelope(r, out);
    const std::vector<int64_t> bounds = column_bounds(r, soundtrack_rate(track));
    // Columns wholly before the music's start hold nothing.
    int column = 0;
    while (column < r.columns && bounds[static_cast<std::size_t>(column) + 1] <= 0) ++column;
    if (column == r.columns) return true;
    int64_t position = std::max<int64_t>(bounds[static_cast<std::size_t>(column)], 0);
    if (seek_soundtrack(track, position) != 0) return true;
    while (column < r.columns) {
        if (w.latest.load(std::memory_order_relaxed) != serial) return false;
        const int64_t got = read_soundtrack(track, chunk.data(), chunk_frames);
        if (got <= 0) break;
        for (int64_t i = 0; i < got; ++i, ++position) {
            while (column < r.columns && position >= bounds[static_cast<std::size_t>(column) + 1]) {
                ++column;
            }
            if (column == r.columns) break;
            take_frame(&chunk[static_cast<std::size_t>(2 * i)],
                       out.low[static_cast<std::size_t>(column)],
                       out.high[static_cast<std::size_t>(column)]);
        }
    }
    return true;
}

bool coarse(const wave_request &r, double rate) {
    return r.length * rate >= static_cast<double>(summary_columns_from) * r.columns;
}

// Reads the summary on by up to summary_step_frames; false when a newer request came meanwhile.
bool extend_summary(waveform &w, soundtrack *track, uint64_t serial, wave_summary &s,
                    std::vector<int16_t> &chunk) {
    if (!s.placed && seek_soundtrack(track, s.frames) != 0) {
        s.complete = true;
        return true;
    }
    s.placed = true;
    for (int64_t read = 0; read < summary_step_frames && !s.complete;) {
        if (w.latest.load(std::memory_order_relaxed) != serial) return false;
        const int64_t got = read_soundtrack(track, chunk.data(), chunk_frames);
        if (got <= 0) {
            s.complete = true;
            break;
        }
        for (int64_t i = 0; i < got; ++i, ++s.frames) {
            const std::size_t block = static_cast<std::size_t>(s.frames / summary_block_frames);
            if (block == s.low.size()) {
                s.low.push_back(INT16_MAX);
                s.high.push_back(INT16_MIN);
            }
            take_frame(&chunk[static_cast<std::size_t>(2 * i)], s.low[block], s.high[block]);
        }
        read += got;
    }
    return true;
}

// The envelope of a coarse request from the summary: each column from the blocks its frames
// touch, as far as the summary reaches. True when it reaches the request's end.
bool summary_envelope(const wave_summary &s, const wave_request &r, double rate,
                      wave_envelope &out) {
    empty_envelope(r, out);
    const std::vector<int64_t> bounds = column_bounds(r, rate);
    const int64_t blocks_done =
        s.complete ? static_cast<int64_t>(s.low.size()) : s.frames / summary_block_frames;
    for (int i = 0; i < r.columns; ++i) {
        const int64_t from = std::max<int64_t>(bounds[static_cast<std::size_t>(i)], 0);
        const int64_t to = bounds[static_cast<std::size_t>(i) + 1];
        if (to <= 0) continue;
        const int64_t first = from / summary_block_frames;
        const int64_t last = std::min((to - 1) / summary_block_frames + 1, blocks_done);
        if (!s.complete && (to - 1) / summary_block_frames + 1 > blocks_done) break;
        for (int64_t b = first; b < last; ++b) {
            int16_t &low = out.low[static_cast<std::size_t>(i)];
            int16_t &high = out.high[static_cast<std::size_t>(i)];
            low = std::min(low, s.low[static_cast<std::size_t>(b)]);
            high = std::max(high, s.high[static_cast<std::size_t>(b)]);
        }
    }
    return s.complete || (bounds.back() - 1) / summary_block_frames + 1 <= blocks_done;
}

void publish(waveform &w, wave_envelope &envelope) {
    std::lock_guard<std::mutex> held(w.lock);
    if (w.track_changed) return;
    std::swap(w.done, envelope);
    ++w.done_step;
}

void work(waveform &w) {
    soundtrack *track = nullptr;
    wave_summary summary;
    std::vector<int16_t> chunk(static_cast<std::size_t>(2 * chunk_frames));
    uint64_t finished = 0;
    wave_envelope envelope;
    std::unique_lock<std::mutex> held(w.lock);
    for (;;) {
        w.wake.wait(held,
                    [&] { return w.quit || w.track_changed || w.request_serial != finished; });
        if (w.quit) break;
        soundtrack *old = nullptr;
        if (w.track_changed) {
            old = track;
            track = w.new_track;
            w.new_track = nullptr;
            w.track_changed = false;
            summary = wave_summary();
        }
        const wave_request request = w.request;
        const uint64_t serial = w.request_serial;
        held.unlock();
        close_soundtrack(old);
        bool whole = true;
        if (!track || request.columns <= 0 || !(request.length > 0.0)) {
            empty_envelope(request, envelope);
            publish(w, envelope);
        } else if (coarse(request, soundtrack_rate(track))) {
            for (;;) {
                const bool reached =
                    summary_envelope(summary, request, soundtrack_rate(track), envelope);
                publish(w, envelope);
                if (reached) break;
                if (!extend_summary(w, track, serial, summary, chunk)) {
                    whole = false;
                    break;
                }
            }
        } else {
            summary.placed = false;
            whole = decoded_envelope(w, track, request, serial, chunk, envelope);
            if (whole) publish(w, envelope);
        }
        held.lock();
        if (whole) finished = serial;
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
        if (w.done_step != w.taken_step) {
            w.shown = w.done;
            w.taken_step = w.done_step;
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
