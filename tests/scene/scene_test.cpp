// The scene on top of the field: start-up against a timeline, the per-frame update, and the
// drawing in the real OpenGL context that riv_gl_test_main opens.
#include "scene/scene.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "polygonizer/vexl.h"
#include "scene/field.h"
#include "script/script.h"
#include "shell/app_state.h"

namespace {

// A timeline built in memory, events in the given order (the reader's sorting is not at
// stake here), each with the linear curve the reader would give a ramp.
struct test_script {
    demo_script script;
    std::vector<std::string> names;
    std::vector<script_event> events;

    explicit test_script(const std::vector<std::string> &event_names)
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

// Back to the program-start state of the scene's part of `app`.
void reset_app() {
    vexl_free(app.surf);
    app.surf = nullptr;
    app.blobs.clear();
    app.ev_mball_rise = nullptr;
    app.script = nullptr;
}

class SceneTest : public testing::Test {
protected:
    void TearDown() override { reset_app(); }

    // init_scene() against `script`, with what it printed on stderr.
    bool init_with(test_script &script, std::string &errors) {
        app.script = &script.script;
        testing::internal::CaptureStderr();
        const bool ok = init_scene();
        errors = testing::internal::GetCapturedStderr();
        return ok;
    }

    void start_scene(float rise) {
        std::string errors;
        ASSERT_TRUE(init_with(timeline, errors)) << errors;
        app.ev_mball_rise->value = rise;
    }

    test_script timeline{{"fade_in", "mball_rise", "curtain"}};
};

void expect_same_blobs(const blob_list &actual, const blob_list &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(blob)), 0);
    }
}

TEST_F(SceneTest, InitConfiguresTheSurfaceForTheFieldGrid) {
    std::string errors;
    ASSERT_TRUE(init_with(timeline, errors));
    EXPECT_EQ(errors, "");
    ASSERT_NE(app.surf, nullptr);
    const vexl_surface &s = *app.surf;
    EXPECT_EQ(s.threshold, 10.0f);
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        EXPECT_EQ(s.resolution[axis], 50);
        EXPECT_EQ(s.box_min[axis], -1.0f);
        EXPECT_EQ(s.box_max[axis], 1.0f);
        EXPECT_EQ(s.normal_delta[axis], 0.001f);
    }
    EXPECT_EQ(s.eval_func, &field_lookup);
    EXPECT_EQ(s.vertex_func, &emit_vertex);
    EXPECT_EQ(s.normal_func, nullptr);
    EXPECT_EQ(s.flip, 0);
    expect_same_blobs(app.blobs, make_blobs(10));
}

// The first "mball_rise" in list order is hooked and eases in and out; nothing else changes.
TEST_F(SceneTest, InitHooksTheFirstRiseEvent) {
    test_script script({"fade_in", "mball_rise", "mball_rise"});
    script.events[2].curve = event_step;
    std::string errors;
    ASSERT_TRUE(init_with(script, errors));
    EXPECT_EQ(errors, "");
    EXPECT_EQ(app.ev_mball_rise, &script.events[1]);
    EXPECT_EQ(script.events[1].curve, &event_smooth);
    EXPECT_EQ(script.events[0].curve, &event_linear);
    EXPECT_EQ(script.events[2].curve, &event_step);
}

TEST_F(SceneTest, InitFailsWithoutARiseEvent) {
    const std::vector<std::vector<std::string>> scripts = {
        {},
        {"fade_in"},
        {"Mball_rise", "mball_rise ", "mball_ris", "curtain"},
    };
    for (const auto &names : scripts) {
        SCOPED_TRACE(names.size());
        test_script script(names);
        std::string errors;
        EXPECT_FALSE(init_with(script, errors));
        EXPECT_EQ(errors, "demoscript has no mball_rise event\n");
        EXPECT_EQ(app.ev_mball_rise, nullptr);
        for (const script_event &e : script.events) EXPECT_EQ(e.curve, &event_linear);
        reset_app();
    }
}

TEST_F(SceneTest, UpdateMovesTheBlobsByTheRiseAndRefillsTheGrid) {
    const float rises[] = {0.0f, 0.75f, 1.0f};
    for (float rise : rises) {
        SCOPED_TRACE(rise);
        start_scene(rise);
        update_blobs(5.5f);

        blob_list expected = make_blobs(10);
        move_blobs(expected, 5.5f, rise);
        expect_same_blobs(app.blobs, expected);
        auto grid = std::make_unique<field_grid>();
        fill_field_grid(*grid, expected);
        EXPECT_EQ(std::memcmp(grid.get(), &app.grid, sizeof(field_grid)), 0);
        reset_app();
    }
}

// The polygonizer's corners, running sums from -1 in steps of 0.04f, read their own samples.
TEST_F(SceneTest, FieldLookupReadsTheSceneGrid) {
    start_scene(1.0f);
    update_blobs(2.0f);
    float c[field_samples];
    c[0] = -1.0f;
    for (int n = 1; n < field_samples; ++n) c[n] = c[n - 1] + 2.0f / 50;
    const int picks[] = {0, 7, 25, 48, 49};
    for (int i : picks)
        for (int j : picks)
            for (int k : picks)
                EXPECT_EQ(field_lookup(c[i], c[j], c[k]), app.grid.samples[i][j][k])
                    << i << " " << j << " " << k;
}

// emit_vertex() queues; send_surface() sends each queued vertex with the exact field's normal
// and empties the queue.
TEST_F(SceneTest, SendSurfaceSendsTheExactFieldsNormals) {
    start_scene(1.0f);
    update_blobs(3.0f);
    const float points[][3] = {{0.25f, -0.5f, 0.125f}, {-0.3f, 0.1f, 0.4f}, {0.5f, 0.5f, -0.5f}};
    for (const auto &p : points) {
        glBegin(GL_POINTS);
        emit_vertex(p[0], p[1], p[2]);
        EXPECT_EQ(app.surface_vertices.size(), 1u);
        send_surface();
        EXPECT_TRUE(app.surface_vertices.empty());
        glEnd();
        float normal[4] = {};
        glGetFloatv(GL_CURRENT_NORMAL, normal);
        const field_vector expected = field_normal(app.blobs, p[0], p[1], p[2]);
        EXPECT_EQ(normal[0], expected.x);
        EXPECT_EQ(normal[1], expected.y);
        EXPECT_EQ(normal[2], expected.z);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

void expect_material(GLenum face, const float (&colour)[4], const float (&specular)[4],
                     float shininess) {
    float ambient[4], diffuse[4], specular_read[4], shine = 0;
    glGetMaterialfv(face, GL_AMBIENT, ambient);
    glGetMaterialfv(face, GL_DIFFUSE, diffuse);
    glGetMaterialfv(face, GL_SPECULAR, specular_read);
    glGetMaterialfv(face, GL_SHININESS, &shine);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(ambient[c], colour[c]) << c;
        EXPECT_EQ(diffuse[c], colour[c]) << c;
        EXPECT_EQ(specular_read[c], specular[c]) << c;
    }
    EXPECT_EQ(shine, shininess);
}

// draw_scene leaves the caller's model-view stack and matrix as it found them and the wall
// material current, with the surface full of triangles, with only the floor sheet, and with
// no triangle at all (an empty glBegin/glEnd batch).
TEST_F(SceneTest, DrawSceneRestoresTheMatrixAndLeavesTheWallMaterial) {
    struct draw_case {
        const char *what;
        float rise;
        float threshold;
    };
    const draw_case cases[] = {
        {"blobs risen", 1.0f, 10.0f},
        {"blobs below the floor", 0.0f, 10.0f},
        {"no triangles", 1.0f, 1e30f},
    };
    const float wall_colour[4] = {0.6f, 0.2f, 0.1f, 1.0f};
    const float wall_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const float other[4] = {0.9f, 0.8f, 0.7f, 1.0f};
    for (const draw_case &c : cases) {
        SCOPED_TRACE(c.what);
        start_scene(c.rise);
        app.surf->threshold = c.threshold;

        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0.5f, -1.0f, -11.0f);
        glPushMatrix();
        glRotatef(25.0f, 1.0f, 0.0f, 0.0f);
        glRotatef(40.0f, 0.0f, 1.0f, 0.0f);
        glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, other);
        glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, other);
        glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 5.0f);
        GLint depth_before = 0;
        float matrix_before[16];
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth_before);
        glGetFloatv(GL_MODELVIEW_MATRIX, matrix_before);

        draw_scene(4.0f);

        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        GLint depth_after = 0;
        float matrix_after[16];
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth_after);
        glGetFloatv(GL_MODELVIEW_MATRIX, matrix_after);
        EXPECT_EQ(depth_after, depth_before);
        EXPECT_EQ(std::memcmp(matrix_after, matrix_before, sizeof matrix_before), 0);
        expect_material(GL_FRONT, wall_colour, wall_specular, 80.0f);
        expect_material(GL_BACK, wall_colour, wall_specular, 80.0f);

        blob_list expected = make_blobs(10);
        move_blobs(expected, 4.0f, c.rise);
        expect_same_blobs(app.blobs, expected);

        glPopMatrix();
        glLoadIdentity();
        reset_app();
    }
}

}  // namespace
