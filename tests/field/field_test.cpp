// The blobs and the density field, without OpenGL. Expected values marked "independent" were
// computed apart from this code (double arithmetic, rounded to float at each stored value, with
// the same C library's sin and cos) and are compared bit for bit.
#include "field/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "blob_fixture.h"

namespace {

struct blob_values {
    float radius, strength, phase;
};

// Independent: the C standard's example generator seeded with 1, three draws per blob.
constexpr blob_values expected_blobs[10] = {
    {0.478467673f, 0.167572558f, 1.93920267f}, {0.483632922f, 0.244763017f, 1.07899666f},
    {0.525557697f, 0.17264168f, 3.10870695f},  {0.381174654f, 0.158389539f, 2.4481163f},
    {0.41930753f, 0.186805323f, 6.17925501f},  {0.483846545f, 0.226567894f, 4.06191349f},
    {0.541785955f, 0.228023618f, 5.17082357f}, {0.387980282f, 0.21254769f, 1.97716987f},
    {0.436725974f, 0.241720334f, 3.26575303f}, {0.450291455f, 0.210676894f, 4.93496656f},
};

// Independent: the centres of those blobs at script time 5.5 with rise 0.75.
constexpr float expected_centres[10][3] = {
    {0.324950606f, -0.288181782f, 0.228437811f},    {0.362262905f, -0.0657413751f, 0.483230144f},
    {-0.513759434f, -0.0901160017f, -0.413529515f}, {-0.0642785355f, -0.41707474f, -0.0429665856f},
    {-0.237556219f, -0.963621378f, 0.416187763f},   {-0.0325456895f, -0.404912442f, -0.429454654f},
    {0.507450223f, -1.02139735f, 0.12805666f},      {0.24343428f, -0.309584051f, 0.169517145f},
    {-0.435644418f, -0.0303901248f, -0.388042957f}, {0.449292719f, -0.995521724f, -0.0199909452f},
};

struct field_point {
    float x, y, z;
    float density;
    field_vector normal;
};

// Independent: density and normal among the blobs above.
constexpr field_point expected_points[] = {
    {0.25f, -0.5f, 0.125f, 15.1397858f, {0.00773216179f, -0.973069787f, -0.230380997f}},
    {-0.3f, 0.1f, 0.4f, 3.69226646f, {-0.562269151f, 0.682662725f, 0.466717243f}},
    {0.0f, -0.8f, 0.0f, 12.438592f, {-0.112413339f, 0.992923439f, -0.0382924862f}},
    {0.5f, 0.5f, -0.5f, 2.07487655f, {0.396407962f, 0.840769589f, -0.36873731f}},
    // Points where a float d2, or a length rooted before rounding its square, gives other bits.
    {-0.97f, 0.67f, -0.48f, 1.66218364f, {-0.515152156f, 0.846051037f, -0.137171119f}},
    {-0.52f, 0.09f, -0.26f, 12.0209408f, {-0.329938143f, 0.689881921f, 0.644363105f}},
};

blob_list moved_blobs() {
    blob_list blobs = make_blobs(10);
    move_blobs(blobs, 5.5f, 0.75f);
    return blobs;
}

TEST(MakeBlobs, GivesTheGeneratorsTenBlobs) {
    const blob_list blobs = make_blobs(10);
    ASSERT_EQ(blobs.size(), 10u);
    for (size_t i = 0; i < blobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blobs[i].radius, expected_blobs[i].radius);
        EXPECT_EQ(blobs[i].strength, expected_blobs[i].strength);
        EXPECT_EQ(blobs[i].phase, expected_blobs[i].phase);
    }
}

TEST(MakeBlobs, RestartsTheSequenceOnEveryCall) {
    const blob_list first = make_blobs(10);
    const blob_list second = make_blobs(10);
    const blob_list few = make_blobs(3);
    ASSERT_EQ(second.size(), 10u);
    ASSERT_EQ(few.size(), 3u);
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(second[i].radius, first[i].radius);
        EXPECT_EQ(second[i].strength, first[i].strength);
        EXPECT_EQ(second[i].phase, first[i].phase);
        if (i < few.size()) {
            EXPECT_EQ(few[i].phase, first[i].phase);
        }
    }
    EXPECT_TRUE(make_blobs(0).empty());
}

TEST(MoveBlobs, PlacesTheCentresExactly) {
    const blob_list blobs = moved_blobs();
    for (size_t i = 0; i < blobs.size(); ++i) {
        SCOPED_TRACE(i);
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_EQ(blobs[i].pos[axis], expected_centres[i][axis]);
        EXPECT_EQ(blobs[i].radius, expected_blobs[i].radius);
        EXPECT_EQ(blobs[i].strength, expected_blobs[i].strength);
        EXPECT_EQ(blobs[i].phase, expected_blobs[i].phase);
    }
}

// The rise lifts every centre from below the polygonized box (rise 0) to around its middle
// (rise 1); the horizontal path stays within the blob's radius on each axis.
TEST(MoveBlobs, RiseMovesTheCentresIntoTheBox) {
    struct rise_case {
        float rise, y_low, y_high;
    };
    const rise_case cases[] = {{0.0f, -2.525f, -1.5125f}, {1.0f, -0.525f, 0.4875f}};
    for (const rise_case &c : cases) {
        blob_list blobs = make_blobs(10);
        for (int step = 0; step < 400; ++step) {
            const float t = static_cast<float>(step) * 0.25f;
            move_blobs(blobs, t, c.rise);
            for (const blob &b : blobs) {
                SCOPED_TRACE(testing::Message() << "rise " << c.rise << " t " << t);
                // The bracket's extremes are reached, up to float rounding.
                ASSERT_GE(b.pos[1], c.y_low - 1e-6f);
                ASSERT_LE(b.pos[1], c.y_high + 1e-6f);
                ASSERT_LE(std::fabs(b.pos[0]), b.radius);
                ASSERT_LE(std::fabs(b.pos[2]), b.radius);
            }
        }
    }
}

TEST(EvalField, MatchesAnIndependentComputation) {
    const blob_list blobs = moved_blobs();
    for (const field_point &p : expected_points) {
        SCOPED_TRACE(testing::Message() << p.x << " " << p.y << " " << p.z);
        EXPECT_EQ(eval_field(blobs, p.x, p.y, p.z), p.density);
    }
}

// Boxes of every size from a hair to the whole cube, anywhere about it: the field at their
// corners and at points inside lies within the bounds, and a small box away from the blobs'
// centres and the floor is bounded closely enough to tell the sides of a threshold apart.
TEST(BoundField, HoldsEveryValueInTheBox) {
    const blob_list blobs = moved_blobs();
    std::mt19937 rng(25);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int small = 0, close = 0;
    for (int n = 0; n < 4000; ++n) {
        const float size = std::pow(10.0f, -4.0f + 4.3f * unit(rng));
        float low[3], high[3];
        for (int a = 0; a < 3; ++a) {
            low[a] = -1.2f + 2.4f * unit(rng);
            high[a] = low[a] + size * unit(rng);
        }
        const field_bounds b = bound_field(blobs, low, high);
        ASSERT_LE(b.least, b.most);
        for (int q = 0; q < 24; ++q) {
            float p[3];
            for (int a = 0; a < 3; ++a) {
                p[a] = q < 8 ? ((q >> a) & 1 ? high[a] : low[a])
                             : low[a] + (high[a] - low[a]) * unit(rng);
                p[a] = std::min(std::max(p[a], low[a]), high[a]);
            }
            const double v = eval_field(blobs, p[0], p[1], p[2]);
            ASSERT_TRUE(v >= b.least && v <= b.most)
                << v << " at " << p[0] << " " << p[1] << " " << p[2] << " outside " << b.least
                << " .. " << b.most;
        }
        if (size < 1e-3f) {
            ++small;
            close += b.most - b.least < 0.01 * b.most;
        }
    }
    EXPECT_GT(close, small * 3 / 4) << "of " << small << " small boxes";
}

TEST(BoundField, IsTheWholeLineWhereATermIsCapped) {
    const blob_list blobs = moved_blobs();
    const float *c = blobs[3].pos;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct box_case {
        const char *name;
        float low[3], high[3];
    };
    const box_case cases[] = {
        {"a blob's centre", {c[0] - 0.1f, c[1] - 0.1f, c[2] - 0.1f}, {c[0], c[1], c[2]}},
        {"the floor", {0.0f, -0.96f, 0.0f}, {0.1f, -0.9f, 0.1f}},
        {"a NaN", {0.0f, nan, 0.0f}, {0.1f, 0.5f, 0.1f}},
        {"an upside-down box", {0.0f, 0.5f, 0.0f}, {0.1f, 0.4f, 0.1f}},
    };
    for (const box_case &t : cases) {
        const field_bounds b = bound_field(blobs, t.low, t.high);
        EXPECT_EQ(b.least, -HUGE_VAL) << t.name;
        EXPECT_EQ(b.most, HUGE_VAL) << t.name;
    }
}

// Fixtures whose terms are exact: at y = 0.05f the floor term is 1 (0.05f + 0.95f rounds to
// 1), a blob of strength 0.25 at distance 0.5 adds 1, one of strength 0.5 at distance 1 adds
// 0.5. A blob closer than 0.001 (d2 <= 1e-6) adds 1000 instead of dividing.
TEST(EvalField, SumsTheBlobTermsAndCapsThemAtTheCentre) {
    const float y = 0.05f;
    const float near_d2 = static_cast<float>(static_cast<double>(0.001f) * 0.001f);
    struct field_case {
        const char *what;
        blob_list blobs;
        float x;
        float expected;
    };
    // clang-format off
    const field_case cases[] = {
        {"no blobs", {}, 0.0f, 1.0f},
        {"two blobs", {make_blob(0.5f, y, 0, 0.25f), make_blob(0, y, -1, 0.5f)}, 0.0f, 2.5f},
        {"at a centre", {make_blob(0, y, 0, 0.25f), make_blob(0, y, -1, 0.5f)}, 0.0f, 1001.5f},
        // 0.0006^2 + 0.0008^2 rounds to 1e-6f, which lies just below 1e-6: still capped.
        {"d2 at 1e-6f", {make_blob(0.0006f, y, 0.0008f, 0.25f)}, 0.0f, 1001.0f},
        {"d2 above 1e-6", {make_blob(0.001f, y, 0, 0.25f)}, 0.0f,
         static_cast<float>(static_cast<float>(0.25 / near_d2) + 1.0)},
    };
    // clang-format on
    for (const field_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(eval_field(c.blobs, c.x, y, 0.0f), c.expected);
    }
}

// The float `steps` representable values above -0.95f: h = y + 0.95f is then exactly
// steps * 2^-24.
float above_floor(int steps) {
    float y = -0.95f;
    for (int i = 0; i < steps; ++i) y = std::nextafter(y, 0.0f);
    return y;
}

// At and below y = -0.95 (y + 0.95f at most 1e-6) the floor adds 1000, elsewhere 1 / h.
TEST(EvalField, FloorTermIsCappedAtAndBelowTheFloor) {
    struct floor_case {
        float y;
        float expected;
    };
    const double ulp = std::ldexp(1.0, -24);
    const floor_case cases[] = {
        {-0.45f, 2.0f},  // 0.5 exactly above the floor
        {0.05f, 1.0f},
        {above_floor(17), static_cast<float>(1.0 / (17 * ulp))},  // h = 1.01e-6
        {above_floor(16), 1000.0f},                               // h = 9.5e-7
        {above_floor(1), 1000.0f},
        {-0.95f, 1000.0f},
        {-1.0f, 1000.0f},
        {-std::numeric_limits<float>::infinity(), 1000.0f},
    };
    const blob_list none;
    for (const floor_case &c : cases) {
        SCOPED_TRACE(c.y);
        EXPECT_EQ(eval_field(none, 0.3f, c.y, -0.7f), c.expected);
    }
    // The cap is added to the blobs' sum, not instead of it.
    const blob_list one = {make_blob(0.5f, -1.0f, 0, 0.25f)};
    EXPECT_EQ(eval_field(one, 0.0f, -1.0f, 0.0f), 1001.0f);
}

std::unique_ptr<field_grid> make_grid() { return std::make_unique<field_grid>(); }

float encode(int i, int j, int k) { return static_cast<float>(i * 10000 + j * 100 + k); }

// A grid whose every sample tells its own index.
std::unique_ptr<field_grid> index_grid() {
    auto grid = make_grid();
    for (int i = 0; i < field_samples; ++i)
        for (int j = 0; j < field_samples; ++j)
            for (int k = 0; k < field_samples; ++k) grid->samples[i][j][k] = encode(i, j, k);
    return grid;
}

TEST(FillFieldGrid, SamplesTheFieldAtTheLattice) {
    const blob_list blobs = moved_blobs();
    auto grid = make_grid();
    fill_field_grid(*grid, blobs);
    const int picks[] = {0, 1, 24, 25, 48, 49};
    for (int i : picks)
        for (int j : picks)
            for (int k : picks) {
                const float v[3] = {static_cast<float>(i / 50.0 * 2 - 1),
                                    static_cast<float>(j / 50.0 * 2 - 1),
                                    static_cast<float>(k / 50.0 * 2 - 1)};
                ASSERT_EQ(grid->samples[i][j][k], eval_field(blobs, v[0], v[1], v[2]))
                    << i << " " << j << " " << k;
            }
}

// The polygonizer's corners are running sums c = c + 0.04f from -1; corner n must read sample
// n on every axis. (The grid's own coordinates float(n / 50.0 * 2 - 1) do not all do so:
// float(5 / 50.0 * 2 - 1) = -0.8f scales to just under 5 and reads sample 4. Only the walk's
// corners, which land at or a little above the lattice, are guaranteed.)
TEST(LookupFieldGrid, WalkCornersReadTheirOwnSample) {
    const auto grid = index_grid();
    const float size = 2.0f / 50;  // the walk's cell size on -1..1
    float c = -1.0f;
    for (int n = 0; n < field_samples; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lookup_field_grid(*grid, c, c, c), encode(n, n, n));
        EXPECT_EQ(lookup_field_grid(*grid, c, -1.0f, 1.0f), encode(n, 0, 49));
        EXPECT_EQ(lookup_field_grid(*grid, 0.0f, c, -1.0f), encode(25, n, 0));
        EXPECT_EQ(lookup_field_grid(*grid, 1.0f, 0.0f, c), encode(49, 25, n));
        c = c + size;
    }
    EXPECT_EQ(lookup_field_grid(*grid, -0.8f, -0.8f, -0.8f), encode(4, 4, 4));
}

TEST(LookupFieldGrid, ClampsTruncatesAndSurvivesOddCoordinates) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct lookup_case {
        float v;
        int sample;
    };
    // clang-format off
    const lookup_case cases[] = {
        {-1.0f, 0},     {1.0f, 49},    {0.0f, 25},    {0.999f, 49}, {0.98f, 49},
        {-1.5f, 0},     {1.5f, 49},    {-1.02f, 0},   {1e30f, 49},  {-1e30f, 0},
        {inf, 49},      {-inf, 0},     {nan, 0},
        {-0.880004f, 2},  // scales to 2.9999: truncated, not rounded
        {-0.56f, 10},     // 10.99999994 when scaled in double; float arithmetic would reach 11
    };
    // clang-format on
    const auto grid = index_grid();
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(lookup_field_grid(*grid, c.v, 0.0f, 0.0f), encode(c.sample, 25, 25));
        EXPECT_EQ(lookup_field_grid(*grid, 0.0f, c.v, 0.0f), encode(25, c.sample, 25));
        EXPECT_EQ(lookup_field_grid(*grid, 0.0f, 0.0f, c.v), encode(25, 25, c.sample));
    }
}

TEST(FieldNormal, MatchesAnIndependentComputation) {
    const blob_list blobs = moved_blobs();
    for (const field_point &p : expected_points) {
        SCOPED_TRACE(testing::Message() << p.x << " " << p.y << " " << p.z);
        const field_vector n = field_normal(blobs, p.x, p.y, p.z);
        EXPECT_EQ(n.x, p.normal.x);
        EXPECT_EQ(n.y, p.normal.y);
        EXPECT_EQ(n.z, p.normal.z);
    }
}

// Around a lone blob high above the floor the normal is a unit vector pointing away from it.
TEST(FieldNormal, PointsOutOfALoneBlob) {
    const blob_list lone = {make_blob(0.1f, 0.5f, -0.2f, 0.2f)};
    const float directions[][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},       {0, -1, 0},
                                   {0, 0, 1}, {0, 0, -1}, {0.6f, 0.8f, 0}, {-0.48f, 0.6f, -0.64f}};
    for (const auto &d : directions) {
        SCOPED_TRACE(testing::Message() << d[0] << " " << d[1] << " " << d[2]);
        const float r = 0.3f;
        const field_vector n =
            field_normal(lone, 0.1f + r * d[0], 0.5f + r * d[1], -0.2f + r * d[2]);
        const double len = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
        EXPECT_NEAR(len, 1.0, 1e-6);
        EXPECT_GT(n.x * d[0] + n.y * d[1] + n.z * d[2], 0.99f);
    }
}

// Where all six probes read the same value there is no gradient; the normal points up.
TEST(FieldNormal, ZeroGradientPointsUp) {
    const blob_list none;
    const float ys[] = {-2.0f, -1.0f};  // every probe below the floor reads the cap
    for (float y : ys) {
        const field_vector n = field_normal(none, 0.3f, y, 0.1f);
        EXPECT_EQ(n.x, 0.0f);
        EXPECT_EQ(n.y, 1.0f);
        EXPECT_EQ(n.z, 0.0f);
    }
}

}  // namespace
