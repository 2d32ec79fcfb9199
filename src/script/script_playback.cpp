// Playing the timeline: real time to script time, script time to event values.
#include "script/script.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double pi = 3.141592653589793;

// The ramp's position as a float, clamped to [0, 1]. A span of zero length is a step at t0:
// the plain ratio would be an infinity on either side and 0/0 exactly at t0.
float ramp_position(const script_event *event, float script_time) {
    if (event->t1 == event->t0) return script_time >= event->t0 ? 1.0f : 0.0f;
    const float r =
        static_cast<float>((static_cast<double>(script_time) - static_cast<double>(event->t0)) /
                           (static_cast<double>(event->t1) - static_cast<double>(event->t0)));
    if (r < 0.0f) return 0.0f;
    if (r > 1.0f) return 1.0f;
    return r;
}

// Observers hear of changes only. A NaN never compares equal, so it always counts as one.
void evaluate(script_event *event, float script_time) {
    const float v = event->curve(event, script_time);
    if (v == event->value) return;
    event->value = v;
    for (event_observer *observer = event->observers; observer;) {
        // Read the link first: an observer may unhook its own node.
        event_observer *next = observer->next;
        observer->callback(event, observer->user);
        observer = next;
    }
}

}  // namespace

void script_start(demo_script *script) {
    if (script->running == 1) return;
    if (script->start_time == -1.0f) {
        // Before the first update there is no clock reading to start at: a start time of -1
        // would still read as "never started", and a later start would rewind the timeline
        // and bring retired events back. The first update starts the timeline instead.
        if (script->real_time == -1.0f) return;
        script->start_time = script->real_time;
        script->active = script->events;
    } else {
        script->pause_time = static_cast<float>(
            static_cast<double>(script->pause_time) +
            (static_cast<double>(script->real_time) - static_cast<double>(script->stop_time)));
    }
    script->running = 1;
}

void script_stop(demo_script *script) {
    if (script->running != 1) return;
    script->stop_time = script->real_time;
    script->running = 0;
}

void script_rewind(demo_script *script) {
    const demo_script unplayed;
    script->time = unplayed.time;
    script->real_time = unplayed.real_time;
    script->start_time = unplayed.start_time;
    script->stop_time = unplayed.stop_time;
    script->pause_time = unplayed.pause_time;
    script->active = unplayed.active;
    script->running = unplayed.running;
    for (script_event *event = script->events; event; event = event->next) event->value = 0.0f;
}

void script_update(demo_script *script, float now) {
    script->real_time = now;
    if (script->start_time == -1.0f && script->running == 0) script_start(script);
    if (script->running == 0) return;

    float time =
        static_cast<float>(static_cast<double>(now) - static_cast<double>(script->start_time) -
                           static_cast<double>(script->pause_time));
    if (time < 0.0f) time = 0.0f;
    if (time > script->duration) time = script->duration;
    script->time = time;

    // Retirement stops at the first event still under way, even when later ones have ended:
    // those stay in the walk below until it is retired.
    while (script->active && time >= script->active->t1) {
        evaluate(script->active, time);
        script->active = script->active->next;
    }
    for (script_event *event = script->active; event && event->t0 <= time; event = event->next)
        evaluate(event, time);

    if (time >= script->duration && script->running == 1) {
        script->stop_time = script->real_time;
        script->running = 0;
    }
}

script_event *script_find_event(const demo_script *script, const char *name) {
    for (script_event *event = script->events; event; event = event->next) {
        if (std::strcmp(event->name, name) == 0) return event;
    }
    return nullptr;
}

float frame_time(double start, long long frame, int fps) {
    return static_cast<float>(start + static_cast<double>(frame) / fps);
}

float event_step(const script_event *event, float script_time) {
    return script_time >= event->t1 ? 1.0f : 0.0f;
}

float event_linear(const script_event *event, float script_time) {
    return ramp_position(event, script_time);
}

float event_smooth(const script_event *event, float script_time) {
    const double r = ramp_position(event, script_time);
    return static_cast<float>(1.0 - (std::cos(pi * r) * 0.5 + 0.5));
}

script_event *eased_rise_event(demo_script *script, const char *file_name) {
    script_event *rise = script ? script_find_event(script, rise_event_name) : nullptr;
    if (!rise) {
        std::fprintf(stderr, "%s has no mball_rise event\n", file_name);
        return nullptr;
    }
    rise->curve = event_smooth;
    return rise;
}
