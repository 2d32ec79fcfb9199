// riv-mesh's mesh: the demo's own surface as the demo draws it, open only in the box's sides,
// closed with --closed at every resolution and thread count, other fields closed wherever
// they stay inside the box or are capped, its two file formats, and the numbers it reports.
#include "mesh/mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mesh/decimal.h"
#include "polygonizer/vexl.h"
#include "field/demo_settings.h"
#include "field/field.h"
#include "field/field_paths.h"
#include "scene/scene.h"

namespace {

using indexed_mesh_ptr = std::unique_ptr<indexed_mesh>;

// The walk's lattice coordinates on one axis: running single-precision sums of the cell size.
std::vector<float> lattice(float lo, float hi, int samples) {
    const auto size = static_cast<float>((static_cast<double>(hi) - lo) / samples);
    std::vector<float> values;
    float v = lo;
    for (int n = 0; n < samples; ++n, v += size) values.push_back(v);
    return values;
}

// Every vertex lies on a lattice edge: exactly on the lattice on two axes, between two
// neighbouring samples, or on one, on the third. Returns the vertices strictly between.
int64_t expect_vertices_on_lattice_edges(const indexed_mesh &mesh, const float box_min[3],
                                         const float box_max[3], const int32_t resolution[3]) {
    std::vector<float> axis_values[3];
    for (int a = 0; a < 3; ++a) axis_values[a] = lattice(box_min[a], box_max[a], resolution[a]);
    int64_t between = 0;
    for (int64_t v = 0; v < mesh.vertices(); ++v) {
        int off_lattice = 0;
        for (int a = 0; a < 3; ++a) {
            const std::vector<float> &values = axis_values[a];
            const float p = mesh.surface.positions[3 * v + a];
            const auto at = std::lower_bound(values.begin(), values.end(), p);
            if (at != values.end() && *at == p) continue;
            ++off_lattice;
            EXPECT_TRUE(at != values.begin() && at != values.end())
                << "vertex " << v << " axis " << a;
        }
        EXPECT_LE(off_lattice, 1) << "vertex " << v;
        between += off_lattice;
    }
    return between;
}

int64_t undirected_edges(const indexed_mesh &mesh) {
    std::set<std::pair<uint32_t, uint32_t>> edges;
    const uint32_t *t = mesh.surface.triangles;
    for (int64_t i = 0; i < 3 * mesh.triangles(); i += 3) {
        for (int64_t k = 0; k < 3; ++k) {
            const uint32_t a = t[i + k], b = t[i + (k + 1) % 3];
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    }
    return static_cast<int64_t>(edges.size());
}

// Every triangle counter-clockwise seen from the side its vertices' normals point to.
void expect_wound_along_the_normals(const indexed_mesh &mesh, bool flipped) {
    const uint32_t *t = mesh.surface.triangles;
    for (int64_t i = 0; i < mesh.triangles(); ++i, t += 3) {
        const float *p[3];
        double n[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < 3; ++k) {
            p[k] = mesh.surface.positions + 3 * t[k];
            const field_vector &m = mesh.normals[t[k]];
            n[0] += m.x;
            n[1] += m.y;
            n[2] += m.z;
        }
        double u[3], w[3];
        for (int a = 0; a < 3; ++a) {
            u[a] = static_cast<double>(p[1][a]) - p[0][a];
            w[a] = static_cast<double>(p[2][a]) - p[0][a];
        }
        const double facing = (u[1] * w[2] - u[2] * w[1]) * n[0] +
                              (u[2] * w[0] - u[0] * w[2]) * n[1] +
                              (u[0] * w[1] - u[1] * w[0]) * n[2];
        ASSERT_TRUE(flipped ? facing <= 0.0 : facing >= 0.0) << "triangle " << i;
    }
}

// --- The demo's surface --------------------------------------------------------------------

indexed_mesh_ptr demo(float time, float rise, int resolution = 0, int threads = 1,
                      bool closed = false) {
    mesh_settings settings;
    settings.script_time = time;
    settings.rise = rise;
    settings.resolution = resolution;
    settings.threads = threads;
    settings.closed = closed;
    auto mesh = std::make_unique<indexed_mesh>();
    progress meter("riv-mesh", false);
    EXPECT_TRUE(demo_mesh(settings, *mesh, meter));
    return mesh;
}

class DemoMesh : public testing::Test {
protected:
    void TearDown() override { free_scene(*scene_); }

    std::unique_ptr<scene> scene_ = std::make_unique<scene>();
};

// The scene extracts what the demo draws; riv-mesh must be exactly that stream, one vertex per
// lattice edge.
TEST_F(DemoMesh, IsTheStreamTheDemoPolygonizes) {
    ASSERT_TRUE(init_scene(*scene_));

    for (const auto &[time, rise] : {std::pair{5.0f, 0.37f}, {11.25f, 1.0f}, {0.5f, 0.0f}}) {
        SCOPED_TRACE(time);
        update_blobs(*scene_, time, rise);
        extract_surface(*scene_);
        const std::vector<field_vector> &soup = scene_->vertices;
        const blob_list moved = scene_->blobs;

        for (int threads : {1, 3}) {
            const indexed_mesh_ptr mesh = demo(time, rise, 0, threads);
            ASSERT_EQ(static_cast<std::size_t>(3 * mesh->triangles()), soup.size());
            ASSERT_GT(mesh->triangles(), 3000);
            std::vector<bool> seen(static_cast<std::size_t>(mesh->vertices()));
            int moved_in_last_bits = 0;
            for (std::size_t k = 0; k < soup.size(); ++k) {
                const uint32_t v = mesh->surface.triangles[k];
                const float *p = mesh->surface.positions + 3 * v;
                const field_vector &q = soup[k];
                if (!seen[v]) {
                    // A vertex is where its edge was first reported, its normal the exact field's.
                    seen[v] = true;
                    ASSERT_TRUE(p[0] == q.x && p[1] == q.y && p[2] == q.z) << "slot " << k;
                    const field_vector n = field_normal(moved, p[0], p[1], p[2]);
                    const field_vector &m = mesh->normals[v];
                    ASSERT_TRUE(m.x == n.x && m.y == n.y && m.z == n.z);
                } else if (p[0] != q.x || p[1] != q.y || p[2] != q.z) {
                    // The same edge from the neighbouring cell, interpolated from its other end.
                    ++moved_in_last_bits;
                    ASSERT_NEAR(p[0], q.x, 3e-7f);
                    ASSERT_NEAR(p[1], q.y, 3e-7f);
                    ASSERT_NEAR(p[2], q.z, 3e-7f);
                }
            }
            EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
            // Were vertices welded by position, these would open seams in the middle of the box.
            EXPECT_GT(moved_in_last_bits, 0);
        }
    }
}

// The same positions, triangles and normals, bit for bit.
void expect_same_mesh(const indexed_mesh &want, const indexed_mesh &got) {
    ASSERT_EQ(got.vertices(), want.vertices());
    ASSERT_EQ(got.triangles(), want.triangles());
    EXPECT_EQ(std::memcmp(got.surface.positions, want.surface.positions,
                          sizeof(float) * 3 * static_cast<std::size_t>(want.vertices())),
              0);
    EXPECT_EQ(std::memcmp(got.surface.triangles, want.surface.triangles,
                          sizeof(uint32_t) * 3 * static_cast<std::size_t>(want.triangles())),
              0);
    ASSERT_EQ(got.normals.size(), want.normals.size());
    EXPECT_EQ(std::memcmp(got.normals.data(), want.normals.data(),
                          sizeof(field_vector) * want.normals.size()),
              0);
}

struct frame_case {
    const char *name;
    float time;
    float rise;
};

void PrintTo(const frame_case &c, std::ostream *out) { *out << c.name; }

const frame_case demo_frames[] = {{"in_the_floor", 0.0f, 0.0f},
                                  {"rising", 5.0f, 0.37f},
                                  {"risen", 8.5f, 1.0f},
                                  {"writhing", 37.7f, 1.0f},
                                  {"late", 1234.5f, 0.6f}};

class DemoFrames : public testing::TestWithParam<frame_case> {};

// The floor sheet runs out to all four vertical sides; nothing else may be open.
TEST_P(DemoFrames, OpenOnlyInTheSidesOfTheBox) {
    const indexed_mesh_ptr mesh = demo(GetParam().time, GetParam().rise);
    ASSERT_EQ(mesh->normals.size(), static_cast<std::size_t>(mesh->vertices()));
    const uint32_t *t = mesh->surface.triangles;
    for (int64_t i = 0; i < mesh->triangles(); ++i, t += 3) {
        ASSERT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]);
        for (int k = 0; k < 3; ++k) ASSERT_LT(t[k], mesh->vertices());
    }
    const float lo[3] = {-1.0f, -1.0f, -1.0f}, hi[3] = {1.0f, 1.0f, 1.0f};
    const int32_t resolution[3] = {field_samples, field_samples, field_samples};
    expect_vertices_on_lattice_edges(*mesh, lo, hi, resolution);

    const mesh_boundary boundary = find_boundary(*mesh, 1);
    EXPECT_GT(boundary.edges, 4 * (field_samples - 2));
    EXPECT_EQ(boundary.off_sides, 0);
    std::set<std::pair<int, int>> sides;
    for (int64_t v = 0; v < mesh->vertices(); ++v) {
        for (int a : {0, 2}) {
            for (int end = 0; end < 2; ++end) {
                if (mesh->surface.positions[3 * v + a] == mesh->sides[a][end])
                    sides.insert({a, end});
            }
        }
    }
    EXPECT_EQ(sides.size(), 4u);
}

// Capped, every frame is a closed solid wound outward, at the demo's grid and on finer
// lattices, and any thread count makes the same mesh.
TEST_P(DemoFrames, ClosedAtEveryResolution) {
    for (int resolution : {0, 23, 64}) {
        SCOPED_TRACE(resolution);
        const indexed_mesh_ptr one = demo(GetParam().time, GetParam().rise, resolution, 1, true);
        const mesh_boundary boundary = find_boundary(*one, 1);
        EXPECT_EQ(boundary.edges, 0);
        EXPECT_GT(signed_volume(*one), 0.0);
        for (const field_vector &n : one->normals) {
            ASSERT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0f, 1e-6f);
        }
        expect_same_mesh(*one, *demo(GetParam().time, GetParam().rise, resolution, 3, true));
    }
}

// The runs the field's bounds leave unsampled change nothing: on every vector unit, open and
// closed, on lattices whose rows are bounded whole, halved and halved again, the mesh is the
// one every sample makes, bit for bit.
TEST_P(DemoFrames, BoundedSamplingMakesTheSameMesh) {
    for (int p = 0; p < simd_path_count; ++p) {
        demo_field f{make_blobs(demo_blob_count), nullptr, static_cast<simd_path>(p)};
        if (!simd_path_supported(f.path)) continue;
        move_blobs(f.blobs, GetParam().time, GetParam().rise);
        for (const auto &[resolution, closed] : {std::pair{70, true}, {150, false}, {257, true}}) {
            SCOPED_TRACE(std::string(simd_path_name(f.path)) + " resolution " +
                         std::to_string(resolution) + (closed ? " closed" : " open"));
            sampled_field field = demo_sampled_field(f, resolution);
            ASSERT_NE(field.bounds, nullptr);
            progress meter("riv-mesh", false);
            indexed_mesh bounded, every;
            ASSERT_TRUE(extract_mesh(field, 4, closed, bounded, meter));
            field.bounds = nullptr;
            ASSERT_TRUE(extract_mesh(field, 4, closed, every, meter));
            ASSERT_GT(every.triangles(), 1000);
            expect_same_mesh(every, bounded);
        }
    }
}

// The boundary is counted in ranges of vertices, a thread each: any count of threads finds
// the same edges, on an open frame fine enough for several ranges, whole and full of holes.
TEST(MeshBoundary, IsTheSameOnAnyThreads) {
    const indexed_mesh_ptr mesh = demo(2.5f, 0.6f, 200);
    ASSERT_GT(mesh->vertices(), 3 * 16384) << "room for three ranges of 16,384 vertices";
    const mesh_boundary one = find_boundary(*mesh, 1);
    EXPECT_GT(one.edges, 4 * 198);
    EXPECT_EQ(one.off_sides, 0);
    // Full of holes: every other triangle gone, so that nearly every side is an edge to count,
    // in every range.
    const indexed_mesh_ptr holed = demo(2.5f, 0.6f, 200);
    uint32_t *t = holed->surface.triangles;
    int64_t kept = 0;
    for (int64_t i = 0; i < holed->triangles(); ++i) {
        if (i % 2 == 0) continue;
        std::memmove(t + 3 * kept++, t + 3 * i, 3 * sizeof *t);
    }
    holed->surface.triangle_count = kept;
    const mesh_boundary holes = find_boundary(*holed, 1);
    EXPECT_GT(holes.off_sides, holed->triangles());
    for (int threads : {2, 3, 8, 1000}) {
        const mesh_boundary many = find_boundary(*mesh, threads);
        EXPECT_EQ(many.edges, one.edges) << threads << " threads";
        EXPECT_EQ(many.off_sides, one.off_sides) << threads << " threads";
        const mesh_boundary many_holes = find_boundary(*holed, threads);
        EXPECT_EQ(many_holes.edges, holes.edges) << threads << " threads, with holes";
        EXPECT_EQ(many_holes.off_sides, holes.off_sides) << threads << " threads, with holes";
    }
}

// Welding by position in ranges of vertices and buckets of positions: any count of threads
// keeps the same vertices, normals and triangles, -0 and 0 are one position, and no two
// vertices left share one.
TEST(MeshWeld, IsTheSameOnAnyThreads) {
    const auto made = [] {
        auto mesh = std::make_unique<indexed_mesh>();
        vexl_mesh &m = mesh->surface;
        m.vertex_count = m.vertex_room = 5 * 16384;
        m.triangle_count = m.triangle_room = 2 * m.vertex_count;
        m.positions = static_cast<float *>(std::malloc(sizeof(float) * 3 * m.vertex_count));
        m.triangles = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * 3 * m.triangle_count));
        std::mt19937 rng(3);
        const float coordinates[] = {-0.0f, 0.0f, 0.5f, -0.5f, 1.0f, 0.25f, 2.0f, 3.0f};
        for (int64_t i = 0; i < 3 * m.vertex_count; ++i) m.positions[i] = coordinates[rng() % 8];
        for (int64_t i = 0; i < 3 * m.triangle_count; ++i)
            m.triangles[i] = static_cast<uint32_t>(rng() % m.vertex_count);
        for (int64_t v = 0; v < m.vertex_count; ++v)
            mesh->normals.push_back({static_cast<float>(v), 0.0f, 0.0f});
        return mesh;
    };
    const indexed_mesh_ptr one = made();
    weld_coincident(*one, nullptr, 1);
    std::set<std::tuple<float, float, float>> positions;
    for (int64_t v = 0; v < one->vertices(); ++v) {
        const float *p = one->surface.positions + 3 * v;
        positions.insert({p[0] + 0.0f, p[1] + 0.0f, p[2] + 0.0f});
    }
    EXPECT_EQ(static_cast<int64_t>(positions.size()), one->vertices());
    EXPECT_EQ(one->vertices(), 8 * 8 * 8 - 3 * 8 * 8 + 3 * 8 - 1);  // 7^3: -0 is 0
    for (int threads : {2, 3, 8, 1000}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const indexed_mesh_ptr many = made();
        weld_coincident(*many, nullptr, threads);
        expect_same_mesh(*one, *many);
    }
}

INSTANTIATE_TEST_SUITE_P(Mesh, DemoFrames, testing::ValuesIn(demo_frames),
                         [](const auto &p) { return std::string(p.param.name); });

// --- Other fields --------------------------------------------------------------------------

struct ball {
    double c[3];
    double strength;
};

struct ball_field {
    std::vector<ball> balls;
    bool diamond;  // 1 - (|x| + |y| + |z|) instead of the balls
};

float ball_value(const ball_field &f, float x, float y, float z) {
    if (f.diamond) return 1.0f - (std::fabs(x) + std::fabs(y) + std::fabs(z));
    double sum = 0.0;
    for (const ball &b : f.balls) {
        const double d2 =
            (x - b.c[0]) * (x - b.c[0]) + (y - b.c[1]) * (y - b.c[1]) + (z - b.c[2]) * (z - b.c[2]);
        sum += b.strength / (d2 + 1e-3);
    }
    return static_cast<float>(sum);
}

void ball_row(const void *user, float x, float y, const float *z, std::size_t count,
              float *values) {
    for (std::size_t k = 0; k < count; ++k)
        values[k] = ball_value(*static_cast<const ball_field *>(user), x, y, z[k]);
}

void ball_normals(const void *user, const field_vector *positions, std::size_t count,
                  field_vector *normals) {
    const ball_field &f = *static_cast<const ball_field *>(user);
    for (std::size_t i = 0; i < count; ++i) {
        const double p[3] = {positions[i].x, positions[i].y, positions[i].z};
        double g[3] = {0.0, 0.0, 0.0};
        if (f.diamond) {
            for (int a = 0; a < 3; ++a) g[a] = std::copysign(1.0, p[a]);
        }
        for (const ball &b : f.balls) {
            double d2 = 1e-3;
            for (int a = 0; a < 3; ++a) d2 += (p[a] - b.c[a]) * (p[a] - b.c[a]);
            for (int a = 0; a < 3; ++a) g[a] += 2.0 * b.strength * (p[a] - b.c[a]) / (d2 * d2);
        }
        const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        normals[i] = {static_cast<float>(g[0] / len), static_cast<float>(g[1] / len),
                      static_cast<float>(g[2] / len)};
    }
}

struct field_case {
    const char *name;
    std::vector<ball> balls;
    float threshold;
    float box_min[3];
    float box_max[3];
    int32_t resolution[3];
    bool closed;
    int components;  // each a sphere: V - E + F = 2
    int sides;       // of the box the inside reaches
};

void PrintTo(const field_case &c, std::ostream *out) { *out << c.name; }

class OtherFields : public testing::TestWithParam<field_case> {};

TEST_P(OtherFields, AreClosedAndWoundOutward) {
    const field_case &c = GetParam();
    const ball_field f{c.balls, c.balls.empty()};
    sampled_field field = {};
    std::memcpy(field.box_min, c.box_min, sizeof field.box_min);
    std::memcpy(field.box_max, c.box_max, sizeof field.box_max);
    std::memcpy(field.resolution, c.resolution, sizeof field.resolution);
    field.threshold = c.threshold;
    field.row = ball_row;
    field.normals = ball_normals;
    field.user = &f;
    indexed_mesh mesh;
    progress meter("riv-mesh", false);
    ASSERT_TRUE(extract_mesh(field, 2, c.closed, mesh, meter));
    ASSERT_GT(mesh.triangles(), 20);
    const mesh_boundary boundary = find_boundary(mesh, 2);
    EXPECT_EQ(boundary.edges, 0);
    EXPECT_EQ(mesh.vertices() - undirected_edges(mesh) + mesh.triangles(), 2 * c.components);
    EXPECT_GT(signed_volume(mesh), 0.0);
    if (!f.diamond) expect_wound_along_the_normals(mesh, false);

    // The caps: vertices on lattice points of the box's sides, each side the field reaches.
    std::set<std::pair<int, int>> capped;
    for (int64_t v = 0; v < mesh.vertices(); ++v) {
        const float *p = mesh.surface.positions + 3 * v;
        const field_vector &n = mesh.normals[static_cast<std::size_t>(v)];
        const float normal[3] = {n.x, n.y, n.z};
        for (int a = 0; a < 3; ++a) {
            for (int end = 0; end < 2; ++end) {
                if (p[a] == mesh.sides[a][end] && normal[a] == (end ? 1.0f : -1.0f))
                    capped.insert({a, end});
            }
        }
    }
    EXPECT_EQ(static_cast<int>(capped.size()), c.sides);
    // Crossings that land on lattice points coincide: the diamond's, and a capped mesh's where
    // two caps meet along an edge of the box (two crossings toward the samples beyond it land on
    // one point). A closed mesh is welded: every vertex has a place of its own, as on an open
    // surface of the balls, and every triangle an area.
    std::set<std::tuple<float, float, float>> positions;
    for (int64_t v = 0; v < mesh.vertices(); ++v) {
        const float *p = mesh.surface.positions + 3 * v;
        positions.insert({p[0], p[1], p[2]});
    }
    if (f.diamond && !c.closed) {
        EXPECT_LT(static_cast<int64_t>(positions.size()), mesh.vertices());
    } else {
        EXPECT_EQ(static_cast<int64_t>(positions.size()), mesh.vertices());
    }
    if (c.closed) {
        const float *p = mesh.surface.positions;
        const uint32_t *t = mesh.surface.triangles;
        int64_t without_area = 0;
        for (int64_t i = 0; i < mesh.triangles(); ++i, t += 3) {
            float side[2][3];
            for (int a = 0; a < 3; ++a) {
                side[0][a] = p[3 * t[1] + a] - p[3 * t[0] + a];
                side[1][a] = p[3 * t[2] + a] - p[3 * t[0] + a];
            }
            const double n[3] = {double{side[0][1]} * side[1][2] - double{side[0][2]} * side[1][1],
                                 double{side[0][2]} * side[1][0] - double{side[0][0]} * side[1][2],
                                 double{side[0][0]} * side[1][1] - double{side[0][1]} * side[1][0]};
            without_area += n[0] == 0.0 && n[1] == 0.0 && n[2] == 0.0;
        }
        EXPECT_EQ(without_area, 0);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Mesh, OtherFields,
    testing::Values(
        field_case{"one_ball", {{{0.1, -0.05, 0.02}, 0.1}}, 1.0f, {-1, -1, -1}, {1, 1, 1}, {40, 40, 40},
                   false, 1, 0},
        field_case{"two_balls_apart", {{{-0.5, 0.0, 0.1}, 0.05}, {{0.45, 0.1, -0.2}, 0.04}}, 1.0f,
                   {-1, -1, -1}, {1, 1, 1}, {40, 40, 40}, false, 2, 0},
        field_case{"merged_balls_odd_box", {{{-0.2, 0.0, 0.1}, 0.05}, {{0.15, 0.1, -0.05}, 0.06}}, 1.0f,
                   {-1.1f, -0.9f, -1.05f}, {0.95f, 1.02f, 1.0f}, {37, 29, 41}, false, 1, 0},
        field_case{"crossings_on_lattice_points", {}, 0.5f, {-1, -1, -1}, {1, 1, 1}, {8, 8, 8}, false, 1, 0},
        // Capped, a ball that pokes out of all six sides of the box is one closed solid; one
        // that reaches out past the box's edges too, or past its corners (the whole box then
        // inside), as well.
        field_case{"ball_through_every_side", {{{0.05, -0.02, 0.03}, 1.2}}, 1.0f, {-1, -1, -1}, {1, 1, 1},
                   {30, 27, 33}, true, 1, 6},
        field_case{"ball_past_the_edges", {{{0.05, -0.02, 0.03}, 2.2}}, 1.0f, {-1, -1, -1}, {1, 1, 1},
                   {30, 27, 33}, true, 1, 6},
        field_case{"box_full", {{{0.05, -0.02, 0.03}, 4.0}}, 1.0f, {-1, -1, -1}, {1, 1, 1}, {9, 8, 7}, true, 1,
                   6},
        field_case{"balls_through_two_sides", {{{-0.9, 0.0, 0.1}, 0.08}, {{0.7, 0.95, -0.2}, 0.06}}, 1.0f,
                   {-1, -1, -1}, {1, 1, 1}, {33, 33, 33}, true, 2, 2}),
    [](const auto &p) { return std::string(p.param.name); });
// clang-format on

// --- Files ------------------------------------------------------------------------------------

// Two triangles in arrays of the polygonizer's kind, which the mesh releases.
indexed_mesh_ptr two_triangles() {
    auto mesh = std::make_unique<indexed_mesh>();
    const float positions[] = {0.5f,   -1.0f, 0.25f,   1.0f, 0.0f, 0.1f,
                               -0.75f, 0.96f, 3.0e-8f, 2,    2,    2};
    const uint32_t triangles[] = {0, 1, 2, 2, 1, 3};
    mesh->surface.positions = static_cast<float *>(std::malloc(sizeof positions));
    mesh->surface.triangles = static_cast<uint32_t *>(std::malloc(sizeof triangles));
    std::memcpy(mesh->surface.positions, positions, sizeof positions);
    std::memcpy(mesh->surface.triangles, triangles, sizeof triangles);
    mesh->surface.vertex_count = mesh->surface.vertex_room = 4;
    mesh->surface.triangle_count = mesh->surface.triangle_room = 2;
    mesh->normals = {{0, 1, 0}, {0, 0, -1}, {1, 0, 0}, {0.6f, 0.8f, 0}};
    return mesh;
}

std::string file_text(std::FILE *file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

std::string little_endian(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

std::string little_endian(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return little_endian(bits);
}

TEST(MeshFiles, PlyIsBinaryLittleEndian) {
    const indexed_mesh_ptr mesh = two_triangles();
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    progress meter("riv-mesh", false);
    ASSERT_EQ(write_ply(*mesh, file, meter), 0);
    const std::string text = file_text(file);
    std::fclose(file);

    std::string expected =
        "ply\nformat binary_little_endian 1.0\ncomment riv metaball surface, field space -1..1\n"
        "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\nelement face 2\n"
        "property list uchar int vertex_indices\nend_header\n";
    for (std::size_t v = 0; v < 4; ++v) {
        for (std::size_t i = 0; i < 3; ++i)
            expected += little_endian(mesh->surface.positions[3 * v + i]);
        const field_vector &n = mesh->normals[v];
        expected += little_endian(n.x) + little_endian(n.y) + little_endian(n.z);
    }
    for (std::size_t t = 0; t < 2; ++t) {
        expected += '\3';
        for (std::size_t i = 0; i < 3; ++i)
            expected += little_endian(mesh->surface.triangles[3 * t + i]);
    }
    EXPECT_EQ(text, expected);
}

TEST(MeshFiles, ObjGivesEveryFloatBack) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    progress meter("riv-mesh", false);
    ASSERT_EQ(write_obj(*two_triangles(), file, meter), 0);
    EXPECT_EQ(file_text(file),
              "# riv metaball surface, field space -1..1: 4 vertices, 2 triangles\n"
              "v 0.5 -1 0.25\nv 1 0 0.100000001\nv -0.75 0.959999979 2.99999989e-08\nv 2 2 2\n"
              "vn 0 1 0\nvn 0 0 -1\nvn 1 0 0\nvn 0.600000024 0.800000012 0\n"
              "f 1//1 2//2 3//3\nf 3//3 2//2 4//4\n");
    std::fclose(file);
}

// The report's numbers: as few digits as read back, without an exponent for ordinary values.
TEST(ReportNumbers, AreTheShortestDecimalThatReadsBack) {
    const std::pair<float, const char *> cases[] = {
        {20.0f, "20"},
        {100.0f, "100"},
        {120.0f, "120"},
        {6.5f, "6.5"},
        {0.75f, "0.75"},
        {0.7f, "0.7"},
        {0.37059045f, "0.37059045"},
        {0.0f, "0"},
        {1.0f, "1"},
        {3600.0f, "3600"},
        {4294966.5f, "4294966.5"},
        {16777216.0f, "16777216"},
        {1e10f, "10000000000"},
        {1.5e-6f, "0.0000015"},
        {1e-7f, "0.0000001"},
        {1e-8f, "1e-08"},
        {1e21f, "1e+21"},
        {3.4028235e38f, "3.4028235e+38"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const auto &[value, text] : cases) {
        EXPECT_EQ(shortest_decimal(value), text) << text;
        EXPECT_EQ(std::strtof(text, nullptr), value) << text;
    }
}

}  // namespace
