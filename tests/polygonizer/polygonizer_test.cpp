/*
 * Drives the marching-cubes polygonizer through callbacks that record each call, and judges the
 * surface by that record. A test takes an object from make_surface, which empties the shared log
 * and resets the shared field, then sets the box, resolution and field, runs vexl_polygonize and
 * reads the log. Because the log keeps the order of calls, corner samples, gradient probes,
 * normals and vertices can be told apart by position as well as by kind. The checks widen from the
 * bare object to the grid walk, a single cell, normals and the lookup tables, and end with whole
 * meshes that must be closed and face one way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "polygonizer/vexl.h"
#include "polygonizer/vexl_tables.h"

namespace {

// The callbacks carry no user pointer, so every call lands in one file-wide log.
enum class call { eval, normal, vertex };

// ClosedMesh compares arrays of these with memcmp, which works because an int-sized enum and three
// floats leave no padding. A member that brought padding in would make that comparison unreliable.
struct event {
    call what;
    float x, y, z;
};

// Successive runs append to it. A test that polygonizes twice has to clear it in between or count
// both runs together.
std::vector<event> g_log;
// The field under test, read by record_eval on each sample. make_surface puts zero_field back, so
// a test's own field has to be assigned after that call.
float (*g_field)(float, float, float) = nullptr;

// The sample is logged before the field is asked, so the position is on record even when the field
// reports a failure for it.
float record_eval(float x, float y, float z) {
    g_log.push_back({call::eval, x, y, z});
    return g_field(x, y, z);
}

void record_normal(float x, float y, float z) { g_log.push_back({call::normal, x, y, z}); }
void record_vertex(float x, float y, float z) { g_log.push_back({call::vertex, x, y, z}); }

// With the default threshold of 0 a value of 0 counts as outside, so this field yields no vertices
// and the log holds corner samples alone.
float zero_field(float, float, float) { return 0.0f; }

// The cell numbering the callers see: corner 1 one step along z, corner 4 one step along x.
const int k_corner[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0},
                            {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};
// The corner pairs joined by each edge: 0 to 3 go round the face at low x, 4 to 7 round the face
// at high x, and 8 to 11 join the two along x. The position in this list is the bit in
// vexl_edge_table and the number used in vexl_tri_table.
const int k_edge[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                           {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// Compared with the whole of the captured stderr, so the newline counts and a message printed
// twice would fail.
const char *const k_missing_callbacks =
    "you need to set eval and vertex callbacks before calling vexl_polygonize\n";

// Hands the object back to vexl_free on every way out of a test, including the early return of a
// failed ASSERT.
struct surface_deleter {
    void operator()(vexl_surface *s) const { vexl_free(s); }
};
using surface_ptr = std::unique_ptr<vexl_surface, surface_deleter>;

// Returns null when creation fails, so callers assert on the result first. normal_func stays
// unset, which keeps gradient probes out of the log unless a test asks for them.
surface_ptr make_surface() {
    surface_ptr s(vexl_create());
    if (s) {
        s->eval_func = record_eval;
        s->vertex_func = record_vertex;
    }
    g_log.clear();
    g_field = zero_field;
    return s;
}

// Copies the events of one kind in call order. The copy outlives a later g_log.clear(), which the
// repeat run in ClosedMesh relies on.
std::vector<event> only(call what) {
    std::vector<event> out;
    for (const event &e : g_log) {
        if (e.what == what) {
            out.push_back(e);
        }
    }
    return out;
}

// Exact equality, except that NaN matches NaN, which == would deny. Zeros of either sign are
// equal.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// std::to_string prints six decimals, so two positions that differ only in their last bits look
// alike in a failure message.
std::string show(const event &e) {
    return "(" + std::to_string(e.x) + ", " + std::to_string(e.y) + ", " + std::to_string(e.z) +
           ")";
}

// ---------------------------------------------------------------------------------------------
// Object and failure

TEST(VexlCreate, CarriesTheDefaults) {
    // Calls vexl_create directly, since make_surface would already have filled in two of the
    // callbacks that must start out null.
    surface_ptr s(vexl_create());
    ASSERT_NE(s, nullptr);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(s->box_min[axis], -1.0f);
        EXPECT_EQ(s->box_max[axis], 1.0f);
        EXPECT_EQ(s->resolution[axis], 40);
        EXPECT_EQ(s->normal_delta[axis], 0.001f);
    }
    EXPECT_EQ(s->threshold, 0.0f);
    EXPECT_EQ(s->eval_func, nullptr);
    EXPECT_EQ(s->vertex_func, nullptr);
    EXPECT_EQ(s->normal_func, nullptr);
    EXPECT_EQ(s->flip, 0);
}

TEST(VexlFree, NullIsANoOp) { vexl_free(nullptr); }

struct missing_case {
    const char *name;
    bool eval, vertex;
};

// GoogleTest finds this overload by argument type and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const missing_case &c, std::ostream *out) { *out << c.name; }

class MissingCallbacks : public ::testing::TestWithParam<missing_case> {};

// Runs the same object twice: first with a callback missing, which must fail before any callback
// is reached, then completed, which must succeed without a message.
TEST_P(MissingCallbacks, PrintOnceCallNothingAndFail) {
    surface_ptr s = make_surface();
    ASSERT_NE(s, nullptr);
    s->eval_func = GetParam().eval ? record_eval : nullptr;
    s->vertex_func = GetParam().vertex ? record_vertex : nullptr;
    // Set although it is not required, so that a stray normal call during the failing run would
    // show up in the log.
    s->normal_func = record_normal;
    s->resolution[0] = s->resolution[1] = s->resolution[2] = 3;

    testing::internal::CaptureStderr();
    const int rc = vexl_polygonize(s.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k_missing_callbacks);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(g_log.empty());

    // The object is left as it was and can still be completed.
    s->eval_func = record_eval;
    s->vertex_func = record_vertex;
    // GetCapturedStderr ended the first capture, so the second run needs one of its own to show
    // that it prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexl_polygonize(s.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Three samples per axis make two cells per axis, so 8 cells of 8 corners give 64 samples. The
    // failing run added none, so the log needs no clearing before this count.
    EXPECT_EQ(g_log.size(), 8u * 2 * 2 * 2);
}

INSTANTIATE_TEST_SUITE_P(Vexl, MissingCallbacks,
                         ::testing::Values(missing_case{"neither", false, false},
                                           missing_case{"no_vertex", true, false},
                                           missing_case{"no_eval", false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Grid walk

struct walk_case {
    const char *name;
    float box_min[3], box_max[3];
    // Samples per axis, not cells: there is one cell fewer than samples on each axis.
    int32_t resolution[3];
    // The box's extent divided by the sample count, not by the cell count, so the walk ends one
    // step short of box_max. The defaults step by 2 / 40 = 0.05 and end near 0.95. An inverted
    // axis steps backwards: (-1 - 1) / 5 = -0.4.
    float size[3];  // the cell size the walk must step by
    // Eight per cell, since corners shared by neighbouring cells are sampled again for each of
    // them: the 50-sample grid has 49^3 = 117,649 cells and 941,192 samples.
    std::size_t evals;
    bool check_ends;
    // The low and the high corner of the last cell. One number serves all three axes, so only
    // cases with the same range and resolution on each axis can use them.
    float last_lower, last_sample;  // on every axis, when check_ends
};

void PrintTo(const walk_case &c, std::ostream *out) { *out << c.name; }

class Walk : public ::testing::TestWithParam<walk_case> {};

// Every corner of every cell, in corner order and walk order, at running sums of the cell size.
TEST_P(Walk, VisitsEveryCellAtRunningSums) {
    const walk_case &c = GetParam();
    surface_ptr s = make_surface();
    ASSERT_NE(s, nullptr);
    for (int axis = 0; axis < 3; ++axis) {
        s->box_min[axis] = c.box_min[axis];
        s->box_max[axis] = c.box_max[axis];
        s->resolution[axis] = c.resolution[axis];
    }
    // A snapshot to show that polygonizing leaves the object untouched, byte for byte.
    const vexl_surface before = *s;
    ASSERT_EQ(vexl_polygonize(s.get()), 0);
    EXPECT_EQ(std::memcmp(&before, s.get(), sizeof before), 0);

    std::vector<float> sample[3];
    for (int axis = 0; axis < 3; ++axis) {
        float v = c.box_min[axis];
        for (int32_t n = 0; n < c.resolution[axis]; ++n) {
            // Repeated addition gathers the same rounding as the walk. box_min + n * size would
            // round differently: the defaults end at 0.95000029f, not at 0.95f, and the comparison
            // below is exact.
            sample[axis].push_back(v);
            v += c.size[axis];
        }
    }
    // Must hold before the log is indexed below. It also shows that no vertex call slipped in
    // among the samples.
    ASSERT_EQ(g_log.size(), c.evals);

    std::size_t n = 0;
    // The x axis is outermost and z innermost, so consecutive cells in the log are neighbours
    // along z.
    for (int32_t i = 0; i + 1 < c.resolution[0]; ++i) {
        for (int32_t j = 0; j + 1 < c.resolution[1]; ++j) {
            for (int32_t k = 0; k + 1 < c.resolution[2]; ++k) {
                // n is not reset between cells; it runs through the whole log in step with the
                // expected walk.
                for (int corner = 0; corner < 8; ++corner, ++n) {
                    const int *o = k_corner[corner];
                    const event &e = g_log[n];
                    ASSERT_TRUE(e.what == call::eval && e.x == sample[0][i + o[0]] &&
                                e.y == sample[1][j + o[1]] && e.z == sample[2][k + o[2]])
                        << "cell (" << i << ", " << j << ", " << k << ") corner " << corner
                        << " sampled at " << show(e);
                }
            }
        }
    }

    EXPECT_EQ(g_log[0].x, c.box_min[0]);
    EXPECT_EQ(g_log[0].y, c.box_min[1]);
    EXPECT_EQ(g_log[0].z, c.box_min[2]);
    if (c.check_ends) {
        // The last eight events are the last cell's corners. Corner 0 is its low end, and corner 6
        // lies one step further on all three axes.
        const event &last_lower = g_log[g_log.size() - 8];
        const event &last_upper = g_log[g_log.size() - 8 + 6];
        EXPECT_EQ(last_lower.x, c.last_lower);
        EXPECT_EQ(last_lower.y, c.last_lower);
        EXPECT_EQ(last_lower.z, c.last_lower);
        EXPECT_EQ(last_upper.x, c.last_sample);
        EXPECT_EQ(last_upper.y, c.last_sample);
        EXPECT_EQ(last_upper.z, c.last_sample);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Vexl, Walk,
    ::testing::Values(
        // 39^3 = 59,319 cells of 8 corners.
        walk_case{"defaults", {-1, -1, -1}, {1, 1, 1}, {40, 40, 40}, {0.05f, 0.05f, 0.05f}, 474552, true,
                  0.90000027f, 0.95000029f},
        walk_case{"scene_grid", {-1, -1, -1}, {1, 1, 1}, {50, 50, 50},
                  {0.039999999105930328f, 0.039999999105930328f, 0.039999999105930328f}, 941192, true,
                  0.92000031f, 0.96000034f},
        walk_case{"uneven_axes", {0, -2, 1}, {1, 2, 4}, {3, 4, 6},
                  {1.0f / 3.0f, 1.0f, 0.5f}, 2 * 3 * 5 * 8, false, 0, 0},
        walk_case{"inverted_box", {1, -1, 0}, {-1, 1, 0.5f}, {5, 3, 2},
                  {-2.0f / 5.0f, 2.0f / 3.0f, 0.25f}, 4 * 2 * 1 * 8, false, 0, 0}),
    [](const auto &p) { return std::string(p.param.name); });
// clang-format on

class TooFewSamples : public ::testing::TestWithParam<std::vector<int32_t>> {};

// One axis with fewer than two samples leaves no cell in the whole grid. That is an empty result
// with return value 0, not an error like a missing callback.
TEST_P(TooFewSamples, YieldNoCellsAndNoCalls) {
    surface_ptr s = make_surface();
    ASSERT_NE(s, nullptr);
    s->normal_func = record_normal;
    for (int axis = 0; axis < 3; ++axis) {
        s->resolution[axis] = GetParam()[axis];
    }
    EXPECT_EQ(vexl_polygonize(s.get()), 0);
    EXPECT_TRUE(g_log.empty());
}

// INT32_MIN is among the cases because a cell count taken as resolution - 1 would overflow int32_t
// there.
INSTANTIATE_TEST_SUITE_P(Vexl, TooFewSamples,
                         ::testing::Values(std::vector<int32_t>{1, 40, 40},
                                           std::vector<int32_t>{40, 0, 40},
                                           std::vector<int32_t>{40, 40, -3},
                                           std::vector<int32_t>{1, 1, 1},
                                           std::vector<int32_t>{INT32_MIN, 40, 40}),
                         [](const auto &p) {
                             // The samples per axis, as "40_40_minus3".
                             std::string name;
                             for (int32_t samples : p.param) {
                                 if (!name.empty()) {
                                     name += '_';
                                 }
                                 // Test names may hold only letters, digits and underscores, hence
                                 // the word for the sign. The value is widened before it is
                                 // negated because -INT32_MIN does not fit in int32_t.
                                 name += samples < 0 ? "minus" + std::to_string(-int64_t{samples})
                                                     : std::to_string(samples);
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------------------------
// One cell: box 0..2 with two samples per axis is the unit cell at the origin.

float g_corner_value[8];

// Looks the corner up by exact comparison, which works because the step is (2 - 0) / 2 = 1 and the
// corners fall exactly on 0 and 1. Any other position fails the test, so this field suits runs
// without a normal callback, whose probes would lie off the corners.
float corner_field(float x, float y, float z) {
    for (int i = 0; i < 8; ++i) {
        const int *o = k_corner[i];
        if (x == float(o[0]) && y == float(o[1]) && z == float(o[2])) {
            return g_corner_value[i];
        }
    }
    ADD_FAILURE() << "sampled off the corners at (" << x << ", " << y << ", " << z << ")";
    return 0.0f;
}

// Corner values follow the order of k_corner. The vertices are listed in the order they must be
// emitted, three to a triangle, so the list fixes the winding too.
struct cell_case {
    const char *name;
    float value[8];
    int32_t flip;
    std::vector<std::vector<float>> vertices;
};

void PrintTo(const cell_case &c, std::ostream *out) { *out << c.name; }

class OneCell : public ::testing::TestWithParam<cell_case> {};

TEST_P(OneCell, EmitsTheCaseTriangles) {
    const cell_case &c = GetParam();
    surface_ptr s = make_surface();
    ASSERT_NE(s, nullptr);
    for (int axis = 0; axis < 3; ++axis) {
        s->box_min[axis] = 0.0f;
        s->box_max[axis] = 2.0f;
        s->resolution[axis] = 2;
    }
    // Halfway between the 0 and 1 that most cases use, which puts their vertices at edge middles.
    // With only corner 0 at 1, the crossed edges 0, 8 and 3 give (0, 0, 0.5), (0.5, 0, 0) and (0,
    // 0.5, 0).
    s->threshold = 0.5f;
    s->flip = c.flip;
    std::copy(c.value, c.value + 8, g_corner_value);
    g_field = corner_field;

    ASSERT_EQ(vexl_polygonize(s.get()), 0);
    // An exact count, so the cases with an empty vertex list also prove that nothing is emitted.
    ASSERT_EQ(g_log.size(), 8 + c.vertices.size());
    for (int i = 0; i < 8; ++i) {
        const int *o = k_corner[i];
        EXPECT_TRUE(g_log[i].what == call::eval && g_log[i].x == float(o[0]) &&
                    g_log[i].y == float(o[1]) && g_log[i].z == float(o[2]))
            << "call " << i << " at " << show(g_log[i]);
    }
    // All eight corners are sampled before the first vertex comes out, so vertex v sits at log
    // position 8 + v.
    for (std::size_t v = 0; v < c.vertices.size(); ++v) {
        const event &e = g_log[8 + v];
        const std::vector<float> &want = c.vertices[v];
        EXPECT_TRUE(e.what == call::vertex && same(e.x, want[0]) && same(e.y, want[1]) &&
                    same(e.z, want[2]))
            << "vertex " << v << " is " << show(e);
    }
}

const float k_nan = NAN;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Vexl, OneCell,
    ::testing::Values(
        // Counter-clockwise seen from (1, 1, 1), the low side.
        cell_case{"corner0_inside", {1, 0, 0, 0, 0, 0, 0, 0}, 0, {{0, 0, 0.5f}, {0.5f, 0, 0}, {0, 0.5f, 0}}},
        cell_case{"corner0_inside_flipped", {1, 0, 0, 0, 0, 0, 0, 0}, 1,
                  {{0, 0, 0.5f}, {0, 0.5f, 0}, {0.5f, 0, 0}}},
        // A corner on the threshold is outside; the vertex sits on it (t = 1, then t = 0).
        cell_case{"threshold_at_edge_end", {1, 0.5f, 0, 0, 0, 0, 0, 0}, 0,
                  {{0, 0, 1}, {0.5f, 0, 0}, {0, 0.5f, 0}}},
        cell_case{"threshold_at_edge_start", {0.5f, 1, 0, 0, 0, 0, 0, 0}, 0,
                  {{0, 0, 0}, {0, 0.5f, 1}, {0.5f, 0, 1}}},
        // Edge 2 runs from corner 2 down to corner 3; rounding once after double arithmetic
        // gives 0x1.069068p-1; float arithmetic, or starting from corner 3, gives 0x1.06906ap-1.
        cell_case{"rounded_once", {0, 0, 0.025f, 1, 0, 0, 0, 0}, 0,
                  {{0, 0.5f, 0}, {0.5f, 1, 0}, {0, 1, 0x1.069068p-1f}}},
        // NaN is outside, inside with flip; vertices interpolated from it come out NaN.
        cell_case{"nan_corner", {k_nan, 1, 0, 0, 0, 0, 0, 0}, 0, {{k_nan, k_nan, k_nan}, {0, 0.5f, 1}, {0.5f, 0, 1}}},
        cell_case{"nan_corner_flipped", {k_nan, 1, 0, 0, 0, 0, 0, 0}, 1,
                  {{k_nan, k_nan, k_nan}, {0.5f, 0, 1}, {0, 0.5f, 1}}},
        cell_case{"all_inside", {1, 1, 1, 1, 1, 1, 1, 1}, 0, {}},
        cell_case{"all_inside_flipped", {1, 1, 1, 1, 1, 1, 1, 1}, 1, {}},
        cell_case{"all_outside", {0, 0, 0, 0.5f, 0, 0, 0, 0}, 0, {}},
        cell_case{"all_outside_flipped", {0, 0, 0, 0.5f, 0, 0, 0, 0}, 1, {}}),
    [](const auto &p) { return std::string(p.param.name); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Normals

const double k_slope = 2.5;
// Worked out in double and rounded once. Only x matters, so probes along y or z read equal values
// and those normal components must be exactly 0.
float ramp_field(float x, float, float) { return static_cast<float>(1.0 - k_slope * double(x)); }

class Normals : public ::testing::TestWithParam<int32_t> {};

// f = 1 - s*x crosses zero at x = 0.4, inside the cells 0.33..0.67 of a 6-sample grid on -1..1.
TEST_P(Normals, ComeFromSixProbesJustBeforeEachVertex) {
    // Checks the calls around each vertex by their place in the log: six probes, then the normal,
    // then the vertex itself.
    const int32_t flip = GetParam();
    surface_ptr s = make_surface();
    ASSERT_NE(s, nullptr);
    s->resolution[0] = s->resolution[1] = s->resolution[2] = 6;
    // A different distance on each axis, so a probe that used another axis's delta would land in
    // the wrong place.
    s->normal_delta[0] = 0.001f;
    s->normal_delta[1] = 0.002f;
    s->normal_delta[2] = 0.004f;
    s->normal_func = record_normal;
    s->flip = flip;
    g_field = ramp_field;
    ASSERT_EQ(vexl_polygonize(s.get()), 0);

    const std::size_t vertices = only(call::vertex).size();
    // The crossing plane passes through one layer of 5 * 5 cells, each cut into two triangles: 25
    // * 2 * 3 = 150 vertices.
    EXPECT_EQ(vertices, 5u * 5 * 2 * 3);
    EXPECT_EQ(only(call::normal).size(), vertices);
    // 1000 corner samples from 125 cells, plus six probes for each of the 150 vertices: 1900 in
    // all.
    EXPECT_EQ(only(call::eval).size(), 8u * 5 * 5 * 5 + 6 * vertices);

    const float *d = s->normal_delta;
    const double sign = flip ? -1.0 : 1.0;
    for (std::size_t i = 0; i < g_log.size(); ++i) {
        if (g_log[i].what != call::vertex) {
            continue;
        }
        // Keeps the look back of seven entries inside the log.
        ASSERT_GE(i, 7u);
        const event &v = g_log[i];
        const event &n = g_log[i - 1];
        // The six probes fill entries i - 7 to i - 2, low side before high side on x, then y, then
        // z.
        const event *p = &g_log[i - 7];
        ASSERT_EQ(n.what, call::normal) << "before vertex " << show(v);
        const event want[6] = {
            {call::eval, v.x - d[0], v.y, v.z}, {call::eval, v.x + d[0], v.y, v.z},
            {call::eval, v.x, v.y - d[1], v.z}, {call::eval, v.x, v.y + d[1], v.z},
            {call::eval, v.x, v.y, v.z - d[2]}, {call::eval, v.x, v.y, v.z + d[2]}};
        for (int j = 0; j < 6; ++j) {
            ASSERT_TRUE(p[j].what == call::eval && p[j].x == want[j].x && p[j].y == want[j].y &&
                        p[j].z == want[j].z)
                << "probe " << j << " of vertex " << show(v) << " at " << show(p[j]);
        }
        EXPECT_NEAR(v.x, 0.4, 1e-6);
        // The normal is the plain difference f(low) - f(high), not scaled to unit length: 2 * 2.5
        // * 0.001 = 0.005 along x. It points towards falling values, and flip negates it.
        EXPECT_NEAR(n.x, sign * 2 * k_slope * d[0], 1e-6) << "at " << show(v);
        EXPECT_EQ(n.y, 0.0f);
        EXPECT_EQ(n.z, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Vexl, Normals, ::testing::Values(0, 1),
                         [](const auto &p) { return p.param ? "flipped" : "plain"; });

// ---------------------------------------------------------------------------------------------
// Tables

TEST(VexlTables, AgreeWithTheCornerNumbering) {
    // In a case number, bit c tells whether corner c is inside.
    for (int k = 0; k < 256; ++k) {
        int32_t crossed = 0;
        for (int e = 0; e < 12; ++e) {
            const int a = k_edge[e][0];
            const int b = k_edge[e][1];
            // An edge is crossed when exactly one of its ends is inside. Case 1 has only corner 0
            // inside, so edges 0, 3 and 8 are crossed: 0x001 + 0x008 + 0x100 = 0x109.
            if (((k >> a) & 1) != ((k >> b) & 1)) {
                crossed |= 1 << e;
            }
        }
        EXPECT_EQ(vexl_edge_table[k], crossed) << "case " << k;
        // 255 - k turns every corner over, which changes no edge's crossing, so both cases share a
        // mask.
        EXPECT_EQ(vexl_edge_table[k], vexl_edge_table[255 - k]) << "case " << k;

        const int32_t *row = vexl_tri_table[k];
        int used = 0;
        // Counts the entries before the first -1. The bound of 16 stops the scan at the row's end
        // should the terminator be absent.
        while (used < 16 && row[used] != -1) {
            ++used;
        }
        EXPECT_EQ(used % 3, 0) << "case " << k;
        // Five triangles at most, so entry 15 is left for the terminator.
        EXPECT_LE(used, 15) << "case " << k;
        int32_t named = 0;
        for (int i = 0; i < 16; ++i) {
            if (i < used) {
                EXPECT_TRUE(row[i] >= 0 && row[i] < 12) << "case " << k;
                named |= 1 << row[i];
            } else {
                EXPECT_EQ(row[i], -1) << "case " << k << " entry " << i;
            }
        }
        // The triangles together use every crossed edge and no other. An edge missing here would
        // leave a gap in the mesh, and an extra one would ask for a vertex where the surface does
        // not pass.
        EXPECT_EQ(named, vexl_edge_table[k]) << "case " << k;
    }

    const int32_t first_edges[8] = {0x000, 0x109, 0x203, 0x30A, 0x406, 0x50F, 0x605, 0x70C};
    EXPECT_TRUE(std::equal(first_edges, first_edges + 8, vexl_edge_table));
    // Literal rows pin the order of the edges, which the set comparison above cannot see: rows 1
    // and 254 name the same three edges with opposite winding.
    const std::vector<std::pair<int, std::vector<int32_t>>> rows = {{0, {}},
                                                                    {255, {}},
                                                                    {1, {0, 8, 3}},
                                                                    {2, {0, 1, 9}},
                                                                    {3, {1, 8, 3, 9, 8, 1}},
                                                                    {15, {9, 8, 10, 10, 8, 11}},
                                                                    {254, {0, 3, 8}}};
    for (const auto &r : rows) {
        std::vector<int32_t> want = r.second;
        // Pads the row to its full 16 entries, so the terminators are compared as well.
        want.resize(16, -1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), vexl_tri_table[r.first]))
            << "row " << r.first;
    }
}

// ---------------------------------------------------------------------------------------------
// Closed, consistently oriented meshes

struct bump {
    // A bump adds a * exp(-d2 / r2) at squared distance d2 from c. r2 is already a square, and a
    // is the height at the centre.
    double c[3], r2, a;
};

std::vector<bump> g_bumps;
const float k_bump_threshold = 0.5f;

// Returns the sum of the bumps and writes its exact gradient to grad. Each bump contributes -2 * g
// * (p - c) / r2, where g is its value at p.
double bump_sum(const double p[3], double grad[3]) {
    double f = 0.0;
    grad[0] = grad[1] = grad[2] = 0.0;
    for (const bump &b : g_bumps) {
        double d2 = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            d2 += (p[axis] - b.c[axis]) * (p[axis] - b.c[axis]);
        }
        const double g = b.a * std::exp(-d2 / b.r2);
        f += g;
        for (int axis = 0; axis < 3; ++axis) {
            grad[axis] -= 2.0 * g * (p[axis] - b.c[axis]) / b.r2;
        }
    }
    return f;
}

// Rounds to float only at the end. The gradient is thrown away here; the test calls bump_sum
// itself when it needs the slope.
float bump_field(float x, float y, float z) {
    const double p[3] = {x, y, z};
    double grad[3];
    return static_cast<float>(bump_sum(p, grad));
}

struct mesh_case {
    uint32_t seed;
    int32_t flip;
};

void PrintTo(const mesh_case &c, std::ostream *out) {
    *out << "seed " << c.seed << (c.flip ? " flipped" : "");
}

class ClosedMesh : public ::testing::TestWithParam<mesh_case> {};

// A vertex names its lattice edge: on two axes it is exactly a sample, on the third strictly
// between two. Two cells interpolate a shared edge from opposite ends, so the in-between
// coordinate may differ in the last bit; the edge does not.
bool lattice_edge(const std::vector<float> sample[3], const event &v, uint64_t &key) {
    const float p[3] = {v.x, v.y, v.z};
    int along = -1;
    uint64_t index[3];
    for (int axis = 0; axis < 3; ++axis) {
        const std::vector<float> &s = sample[axis];
        // Finds the first sample not below the coordinate, which needs ascending samples and
        // therefore a box that is not inverted.
        const auto it = std::lower_bound(s.begin(), s.end(), p[axis]);
        if (it != s.end() && *it == p[axis]) {
            index[axis] = uint64_t(it - s.begin());
        } else if (it != s.begin() && it != s.end() && along < 0) {
            along = axis;
            // Strictly between two samples: the edge is named by its lower one. The along < 0
            // condition admits only one such axis per vertex.
            index[axis] = uint64_t(it - s.begin() - 1);
        } else {
            // Either outside the sampled range or off the samples on a second axis, so the point
            // lies on no lattice edge.
            return false;
        }
    }
    // On a sample on all three axes the point is a lattice corner, where several edges meet, so it
    // cannot name one of them.
    if (along < 0) {
        return false;
    }
    // The axis sits above three 16-bit sample indices, ample for at most 41 samples. A vertex at x
    // sample 3 and y sample 7, between z samples 4 and 5, gets 2 << 48 | 3 << 32 | 7 << 16 | 4.
    key = uint64_t(along) << 48 | index[0] << 32 | index[1] << 16 | index[2];
    return true;
}

// Replaces coordinates by lattice edge keys, so that triangles from neighbouring cells can be
// matched exactly, then checks closure, facing and the sign of the volume.
TEST_P(ClosedMesh, EverySideMeetsItsReverseOnce) {
    const mesh_case &c = GetParam();
    std::mt19937 rng(c.seed);
    // Scales a 32-bit draw by 2^32. The standard fixes mt19937's output but not the algorithm of
    // its distributions, so a seed gives the same draws with any standard library.
    auto uniform = [&rng](double lo, double hi) { return lo + (hi - lo) * (rng() / 4294967296.0); };
    g_bumps.clear();
    // Two to five bumps.
    const int count = 2 + int(rng() % 4);
    for (int i = 0; i < count; ++i) {
        // Even all bumps summed fall below the threshold well inside the sampled box.
        g_bumps.push_back({{uniform(-0.35, 0.35), uniform(-0.35, 0.35), uniform(-0.35, 0.35)},
                           std::pow(uniform(0.15, 0.25), 2),
                           uniform(0.8, 1.2)});
    }

    surface_ptr s = make_surface();
    ASSERT_NE(s, nullptr);
    // The sampled face nearest to a possible centre is at z = 0.95 - 2.05 / 33, about 0.888, at
    // least 0.538 from any centre. Five bumps of height 1.2 and radius 0.25 add up to under 0.06
    // there, far below the threshold of 0.5, so the surface cannot reach the faces and be cut
    // open.
    const float box_min[3] = {-1.0f, -0.9f, -1.1f};
    const float box_max[3] = {1.05f, 1.0f, 0.95f};
    const int32_t resolution[3] = {37, 41, 33};
    for (int axis = 0; axis < 3; ++axis) {
        s->box_min[axis] = box_min[axis];
        s->box_max[axis] = box_max[axis];
        s->resolution[axis] = resolution[axis];
    }
    s->threshold = k_bump_threshold;
    s->flip = c.flip;
    g_field = bump_field;
    ASSERT_EQ(vexl_polygonize(s.get()), 0);
    const std::vector<event> vertices = only(call::vertex);
    ASSERT_EQ(vertices.size() % 3, 0u);
    // Over a hundred triangles, so the checks below cannot pass merely because there is nearly
    // nothing to check.
    ASSERT_GT(vertices.size(), 300u);

    // The same object and field give the same calls again.
    g_log.clear();
    ASSERT_EQ(vexl_polygonize(s.get()), 0);
    const std::vector<event> again = only(call::vertex);
    ASSERT_EQ(again.size(), vertices.size());
    // Compares bits, which is stricter than ==: even a zero of the other sign would count as a
    // difference.
    EXPECT_EQ(std::memcmp(again.data(), vertices.data(), vertices.size() * sizeof(event)), 0);

    std::vector<float> sample[3];
    for (int axis = 0; axis < 3; ++axis) {
        // Divides in double and rounds to float once. lattice_edge compares with ==, so the step
        // and the running sum below have to reproduce the walk's samples bit for bit.
        const float size =
            static_cast<float>((double(box_max[axis]) - double(box_min[axis])) / resolution[axis]);
        float v = box_min[axis];
        for (int32_t n = 0; n < resolution[axis]; ++n, v += size) {
            sample[axis].push_back(v);
        }
    }

    // Counts directed sides, from one vertex key to the next. Neighbouring triangles with the same
    // orientation run along their common side in opposite directions, so they make two separate
    // entries.
    std::map<std::pair<uint64_t, uint64_t>, int> sides;
    std::size_t facing_low = 0;
    double volume = 0.0;
    for (std::size_t t = 0; t < vertices.size(); t += 3) {
        uint64_t key[3];
        for (int j = 0; j < 3; ++j) {
            ASSERT_TRUE(lattice_edge(sample, vertices[t + j], key[j]))
                << "vertex " << show(vertices[t + j]) << " is not on a lattice edge";
        }
        for (int j = 0; j < 3; ++j) {
            // Two vertices on the same lattice edge would collapse the triangle to a line and put
            // a side from a key to itself into the map.
            ASSERT_NE(key[j], key[(j + 1) % 3]) << "triangle " << t / 3 << " repeats an edge";
            ++sides[{key[j], key[(j + 1) % 3]}];
        }

        const event &p = vertices[t], &q = vertices[t + 1], &r = vertices[t + 2];
        const double u[3] = {double(q.x) - p.x, double(q.y) - p.y, double(q.z) - p.z};
        const double w[3] = {double(r.x) - p.x, double(r.y) - p.y, double(r.z) - p.z};
        // The cross product of two sides, whose direction follows from the order of the vertices.
        // Its length does not matter, as only a sign is used.
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                             u[0] * w[1] - u[1] * w[0]};
        const double centre[3] = {(double(p.x) + q.x + r.x) / 3, (double(p.y) + q.y + r.y) / 3,
                                  (double(p.z) + q.z + r.z) / 3};
        double grad[3];
        bump_sum(centre, grad);
        // Positive when the triangle faces against the gradient, towards lower values.
        if (-(n[0] * grad[0] + n[1] * grad[1] + n[2] * grad[2]) > 0.0) {
            ++facing_low;
        }
        // The signed volume of the tetrahedron between the triangle and the origin. Over a closed
        // mesh the parts outside the surface cancel, leaving the enclosed volume, positive when
        // the triangles face outwards.
        volume += (double(p.x) * (double(q.y) * r.z - double(q.z) * r.y) +
                   double(p.y) * (double(q.z) * r.x - double(q.x) * r.z) +
                   double(p.z) * (double(q.x) * r.y - double(q.y) * r.x)) /
                  6.0;
    }

    for (const auto &side : sides) {
        // No side may occur twice in the same direction. The reverse looked up next is an entry of
        // the same map, so it is held to a count of one as well.
        ASSERT_EQ(side.second, 1) << "a triangle side appears " << side.second << " times";
        const auto reverse = sides.find({side.first.second, side.first.first});
        ASSERT_TRUE(reverse != sides.end()) << "a triangle side has no reverse: the mesh is open";
    }

    // Flip clear: triangles face down the field's slope, out of the high blobs; flip set:
    // into them.
    const std::size_t triangles = vertices.size() / 3;
    // Every triangle has to agree, not just the majority: a single one turned round changes the
    // count.
    EXPECT_EQ(facing_low, c.flip ? 0u : triangles);
    if (c.flip) {
        EXPECT_LT(volume, 0.0);
    } else {
        EXPECT_GT(volume, 0.0);
    }
}

// Runs each seed with flip clear and set, so both orientations are checked on the same bumps: 12
// cases.
std::vector<mesh_case> mesh_cases() {
    std::vector<mesh_case> out;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        out.push_back({seed, 0});
        out.push_back({seed, 1});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Vexl, ClosedMesh, ::testing::ValuesIn(mesh_cases()), [](const auto &p) {
    // Builds a name of its own, because the text from PrintTo contains spaces, which a test name
    // may not.
    return "seed" + std::to_string(p.param.seed) + (p.param.flip ? "_flipped" : "");
});

}  // namespace
