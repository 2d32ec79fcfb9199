// The sampled extraction against the callback walk, its reference: the same stream bit for bit,
// and an indexed mesh that resolves to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "polygonizer/vexl.h"
#include "polygonizer/vexl_tables.h"

namespace {

uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A NaN's payload depends on the order in which the compiler puts a commutative operation's
// operands; every other value must match bit for bit.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

struct grid {
    vexl_surface surface;
    std::vector<float> values;
    int64_t at(int64_t i, int64_t j, int64_t k) const {
        return (i * surface.resolution[1] + j) * surface.resolution[2] + k;
    }
};

// What the callback walk reports, with each vertex's cell, case and place in the case's row,
// which name its lattice edge. The field is looked up by the order of the calls, eight per
// cell in walk order, so that any box works, degenerate and NaN ones included.
struct walk_record {
    std::vector<float> stream;
    std::vector<uint64_t> edge_of_vertex;  // lattice edge of each stream vertex
};

const grid *g_grid = nullptr;
walk_record *g_record = nullptr;
int64_t g_calls = 0;
int g_case = 0;
int g_reported = 0;

int64_t cell_of_call(int64_t call, int64_t out[3]) {
    const int32_t *res = g_grid->surface.resolution;
    const int64_t cell = call / 8;
    out[0] = cell / (int64_t(res[1] - 1) * (res[2] - 1));
    out[1] = cell / (res[2] - 1) % (res[1] - 1);
    out[2] = cell % (res[2] - 1);
    return call % 8;
}

float walk_eval(float, float, float) {
    int64_t cell[3];
    const int corner = static_cast<int>(cell_of_call(g_calls++, cell));
    const int32_t *o = vexl_corner_offset[corner];
    const float v = g_grid->values[static_cast<std::size_t>(
        g_grid->at(cell[0] + o[0], cell[1] + o[1], cell[2] + o[2]))];
    if (corner == 0) {
        g_case = 0;
        g_reported = 0;
    }
    g_case |= (v > g_grid->surface.threshold) << corner;
    if (corner == 7 && g_grid->surface.flip) {
        g_case = 255 - g_case;
    }
    return v;
}

void walk_vertex(float x, float y, float z) {
    g_record->stream.insert(g_record->stream.end(), {x, y, z});
    int64_t cell[3];
    cell_of_call(g_calls - 1, cell);
    const int e = vexl_tri_table[g_case][g_reported++];
    const int32_t *a = vexl_corner_offset[vexl_edge_corner[e][0]];
    const int32_t *b = vexl_corner_offset[vexl_edge_corner[e][1]];
    int axis = 0;
    uint64_t low[3];
    for (int n = 0; n < 3; ++n) {
        if (a[n] != b[n]) {
            axis = n;
        }
        low[n] = uint64_t(cell[n] + std::min(a[n], b[n]));
    }
    g_record->edge_of_vertex.push_back(uint64_t(axis) << 60 | low[0] << 40 | low[1] << 20 | low[2]);
}

walk_record walk(const grid &g) {
    walk_record r;
    g_grid = &g;
    g_record = &r;
    g_calls = 0;
    vexl_surface s = g.surface;
    s.eval_func = walk_eval;
    s.vertex_func = walk_vertex;
    s.normal_func = nullptr;
    EXPECT_EQ(vexl_polygonize(&s), 0);
    return r;
}

// The indexed mesh the stream makes when every lattice edge becomes one vertex, numbered and
// placed where the stream first reports it.
struct reference_mesh {
    std::vector<float> positions;
    std::vector<uint32_t> triangles;
};

reference_mesh weld(const walk_record &r) {
    reference_mesh m;
    std::map<uint64_t, uint32_t> vertex;
    for (std::size_t v = 0; v < r.edge_of_vertex.size(); ++v) {
        const auto found = vertex.find(r.edge_of_vertex[v]);
        if (found != vertex.end()) {
            m.triangles.push_back(found->second);
            continue;
        }
        const auto id = static_cast<uint32_t>(m.positions.size() / 3);
        vertex.emplace(r.edge_of_vertex[v], id);
        m.positions.insert(m.positions.end(), r.stream.begin() + long(3 * v),
                           r.stream.begin() + long(3 * v + 3));
        m.triangles.push_back(id);
    }
    return m;
}

::testing::AssertionResult same_floats(const std::vector<float> &want, const float *got,
                                       std::size_t n) {
    if (want.size() != n) {
        return ::testing::AssertionFailure() << n << " floats, want " << want.size();
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!same(want[i], got[i])) {
            char text[96];
            std::snprintf(text, sizeof text, "float %zu (vertex %zu) is %a, want %a", i, i / 3,
                          static_cast<double>(got[i]), static_cast<double>(want[i]));
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<float> sampled_stream(const grid &g) {
    const int64_t n = vexl_polygonize_samples(&g.surface, g.values.data(), nullptr, 0);
    EXPECT_GE(n, 0);
    std::vector<float> out(static_cast<std::size_t>(3 * n));
    EXPECT_EQ(vexl_polygonize_samples(&g.surface, g.values.data(), out.data(), n), n);
    return out;
}

// Checks the stream, its growth rule and the mesh against the walk.
void check_against_walk(const grid &g) {
    const walk_record r = walk(g);
    const std::vector<float> stream = sampled_stream(g);
    ASSERT_TRUE(same_floats(r.stream, stream.data(), stream.size()));

    // Too little room: as much as fits, nothing beyond it, and the whole length.
    const int64_t length = static_cast<int64_t>(r.stream.size() / 3);
    const int64_t room = length / 2;
    std::vector<float> part(static_cast<std::size_t>(3 * length), -7.0f);
    ASSERT_EQ(vexl_polygonize_samples(&g.surface, g.values.data(), part.data(), room), length);
    EXPECT_TRUE(same_floats(std::vector<float>(r.stream.begin(), r.stream.begin() + 3 * room),
                            part.data(), static_cast<std::size_t>(3 * room)));
    for (std::size_t i = static_cast<std::size_t>(3 * room); i < part.size(); ++i) {
        ASSERT_EQ(part[i], -7.0f) << "written past the capacity at float " << i;
    }

    const reference_mesh want = weld(r);
    vexl_mesh m = {};
    for (int call = 0; call < 2; ++call) {  // the second call reuses the record's arrays
        ASSERT_EQ(vexl_mesh_samples(&g.surface, g.values.data(), &m), 0);
        EXPECT_TRUE(
            same_floats(want.positions, m.positions, static_cast<std::size_t>(3 * m.vertex_count)));
        ASSERT_EQ(static_cast<std::size_t>(3 * m.triangle_count), want.triangles.size());
        EXPECT_TRUE(m.triangle_count == 0 || std::memcmp(m.triangles, want.triangles.data(),
                                                         want.triangles.size() * 4) == 0);
    }
    vexl_mesh_release(&m);
    EXPECT_EQ(m.positions, nullptr);
    EXPECT_EQ(m.vertex_count, 0);
}

enum class field { noise, sphere };

// A field over the lattice: noise holds NaN, infinities and values equal to the threshold; the
// sphere is smooth, so that its surface is a closed sheet with shared edges everywhere.
grid make_grid(const int32_t res[3], field kind, std::mt19937 &rng) {
    grid g;
    g.surface = {};
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int axis = 0; axis < 3; ++axis) {
        g.surface.resolution[axis] = res[axis];
        g.surface.box_min[axis] = unit(rng);
        // One axis in four runs backward.
        g.surface.box_max[axis] =
            g.surface.box_min[axis] + (rng() % 4 ? 1.0f : -1.0f) * (0.5f + unit(rng));
    }
    g.surface.threshold = rng() % 2 ? 0.0f : unit(rng);
    g.surface.flip = rng() % 2 ? 0 : static_cast<int32_t>(rng() | 1);
    std::size_t points = 1;
    for (int axis = 0; axis < 3; ++axis) {
        points *= static_cast<std::size_t>(std::max(res[axis], 0));
    }
    g.values.resize(points + 1);  // never empty: values must not be NULL even for no cells
    int64_t n = 0;
    for (int64_t i = 0; i < std::max(res[0], 0); ++i) {
        for (int64_t j = 0; j < std::max(res[1], 0); ++j) {
            for (int64_t k = 0; k < std::max(res[2], 0); ++k, ++n) {
                float &v = g.values[static_cast<std::size_t>(n)];
                if (kind == field::sphere) {
                    const double p[3] = {double(i) / 5 - 1, double(j) / 5 - 1, double(k) / 5 - 1};
                    v = static_cast<float>(0.6 - (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) +
                                           g.surface.threshold);
                    continue;
                }
                switch (rng() % 8) {
                case 0:
                    v = g.surface.threshold;
                    break;
                case 1:
                    v = NAN;
                    break;
                case 2:
                    v = rng() % 2 ? INFINITY : -INFINITY;
                    break;
                default:
                    v = unit(rng);
                    break;
                }
            }
        }
    }
    return g;
}

// Every combination of 0 to 12 samples per axis, each with a noisy and a smooth field.
TEST(VexlSamples, StreamAndMeshAgreeWithTheWalk) {
    std::mt19937 rng(20261222);
    for (int32_t rx = 0; rx <= 12; ++rx) {
        for (int32_t ry = 0; ry <= 12; ++ry) {
            for (int32_t rz = 0; rz <= 12; ++rz) {
                for (field kind : {field::noise, field::sphere}) {
                    const int32_t res[3] = {rx, ry, rz};
                    const grid g = make_grid(res, kind, rng);
                    SCOPED_TRACE("resolution " + std::to_string(rx) + " " + std::to_string(ry) +
                                 " " + std::to_string(rz) +
                                 (kind == field::sphere ? " sphere" : " noise") +
                                 (g.surface.flip ? " flipped" : ""));
                    check_against_walk(g);
                    if (HasFatalFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Rows of lattice points on either side of the walk's words of 64 classes.
TEST(VexlSamples, RowsOfAnyLengthAgreeWithTheWalk) {
    std::mt19937 rng(64);
    for (int32_t nz : {63, 64, 65, 127, 128, 129}) {
        const int32_t res[3] = {4, 5, nz};
        for (field kind : {field::noise, field::sphere}) {
            SCOPED_TRACE("rows of " + std::to_string(nz));
            check_against_walk(make_grid(res, kind, rng));
        }
    }
}

// Planes too large for the stream's stack scratch, of both shapes.
TEST(VexlSamples, LargePlanesAgreeWithTheWalk) {
    std::mt19937 rng(7);
    for (const auto &res : {std::vector<int32_t>{3, 70, 70}, std::vector<int32_t>{2, 2, 5000}}) {
        for (field kind : {field::noise, field::sphere}) {
            check_against_walk(make_grid(res.data(), kind, rng));
        }
    }
}

TEST(VexlSamples, RefuseWhatTheyCannotUse) {
    vexl_surface *s = vexl_create();
    ASSERT_NE(s, nullptr);
    s->resolution[0] = s->resolution[1] = s->resolution[2] = 3;
    const std::vector<float> values(27, 1.0f);
    float room[3];
    // clang-format off
    const struct {
        const float *values;
        float *vertices;
        int64_t capacity;
        const char *message;
    } bad[] = {
        {nullptr, room, 1, "vexl_polygonize_samples: values is NULL\n"},
        {values.data(), nullptr, 1, "vexl_polygonize_samples: vertices is NULL with a capacity of 1\n"},
        {values.data(), room, -1, "vexl_polygonize_samples: capacity -1 is negative\n"},
    };
    // clang-format on
    for (const auto &b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexl_polygonize_samples(s, b.values, b.vertices, b.capacity), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), b.message);
    }
    // No room asked for and none given is the way to learn the length.
    EXPECT_EQ(vexl_polygonize_samples(s, values.data(), nullptr, 0), 0);

    vexl_mesh m = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexl_mesh_samples(s, nullptr, &m), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexl_mesh_samples: values is NULL\n");
    vexl_mesh_release(&m);
    vexl_free(s);
}

// ---------------------------------------------------------------------------------------------
// Threads and planes filled on demand

// A field like the demo's: a floor sheet and a few blobs, on -1 .. 1.
grid make_blob_grid(const int32_t res[3]) {
    grid g;
    g.surface = {};
    for (int axis = 0; axis < 3; ++axis) {
        g.surface.resolution[axis] = res[axis];
        g.surface.box_min[axis] = -1.0f;
        g.surface.box_max[axis] = 1.0f;
    }
    g.surface.threshold = 10.0f;
    const double blobs[4][4] = {{0.2, -0.5, 0.1, 0.2},
                                {-0.4, 0.1, 0.3, 0.15},
                                {0.5, 0.4, -0.5, 0.25},
                                {-0.1, -0.8, -0.6, 0.18}};
    float step[3];
    for (int axis = 0; axis < 3; ++axis) {
        step[axis] = static_cast<float>(2.0 / res[axis]);
    }
    float x = -1.0f;
    for (int32_t i = 0; i < res[0]; ++i, x += step[0]) {
        float y = -1.0f;
        for (int32_t j = 0; j < res[1]; ++j, y += step[1]) {
            float z = -1.0f;
            for (int32_t k = 0; k < res[2]; ++k, z += step[2]) {
                double f = 1.0 / (double(y) + 0.95);
                for (const auto &b : blobs) {
                    const double d[3] = {x - b[0], y - b[1], z - b[2]};
                    f += b[3] / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                }
                g.values.push_back(static_cast<float>(f));
            }
        }
    }
    return g;
}

// Hands out the grid's planes and notes which were asked for, and on which threads.
struct plane_filler {
    plane_filler(const grid *of, std::vector<int> planes, int32_t refuse)
        : g(of), asked(std::move(planes)), refuse_at(refuse) {}
    const grid *g;
    std::vector<int> asked;  // per plane
    int32_t refuse_at;
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

int fill_planes(void *user, int32_t first, int32_t count, float *out) {
    plane_filler &f = *static_cast<plane_filler *>(user);
    if (first <= f.refuse_at && f.refuse_at < first + count) {
        return 1;
    }
    const std::size_t plane =
        std::size_t(f.g->surface.resolution[1]) * std::size_t(f.g->surface.resolution[2]);
    for (int32_t p = first; p < first + count; ++p) {
        __atomic_add_fetch(&f.asked[std::size_t(p)], 1, __ATOMIC_RELAXED);
    }
    {
        const std::lock_guard<std::mutex> lock(f.mutex);
        f.threads.insert(std::this_thread::get_id());
    }
    std::memcpy(out, f.g->values.data() + std::size_t(first) * plane,
                std::size_t(count) * plane * sizeof(float));
    return 0;
}

// How a call takes the grid's values: whole, or plane by plane from `filler`.
vexl_samples samples_of(const grid &g, int32_t threads, vexl_pool *pool, plane_filler *filler) {
    vexl_samples how = {};
    how.threads = threads;
    how.pool = pool;
    if (filler) {
        how.fill = fill_planes;
        how.user = filler;
    } else {
        how.values = g.values.data();
    }
    return how;
}

struct extraction {
    std::vector<float> stream;
    std::vector<float> positions;
    std::vector<uint32_t> triangles;
};

extraction extract(const grid &g, int32_t threads, bool filled, std::vector<int> *asked = nullptr,
                   vexl_pool *pool = nullptr) {
    plane_filler filler{&g, std::vector<int>(std::size_t(std::max(g.surface.resolution[0], 0))),
                        -1};
    const vexl_samples how = samples_of(g, threads, pool, filled ? &filler : nullptr);
    extraction out;
    const int64_t n = vexl_extract_stream(&g.surface, &how, nullptr, 0);
    out.stream.resize(std::size_t(3 * std::max<int64_t>(n, 0)));
    EXPECT_EQ(vexl_extract_stream(&g.surface, &how, out.stream.data(), n), n);
    vexl_mesh m = {};
    EXPECT_EQ(vexl_extract_mesh(&g.surface, &how, &m), 0);
    out.positions.assign(m.positions, m.positions + 3 * m.vertex_count);
    out.triangles.assign(m.triangles, m.triangles + 3 * m.triangle_count);
    vexl_mesh_release(&m);
    if (asked) {
        *asked = filler.asked;
    }
    return out;
}

// Grids with room for threads: a threaded call gives each thread at least 131,072 cells and
// each part at least 65,536 (vexl.h), so the first takes 2 threads in 4 parts, the next up to
// 9 threads, and the long one up to 42 in up to 77 parts of nine slabs or so. The rows of the
// one with rows of 128 points fill the walk's words of 64 classes exactly.
const int32_t two_thread_grid[3] = {66, 65, 65};
const int32_t nine_thread_grid[3] = {120, 110, 100};
const int32_t many_thread_grid[3] = {700, 90, 90};
const int32_t full_word_grid[3] = {66, 33, 128};

// N threads, with the values given whole or filled plane by plane, their own or a pool's, make
// what one thread makes: grids of one cell, of one slab, of slab counts that are no multiple
// of the thread count, fewer slabs than threads, and grids large enough for the threads asked
// to run. One pool serves every grid.
TEST(VexlSamples, ThreadsAndFillMakeTheOneThreadResult) {
    vexl_pool *const pool = vexl_pool_create(40);
    ASSERT_NE(pool, nullptr);
    std::mt19937 rng(11);
    // clang-format off
    const std::vector<std::vector<int32_t>> sizes = {
        {2, 2, 2},   {2, 9, 7}, {5, 6, 7}, {12, 11, 10}, {23, 19, 21},
        {two_thread_grid[0], two_thread_grid[1], two_thread_grid[2]},
        {nine_thread_grid[0], nine_thread_grid[1], nine_thread_grid[2]},
        {many_thread_grid[0], many_thread_grid[1], many_thread_grid[2]},
        {full_word_grid[0], full_word_grid[1], full_word_grid[2]}};
    // clang-format on
    for (const std::vector<int32_t> &res : sizes) {
        // The walk through callbacks on the small grids; the blob field on every grid, the
        // noise (NaN, infinities, values at the threshold) on the small ones, the sphere (in a
        // box turned about, flipped or not, as the noise) also on two threads.
        const bool threaded = res[0] >= two_thread_grid[0];
        const bool two = res[0] == two_thread_grid[0];
        for (int kind : !threaded ? std::vector<int>{0, 1, 2}
                        : two     ? std::vector<int>{0, 2}
                                  : std::vector<int>{0}) {
            const grid g =
                kind == 0 ? make_blob_grid(res.data())
                          : make_grid(res.data(), kind == 1 ? field::noise : field::sphere, rng);
            const extraction one = extract(g, 1, false);
            if (!threaded) {
                ASSERT_TRUE(same_floats(walk(g).stream, one.stream.data(), one.stream.size()));
            }
            // On the two-thread grid every count from 2 on runs 2 threads: 2 and 40 stand for them.
            for (int32_t threads :
                 two ? std::vector<int32_t>{2, 40} : std::vector<int32_t>{1, 2, 3, 7, 40}) {
                for (int form = 0; form < 4; ++form) {
                    const bool filled = form & 1;
                    const bool pooled = form & 2;
                    SCOPED_TRACE("resolution " + std::to_string(res[0]) + " " +
                                 std::to_string(res[1]) + " " + std::to_string(res[2]) + " field " +
                                 std::to_string(kind) + ", " + std::to_string(threads) +
                                 " threads" + (filled ? ", filled" : "") +
                                 (pooled ? ", pooled" : ""));
                    std::vector<int> asked;
                    const extraction n =
                        extract(g, threads, filled, &asked, pooled ? pool : nullptr);
                    EXPECT_TRUE(same_floats(one.stream, n.stream.data(), n.stream.size()));
                    EXPECT_TRUE(same_floats(one.positions, n.positions.data(), n.positions.size()));
                    EXPECT_EQ(one.triangles, n.triangles);
                    if (filled) {
                        // Three calls: each asks for every plane once on one thread, and
                        // once more with threads where two parts meet.
                        for (std::size_t p = 0; p < asked.size(); ++p) {
                            EXPECT_GE(asked[p], 3) << "plane " << p;
                            EXPECT_LE(asked[p], threads == 1 ? 3 : 6) << "plane " << p;
                        }
                    }
                    if (HasFailure()) {
                        vexl_pool_destroy(pool);
                        return;
                    }
                }
            }
        }
    }
    vexl_pool_destroy(pool);
}

// The fill function fails on one of the call's threads, its own or a pool's, and the pool
// serves the next call as before.
TEST(VexlSamples, AFailedFillFailsTheCallOnce) {
    const grid g = make_blob_grid(nine_thread_grid);
    vexl_pool *const pool = vexl_pool_create(4);
    ASSERT_NE(pool, nullptr);
    for (int form = 0; form < 3; ++form) {
        const int32_t threads = form == 0 ? 1 : 4;
        plane_filler filler{&g, std::vector<int>(std::size_t(nine_thread_grid[0])), 17};
        vexl_samples how = {};
        how.fill = fill_planes;
        how.user = &filler;
        how.threads = threads;
        how.pool = form == 2 ? pool : nullptr;
        vexl_mesh m = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexl_extract_mesh(&g.surface, &how, &m), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vexl_extract_mesh: the fill function failed for x-plane 17\n");
        EXPECT_EQ(m.vertex_count, 0);
        EXPECT_EQ(m.triangle_count, 0);
        vexl_mesh_release(&m);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexl_extract_stream(&g.surface, &how, nullptr, 0), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vexl_extract_stream: the fill function failed for x-plane 17\n");
    }
    const extraction alone = extract(g, 1, false);
    const extraction pooled = extract(g, 4, true, nullptr, pool);
    EXPECT_TRUE(same_floats(alone.stream, pooled.stream.data(), pooled.stream.size()));
    EXPECT_EQ(alone.triangles, pooled.triangles);
    vexl_pool_destroy(pool);
    vexl_samples none = {};
    vexl_mesh m = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexl_extract_mesh(&g.surface, &none, &m), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexl_extract_mesh: values is NULL\n");
}

// What the program's functions saw of a call: the counts when it was sized, and each range of
// the mesh it was given. Each range's vertices are moved and its triangles wound the other way
// there, so that the mesh the call leaves shows whether the library wrote any of them after.
struct mesh_watch {
    std::mutex mutex;
    int sized = 0;
    int64_t sized_vertices = -1;
    int64_t sized_triangles = -1;
    bool made_before_sized = false;
    std::vector<vexl_mesh_range> ranges;
    int refuse = 0;  // 1: sized fails, 2: made fails
};

int watch_sized(void *user, const vexl_mesh *m) {
    mesh_watch &w = *static_cast<mesh_watch *>(user);
    const std::lock_guard<std::mutex> lock(w.mutex);
    ++w.sized;
    w.sized_vertices = m->vertex_count;
    w.sized_triangles = m->triangle_count;
    return w.refuse == 1 || m->vertex_room < m->vertex_count ||
           m->triangle_room < m->triangle_count;
}

int watch_made(void *user, const vexl_mesh *m, const vexl_mesh_range *range) {
    mesh_watch &w = *static_cast<mesh_watch *>(user);
    for (int64_t v = range->first_vertex; v < range->first_vertex + range->vertex_count; ++v) {
        m->positions[3 * v] += 1000.0f;
    }
    for (int64_t t = range->first_triangle; t < range->first_triangle + range->triangle_count;
         ++t) {
        std::swap(m->triangles[3 * t + 1], m->triangles[3 * t + 2]);
    }
    const std::lock_guard<std::mutex> lock(w.mutex);
    w.made_before_sized |= w.sized == 0;
    w.ranges.push_back(*range);
    return w.refuse == 2;
}

// Whether ranges, in some order, hold numbers 0 .. count - 1 once each.
template <class First, class Count>
bool tile(std::vector<vexl_mesh_range> ranges, int64_t count, First first, Count length) {
    std::sort(
        ranges.begin(), ranges.end(),
        [&](const vexl_mesh_range &a, const vexl_mesh_range &b) { return first(a) < first(b); });
    int64_t next = 0;
    for (const vexl_mesh_range &r : ranges) {
        if (first(r) != next) {
            return false;
        }
        next += length(r);
    }
    return next == count;
}

// The functions are called for the whole mesh, once sized and then range by range, each
// range's positions and triangles final when it is given: on one thread and on several, the
// values whole or filled, the call's own threads or a pool's. A grid without cells is sized
// and given no range.
TEST(VexlSamples, TheMeshFunctionsSeeEveryRangeOnceAndFinal) {
    vexl_pool *const pool = vexl_pool_create(40);
    ASSERT_NE(pool, nullptr);
    const int32_t no_cells[3] = {1, 20, 20};
    const int32_t small[3] = {23, 19, 21};
    for (const int32_t *res : {no_cells, small, nine_thread_grid, many_thread_grid}) {
        const grid g = make_blob_grid(res);
        const extraction one = extract(g, 1, false);
        std::vector<float> moved = one.positions;
        for (std::size_t v = 0; v < moved.size(); v += 3) {
            moved[v] += 1000.0f;
        }
        std::vector<uint32_t> turned = one.triangles;
        for (std::size_t t = 0; t < turned.size(); t += 3) {
            std::swap(turned[t + 1], turned[t + 2]);
        }
        for (int32_t threads : {1, 3, 40}) {
            for (int form = 0; form < 4; ++form) {
                const bool filled = form & 1;
                const bool pooled = form & 2;
                SCOPED_TRACE("resolution " + std::to_string(res[0]) + ", " +
                             std::to_string(threads) + " threads" + (filled ? ", filled" : "") +
                             (pooled ? ", pooled" : ""));
                plane_filler filler{&g, std::vector<int>(std::size_t(res[0])), -1};
                const vexl_samples how =
                    samples_of(g, threads, pooled ? pool : nullptr, filled ? &filler : nullptr);
                mesh_watch watch;
                const vexl_mesh_funcs funcs = {watch_sized, watch_made, &watch};
                vexl_mesh m = {};
                ASSERT_EQ(vexl_extract_mesh_with(&g.surface, &how, &m, &funcs), 0);
                EXPECT_EQ(watch.sized, 1);
                EXPECT_FALSE(watch.made_before_sized);
                EXPECT_EQ(watch.sized_vertices, m.vertex_count);
                EXPECT_EQ(watch.sized_triangles, m.triangle_count);
                EXPECT_TRUE(same_floats(moved, m.positions, std::size_t(3 * m.vertex_count)));
                EXPECT_EQ(turned,
                          std::vector<uint32_t>(m.triangles, m.triangles + 3 * m.triangle_count));
                EXPECT_TRUE(tile(
                    watch.ranges, m.vertex_count,
                    [](const vexl_mesh_range &r) { return r.first_vertex; },
                    [](const vexl_mesh_range &r) { return r.vertex_count; }));
                EXPECT_TRUE(tile(
                    watch.ranges, m.triangle_count,
                    [](const vexl_mesh_range &r) { return r.first_triangle; },
                    [](const vexl_mesh_range &r) { return r.triangle_count; }));
                for (const vexl_mesh_range &r : watch.ranges) {
                    EXPECT_GT(r.vertex_count + r.triangle_count, 0);
                }
                if (threads == 1 && res != no_cells) {
                    EXPECT_EQ(watch.ranges.size(), 1u);
                }
                vexl_mesh_release(&m);
                if (HasFailure()) {
                    vexl_pool_destroy(pool);
                    return;
                }
            }
        }
    }
    vexl_pool_destroy(pool);
}

// A function that fails fails the call once, leaving the mesh empty; a failed sizing gives no
// range.
TEST(VexlSamples, AFailedMeshFunctionFailsTheCallOnce) {
    const grid g = make_blob_grid(nine_thread_grid);
    vexl_pool *const pool = vexl_pool_create(4);
    ASSERT_NE(pool, nullptr);
    for (int refuse : {1, 2}) {
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE((refuse == 1 ? "sized fails, " : "made fails, ") +
                         std::to_string(threads) + " threads");
            vexl_samples how = {};
            how.values = g.values.data();
            how.threads = threads;
            how.pool = pool;
            mesh_watch watch;
            watch.refuse = refuse;
            const vexl_mesh_funcs funcs = {watch_sized, watch_made, &watch};
            vexl_mesh m = {};
            testing::internal::CaptureStderr();
            EXPECT_EQ(vexl_extract_mesh_with(&g.surface, &how, &m, &funcs), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      refuse == 1 ? "vexl_extract_mesh_with: the sized function failed\n"
                                  : "vexl_extract_mesh_with: the made function failed\n");
            EXPECT_EQ(m.vertex_count, 0);
            EXPECT_EQ(m.triangle_count, 0);
            if (refuse == 1) {
                EXPECT_TRUE(watch.ranges.empty());
            }
            vexl_mesh_release(&m);
        }
    }
    vexl_pool_destroy(pool);
}

// A threaded call gives each thread at least 131,072 cells: a smaller grid is walked on the
// caller's thread alone, each plane asked for once, and a larger one on no more threads than
// its cells allow, the call's own or a pool's. Nor is a part under 65,536 cells: the plane two
// parts meet at is asked for by each, and between two such planes lie at least that many.
TEST(VexlSamples, SmallGridsTakeFewerThreads) {
    struct use {
        int32_t res[3];
        int32_t asked;
        std::size_t most;
    };
    const use uses[] = {
        {{50, 50, 50}, 40, 1},     // 117,649 cells
        {{130, 33, 33}, 8, 1},     // 132,096
        {{65, 65, 65}, 40, 2},     // 262,144
        {{120, 110, 100}, 40, 9},  // 1,284,129
        {{120, 110, 100}, 3, 3},
    };
    vexl_pool *const pool = vexl_pool_create(40);
    ASSERT_NE(pool, nullptr);
    for (const use &u : uses) {
        const grid g = make_blob_grid(u.res);
        for (const bool pooled : {false, true}) {
            SCOPED_TRACE("resolution " + std::to_string(u.res[0]) + " " + std::to_string(u.res[1]) +
                         " " + std::to_string(u.res[2]) + ", " + std::to_string(u.asked) +
                         " threads" + (pooled ? ", pooled" : ""));
            plane_filler filler{&g, std::vector<int>(std::size_t(u.res[0])), -1};
            vexl_samples how = {};
            how.fill = fill_planes;
            how.user = &filler;
            how.threads = u.asked;
            how.pool = pooled ? pool : nullptr;
            vexl_mesh m = {};
            EXPECT_EQ(vexl_extract_mesh(&g.surface, &how, &m), 0);
            vexl_mesh_release(&m);
            EXPECT_LE(filler.threads.size(), u.most);
            if (u.most == 1) {
                EXPECT_EQ(filler.threads, std::set<std::thread::id>{std::this_thread::get_id()});
                EXPECT_EQ(filler.asked, std::vector<int>(filler.asked.size(), 1));
            }
            const int64_t slab_cells = int64_t{u.res[1] - 1} * (u.res[2] - 1);
            int32_t part_start = 0;
            for (int32_t p = 1; p < u.res[0]; ++p) {
                if (p + 1 < u.res[0] && filler.asked[std::size_t(p)] == 1) {
                    continue;
                }
                EXPECT_GE((p - part_start) * slab_cells, 65536)
                    << "slabs " << part_start << " to " << p;
                part_start = p;
            }
        }
    }
    vexl_pool_destroy(pool);
}

// Threads that cannot be started (here the address space has no room for their stacks)
// leave their share to the caller's thread, which still makes the one-thread result. In a
// child process, which alone has the limit and which an alarm ends should the call wait for
// a thread that never came.
TEST(VexlSamples, ThreadsThatCannotStartLeaveTheirShare) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    const grid g = make_blob_grid(nine_thread_grid);
    const extraction one = extract(g, 1, false);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        // Room for the call's arrays, none for a thread's stack: new threads ask for stacks
        // larger than the room, and larger than the stacks of the threads before, which the
        // C library keeps for reuse.
        pthread_attr_t big_stacks;
        if (pthread_attr_init(&big_stacks) != 0 ||
            pthread_attr_setstacksize(&big_stacks, 64 << 20) != 0 ||
            pthread_setattr_default_np(&big_stacks) != 0) {
            _exit(3);
        }
        long mapped_pages = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &mapped_pages) != 1) {
                mapped_pages = 0;
            }
            std::fclose(statm);
        }
        rlimit limit;
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(mapped_pages) * sysconf(_SC_PAGESIZE) + (16 << 20);
        if (mapped_pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        try {
            std::thread([] {}).join();
            _exit(2);
        } catch (const std::system_error &) {
        }
        const extraction n = extract(g, 8, false);
        _exit(same_floats(one.stream, n.stream.data(), n.stream.size()) &&
                      same_floats(one.positions, n.positions.data(), n.positions.size()) &&
                      one.triangles == n.triangles
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the call hung or crashed: signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not set the stack size or the address-space limit";
    EXPECT_NE(WEXITSTATUS(status), 2) << "a thread could still be started under the limit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the result differs from one thread's";
#endif
}

// A pooled call is done once its work is: a pool thread held back by the system while the call
// runs (here parked in a signal handler) is not waited for, the caller walks every part, and
// the thread, once let go, finds the call over and the pool can be destroyed.
TEST(VexlSamples, APoolCallDoesNotWaitForAThreadHeldBack) {
    const grid g = make_blob_grid(two_thread_grid);
    const extraction one = extract(g, 1, false);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        static int held[2];
        struct sigaction hold = {};
        hold.sa_handler = [](int) {
            char go = 0;
            while (read(held[0], &go, 1) < 0 && errno == EINTR) {
            }
        };
        vexl_pool *const pool = vexl_pool_create(2);
        if (pipe(held) != 0 || sigaction(SIGUSR1, &hold, nullptr) != 0 || !pool) {
            _exit(3);
        }
        struct seat_thread {
            pthread_t thread;
            long id;
        } seat = {};
        vexl_pool_run(
            pool, 2,
            [](void *user, int32_t w) {
                if (w == 1) {
                    *static_cast<seat_thread *>(user) = {pthread_self(), syscall(SYS_gettid)};
                }
            },
            &seat);
        // Held back only once it waits for the next call, not while it holds the pool's locks.
        const std::string stat = "/proc/self/task/" + std::to_string(seat.id) + "/stat";
        for (char state = 0; state != 'S';
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            if (FILE *f = std::fopen(stat.c_str(), "r")) {
                char line[512] = {};
                const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
                std::fclose(f);
                const char *close = std::strrchr(line, ')');
                state = close && close + 2 < line + n ? close[2] : 0;
            }
        }
        if (pthread_kill(seat.thread, SIGUSR1) != 0) {
            _exit(3);
        }
        const extraction n = extract(g, 2, false, nullptr, pool);
        const bool same = same_floats(one.stream, n.stream.data(), n.stream.size()) &&
                          same_floats(one.positions, n.positions.data(), n.positions.size()) &&
                          one.triangles == n.triangles;
        if (write(held[1], "g", 1) != 1) {
            _exit(3);
        }
        vexl_pool_destroy(pool);
        _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "the call waited for the held thread: signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not hold the pool's thread back";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the result differs from one thread's";
}

// A pool's threads wait without spinning: an idle pool, used once or never, takes no CPU time
// while it waits, and goes away when it is destroyed idle. (Spinning threads would take the
// whole wait on each of them.)
TEST(VexlSamples, AnIdlePoolCostsNothing) {
    const grid g = make_blob_grid(nine_thread_grid);
    for (bool used : {false, true}) {
        vexl_pool *const pool = vexl_pool_create(8);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(vexl_pool_threads(pool), 8);
        if (used) {
            extract(g, 8, false, nullptr, pool);
        }
        rusage before = {}, after = {};
        getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        getrusage(RUSAGE_SELF, &after);
        const auto micros = [](const rusage &u) {
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
                   u.ru_stime.tv_usec;
        };
        EXPECT_LT(micros(after) - micros(before), 50000) << (used ? "after a call" : "never used");
        vexl_pool_destroy(pool);
    }
    vexl_pool_destroy(nullptr);
}

// A program's own work on a pool's threads: each w once, w = 0 on the calling thread, as many
// as asked up to the pool's threads.
TEST(VexlSamples, APoolRunsTheProgramsWork) {
    struct seen {
        std::atomic<int> calls[8];
        std::thread::id first;
    };
    vexl_pool *const pool = vexl_pool_create(4);
    ASSERT_NE(pool, nullptr);
    const int32_t cases[][2] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {10, 4}};
    for (const auto &c : cases) {
        seen s = {};
        const auto work = [](void *user, int32_t w) {
            seen &mine = *static_cast<seen *>(user);
            ++mine.calls[w];
            if (w == 0) {
                mine.first = std::this_thread::get_id();
            }
        };
        EXPECT_EQ(vexl_pool_run(pool, c[0], work, &s), c[1]) << c[0] << " threads";
        for (int w = 0; w < 8; ++w) {
            EXPECT_EQ(s.calls[w], w < c[1] ? 1 : 0) << c[0] << " threads, w " << w;
        }
        EXPECT_EQ(s.first, std::this_thread::get_id());
    }
    vexl_pool_destroy(pool);
}

// The CPUs a caller may use are its affinity mask's, however many the machine has: a thread
// held to one CPU, to two, and to all the process had.
TEST(VexlSamples, CpusAllowedFollowTheAffinityMask) {
    cpu_set_t everything;
    ASSERT_EQ(sched_getaffinity(0, sizeof everything, &everything), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &everything)) {
            cpus.push_back(cpu);
        }
    }
    EXPECT_EQ(vexl_cpus_allowed(), static_cast<int>(cpus.size()));
    for (std::size_t held : {std::size_t(1), std::size_t(2), cpus.size()}) {
        if (held > cpus.size()) {
            continue;
        }
        int seen = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t c = 0; c < held; ++c) {
                CPU_SET(cpus[c], &some);
            }
            if (pthread_setaffinity_np(pthread_self(), sizeof some, &some) == 0) {
                seen = vexl_cpus_allowed();
            }
        }).join();
        EXPECT_EQ(seen, static_cast<int>(held));
    }
}

}  // namespace
