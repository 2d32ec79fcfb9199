// The scene on top of the field: start-up, the per-frame update, and the drawing in the real OpenGL context that riv_gl_test_main opens.
#include "scene/scene.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "field/demo_settings.h"
#include "field/field.h"
#include "field/field_paths.h"
#include "polygonizer/vexl.h"
#include "reference/literal_frame.h"

namespace {

class SceneTest : public testing::Test {
protected:
    void TearDown() override { free_scene(s); }

    void start_scene() { ASSERT_TRUE(init_scene(s)); }

    std::unique_ptr<scene> owned = std::make_unique<scene>();  // its grid is 500 KB
    scene &s = *owned;
};

void expect_same_blobs(const blob_list &actual, const blob_list &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(blob)), 0);
    }
}

TEST_F(SceneTest, InitConfiguresTheSurfaceForTheFieldGrid) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_scene(s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(s.surface, nullptr);
    const vexl_surface &surf = *s.surface;
    EXPECT_EQ(surf.threshold, 10.0f);
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        EXPECT_EQ(surf.resolution[axis], 50);
        EXPECT_EQ(surf.box_min[axis], -1.0f);
        EXPECT_EQ(surf.box_max[axis], 1.0f);
        EXPECT_EQ(surf.normal_delta[axis], 0.001f);
    }
    EXPECT_EQ(surf.normal_func, nullptr);
    EXPECT_EQ(surf.flip, 0);
    expect_same_blobs(s.blobs, make_blobs(10));
    // The settings the tools and the bench read are the ones the scene runs on.
    EXPECT_EQ(demo_threshold, 10.0f);
    EXPECT_EQ(demo_resolution, 50);
    EXPECT_EQ(demo_blob_count, 10);
    EXPECT_EQ(demo_box_min, -1.0f);
    EXPECT_EQ(demo_box_max, 1.0f);
}

TEST_F(SceneTest, UpdateMovesTheBlobsByTheRiseAndRefillsTheGrid) {
    const float rises[] = {0.0f, 0.75f, 1.0f};
    for (float rise : rises) {
        SCOPED_TRACE(rise);
        start_scene();
        update_blobs(s, 5.5f, rise);

        blob_list expected = make_blobs(10);
        move_blobs(expected, 5.5f, rise);
        expect_same_blobs(s.blobs, expected);
        auto grid = std::make_unique<field_grid>();
        fill_field_grid(*grid, expected);
        EXPECT_EQ(std::memcmp(grid.get(), &s.grid, sizeof(field_grid)), 0);
        free_scene(s);
    }
}

// The walk of vexl_polygonize() over the scene's settings, reading the scene's grid through the
// plain lookup, with its vertices recorded.
const field_grid *walked_grid = nullptr;
std::vector<field_vector> *walked_vertices = nullptr;
float plain_lookup(float x, float y, float z) { return lookup_field_grid(*walked_grid, x, y, z); }
void record_vertex(float x, float y, float z) { walked_vertices->push_back({x, y, z}); }

bool same_bits(const std::vector<field_vector> &a, const std::vector<field_vector> &b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(field_vector)) == 0;
}

// The surface is the stream the polygonizer's own walk gives on the scene's grid, at every
// rise; each normal is the exact field's at its vertex.
TEST_F(SceneTest, SurfaceIsTheWalkOfTheGridWithTheFieldsNormals) {
    for (float rise : {0.0f, 0.6f, 1.0f}) {
        SCOPED_TRACE(rise);
        start_scene();
        update_surface(s, 3.0f, rise);
        std::vector<field_vector> walked;
        vexl_surface walk = *s.surface;
        walk.eval_func = plain_lookup;
        walk.vertex_func = record_vertex;
        walked_grid = &s.grid;
        walked_vertices = &walked;
        ASSERT_EQ(vexl_polygonize(&walk), 0);
        ASSERT_GT(walked.size(), 3000u);
        EXPECT_TRUE(same_bits(s.vertices, walked));
        ASSERT_EQ(s.normals.size(), s.vertices.size());
        for (size_t i = 0; i < s.vertices.size(); ++i) {
            const field_vector &v = s.vertices[i];
            const field_vector n = field_normal(s.blobs, v.x, v.y, v.z);
            ASSERT_EQ(std::memcmp(&s.normals[i], &n, sizeof n), 0) << i;
        }
        free_scene(s);
    }
}

// Every eval_func call of a walk: where, and what it read.
struct corner_read {
    float x, y, z, value;
};
std::vector<corner_read> *corner_reads = nullptr;
float record_lookup(float x, float y, float z) {
    const float value = lookup_field_grid(*walked_grid, x, y, z);
    corner_reads->push_back({x, y, z, value});
    return value;
}

// A grid whose every sample holds its own index, (i * 50 + j) * 50 + k.
std::unique_ptr<field_grid> index_grid() {
    auto grid = std::make_unique<field_grid>();
    float *samples = &grid->samples[0][0][0];
    for (int n = 0; n < field_samples * field_samples * field_samples; ++n) {
        samples[n] = static_cast<float>(n);
    }
    return grid;
}

// Each axis's index map reads, at every coordinate the walk forms, the sample the literal
// lookup reads there: the coordinates are taken from a real walk of the polygonizer (each
// axis's distinct values in the order they first come), on the demo's box and on boxes whose
// running sums fall on either side of the grid's own coordinates, inverted ones too.
TEST(WalkSampleIndices, ReadWhatTheWalksLookupsRead) {
    const auto grid = index_grid();
    struct walk_box {
        float min[3], max[3];
        int32_t resolution[3];
    };
    const walk_box boxes[] = {
        {{-1, -1, -1}, {1, 1, 1}, {50, 50, 50}},
        {{-1, -1.3f, -0.7f}, {1, 0.9f, 1.2f}, {50, 23, 50}},
        {{1, -2, -0.96f}, {-1, 3, 1.04f}, {50, 60, 13}},
    };
    for (const walk_box &b : boxes) {
        vexl_surface *walk = vexl_create();
        ASSERT_NE(walk, nullptr);
        for (int axis = 0; axis < 3; ++axis) {
            walk->box_min[axis] = b.min[axis];
            walk->box_max[axis] = b.max[axis];
            walk->resolution[axis] = b.resolution[axis];
        }
        walk->threshold = 1e30f;  // no vertex: the corners are what counts
        walk->eval_func = record_lookup;
        walk->vertex_func = [](float, float, float) {};
        std::vector<corner_read> reads;
        walked_grid = grid.get();
        corner_reads = &reads;
        ASSERT_EQ(vexl_polygonize(walk), 0);
        vexl_free(walk);
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(testing::Message() << "axis " << axis << " from " << b.min[axis]);
            std::vector<float> coordinates;
            for (const corner_read &r : reads) {
                const float c = axis == 0 ? r.x : axis == 1 ? r.y : r.z;
                if (std::find(coordinates.begin(), coordinates.end(), c) == coordinates.end()) {
                    coordinates.push_back(c);
                }
            }
            const std::vector<int32_t> indices =
                walk_sample_indices(b.min[axis], b.max[axis], b.resolution[axis]);
            ASSERT_EQ(indices.size(), coordinates.size());
            const int stride[3] = {field_samples * field_samples, field_samples, 1};
            for (size_t n = 0; n < coordinates.size(); ++n) {
                float p[3] = {-1, -1, -1};
                p[axis] = coordinates[n];
                const auto read =
                    static_cast<int>(literal::lookup_field_grid(*grid, p[0], p[1], p[2]));
                EXPECT_EQ(indices[n], read / stride[axis]) << n;
            }
        }
    }
}

// The demo's lattice values are what the polygonizer's own walk reads through the lookup at
// every corner of every cell: the corner order of vexl.h, cells with x outermost.
TEST_F(SceneTest, LatticeValuesAreTheWalksCornerReads) {
    start_scene();
    update_blobs(s, 6.0f, 1.0f);
    vexl_surface walk = *s.surface;
    walk.eval_func = record_lookup;
    walk.vertex_func = [](float, float, float) {};
    std::vector<corner_read> reads;
    walked_grid = &s.grid;
    corner_reads = &reads;
    ASSERT_EQ(vexl_polygonize(&walk), 0);
    const int n = demo_resolution, cells = n - 1;
    ASSERT_EQ(reads.size(), 8u * cells * cells * cells);
    const int corner_offset[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0},
                                     {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};
    for (size_t call = 0; call < reads.size(); ++call) {
        const auto cell = static_cast<int>(call / 8);
        const int *offset = corner_offset[call % 8];
        const int i = cell / (cells * cells) + offset[0];
        const int j = cell / cells % cells + offset[1];
        const int k = cell % cells + offset[2];
        const float value = scene_lattice_values(s)[static_cast<size_t>((i * n + j) * n + k)];
        ASSERT_EQ(std::memcmp(&value, &reads[call].value, sizeof value), 0)
            << i << " " << j << " " << k;
    }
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

// draw_scene leaves the state its header documents: the caller's model-view stack and matrix,
// the wall material current, the client arrays off with no pointer into the scene, no buffer
// bound; with the surface full of triangles, with only the floor sheet, and with no triangle at
// all (an empty draw).
TEST_F(SceneTest, DrawSceneLeavesTheDocumentedState) {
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
        start_scene();
        s.surface->threshold = c.threshold;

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

        draw_scene(s, 4.0f, c.rise);

        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        GLint depth_after = 0;
        float matrix_after[16];
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth_after);
        glGetFloatv(GL_MODELVIEW_MATRIX, matrix_after);
        EXPECT_EQ(depth_after, depth_before);
        EXPECT_EQ(std::memcmp(matrix_after, matrix_before, sizeof matrix_before), 0);
        expect_material(GL_FRONT, wall_colour, wall_specular, 80.0f);
        expect_material(GL_BACK, wall_colour, wall_specular, 80.0f);
        GLint mode = 0, buffer = -1;
        glGetIntegerv(GL_MATRIX_MODE, &mode);
        EXPECT_EQ(mode, GL_MODELVIEW);
        EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
        EXPECT_FALSE(glIsEnabled(GL_NORMAL_ARRAY));
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
        EXPECT_EQ(buffer, 0);
        void *vertex_pointer = &buffer, *normal_pointer = &buffer;
        glGetPointerv(GL_VERTEX_ARRAY_POINTER, &vertex_pointer);
        glGetPointerv(GL_NORMAL_ARRAY_POINTER, &normal_pointer);
        EXPECT_EQ(vertex_pointer, nullptr);
        EXPECT_EQ(normal_pointer, nullptr);

        blob_list expected = make_blobs(10);
        move_blobs(expected, 4.0f, c.rise);
        expect_same_blobs(s.blobs, expected);

        glPopMatrix();
        glLoadIdentity();
        free_scene(s);
    }
}

}  // namespace
