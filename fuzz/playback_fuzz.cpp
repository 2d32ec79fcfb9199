// Playback on random sequences of updates, starts and stops over a loaded script.
//
// Input: the timeline text up to the first NUL byte, then the operations. The operation bytes
// pick a curve for every event (the demo installs event_smooth on one), then a run of
// script_update / script_start / script_stop calls. Real times are finite and non-negative,
// as a clock gives them, but otherwise free: small steps forward, jumps, steps back, and times
// that land exactly on an event's t0 or t1 (give or take one float step), where the curves
// change shape. After every call:
//   - `time` lies within 0 and `duration`, and no event's `value` is NaN or outside 0..1;
//   - `active` never moves back, and a retired event's value never changes again;
//   - every change of a value reached the event's observers, once, and nothing else did;
//   - a stopped timeline is left alone by updates;
//   - playback allocated nothing, and the list itself is untouched.
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

struct watched_event {
    float last_seen = 0.0f;  // the value the observer was last told of
    long calls = 0;
    bool retired = false;
    float retired_value = 0.0f;
};

void observe(script_event *event, void *user) {
    watched_event *watch = static_cast<watched_event *>(user);
    // Values are never NaN (checked after every call), so != is a real difference here.
    FUZZ_CHECK(event->value != watch->last_seen, "observer called for \"%s\" without a change",
               event->name);
    watch->last_seen = event->value;
    ++watch->calls;
}

float pick_curve_time(FuzzedDataProvider &input, const std::vector<script_event *> &events,
                      const demo_script *script) {
    if (events.empty()) return 0.0f;
    const script_event *event =
        events[input.ConsumeIntegralInRange<std::size_t>(0, events.size() - 1)];
    const float boundary = input.ConsumeBool() ? event->t0 : event->t1;
    // The real time at which script time reaches the boundary, as update computes it back.
    const double start = script->start_time == -1.0f ? 0.0 : script->start_time;
    float now = static_cast<float>(start + static_cast<double>(script->pause_time) + boundary);
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 1:
        now = std::nextafter(now, 0.0f);
        break;
    case 2:
        now = std::nextafter(now, INFINITY);
        break;
    default:
        break;
    }
    return now;
}

float pick_time(FuzzedDataProvider &input, const std::vector<script_event *> &events,
                const demo_script *script, float last) {
    float now = 0.0f;
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        now = static_cast<float>(static_cast<double>(last) +
                                 input.ConsumeFloatingPointInRange<float>(0.0f, 16.0f));
        break;
    case 1:
        now = input.ConsumeFloatingPointInRange<float>(0.0f, 1.0e10f);
        break;
    case 2:
        now = pick_curve_time(input, events, script);
        break;
    default:
        now = static_cast<float>(static_cast<double>(last) -
                                 input.ConsumeFloatingPointInRange<float>(0.0f, 16.0f));
        break;
    }
    if (!(now >= 0.0f) || !std::isfinite(now)) now = 0.0f;
    return now;
}

constexpr std::size_t not_started = static_cast<std::size_t>(-1);

void check_state(const demo_script *script, const std::vector<script_event *> &events,
                 std::unordered_map<const script_event *, watched_event> &watch,
                 std::size_t &active_index) {
    FUZZ_CHECK(script->time >= 0.0f && script->time <= script->duration,
               "time %.9g outside 0 .. %.9g", static_cast<double>(script->time),
               static_cast<double>(script->duration));
    FUZZ_CHECK(script->running == 0 || script->running == 1, "running is %d", script->running);

    // Until the first start, `active` is not yet set and nothing has been retired.
    if (active_index == not_started) {
        if (script->running == 0 && script->start_time == -1.0f) return;
        active_index = 0;
    }
    std::size_t index = events.size();
    if (script->active) {
        for (index = 0; index < events.size() && events[index] != script->active; ++index) {
        }
        FUZZ_CHECK(index < events.size(), "active is not an event of the list");
    }
    FUZZ_CHECK(index >= active_index, "active moved back from event %zu to %zu", active_index,
               index);
    for (std::size_t i = active_index; i < index; ++i) {
        watched_event &retired = watch[events[i]];
        retired.retired = true;
        retired.retired_value = events[i]->value;
    }
    active_index = index;

    for (const script_event *event : events) {
        const watched_event &w = watch[event];
        FUZZ_CHECK(!std::isnan(event->value) && event->value >= 0.0f && event->value <= 1.0f,
                   "\"%s\" (t0 %.9g, t1 %.9g) has value %.9g at time %.9g", event->name,
                   static_cast<double>(event->t0), static_cast<double>(event->t1),
                   static_cast<double>(event->value), static_cast<double>(script->time));
        FUZZ_CHECK(event->value == w.last_seen, "\"%s\" changed without telling its observer",
                   event->name);
        if (w.retired)
            FUZZ_CHECK(event->value == w.retired_value, "retired \"%s\" changed value",
                       event->name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    install_allocation_counter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const uint8_t *end_of_text = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const std::size_t text_size = end_of_text ? static_cast<std::size_t>(end_of_text - data) : size;
    // Long scripts add nothing that short ones cannot show; they only slow the search down.
    if (text_size > 4096) return -1;

    demo_script *script = new demo_script();
    int loaded;
    {
        stderr_capture quiet;
        loaded = read_script_bytes(script, data, text_size);
    }
    if (loaded != 0) {
        free_script(script);
        return -1;
    }

    std::vector<script_event *> events;
    for (script_event *event = script->events; event; event = event->next) events.push_back(event);
    std::unordered_map<const script_event *, watched_event> watch;
    watch.reserve(events.size());
    std::vector<event_observer> observers(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        observers[i] = {observe, &watch[events[i]], nullptr};
        events[i]->observers = &observers[i];
    }

    const std::size_t ops_offset = end_of_text ? text_size + 1 : size;
    FuzzedDataProvider input(data + ops_offset, size - ops_offset);
    const event_curve curves[] = {nullptr, event_step, event_linear, event_smooth};
    for (script_event *event : events) {
        if (const event_curve curve = curves[input.ConsumeIntegralInRange(0, 3)])
            event->curve = curve;
    }

    // RIV_FUZZ_TRACE=1 prints every call, to read a failing input's story.
    static const bool trace = std::getenv("RIV_FUZZ_TRACE") != nullptr;
    std::size_t active_index = not_started;
    float last = 0.0f;
    for (int step = 0; step < 1000 && input.remaining_bytes() > 0; ++step) {
        const int op = input.ConsumeIntegralInRange(0, 2);
        const float now = op == 0 ? pick_time(input, events, script, last) : 0.0f;
        const bool was_stopped = script->running == 0 && script->start_time != -1.0f;
        const float time_before = script->time;
        std::vector<float> values_before;
        if (op == 0 && was_stopped) {
            for (const script_event *event : events) values_before.push_back(event->value);
        }

        if (trace)
            std::fprintf(stderr, "%s %.9g (real_time %.9g, start_time %.9g, running %d)\n",
                         op == 0   ? "update"
                         : op == 1 ? "start"
                                   : "stop",
                         static_cast<double>(now), static_cast<double>(script->real_time),
                         static_cast<double>(script->start_time), script->running);
        start_counting_allocations();
        switch (op) {
        case 0:
            script_update(script, now);
            last = now;
            break;
        case 1:
            script_start(script);
            break;
        default:
            script_stop(script);
            break;
        }
        const int allocations = stop_counting_allocations();
        FUZZ_CHECK(allocations == 0, "playback allocated %d blocks", allocations);

        if (op == 0) {
            FUZZ_CHECK(script->real_time == now, "update did not record the real time");
            if (was_stopped) {
                FUZZ_CHECK(script->time == time_before, "a stopped timeline moved");
                for (std::size_t i = 0; i < events.size(); ++i)
                    FUZZ_CHECK(events[i]->value == values_before[i], "\"%s\" changed while stopped",
                               events[i]->name);
            }
        }
        check_state(script, events, watch, active_index);
    }

    // Playback reads the list; it never relinks it.
    check_loaded_list(script);
    std::size_t i = 0;
    for (const script_event *event = script->events; event; event = event->next, ++i)
        FUZZ_CHECK(i < events.size() && event == events[i], "the list order changed");

    for (script_event *event : events) event->observers = nullptr;
    free_script(script);
    return 0;
}
