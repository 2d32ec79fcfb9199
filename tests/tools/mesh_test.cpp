// The welded mesh of riv-mesh: the demo's own surface, closed where the field stays inside the
// box, open only in the box's sides, and its two file formats.
#include "mesh/mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "polygonizer/vexl.h"
#include "scene/field.h"
#include "scene/scene.h"
#include "script/script.h"

namespace {

// The walk's lattice coordinates on one axis: running single-precision sums of the cell size.
std::vector<float> lattice(float lo, float hi, int samples) {
    const auto size = static_cast<float>((static_cast<double>(hi) - lo) / samples);
    std::vector<float> values;
    float v = lo;
    for (int n = 0; n < samples; ++n, v += size) values.push_back(v);
    return values;
}

// Every vertex lies on the lattice edge it names: exactly on its two fixed coordinates, between
// the edge's ends on the third.
void expect_vertices_on_their_edges(const indexed_mesh &mesh, const float box_min[3],
                                    const float box_max[3]) {
    std::vector<float> axis_values[3];
    for (int a = 0; a < 3; ++a) {
        axis_values[a] = lattice(box_min[a], box_max[a], mesh.resolution[a]);
    }
    for (std::size_t v = 0; v < mesh.edges.size(); ++v) {
        const lattice_edge &e = mesh.edges[v];
        for (int a = 0; a < 3; ++a) {
            const std::vector<float> &values = axis_values[a];
            const float p = mesh.positions[3 * v + static_cast<std::size_t>(a)];
            const auto i = static_cast<std::size_t>(e.index[a]);
            if (a == e.axis) {
                ASSERT_LT(i + 1, values.size());
                ASSERT_TRUE(p >= values[i] && p <= values[i + 1]) << "vertex " << v;
            } else {
                ASSERT_LT(i, values.size());
                ASSERT_EQ(p, values[i]) << "vertex " << v << " axis " << a;
            }
        }
    }
}

int64_t undirected_edges(const indexed_mesh &mesh) {
    std::set<std::pair<int32_t, int32_t>> edges;
    for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
        for (std::size_t i = 0; i < 3; ++i) {
            const int32_t a = mesh.triangles[t + i], b = mesh.triangles[t + (i + 1) % 3];
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    }
    return static_cast<int64_t>(edges.size());
}

// --- The demo's surface --------------------------------------------------------------------

class DemoMesh : public testing::Test {
protected:
    void TearDown() override {
        free_scene(*demo);
        free_script(script);
    }

    demo_script *script = new demo_script();
    std::unique_ptr<scene> demo = std::make_unique<scene>();
};

// The scene extracts what the demo draws; riv-mesh must weld exactly that stream.
TEST_F(DemoMesh, WeldsTheStreamTheDemoPolygonizes) {
    std::FILE *text = std::tmpfile();
    ASSERT_NE(text, nullptr);
    std::fputs("0 3000 fade_in\n2500 8500 mball_rise\n", text);
    std::rewind(text);
    ASSERT_EQ(read_script(script, text, "demoscript"), 0);
    std::fclose(text);
    ASSERT_TRUE(init_scene(*demo, script));

    for (const auto &[time, rise] : {std::pair{5.0f, 0.37f}, {11.25f, 1.0f}, {0.5f, 0.0f}}) {
        SCOPED_TRACE(time);
        demo->rise->value = rise;
        update_blobs(*demo, time);
        extract_surface(*demo);
        std::vector<float> soup;
        for (const field_vector &v : demo->vertices) soup.insert(soup.end(), {v.x, v.y, v.z});
        const blob_list moved = demo->blobs;

        indexed_mesh mesh;
        ASSERT_TRUE(demo_mesh(time, rise, mesh));
        ASSERT_EQ(mesh.triangles.size() * 3, soup.size());
        ASSERT_GT(mesh.triangles.size(), 3000u);
        std::vector<bool> seen(mesh.edges.size());
        int moved_in_last_bits = 0;
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
            const auto v = static_cast<std::size_t>(mesh.triangles[k]);
            const float *p = &mesh.positions[3 * v];
            const float *q = &soup[3 * k];
            if (!seen[v]) {
                // A vertex is where its edge was first reported, its normal from the exact field.
                seen[v] = true;
                ASSERT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) << "slot " << k;
                const field_vector n = field_normal(moved, p[0], p[1], p[2]);
                ASSERT_TRUE(mesh.normals[3 * v] == n.x && mesh.normals[3 * v + 1] == n.y &&
                            mesh.normals[3 * v + 2] == n.z);
            } else if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) {
                // The same edge from the neighbouring cell, interpolated from its other end.
                ++moved_in_last_bits;
                for (int a = 0; a < 3; ++a) ASSERT_NEAR(p[a], q[a], 3e-7f);
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
        // Were vertices welded by position, these would open seams in the middle of the box.
        EXPECT_GT(moved_in_last_bits, 0);
    }
}

struct frame_case {
    const char *name;
    float time;
    float rise;
};

void PrintTo(const frame_case &c, std::ostream *out) { *out << c.name; }

class DemoFrames : public testing::TestWithParam<frame_case> {};

// The floor sheet runs out to all four vertical sides; nothing else may be open.
TEST_P(DemoFrames, OpenOnlyInTheSidesOfTheBox) {
    indexed_mesh mesh;
    ASSERT_TRUE(demo_mesh(GetParam().time, GetParam().rise, mesh));
    ASSERT_EQ(mesh.positions.size(), mesh.edges.size() * 3);
    ASSERT_EQ(mesh.normals.size(), mesh.edges.size() * 3);
    ASSERT_EQ(mesh.triangles.size() % 3, 0u);
    for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
        const int32_t *tri = &mesh.triangles[t];
        ASSERT_TRUE(tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(tri[i] >= 0 && static_cast<std::size_t>(tri[i]) < mesh.edges.size());
        }
    }
    const float lo[3] = {-1.0f, -1.0f, -1.0f}, hi[3] = {1.0f, 1.0f, 1.0f};
    expect_vertices_on_their_edges(mesh, lo, hi);

    const mesh_boundary boundary = find_boundary(mesh);
    EXPECT_GT(boundary.edges, 4 * (field_samples - 2));
    EXPECT_EQ(boundary.off_sides, 0);
    std::set<std::pair<int, int32_t>> sides;
    for (const lattice_edge &e : mesh.edges) {
        for (int a : {0, 2}) {
            if (e.axis != a && (e.index[a] == 0 || e.index[a] == field_samples - 1)) {
                sides.insert({a, e.index[a]});
            }
        }
    }
    EXPECT_EQ(sides.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Mesh, DemoFrames,
                         testing::Values(frame_case{"in_the_floor", 0.0f, 0.0f},
                                         frame_case{"rising", 5.0f, 0.37f},
                                         frame_case{"risen", 8.5f, 1.0f},
                                         frame_case{"writhing", 37.7f, 1.0f},
                                         frame_case{"late", 1234.5f, 0.6f}),
                         [](const auto &p) { return std::string(p.param.name); });

// --- Fields that stay inside the box ---------------------------------------------------------

struct ball {
    double c[3];
    double strength;
};
std::vector<ball> g_balls;

float balls_field(float x, float y, float z) {
    double sum = 0.0;
    for (const ball &b : g_balls) {
        const double d2 = (x - b.c[0]) * (x - b.c[0]) + (y - b.c[1]) * (y - b.c[1]) +
                          (z - b.c[2]) * (z - b.c[2]);
        sum += b.strength / (d2 + 1e-3);
    }
    return static_cast<float>(sum);
}

field_vector balls_normal(float x, float y, float z) {
    double g[3] = {0.0, 0.0, 0.0};
    const double p[3] = {x, y, z};
    for (const ball &b : g_balls) {
        double d2 = 1e-3;
        for (int a = 0; a < 3; ++a) d2 += (p[a] - b.c[a]) * (p[a] - b.c[a]);
        for (int a = 0; a < 3; ++a) g[a] += 2.0 * b.strength * (p[a] - b.c[a]) / (d2 * d2);
    }
    const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    return {static_cast<float>(g[0] / len), static_cast<float>(g[1] / len),
            static_cast<float>(g[2] / len)};
}

// 1 - (|x| + |y| + |z|) on a lattice of quarters: every crossing lies exactly on a lattice
// point, where the edges of two neighbouring inside points meet. Those stay two vertices.
float diamond_field(float x, float y, float z) {
    return 1.0f - (std::fabs(x) + std::fabs(y) + std::fabs(z));
}

field_vector diamond_normal(float x, float y, float z) {
    const float s = 1.0f / std::sqrt(3.0f);
    return {std::copysign(s, x), std::copysign(s, y), std::copysign(s, z)};
}

struct closed_case {
    const char *name;
    std::vector<ball> balls;
    float threshold;
    float box_min[3];
    float box_max[3];
    int32_t resolution[3];
    int32_t flip;
    int components;
};

void PrintTo(const closed_case &c, std::ostream *out) { *out << c.name; }

class ClosedField : public testing::TestWithParam<closed_case> {};

TEST_P(ClosedField, EveryEdgeMeetsItsReverseOnce) {
    const closed_case &c = GetParam();
    g_balls = c.balls;
    vexl_surface surface = {};
    std::memcpy(surface.box_min, c.box_min, sizeof surface.box_min);
    std::memcpy(surface.box_max, c.box_max, sizeof surface.box_max);
    std::memcpy(surface.resolution, c.resolution, sizeof surface.resolution);
    surface.threshold = c.threshold;
    surface.flip = c.flip;
    const bool diamond = c.balls.empty();
    surface.eval_func = diamond ? diamond_field : balls_field;

    indexed_mesh mesh;
    ASSERT_TRUE(polygonize_mesh(surface, diamond ? diamond_normal : balls_normal, mesh));
    ASSERT_GT(mesh.triangles.size(), 20u);
    expect_vertices_on_their_edges(mesh, c.box_min, c.box_max);
    const mesh_boundary boundary = find_boundary(mesh);
    EXPECT_EQ(boundary.edges, 0);
    EXPECT_EQ(boundary.off_sides, 0);
    // Each component is a sphere: V - E + F = 2.
    const auto faces = static_cast<int64_t>(mesh.triangles.size() / 3);
    const auto vertices = static_cast<int64_t>(mesh.edges.size());
    EXPECT_EQ(vertices - undirected_edges(mesh) + faces, 2 * c.components);

    // Counter-clockwise seen from the side the normals point to (the polygonizer's winding,
    // reversed by flip; the normals here always point away from the balls).
    if (!diamond) {
        for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
            const float *p[3];
            double n[3] = {0.0, 0.0, 0.0};
            for (std::size_t i = 0; i < 3; ++i) {
                const auto v = 3 * static_cast<std::size_t>(mesh.triangles[t + i]);
                p[i] = &mesh.positions[v];
                for (std::size_t a = 0; a < 3; ++a) n[a] += mesh.normals[v + a];
            }
            double u[3], w[3];
            for (int a = 0; a < 3; ++a) {
                u[a] = static_cast<double>(p[1][a]) - p[0][a];
                w[a] = static_cast<double>(p[2][a]) - p[0][a];
            }
            const double facing = (u[1] * w[2] - u[2] * w[1]) * n[0] +
                                  (u[2] * w[0] - u[0] * w[2]) * n[1] +
                                  (u[0] * w[1] - u[1] * w[0]) * n[2];
            ASSERT_TRUE(c.flip ? facing <= 0.0 : facing >= 0.0) << "triangle " << t / 3;
        }
    }

    std::set<std::tuple<float, float, float>> positions;
    for (std::size_t v = 0; v < mesh.edges.size(); ++v) {
        positions.insert({mesh.positions[3 * v], mesh.positions[3 * v + 1],
                          mesh.positions[3 * v + 2]});
    }
    if (diamond) {
        EXPECT_LT(positions.size(), mesh.edges.size());
    } else {
        EXPECT_EQ(positions.size(), mesh.edges.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mesh, ClosedField,
    testing::Values(
        closed_case{"one_ball", {{{0.1, -0.05, 0.02}, 0.1}}, 1.0f, {-1, -1, -1}, {1, 1, 1},
                    {40, 40, 40}, 0, 1},
        closed_case{"two_balls_apart", {{{-0.5, 0.0, 0.1}, 0.05}, {{0.45, 0.1, -0.2}, 0.04}},
                    1.0f, {-1, -1, -1}, {1, 1, 1}, {40, 40, 40}, 0, 2},
        closed_case{"merged_balls_odd_box",
                    {{{-0.2, 0.0, 0.1}, 0.05}, {{0.15, 0.1, -0.05}, 0.06}},
                    1.0f, {-1.1f, -0.9f, -1.05f}, {0.95f, 1.02f, 1.0f}, {37, 29, 41}, 0, 1},
        closed_case{"one_ball_flipped", {{{0.1, -0.05, 0.02}, 0.1}}, 1.0f, {-1, -1, -1},
                    {1, 1, 1}, {40, 40, 40}, 1, 1},
        closed_case{"crossings_on_lattice_points", {}, 0.5f, {-1, -1, -1}, {1, 1, 1},
                    {8, 8, 8}, 0, 1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PolygonizeMesh, FailsWhenThePolygonizerRefuses) {
    vexl_surface surface = {};
    surface.resolution[0] = surface.resolution[1] = surface.resolution[2] = 4;
    surface.box_max[0] = surface.box_max[1] = surface.box_max[2] = 1.0f;
    indexed_mesh mesh;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(polygonize_mesh(surface, balls_normal, mesh));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "you need to set eval and vertex callbacks before calling vexl_polygonize\n");
}

// --- Files ------------------------------------------------------------------------------------

indexed_mesh two_triangles() {
    indexed_mesh mesh;
    mesh.positions = {0.5f, -1.0f, 0.25f, 1.0f, 0.0f, 0.1f, -0.75f, 0.96f, 3.0e-8f, 2, 2, 2};
    mesh.normals = {0, 1, 0, 0, 0, -1, 1, 0, 0, 0.6f, 0.8f, 0};
    mesh.edges.resize(4);
    mesh.triangles = {0, 1, 2, 2, 1, 3};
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
    const indexed_mesh mesh = two_triangles();
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(write_ply(mesh, file), 0);
    const std::string text = file_text(file);
    std::fclose(file);

    std::string expected =
        "ply\nformat binary_little_endian 1.0\ncomment riv metaball surface, field space -1..1\n"
        "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\nelement face 2\n"
        "property list uchar int vertex_indices\nend_header\n";
    for (std::size_t v = 0; v < 4; ++v) {
        for (std::size_t i = 0; i < 3; ++i) expected += little_endian(mesh.positions[3 * v + i]);
        for (std::size_t i = 0; i < 3; ++i) expected += little_endian(mesh.normals[3 * v + i]);
    }
    for (std::size_t t = 0; t < 2; ++t) {
        expected += '\3';
        for (std::size_t i = 0; i < 3; ++i) {
            expected += little_endian(static_cast<uint32_t>(mesh.triangles[3 * t + i]));
        }
    }
    EXPECT_EQ(text, expected);
}

TEST(MeshFiles, ObjGivesEveryFloatBack) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(write_obj(two_triangles(), file), 0);
    EXPECT_EQ(file_text(file),
              "# riv metaball surface, field space -1..1: 4 vertices, 2 triangles\n"
              "v 0.5 -1 0.25\nv 1 0 0.100000001\nv -0.75 0.959999979 2.99999989e-08\nv 2 2 2\n"
              "vn 0 1 0\nvn 0 0 -1\nvn 1 0 0\nvn 0.600000024 0.800000012 0\n"
              "f 1//1 2//2 3//3\nf 3//3 2//2 4//4\n");
    std::fclose(file);
}

}  // namespace
