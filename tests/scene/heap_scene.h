// A scene on the heap (its grid is 500 KB), freed with the test: the frames of tests that
// compare the scene with the literal frame.
#ifndef RIV_TESTS_SCENE_HEAP_SCENE_H
#define RIV_TESTS_SCENE_HEAP_SCENE_H

#include <memory>

#include "scene/scene.h"

struct heap_scene {
    std::unique_ptr<scene> owned = std::make_unique<scene>();
    scene &s = *owned;

    heap_scene() = default;
    heap_scene(const heap_scene &) = delete;
    heap_scene &operator=(const heap_scene &) = delete;
    ~heap_scene() { free_scene(s); }

    bool start() { return init_scene(s); }
};

#endif  // RIV_TESTS_SCENE_HEAP_SCENE_H
