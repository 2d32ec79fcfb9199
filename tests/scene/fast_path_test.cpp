// The frame's fast paths against the literal frame (reference/literal_frame), bit for bit, on every
// vector unit this processor has: the grid refill, the field along a row of any lattice, the
// normals with and without the frame's cache, the polygonizer walk's callback stream, and whole
// frames of the demo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "reference/literal_frame.h"
#include "field/blob_fixture.h"
#include "heap_scene.h"
#include "polygonizer/vexl.h"
#include "field/field.h"
#include "field/field_paths.h"
#include "scene/scene.h"

namespace {

constexpr float frame_times[] = {0.0f, 2.5f, 7.25f};

std::vector<simd_path> supported_paths() {
    std::vector<simd_path> paths;
    for (int p = 0; p < simd_path_count; ++p) {
        const simd_path path = static_cast<simd_path>(p);
        if (simd_path_supported(path)) paths.push_back(path);
    }
    return paths;
}

bool same_bits(const field_vector &a, const field_vector &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

blob_list demo_blobs(float t, float rise) {
    blob_list blobs = make_blobs(10);
    move_blobs(blobs, t, rise);
    return blobs;
}

// Blob lists beside the demo's: none, a blob on a lattice point (its own sample is capped),
// blobs below the floor, and more blobs than the refill takes in one pass.
std::vector<blob_list> odd_blob_lists() {
    std::vector<blob_list> lists;
    lists.push_back({});
    lists.push_back({make_blob(0.2f, -0.4f, 0.6f, 0.2f), make_blob(0.1f, 0.3f, -0.2f, 0.15f)});
    lists.push_back({make_blob(0.0f, -1.5f, 0.0f, 0.25f), make_blob(0.3f, -0.99f, -0.3f, 0.2f)});
    blob_list many = make_blobs(37);
    move_blobs(many, 3.0f, 0.9f);
    lists.push_back(many);
    return lists;
}

TEST(FastPaths, TheMachineHasTheBaselinePaths) {
    EXPECT_TRUE(simd_path_supported(simd_path::scalar));
    EXPECT_TRUE(simd_path_supported(best_simd_path()));
    EXPECT_STREQ(simd_path_name(simd_path::avx512), "avx512");
#if defined(__x86_64__)
    EXPECT_TRUE(simd_path_supported(simd_path::sse2));
    EXPECT_NE(best_simd_path(), simd_path::scalar);
#endif
    std::printf("vector paths on this machine:");
    for (simd_path path : supported_paths()) std::printf(" %s", simd_path_name(path));
    std::printf("\n");
}

TEST(FastPaths, RefillGivesTheLiteralGrid) {
    std::vector<blob_list> lists = odd_blob_lists();
    for (float t : frame_times) lists.push_back(demo_blobs(t, 1.0f));
    lists.push_back(demo_blobs(5.5f, 0.0f));
    auto expected = std::make_unique<field_grid>();
    auto actual = std::make_unique<field_grid>();
    for (size_t n = 0; n < lists.size(); ++n) {
        literal::fill_field_grid(*expected, lists[n]);
        for (simd_path path : supported_paths()) {
            SCOPED_TRACE(testing::Message() << "list " << n << ", " << simd_path_name(path));
            std::memset(actual.get(), 0xff, sizeof(field_grid));
            fill_field_grid(*actual, lists[n], path);
            ASSERT_EQ(std::memcmp(actual.get(), expected.get(), sizeof(field_grid)), 0);
        }
    }
}

std::vector<field_vector> normals_of(const blob_list &blobs,
                                     const std::vector<field_vector> &points, simd_path path) {
    std::vector<field_vector> normals(points.size());
    field_normals(blobs, points.data(), points.size(), normals.data(), path);
    return normals;
}

// Points of every kind a probe can meet: beside blobs, at a blob's centre (a probe within
// 0.001 of it is capped), at and below the floor (a probe at y - 0.04 below it is capped),
// where no blob reaches (the gradient vanishes and the normal points up), far outside, and
// not numbers at all. Every count from one up, so that each short last batch is padded.
TEST(FastPaths, NormalsGiveTheLiteralNormal) {
    const blob_list blobs = demo_blobs(2.5f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // clang-format off
    std::vector<field_vector> points = {
        {0.25f, -0.5f, 0.125f}, {-0.3f, 0.1f, 0.4f}, {0.0f, -0.8f, 0.0f}, {0.5f, 0.5f, -0.5f},
        {-0.97f, 0.67f, -0.48f}, {-0.52f, 0.09f, -0.26f}, {0.3f, -0.91f, 0.2f},
        {0.1f, -0.95f, 0.1f}, {0.1f, -1.5f, 0.1f}, {7.0f, 3.0f, -9.0f}, {1e30f, 0.0f, 0.0f},
        {std::nanf(""), 0.2f, 0.1f}, {0.1f, inf, 0.3f}, {-0.0f, 0.0f, -0.0f},
    };
    // clang-format on
    const blob &b = blobs[3];
    points.push_back({b.pos[0], b.pos[1], b.pos[2]});
    points.push_back({b.pos[0] + 0.04f, b.pos[1], b.pos[2]});
    points.push_back({b.pos[0], b.pos[1] - 0.0405f, b.pos[2]});
    std::vector<blob_list> lists = odd_blob_lists();
    lists.push_back(blobs);
    for (const blob_list &list : lists) {
        std::vector<field_vector> expected;
        for (const field_vector &p : points)
            expected.push_back(literal::field_normal(list, p.x, p.y, p.z));
        for (simd_path path : supported_paths()) {
            for (size_t count = 1; count <= points.size(); ++count) {
                const std::vector<field_vector> first(points.begin(), points.begin() + count);
                const std::vector<field_vector> got = normals_of(list, first, path);
                for (size_t i = 0; i < count; ++i) {
                    ASSERT_TRUE(same_bits(got[i], expected[i]))
                        << simd_path_name(path) << ", " << list.size() << " blobs, point " << i
                        << " of " << count;
                }
            }
        }
        // The exact scalar form agrees too.
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_TRUE(
                same_bits(field_normal(list, points[i].x, points[i].y, points[i].z), expected[i]));
        }
    }
}

// Rows of every length up to a few vectors' worth, so that every short last group is met, over
// points beside, at and below blobs and the floor, far away and not numbers.
TEST(FastPaths, RowsGiveTheLiteralField) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<blob_list> lists = odd_blob_lists();
    lists.push_back(demo_blobs(2.5f, 1.0f));
    const float rows[][2] = {
        {0.25f, -0.5f}, {-0.97f, -0.95f}, {0.1f, -1.5f}, {7.0f, 3.0f}, {std::nanf(""), 0.2f}};
    std::vector<float> z;
    for (int k = 0; k < 57; ++k) z.push_back(-1.0f + 0.035f * static_cast<float>(k));
    z[5] = inf;
    z[11] = std::nanf("");
    z[17] = -0.0f;
    z[23] = 1e30f;
    for (const blob_list &list : lists) {
        if (!list.empty()) z[29] = list[0].pos[2];  // with x and y of the blob: its capped centre
        for (const auto &xy : rows) {
            for (simd_path path : supported_paths()) {
                for (std::size_t count = 1; count <= z.size(); count += count < 20 ? 1 : 9) {
                    std::vector<float> got(count);
                    field_row(list, xy[0], xy[1], z.data(), count, got.data(), path);
                    for (std::size_t k = 0; k < count; ++k) {
                        const float want = literal::eval_field(list, xy[0], xy[1], z[k]);
                        ASSERT_EQ(std::memcmp(&got[k], &want, sizeof want), 0)
                            << simd_path_name(path) << ", " << list.size() << " blobs, point " << k
                            << " of " << count;
                    }
                }
            }
        }
    }
    // A blob's own centre, capped.
    const blob_list one = {make_blob(0.2f, -0.4f, 0.6f, 0.2f)};
    for (simd_path path : supported_paths()) {
        float got = 0.0f;
        field_row(one, 0.2f, -0.4f, &one[0].pos[2], 1, &got, path);
        const float want = literal::eval_field(one, 0.2f, -0.4f, 0.6f);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << simd_path_name(path);
    }
}

field_vector cached_normal(normal_cache &cache, const blob_list &blobs, float x, float y, float z,
                           simd_path path) {
    const field_vector position = {x, y, z};
    field_vector normal;
    cached_field_normals(cache, blobs, &position, 1, &normal, path);
    return normal;
}

// A cache holds each position's normal until it is reset; a reset forgets every entry, also
// after the stamps have come round; positions repeated within one call share their entry;
// with more positions than slots, every position still gets its own normal, and the newest
// stays.
TEST(FastPaths, NormalCacheRemembersUntilReset) {
    const blob_list first = demo_blobs(1.0f, 1.0f);
    const blob_list second = demo_blobs(4.0f, 1.0f);
    const simd_path path = best_simd_path();
    normal_cache cache;
    reset_normal_cache(cache);
    const float x = 0.1f, y = -0.2f, z = 0.3f;
    const field_vector n1 = cached_normal(cache, first, x, y, z, path);
    EXPECT_TRUE(same_bits(n1, literal::field_normal(first, x, y, z)));
    // Until the reset, the position keeps the normal of the blobs it was computed with.
    EXPECT_TRUE(same_bits(cached_normal(cache, second, x, y, z, path), n1));
    reset_normal_cache(cache);
    EXPECT_TRUE(same_bits(cached_normal(cache, second, x, y, z, path),
                          literal::field_normal(second, x, y, z)));
    // -0 and 0 are different keys, with the normals of their own probes.
    EXPECT_TRUE(same_bits(cached_normal(cache, second, -0.0f, y, z, path),
                          literal::field_normal(second, -0.0f, y, z)));

    cache.stamp = std::numeric_limits<uint32_t>::max();
    reset_normal_cache(cache);
    EXPECT_EQ(cache.stamp, 1u);
    EXPECT_TRUE(same_bits(cached_normal(cache, first, x, y, z, path),
                          literal::field_normal(first, x, y, z)));

    reset_normal_cache(cache);
    const std::vector<field_vector> repeats = {{x, y, z}, {0.4f, y, z},        {x, y, z},
                                               {x, y, z}, {0.5f, -0.5f, 0.5f}, {0.4f, y, z}};
    std::vector<field_vector> normals(repeats.size());
    cached_field_normals(cache, first, repeats.data(), repeats.size(), normals.data(), path);
    EXPECT_EQ(cache.positions.size(), 3u);
    for (size_t i = 0; i < repeats.size(); ++i) {
        EXPECT_TRUE(same_bits(
            normals[i], literal::field_normal(first, repeats[i].x, repeats[i].y, repeats[i].z)))
            << i;
    }

    reset_normal_cache(cache);
    constexpr int count = static_cast<int>(normal_cache::set_count * 2 * 3);
    auto px = [](int n) {
        return -1.0f + 2.0f * static_cast<float>(n) / static_cast<float>(count);
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < count; ++n) {
            const field_vector got = cached_normal(cache, first, px(n), y, z, simd_path::scalar);
            if (n % 97 == 0) {
                ASSERT_TRUE(same_bits(got, literal::field_normal(first, px(n), y, z))) << n;
            }
        }
    }
    const float last = px(count - 1);
    EXPECT_TRUE(same_bits(cached_normal(cache, second, last, y, z, path),
                          literal::field_normal(first, last, y, z)));
}

// The lookup's branch-free index reads the literal sample for floats of every kind: a sweep
// over the bit patterns (negative and positive, huge, tiny, infinite, NaN) on each axis, and
// the walk's own corners.
TEST(FastPaths, LookupReadsTheLiteralSample) {
    auto grid = std::make_unique<field_grid>();
    float *samples = &grid->samples[0][0][0];
    for (int n = 0; n < field_samples * field_samples * field_samples; ++n) {
        samples[n] = static_cast<float>(n);
    }
    auto expect_literal = [&](float x, float y, float z) {
        const float expected = literal::lookup_field_grid(*grid, x, y, z);
        ASSERT_EQ(lookup_field_grid(*grid, x, y, z), expected) << x << " " << y << " " << z;
    };
    const float w = 0.3f;
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) {
        float v;
        const uint32_t b = static_cast<uint32_t>(bits);
        std::memcpy(&v, &b, sizeof v);
        expect_literal(v, w, -w);
        expect_literal(w, v, -w);
        expect_literal(-w, w, v);
    }
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              -0.0f,
                              0.0f,
                              -1.0f,
                              1.0f};
    for (float v : specials) expect_literal(v, v, v);
    // The walk's corners, and the floats just beside them.
    float c = -1.0f;
    for (int n = 0; n < field_samples; ++n, c = c + 0.04f) {
        for (float v : {c, std::nextafter(c, -2.0f), std::nextafter(c, 2.0f)}) {
            expect_literal(v, c, -1.0f);
            expect_literal(0.96000034f, v, c);
            expect_literal(c, 0.5f, v);
        }
    }
}

// Every callback call of a walk, in order: what it was called with and, for eval_func, what
// it returned.
struct walk_call {
    int kind;  // 0 eval, 1 normal, 2 vertex
    float a, b, c;
};
std::vector<walk_call> *walk_calls = nullptr;
const field_grid *walk_grid = nullptr;

float record_eval(float x, float y, float z) {
    const float v = literal::lookup_field_grid(*walk_grid, x, y, z);
    walk_calls->push_back({0, x, y, z});
    return v;
}
void record_normal(float x, float y, float z) { walk_calls->push_back({1, x, y, z}); }
void record_vertex(float x, float y, float z) { walk_calls->push_back({2, x, y, z}); }

// The polygonizer's walk makes exactly the literal walk's calls: eight corners per cell in the
// same order and with the same arguments, then the same normals and vertices; with and
// without flip and normal_func, on a demo grid and on a coarse one.
TEST(FastPaths, WalkMakesTheLiteralCallbackCalls) {
    auto grid = std::make_unique<field_grid>();
    literal::fill_field_grid(*grid, demo_blobs(2.5f, 1.0f));
    walk_grid = grid.get();
    struct walk_case {
        int resolution;
        bool flip;
        bool normals;
    };
    const walk_case cases[] = {
        {50, false, false}, {50, true, false}, {17, false, true}, {17, true, true}};
    for (const walk_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.resolution << " flip " << c.flip << " normals " << c.normals);
        vexl_surface *s = vexl_create();
        ASSERT_NE(s, nullptr);
        for (int axis = 0; axis < 3; ++axis) s->resolution[axis] = c.resolution;
        s->threshold = 10.0f;
        s->flip = c.flip;
        s->eval_func = record_eval;
        s->vertex_func = record_vertex;
        s->normal_func = c.normals ? record_normal : nullptr;
        std::vector<walk_call> fast, plain;
        walk_calls = &fast;
        EXPECT_EQ(vexl_polygonize(s), 0);
        walk_calls = &plain;
        EXPECT_EQ(literal::polygonize(s), 0);
        vexl_free(s);
        const size_t cells =
            static_cast<size_t>(c.resolution - 1) * (c.resolution - 1) * (c.resolution - 1);
        ASSERT_GE(fast.size(), 8 * cells);
        ASSERT_EQ(fast.size(), plain.size());
        EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(walk_call)), 0);
    }
    walk_calls = nullptr;
}

// What the scene draws, as the literal frame records it.
void record_scene_frame(const scene &s, frame_record &record) {
    record.vertices.clear();
    for (size_t i = 0; i < s.vertices.size(); ++i) {
        const field_vector &v = s.vertices[i];
        record.vertices.push_back({s.normals[i], {v.x, v.y, v.z}});
    }
}

bool same_frame(const frame_record &a, const frame_record &b) {
    return a.vertices.size() == b.vertices.size() &&
           std::memcmp(a.vertices.data(), b.vertices.data(),
                       a.vertices.size() * sizeof(emitted_vertex)) == 0;
}

// Whole frames: the scene's grid, and the vertices and normals it draws, against the literal
// frame: the same 125,000 samples, the same vertices and normals in the same order, on every
// vector path, the normals also through a cache that has seen the frame already.
TEST(FastPaths, SceneFrameIsTheLiteralFrame) {
    heap_scene scene_at;
    ASSERT_TRUE(scene_at.start());
    scene &s = scene_at.s;

    auto frame = std::make_unique<literal_frame>();
    frame_record expected, actual;
    for (float t : frame_times) {
        frame->blobs = demo_blobs(t, 1.0f);
        literal::fill_field_grid(frame->grid, frame->blobs);
        literal_walk(*frame, expected);
        ASSERT_GT(expected.vertices.size(), 30000u);
        for (simd_path path : supported_paths()) {
            SCOPED_TRACE(testing::Message() << "t " << t << ", " << simd_path_name(path));
            s.field_path = path;
            update_surface(s, t, 1.0f);
            ASSERT_EQ(std::memcmp(&s.grid, &frame->grid, sizeof(field_grid)), 0);
            record_scene_frame(s, actual);
            EXPECT_TRUE(same_frame(actual, expected));
            compute_surface_normals(s);
            record_scene_frame(s, actual);
            EXPECT_TRUE(same_frame(actual, expected));
        }
    }
}

}  // namespace
