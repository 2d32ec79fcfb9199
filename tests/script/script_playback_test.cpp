// Timeline playback: script time from real time, pause and resume, retirement, the curves,
// observers and lookups by name.
#include "script_test_support.h"

#include <cmath>

namespace {

// Records every observer call as "<tag>:<event name>=<value>".
struct call_log {
    std::vector<std::string> calls;
};

struct tagged_observer {
    call_log *log;
    std::string tag;
    event_observer node;
};

void record_call(script_event *event, void *user) {
    auto *self = static_cast<tagged_observer *>(user);
    char value[32];
    std::snprintf(value, sizeof value, "%g", static_cast<double>(event->value));
    self->log->calls.push_back(self->tag + ":" + event->name + "=" + value);
}

// Links the observer at the end of the event's list.
void observe(script_event *event, tagged_observer *observer) {
    observer->node = {record_call, observer, nullptr};
    event_observer **link = &event->observers;
    while (*link) link = &(*link)->next;
    *link = &observer->node;
}

script_event *find(const demo_script *s, const char *name) {
    script_event *event = script_find_event(s, name);
    EXPECT_NE(event, nullptr) << name;
    return event;
}

TEST(ScriptPlayback, FirstUpdateStartsAtScriptTimeZero) {
    script_ptr s = script_from("0 2000 ramp\n0 flash\n5000 later\n");
    script_update(s.get(), 12.5f);
    EXPECT_EQ(s->real_time, 12.5f);
    EXPECT_EQ(s->start_time, 12.5f);
    EXPECT_EQ(s->time, 0.0f);
    EXPECT_EQ(s->running, 1);
    EXPECT_EQ(find(s.get(), "ramp")->value, 0.0f);
    EXPECT_EQ(find(s.get(), "flash")->value, 1.0f);
    EXPECT_EQ(find(s.get(), "later")->value, 0.0f);
    // The step at 0 has ended and is retired; the ramp is the first still under way.
    EXPECT_EQ(s->active, find(s.get(), "ramp"));
}

TEST(ScriptPlayback, ValuesFollowScriptTime) {
    script_ptr s = script_from("0 2000 ramp\n0 2000 ease\n3000 flash\n3000 4000 tail\n");
    find(s.get(), "ease")->curve = event_smooth;
    struct sample {
        float now;
        float ramp, ease, flash;
    };
    // clang-format off
    const sample samples[] = {
        {100.0f, 0.0f, 0.0f, 0.0f},         // start
        {100.5f, 0.25f, 0.14644662f, 0.0f},
        {101.0f, 0.5f, 0.5f, 0.0f},
        {102.9f, 1.0f, 1.0f, 0.0f},
        {103.0f, 1.0f, 1.0f, 1.0f},
        {103.5f, 1.0f, 1.0f, 1.0f},
    };
    // clang-format on
    for (const sample &at : samples) {
        SCOPED_TRACE(at.now);
        script_update(s.get(), at.now);
        EXPECT_EQ(find(s.get(), "ramp")->value, at.ramp);
        EXPECT_EQ(find(s.get(), "ease")->value, at.ease);
        EXPECT_EQ(find(s.get(), "flash")->value, at.flash);
    }
}

TEST(ScriptPlayback, ObserversHearEachChangeOnceInOrder) {
    script_ptr s = script_from("3000 flash\n0 5000 ramp\n");
    script_event *flash = find(s.get(), "flash");
    call_log log;
    tagged_observer first{&log, "1", {}};
    tagged_observer second{&log, "2", {}};
    observe(flash, &first);
    observe(flash, &second);

    for (float now : {0.0f, 1.0f, 2.0f, 2.9f}) {
        script_update(s.get(), now);
        EXPECT_EQ(flash->value, 0.0f);
    }
    EXPECT_TRUE(log.calls.empty());
    for (float now : {3.0f, 3.5f, 4.0f, 5.0f}) script_update(s.get(), now);
    EXPECT_EQ(flash->value, 1.0f);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"1:flash=1", "2:flash=1"}));
}

TEST(ScriptPlayback, PauseHoldsTimeAndValuesAndResumeContinues) {
    script_ptr s = script_from("0 20000 ramp\n");
    script_event *ramp = find(s.get(), "ramp");
    script_update(s.get(), 0.0f);
    script_update(s.get(), 10.0f);
    EXPECT_EQ(s->time, 10.0f);
    EXPECT_EQ(ramp->value, 0.5f);

    script_stop(s.get());
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->stop_time, 10.0f);
    for (float now : {11.0f, 13.0f, 14.0f}) {
        script_update(s.get(), now);
        EXPECT_EQ(s->real_time, now);
        EXPECT_EQ(s->time, 10.0f);
        EXPECT_EQ(ramp->value, 0.5f);
        EXPECT_EQ(s->running, 0);  // an update never resumes
    }
    script_stop(s.get());  // already stopped: the stop time stays
    EXPECT_EQ(s->stop_time, 10.0f);

    script_start(s.get());  // at real time 14
    EXPECT_EQ(s->running, 1);
    EXPECT_EQ(s->pause_time, 4.0f);
    EXPECT_EQ(s->start_time, 0.0f);
    script_start(s.get());  // already running: nothing is added
    EXPECT_EQ(s->pause_time, 4.0f);

    script_update(s.get(), 15.0f);
    EXPECT_EQ(s->time, 11.0f);
    EXPECT_EQ(ramp->value, 0.55f);
}

TEST(ScriptPlayback, StopsAtTheEndAndResumingThereStopsAgain) {
    script_ptr s = script_from("0 2000 ramp\n");
    script_update(s.get(), 1.0f);
    script_update(s.get(), 3.0f);  // script time equals the duration exactly
    EXPECT_EQ(s->time, 2.0f);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->stop_time, 3.0f);
    EXPECT_EQ(s->active, nullptr);

    script_update(s.get(), 5.0f);
    script_start(s.get());
    EXPECT_EQ(s->pause_time, 2.0f);
    script_update(s.get(), 9.0f);  // 9 - 1 - 2 = 6, held at the end
    EXPECT_EQ(s->time, 2.0f);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->stop_time, 9.0f);
}

// A start before any update has no clock reading to start from: the first update starts the
// timeline, and a later pause and resume must not rewind retired events.
TEST(ScriptPlayback, StartBeforeTheFirstUpdateWaitsForIt) {
    script_ptr s = script_from("0 1000 early\n0 5000 late\n");
    script_event *early = script_find_event(s.get(), "early");
    script_start(s.get());
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->start_time, -1.0f);

    script_update(s.get(), 12.5f);
    EXPECT_EQ(s->start_time, 12.5f);
    script_update(s.get(), 14.5f);  // script time 2: early is retired
    EXPECT_EQ(s->active, early->next);
    script_stop(s.get());
    script_start(s.get());
    script_update(s.get(), 15.0f);
    EXPECT_EQ(s->active, early->next);
    EXPECT_EQ(s->time, 2.5f);
}

TEST(ScriptPlayback, EmptyScriptStartsAndStopsOnTheFirstUpdate) {
    script_ptr s = script_from("# nothing\n");
    script_update(s.get(), 7.0f);
    EXPECT_EQ(s->start_time, 7.0f);
    EXPECT_EQ(s->time, 0.0f);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->stop_time, 7.0f);
}

TEST(ScriptPlayback, TimeBeforeTheStartIsZero) {
    script_ptr s = script_from("0 4000 ramp\n");
    script_update(s.get(), 5.0f);
    script_update(s.get(), 6.0f);
    script_update(s.get(), 3.0f);  // a clock that went back
    EXPECT_EQ(s->time, 0.0f);
    EXPECT_EQ(find(s.get(), "ramp")->value, 0.0f);
}

TEST(ScriptPlayback, AnUnfinishedEventBlocksRetirementOfLaterOnes) {
    script_ptr s = script_from("0 10000 long\n1000 2000 short\n12000 20000 last\n");
    script_event *long_event = find(s.get(), "long");
    script_event *short_event = find(s.get(), "short");
    call_log log;
    tagged_observer watcher{&log, "w", {}};
    observe(short_event, &watcher);

    script_update(s.get(), 0.0f);
    script_update(s.get(), 5.0f);
    EXPECT_EQ(s->active, long_event);
    EXPECT_EQ(short_event->value, 1.0f);
    // A value that is overwritten shows that the event was evaluated again.
    short_event->value = 0.25f;
    script_update(s.get(), 6.0f);
    EXPECT_EQ(short_event->value, 1.0f);

    script_update(s.get(), 10.0f);  // both retire: the long one exactly at its end
    EXPECT_EQ(s->active, find(s.get(), "last"));
    short_event->value = 0.25f;
    script_update(s.get(), 11.0f);
    EXPECT_EQ(short_event->value, 0.25f);
    // Two changes, both made by hand here; the last evaluation at 10 s found the value unchanged.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"w:short=1", "w:short=1"}));
}

TEST(ScriptPlayback, ComparisonsWithStartAndEndAreInclusive) {
    script_ptr s = script_from("1000 3000 ramp\n2000 tick\n5000 end\n");
    script_event *ramp = find(s.get(), "ramp");
    script_event *tick = find(s.get(), "tick");
    ramp->value = 0.75f;  // shows whether the ramp is evaluated

    script_update(s.get(), 0.0f);
    script_update(s.get(), 0.5f);
    EXPECT_EQ(ramp->value, 0.75f);
    script_update(s.get(), 1.0f);  // at its start
    EXPECT_EQ(ramp->value, 0.0f);

    // At the tick's time it is evaluated; it has also ended, but the ramp ahead of it still
    // runs, so it is not retired yet.
    script_update(s.get(), 2.0f);
    EXPECT_EQ(tick->value, 1.0f);
    EXPECT_EQ(s->active, ramp);

    script_update(s.get(), 3.0f);  // at the ramp's end both retire
    EXPECT_EQ(ramp->value, 1.0f);
    EXPECT_EQ(s->active, find(s.get(), "end"));
}

TEST(ScriptPlayback, EventEndingBeforeItsStartRetiresAtItsEnd) {
    script_ptr s = script_from("2000 1000 back\n3000 5000 later\n");
    script_event *back = find(s.get(), "back");
    script_update(s.get(), 0.0f);
    script_update(s.get(), 0.5f);
    EXPECT_EQ(back->value, 0.0f);
    script_update(s.get(), 1.0f);  // evaluated once, before its start: (1 - 2) / (1 - 2)
    EXPECT_EQ(back->value, 1.0f);
    EXPECT_EQ(s->active, find(s.get(), "later"));
}

TEST(ScriptCurves, ValuesAcrossTheSpan) {
    script_event span{};
    span.t0 = 0.0f;
    span.t1 = 2.0f;
    script_event point{};
    point.t0 = 1.5f;
    point.t1 = 1.5f;
    struct curve_case {
        const script_event *event;
        float x;
        float step, linear, smooth;
    };
    const curve_case cases[] = {
        {&span, -1.0f, 0.0f, 0.0f, 0.0f},
        {&span, 0.0f, 0.0f, 0.0f, 0.0f},
        {&span, 0.5f, 0.0f, 0.25f, 0.14644662f},
        {&span, 1.0f, 0.0f, 0.5f, 0.5f},
        {&span, 1.5f, 0.0f, 0.75f, 0.85355341f},
        {&span, 2.0f, 1.0f, 1.0f, 1.0f},
        {&span, 9.0f, 1.0f, 1.0f, 1.0f},
        // A span of zero length is a step at its start, never 0/0.
        {&point, 1.0f, 0.0f, 0.0f, 0.0f},
        {&point, 1.5f, 1.0f, 1.0f, 1.0f},
        {&point, 2.0f, 1.0f, 1.0f, 1.0f},
    };
    for (const curve_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "t0 " << c.event->t0 << " x " << c.x);
        EXPECT_EQ(event_step(c.event, c.x), c.step);
        EXPECT_EQ(event_linear(c.event, c.x), c.linear);
        EXPECT_EQ(event_smooth(c.event, c.x), c.smooth);
    }
}

TEST(ScriptCurves, RatioIsRoundedToFloatBeforeEasing) {
    script_event span{};
    span.t0 = 0.0f;
    span.t1 = 3.0f;
    const float r = static_cast<float>(1.0 / 3.0);
    EXPECT_EQ(event_linear(&span, 1.0f), r);
    EXPECT_EQ(event_smooth(&span, 1.0f),
              static_cast<float>(
                  1.0 - (std::cos(3.141592653589793 * static_cast<double>(r)) * 0.5 + 0.5)));
}

TEST(ScriptPlayback, ZeroLengthRampTakesItsFinalValueAtItsStart) {
    script_ptr s = script_from("0 6000 long\n2000 fade\n");
    script_event *fade = find(s.get(), "fade");
    fade->curve = event_smooth;
    call_log log;
    tagged_observer watcher{&log, "w", {}};
    observe(fade, &watcher);
    for (float now : {0.0f, 1.0f, 2.0f, 3.0f}) script_update(s.get(), now);
    EXPECT_EQ(fade->value, 1.0f);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"w:fade=1"}));
}

TEST(ScriptFindEvent, FirstExactMatchInListOrder) {
    script_ptr s = script_from("900 dup\n100 2000 dup\n100 dup\n50 other\n");
    script_event *found = script_find_event(s.get(), "dup");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->t0, 0.1f);
    EXPECT_EQ(found->t1, 2.0f);  // the earlier of the two lines starting at 100
    EXPECT_EQ(script_find_event(s.get(), "other"), s->events);
    for (const char *absent : {"Dup", "du", "dup ", "", "missing"})
        EXPECT_EQ(script_find_event(s.get(), absent), nullptr) << absent;
}

// A timeline built in memory, events in the given order (the reader's sorting is not at
// stake here, and it cannot name an event "mball_rise "), each with the linear curve the
// reader gives a ramp.
struct listed_events {
    demo_script script;
    std::vector<std::string> names;
    std::vector<script_event> events;

    explicit listed_events(const std::vector<std::string> &event_names)
        : names(event_names), events(event_names.size()) {
        for (size_t i = 0; i < events.size(); ++i) {
            script_event &e = events[i];
            e = {};
            e.name = names[i].data();
            e.t0 = static_cast<float>(i);
            e.t1 = static_cast<float>(i + 2);
            e.curve = event_linear;
            e.next = i + 1 < events.size() ? &events[i + 1] : nullptr;
            e.prev = i > 0 ? &events[i - 1] : nullptr;
        }
        script.events = events.empty() ? nullptr : &events[0];
        script.num_events = static_cast<int32_t>(events.size());
        script.duration = static_cast<float>(events.size() + 1);
    }
};

// The first "mball_rise" in list order eases in and out; nothing else changes.
TEST(EasedRiseEvent, EasesTheFirstRiseEventAlone) {
    listed_events script({"fade_in", "mball_rise", "mball_rise"});
    script.events[2].curve = event_step;
    testing::internal::CaptureStderr();
    EXPECT_EQ(eased_rise_event(&script.script, "demoscript"), &script.events[1]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(script.events[1].curve, &event_smooth);
    EXPECT_EQ(script.events[0].curve, &event_linear);
    EXPECT_EQ(script.events[2].curve, &event_step);
}

TEST(EasedRiseEvent, FailsByTheFileNameWithoutARiseEvent) {
    const std::vector<std::vector<std::string>> scripts = {
        {},
        {"fade_in"},
        {"Mball_rise", "mball_rise ", "mball_ris", "curtain"},
    };
    for (const auto &names : scripts) {
        SCOPED_TRACE(names.size());
        listed_events script(names);
        testing::internal::CaptureStderr();
        EXPECT_EQ(eased_rise_event(&script.script, "demoscript"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "demoscript has no mball_rise event\n");
        for (const script_event &e : script.events) EXPECT_EQ(e.curve, &event_linear);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(eased_rise_event(nullptr, "there/demoscript"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "there/demoscript has no mball_rise event\n");
}

}  // namespace

TEST(ScriptPlayback, RewindPlaysAgainFromTheStartAsAfterLoading) {
    script_ptr s = script_from("0 2000 ramp\n1000 flash\n3000 end\n");
    tagged_observer watcher{nullptr, "w", {}};
    call_log log;
    watcher.log = &log;
    script_update(s.get(), 5.0f);
    script_update(s.get(), 9.0f);  // at its end: stopped, everything retired
    ASSERT_EQ(s->running, 0);
    observe(find(s.get(), "ramp"), &watcher);

    script_rewind(s.get());
    const demo_script unplayed;
    EXPECT_EQ(s->time, unplayed.time);
    EXPECT_EQ(s->real_time, unplayed.real_time);
    EXPECT_EQ(s->start_time, unplayed.start_time);
    EXPECT_EQ(s->stop_time, unplayed.stop_time);
    EXPECT_EQ(s->pause_time, unplayed.pause_time);
    EXPECT_EQ(s->active, nullptr);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->duration, 3.0f);
    for (script_event *event : event_list(s.get())) EXPECT_EQ(event->value, 0.0f) << event->name;
    EXPECT_TRUE(log.calls.empty());

    // Driven like a capture from real time 0, it gives the values of a fresh load.
    script_ptr fresh = script_from("0 2000 ramp\n1000 flash\n3000 end\n");
    for (demo_script *t : {s.get(), fresh.get()}) {
        script_update(t, 0.0f);
        script_update(t, 1.5f);
    }
    EXPECT_EQ(s->time, 1.5f);
    const std::vector<script_event *> played = event_list(s.get());
    const std::vector<script_event *> loaded = event_list(fresh.get());
    for (std::size_t i = 0; i < played.size(); ++i)
        EXPECT_EQ(played[i]->value, loaded[i]->value) << played[i]->name;
    EXPECT_EQ(log.calls, std::vector<std::string>({"w:ramp=0.75"}));
}
