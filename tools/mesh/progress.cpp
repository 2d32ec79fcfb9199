#include "mesh/progress.h"

#include <cstdio>
#include <new>

namespace {

constexpr int64_t quiet_ns = 1000000000;   // a phase shows nothing for its first second
constexpr int64_t redraw_ns = 100000000;   // and is redrawn ten times a second after that
constexpr int bar_width = 30;

}  // namespace

void progress::start(const char *phase, int64_t total) {
    phase_ = phase;
    total_ = total > 0 ? total : 1;
    start_ = clock::now();
    done_ = 0;
    next_draw_ns_ = quiet_ns;
    drawn_ = false;
}

double progress::seconds() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
}

void progress::add(int64_t done) {
    const int64_t now = done_ += done;
    if (!terminal_) return;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start_).count();
    int64_t due = next_draw_ns_.load();
    // One thread draws; the others go on with their work.
    if (elapsed < due || !next_draw_ns_.compare_exchange_strong(due, elapsed + redraw_ns)) return;
    if (drawing_.exchange(true)) return;
    draw(now);
    drawing_ = false;
}

void progress::draw(int64_t done) {
    const int64_t shown = done < total_ ? done : total_;
    const int filled = static_cast<int>(shown * bar_width / total_);
    char bar[bar_width + 1];
    for (int i = 0; i < bar_width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[bar_width] = '\0';
    std::fprintf(stderr, "\rriv-mesh: %-24s [%s] %3d%%", phase_, bar,
                 static_cast<int>(shown * 100 / total_));
    std::fflush(stderr);
    drawn_ = true;
}

void progress::finish() {
    const double took = seconds();
    try {
        finished_.push_back({phase_, took});
    } catch (const std::bad_alloc &) {
    }
    // Wait for a draw that another thread may still be making.
    while (drawing_.exchange(true)) {
    }
    if (drawn_) {
        draw(total_);
        std::fprintf(stderr, " %.1f s\n", took);
    } else if (!terminal_ && took >= 1.0) {
        std::fprintf(stderr, "riv-mesh: %s: %.1f s\n", phase_, took);
    }
    drawing_ = false;
}
