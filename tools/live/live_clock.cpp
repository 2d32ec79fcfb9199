/*
 * Moves a clock record through script time. Playing, seeking and frame steps all end in one clamp
 * to the timeline, while loops and the demo's end wrap by a remainder. advance_clock() turns wall
 * time into a target for play_clock_to(), and meet_end() needs the time from before that move. The
 * beat functions settle on the floats of beat_time(), and follow_clock() brings the script to the
 * time reached.
 */
#include "live_clock.h"

#include <algorithm>
#include <cmath>

#include "script/script.h"

namespace {

float clamped(double time, float duration) {
    // The duration widens to double exactly, so rounding back to float cannot carry the result
    // past it.
    return static_cast<float>(std::min(std::max(time, 0.0), static_cast<double>(duration)));
}

}  // namespace

double clock_speed(const live_clock &clock) { return std::ldexp(1.0, clock.speed_step); }

void advance_clock(live_clock &clock, double wall_seconds, float duration) {
    if (clock.paused) return;
    play_clock_to(clock, clock.time + wall_seconds * clock_speed(clock), duration);
}

void play_clock_to(live_clock &clock, double time, float duration) {
    const double start = clock.loop_start, end = clock.loop_end;
    // A range with end > start also keeps the divisor above zero. With a loop from 2 to 6, a time
    // of 15 becomes 2 + fmod(13, 4) = 3.
    if (clock.looping && end > start && time >= end) {
        time = start + std::fmod(time - start, end - start);
    }
    clock.time = clamped(time, duration);
}

void seek_clock(live_clock &clock, double time, float duration) {
    clock.time = clamped(time, duration);
}

void step_clock(live_clock &clock, int frames, float duration) {
    // A time that differs from the last step's result was moved by something else, or clamped, so
    // a new run starts here.
    if (clock.time != frame_time(clock.step_origin, clock.steps, frame_step_rate)) {
        clock.step_origin = clock.time;
        clock.steps = 0;
    }
    clock.steps += frames;
    seek_clock(clock, frame_time(clock.step_origin, clock.steps, frame_step_rate), duration);
}

void change_speed(live_clock &clock, int steps) {
    clock.speed_step =
        std::min(std::max(clock.speed_step + steps, slowest_speed_step), fastest_speed_step);
}

void meet_end(live_clock &clock, float before, float end) {
    // After a stop the time equals end, so before < end fails and a resume is not caught again.
    if (!(before < end && clock.time >= end)) return;
    if (!clock.looping) {
        clock.time = end;
        clock.paused = true;
        return;
    }
    // A loop start at or past end would leave no positive span for the remainder below.
    const double start =
        clock.loop_end > clock.loop_start && clock.loop_start < end ? clock.loop_start : 0.0;
    clock.time =
        static_cast<float>(start + std::fmod(clock.time - static_cast<double>(end), end - start));
}

float event_boundary(const demo_script &script, float time, int direction) {
    float nearest = time;
    bool found = false;
    for (const script_event *e = script.events; e; e = e->next) {
        for (const float t : {e->t0, e->t1}) {
            const bool ahead = direction > 0 ? t > time : t < time;
            // Strict comparisons skip a boundary at the time itself, so repeated jumps keep
            // moving.
            if (ahead && t >= 0.0f && t <= script.duration &&
                (!found || (direction > 0 ? t < nearest : t > nearest))) {
                nearest = t;
                found = true;
            }
        }
    }
    return nearest;
}

float beat_time(const beat_grid &grid, long long beat) {
    return static_cast<float>(grid.offset + static_cast<double>(beat) * (60.0 / grid.bpm));
}

float beat_boundary(const beat_grid &grid, float time, int direction, int every) {
    if (!(grid.bpm > 0.0) || every < 1) return time;
    // A line near the time, then line by line to the first past it, in float as drawn.
    const double near = std::floor((time - grid.offset) * grid.bpm / 60.0 / every);
    // Scaling back keeps line a multiple of every. At 120 bpm, offset 0, time 3.2 and every 4,
    // near is 1 and line is beat 4.
    long long line = static_cast<long long>(near) * every;
    if (direction > 0) {
        while (beat_time(grid, line) > time) line -= every;
        while (beat_time(grid, line) <= time) line += every;
    } else {
        while (beat_time(grid, line) < time) line += every;
        while (beat_time(grid, line) >= time) line -= every;
    }
    return beat_time(grid, line);
}

long long beat_at(const beat_grid &grid, float time) {
    if (!(grid.bpm > 0.0)) return 0;
    // The quotient can disagree with the rounded beat times, so the loops below correct it.
    auto beat = static_cast<long long>(std::floor((time - grid.offset) * grid.bpm / 60.0));
    while (beat_time(grid, beat) > time) --beat;
    while (beat_time(grid, beat + 1) <= time) ++beat;
    return beat;
}

// The timeline runs from real time 0 without pauses, so its script time is the real time it
// is given, and its values are those of riv-capture's frames. Going back means playing it
// again from the start: playback only ever moves forward.
void follow_clock(demo_script *script, float time) {
    // The comparison is strict: a time equal to real_time needs no replay.
    if (script->start_time != 0.0f || time < script->real_time) {
        script_rewind(script);
        script_update(script, 0.0f);
    }
    script_update(script, time);
}
