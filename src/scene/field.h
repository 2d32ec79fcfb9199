// field: the demo's metaballs and their density field, with no OpenGL in sight.
//
// WHAT IT DOES
//   Ten blobs wander on fixed Lissajous-like paths in field space (the cube -1..1) and rise out
//   of the floor as the rise value goes from 0 to 1. eval_field() is the exact density: the sum
//   of strength / distance^2 over the blobs plus a floor term 1 / (y + 0.95). A field_grid holds
//   that density at 50 x 50 x 50 lattice points; lookup_field_grid() reads it back for any
//   point, and field_normal() gives the unit normal of the exact field by central differences.
//
// USE
//   blob_list blobs = make_blobs(10);             // the same ten blobs on every run
//   move_blobs(blobs, script_time, rise);
//   fill_field_grid(grid, blobs);                  // once per frame
//   float f = lookup_field_grid(grid, x, y, z);    // the polygonizer's corner values
//   field_vector n = field_normal(blobs, x, y, z); // a normal for each emitted vertex
//
//   Per frame, the fast way: fill_field_grid(grid, blobs, path) and, after
//   reset_normal_cache(cache), cached_field_normals(cache, blobs, positions, count, normals,
//   path) for the frame's vertices; a position that comes again costs a table probe.
//
// SPEED
//   The grid fill and the normals are the frame's exact evaluations: 125,000 field samples and
//   six probes per vertex, each over all blobs. Both run on the widest vector unit the
//   processor has (simd_path, chosen at run time: best_simd_path()), with lanes across samples
//   or positions and every lane summing its blobs in list order, in double, rounded to float
//   at the same points as eval_field(). Every path gives the same bits as the plain form.
//
// NUMERICS
//   Every stored value is a float; the arithmetic between the rounding points is double, as
//   each function says. Results are bit-for-bit reproducible on any x86-64.
//
// FAILURE AND OWNERSHIP
//   Nothing here fails or allocates, except make_blobs(), which returns its list by value, and
//   a normal_cache, which allocates its fixed table at the first reset and grows its lists to
//   the largest frame it has seen. No state is kept between calls outside the caller's
//   objects: the blobs' random generator lives inside make_blobs().
#ifndef RIV_SCENE_FIELD_H
#define RIV_SCENE_FIELD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr int field_samples = 50;   // lattice points per axis, from -1.0 to 0.96

struct blob {
    float pos[3];    // centre in field space, set by move_blobs()
    float radius;    // radius of the horizontal path, 0.35 .. 0.6
    float strength;  // weight in the field, 0.15 .. 0.25
    float phase;     // angle added to the time, 0 .. 2 pi
};

using blob_list = std::vector<blob>;

// Sample [i][j][k] holds the density at (v_i, v_j, v_k), v_n = float(n / 50.0 * 2 - 1).
struct field_grid {
    float samples[field_samples][field_samples][field_samples];
};

struct field_vector {
    float x, y, z;
};

// The vector units the field's hot loops can run on, narrowest first. scalar is plain C++
// (any processor); sse2 is the x86-64 baseline; avx2 and avx512 (AVX-512F) are used only where
// the processor and the operating system support them.
enum class simd_path { scalar, sse2, avx2, avx512 };
constexpr int simd_path_count = 4;

// The functions that take a path run it as told: give them only a supported one.
bool simd_path_supported(simd_path path);
simd_path best_simd_path();       // the widest supported path
const char *simd_path_name(simd_path path);  // "scalar", "sse2", "avx2", "avx512"

// The polygonizer's corners lie on a lattice of running sums, a few dozen coordinates per axis:
// a table from the exact bits of those coordinates to their share of the sample's place in
// the grid turns three conversions into three table reads. Any other coordinate misses the
// table and is converted as usual, so a lookup through the table reads the same sample for
// every point. Empty entries hold a NaN's bits with share 0, which is that NaN's share too.
struct lattice_table {
    static constexpr int size = 512;  // entries per axis, a power of two
    struct entry {
        uint32_t key;     // the bits of a coordinate
        uint32_t offset;  // bytes into field_grid::samples
    };
    uint32_t multiplier = 0;  // hash: (bits * multiplier) >> (32 - log2(size))
    entry axis[3][size];
};

// The table for the corners of a walk over box_min .. box_max with `resolution` samples per
// axis, formed as the walk forms them.
void make_lattice_table(lattice_table &table, const float box_min[3], const float box_max[3],
                        const int32_t resolution[3]);

// The distinct positions of one frame and their normals, found by the exact bits of the
// position: the normal is a pure function of the position and the blobs, so it stays valid
// until the blobs move. A position comes back mostly within a few cells of the walk, so a
// small table suffices: each position has one set of two slots, a 64-byte line, whose newer
// slot takes a new position and hands its old one to the older slot. A position pushed out
// and asked for again is computed again, to the same bits (a demo frame computes about 0.5% of
// its 6,500 distinct normals twice). Slots whose stamp differs from the cache's are empty, so
// a reset costs nothing per slot.
struct normal_cache {
    struct alignas(32) slot {
        uint32_t key[3];  // the bits of x, y and z
        uint32_t stamp;
        uint32_t entry;   // into positions and normals
    };
    struct alignas(64) set {
        slot newer;
        slot older;
    };
    static constexpr std::size_t set_count = std::size_t{1} << 11;  // 128 KB in all
    std::vector<set> sets;                // allocated by the first reset
    std::vector<field_vector> positions;  // since the reset, in the order first asked for
    std::vector<field_vector> normals;    // theirs
    std::vector<uint32_t> entries;        // scratch: the entry of each position asked for
    uint32_t stamp = 1;
};

blob_list make_blobs(int count);
void move_blobs(blob_list &blobs, float script_time, float rise);
float eval_field(const blob_list &blobs, float x, float y, float z);
void fill_field_grid(field_grid &grid, const blob_list &blobs);  // best_simd_path()
void fill_field_grid(field_grid &grid, const blob_list &blobs, simd_path path);
inline float lookup_field_grid(const field_grid &grid, float x, float y, float z);
inline float lookup_field_grid(const field_grid &grid, const lattice_table &table, float x,
                               float y, float z);
field_vector field_normal(const blob_list &blobs, float x, float y, float z);
// field_normal() of positions[0 .. count) into normals[0 .. count), several positions at once
// in vector lanes.
void field_normals(const blob_list &blobs, const field_vector *positions, std::size_t count,
                   field_vector *normals, simd_path path);

// Forgets every normal; call it before the first cached_field_normals() and whenever the blobs
// move.
void reset_normal_cache(normal_cache &cache);
// The same normals, each distinct position computed once between resets.
void cached_field_normals(normal_cache &cache, const blob_list &blobs,
                          const field_vector *positions, std::size_t count,
                          field_vector *normals, simd_path path);

// Inline: the polygonizer asks for 941,192 corners a frame through its callback.
namespace field_detail {

// The sample at or below v: (v * 0.5 + 0.5) * 50 in double, truncated, clamped to 0 .. 49.
// (v + 1) * 25 gives the same bits: halving is exact in double, and doubling commutes with
// rounding. The clamps run while the value is a double, so that huge, infinite and NaN
// coordinates never reach an out-of-range conversion; NaN reads sample 0. On x86-64 they are
// the branch-free max and min instructions, whose operand order gives exactly these tests.
inline int grid_index(float v) {
    const double n = (static_cast<double>(v) + 1.0) * 25.0;
#if defined(__SSE2__)
    const __m128d low = _mm_max_sd(_mm_set_sd(n), _mm_setzero_pd());  // n > 0 ? n : 0
    return _mm_cvttsd_si32(_mm_min_sd(low, _mm_set_sd(field_samples - 1)));  // n < 49 ? n : 49
#else
    if (!(n > 0.0)) return 0;
    if (n > field_samples - 1) return field_samples - 1;
    return static_cast<int>(n);
#endif
}

}  // namespace field_detail

inline float lookup_field_grid(const field_grid &grid, float x, float y, float z) {
    return grid.samples[field_detail::grid_index(x)][field_detail::grid_index(y)]
                       [field_detail::grid_index(z)];
}

namespace field_detail {

inline uint32_t float_bits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline uint32_t lattice_slot(const lattice_table &table, uint32_t bits) {
    constexpr int shift = 32 - 9;
    static_assert(lattice_table::size == 1 << 9, "the shift follows the size");
    return (bits * table.multiplier) >> shift;
}

}  // namespace field_detail

inline float lookup_field_grid(const field_grid &grid, const lattice_table &table, float x,
                               float y, float z) {
    const uint32_t bx = field_detail::float_bits(x);
    const uint32_t by = field_detail::float_bits(y);
    const uint32_t bz = field_detail::float_bits(z);
    const lattice_table::entry &ex = table.axis[0][field_detail::lattice_slot(table, bx)];
    const lattice_table::entry &ey = table.axis[1][field_detail::lattice_slot(table, by)];
    const lattice_table::entry &ez = table.axis[2][field_detail::lattice_slot(table, bz)];
    if (ex.key != bx || ey.key != by || ez.key != bz) return lookup_field_grid(grid, x, y, z);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(grid.samples);
    float sample;
    std::memcpy(&sample, bytes + ex.offset + ey.offset + ez.offset, sizeof sample);
    return sample;
}

#endif  // RIV_SCENE_FIELD_H
