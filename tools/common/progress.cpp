/*
 * Counts work reported by several threads and shows it on stderr, as a bar on a terminal or as
 * plain lines elsewhere. start() resets the counters, add() advances them and may print, and
 * finish() or break_line() closes the line. The atomic flag `drawing_` serves as a lock around
 * printing: add() skips its redraw when the flag is taken, while the others wait for it in
 * hold_drawing() and must clear it afterwards.
 */
#include "common/progress.h"

#include <cstdio>
#include <new>

namespace {

constexpr int64_t quiet_ns = 1000000000;  // a phase shows nothing for its first second
constexpr int64_t redraw_ns = 100000000;  // and is redrawn ten times a second after that
constexpr int bar_width = 30;

}  // namespace

void progress::start(const char *phase, int64_t total, const char *unit) {
    phase_ = phase;
    unit_ = unit;
    // The total is a divisor below, so an empty phase counts as 1.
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
    // The atomic sum gives each caller its own stretch of the count, so a tenth is passed in one
    // thread's call only.
    const int64_t now = done_ += done;
    if (!terminal_) {
        report_tenth(now - done, now);
        return;
    }
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start_).count();
    // A draw at 1.04 s moves the next one to 1.14 s; threads that lose the exchange return without
    // drawing.
    int64_t due = next_draw_ns_.load();
    // One thread draws; the others go on with their work.
    if (elapsed < due || !next_draw_ns_.compare_exchange_strong(due, elapsed + redraw_ns)) return;
    if (drawing_.exchange(true)) return;
    draw(now);
    drawing_ = false;
}

// Off a terminal, a counted phase gives a line each time its count passes a tenth of the total.
void progress::report_tenth(int64_t before, int64_t now) {
    // With a total of 1000, going from 95 to 105 changes the quotient from 0 to 1 and prints;
    // going from 105 to 115 does not.
    if (!unit_ || now * 10 / total_ == before * 10 / total_) return;
    const double took = seconds();
    const double rate = took > 0.0 ? static_cast<double>(now) / took : 0.0;
    const double left = rate > 0.0 ? static_cast<double>(total_ - now) / rate : 0.0;
    hold_drawing();
    std::fprintf(stderr, "%s: %s: %lld/%lld %s, %.1f %s/s, %.0f s left\n", tool_, phase_,
                 static_cast<long long>(now), static_cast<long long>(total_), unit_, rate, unit_,
                 left > 0.0 ? left : 0.0);
    drawing_ = false;
}

void progress::draw(int64_t done) {
    const int64_t shown = done < total_ ? done : total_;
    // Rounds down: 45 of 100 fills 13 of the 30 places.
    const int filled = static_cast<int>(shown * bar_width / total_);
    char bar[bar_width + 1];
    for (int i = 0; i < bar_width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[bar_width] = '\0';
    std::fprintf(stderr, "\r%s: %-24s [%s] %3d%%", tool_, phase_, bar,
                 static_cast<int>(shown * 100 / total_));
    if (unit_) {
        const double took = seconds();
        const double rate = took > 0.0 ? static_cast<double>(shown) / took : 0.0;
        const int left =
            rate > 0.0 ? static_cast<int>(static_cast<double>(total_ - shown) / rate) : 0;
        // The closing escape sequence erases what a longer earlier line left behind.
        std::fprintf(stderr, "  %lld/%lld %s  %.1f %s/s  %d:%02d left\033[K",
                     static_cast<long long>(shown), static_cast<long long>(total_), unit_, rate,
                     unit_, left / 60, left % 60);
    }
    std::fflush(stderr);
    drawn_ = true;
}

void progress::hold_drawing() {
    while (drawing_.exchange(true)) {
    }
}

void progress::finish() {
    const double took = seconds();
    try {
        finished_.push_back({phase_, took});
    } catch (const std::bad_alloc &) {
    }
    hold_drawing();
    // A terminal phase that never drew a bar stays silent here too.
    if (drawn_) {
        draw(total_);
        std::fprintf(stderr, " %.1f s\n", took);
    } else if (!terminal_ && !unit_ && took >= 1.0) {
        std::fprintf(stderr, "%s: %s: %.1f s\n", tool_, phase_, took);
    }
    drawn_ = false;
    drawing_ = false;
}

void progress::break_line() {
    hold_drawing();
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    drawing_ = false;
}
