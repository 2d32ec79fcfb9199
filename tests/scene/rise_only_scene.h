// A scene started on a timeline that holds the rise event alone, whose value the test sets by
// hand: the frames of tests that compare the scene with the literal frame at chosen rises.
#ifndef RIV_TESTS_SCENE_RISE_ONLY_SCENE_H
#define RIV_TESTS_SCENE_RISE_ONLY_SCENE_H

#include <memory>

#include "scene/scene.h"
#include "script/script.h"

struct rise_only_scene {
    script_event rise = {};
    demo_script script = {};
    std::unique_ptr<scene> owned = std::make_unique<scene>();  // its grid is 500 KB
    scene &s = *owned;

    rise_only_scene() {
        rise.name = const_cast<char *>("mball_rise");
        rise.curve = event_linear;
        script.events = &rise;
        script.num_events = 1;
    }
    rise_only_scene(const rise_only_scene &) = delete;
    rise_only_scene &operator=(const rise_only_scene &) = delete;
    ~rise_only_scene() { free_scene(s); }

    bool start() { return init_scene(s, &script); }
};

#endif  // RIV_TESTS_SCENE_RISE_ONLY_SCENE_H
