#include "field/field.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "field/field_kernels.h"
#include "field/field_paths.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double pi = 3.141592653589793;

// The C standard's example rand(), kept here instead of calling rand(): the blobs come out the
// same on every platform and whatever else in the process draws random numbers.
struct example_rand {
    uint32_t next = 1;
    int operator()() {
        next = next * 1103515245u + 12345u;
        return static_cast<int>((next / 65536u) % 32768u);
    }
};

// Below the floor, and at a blob's centre, the density is capped instead of divided by ~0.
using field_kernels::capped_term;
using field_kernels::floor_offset;
using field_kernels::min_distance;
using field_kernels::normal_delta;

uint32_t float_bits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace

blob_list make_blobs(int count) {
    example_rand rand;
    blob_list blobs;
    for (int i = 0; i < count; ++i) {
        const double r1 = rand();
        const double r2 = rand();
        const double r3 = rand();
        blob b = {};
        b.radius = static_cast<float>(0.35 + 0.25 * r1 / 32767);
        b.strength = static_cast<float>(0.15 + 0.1 * r2 / 32767);
        b.phase = static_cast<float>(2 * (r3 / 32767 * pi));
        blobs.push_back(b);
    }
    return blobs;
}

void move_blobs(blob_list &blobs, float script_time, float rise) {
    const double lift = 2 - 2 * static_cast<double>(rise);
    for (blob &b : blobs) {
        const float a = b.phase + script_time;
        const double ad = a;
        const float s = static_cast<float>(std::sin(ad));
        b.pos[0] = static_cast<float>(b.radius * std::cos(1.8 * ad));
        b.pos[2] = static_cast<float>(b.radius * std::sin(1.2 * ad));
        b.pos[1] =
            static_cast<float>(0.45 * (s + 0.5 * std::cos(2 * ad) + std::sin(3 * ad) / 3) - lift);
    }
}

float eval_field(const blob_list &blobs, float x, float y, float z) {
    float sum = 0.0f;
    for (const blob &b : blobs) {
        const double dx = static_cast<float>(b.pos[0] - x);
        const double dy = static_cast<float>(b.pos[1] - y);
        const double dz = static_cast<float>(b.pos[2] - z);
        const float d2 = static_cast<float>(dx * dx + dy * dy + dz * dz);
        if (d2 > min_distance) {
            sum = static_cast<float>(sum + static_cast<double>(b.strength) / d2);
        } else {
            sum = static_cast<float>(sum + capped_term);
        }
    }
    const float h = y + floor_offset;
    if (h > min_distance) return static_cast<float>(sum + 1.0 / h);
    return static_cast<float>(sum + capped_term);
}

field_bounds bound_field(const blob_list &blobs, const float low[3], const float high[3]) {
    constexpr field_bounds whole_line = {-HUGE_VAL, HUGE_VAL};
    // eval_field() rounds each axis distance and each squared distance to float, which moves
    // a squared distance by under 4 parts in 2^24 of itself, and each partial sum, which
    // moves the total by under 12 parts in 2^24 of the largest its terms could add up to: the
    // slacks hold both several times over.
    constexpr double distance_slack = 1e-6;
    constexpr double sum_slack = 1e-5;
    double least = 0.0;
    double most = 0.0;
    double size = 0.0;  // the largest the terms' magnitudes add up to
    for (int a = 0; a < 3; ++a) {
        if (!(low[a] <= high[a])) return whole_line;  // NaN too
    }
    const auto add = [&](double a, double b) {
        least += std::min(a, b);
        most += std::max(a, b);
        size += std::max(std::fabs(a), std::fabs(b));
    };
    for (const blob &b : blobs) {
        double nearest = 0.0;
        double farthest = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double p = b.pos[a];
            const double to_low = p - double{low[a]};
            const double to_high = double{high[a]} - p;
            const double gap = std::max(0.0, -std::min(to_low, to_high));
            const double reach = std::max(std::fabs(to_low), std::fabs(to_high));
            nearest += gap * gap;
            farthest += reach * reach;
        }
        nearest *= 1.0 - distance_slack;
        farthest *= 1.0 + distance_slack;
        if (!(nearest > 2.0 * min_distance) || !(farthest < HUGE_VAL)) return whole_line;
        add(b.strength / nearest, b.strength / farthest);
    }
    // The floor's term falls as y rises.
    const double lowest = (double{low[1]} + floor_offset) * (1.0 - distance_slack);
    const double highest = (double{high[1]} + floor_offset) * (1.0 + distance_slack);
    if (!(lowest > 2.0 * min_distance) || !(highest < HUGE_VAL)) return whole_line;
    add(1.0 / lowest, 1.0 / highest);
    if (std::isnan(size)) return whole_line;
    return {least - sum_slack * size, most + sum_slack * size};
}

bool simd_path_supported(simd_path path) {
    switch (path) {
    case simd_path::scalar:
        return true;
#ifdef RIV_X86_KERNELS
    case simd_path::sse2:
        return true;
    case simd_path::avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case simd_path::avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
#else
    default:
        return false;
#endif
    }
    return false;
}

simd_path best_simd_path() {
    for (simd_path path : {simd_path::avx512, simd_path::avx2, simd_path::sse2}) {
        if (simd_path_supported(path)) return path;
    }
    return simd_path::scalar;
}

const char *simd_path_name(simd_path path) {
    switch (path) {
    case simd_path::scalar:
        return "scalar";
    case simd_path::sse2:
        return "sse2";
    case simd_path::avx2:
        return "avx2";
    case simd_path::avx512:
        return "avx512";
    }
    return "?";
}

namespace {

// The vector kernels' arithmetic with one lane, for processors without them.
void fill_grid_scalar(field_grid &grid, const field_kernels::fill_tables &t) {
    for (int i = 0; i < field_samples; ++i) {
        for (int j = 0; j < field_samples; ++j) {
            double dxy[field_kernels::fill_chunk];
            for (int b = 0; b < t.count; ++b) dxy[b] = t.dx2[b][i] + t.dy2[b][j];
            float *row = grid.samples[i][j];
            for (int k = 0; k < field_samples; ++k) {
                float sum = t.first ? 0.0f : row[k];
                for (int b = 0; b < t.count; ++b) {
                    const float d2 = static_cast<float>(dxy[b] + t.dz2[b][k]);
                    const double term = d2 > min_distance ? t.strength[b] / d2 : capped_term;
                    sum = static_cast<float>(sum + term);
                }
                if (t.last) sum = static_cast<float>(sum + t.floor_term[j]);
                row[k] = sum;
            }
        }
    }
}

}  // namespace

void fill_field_grid(field_grid &grid, const blob_list &blobs) {
    fill_field_grid(grid, blobs, best_simd_path());
}

// eval_field() at every lattice point, with the per-axis differences hoisted: for a blob, dx
// depends on i alone, dy on j, dz on k, and their squares are exact in double, so the sum
// (dx^2 + dy^2) + dz^2 is formed from tables in the same order and gives the same bits.
void fill_field_grid(field_grid &grid, const blob_list &blobs, simd_path path) {
    float coord[field_samples];
    for (int n = 0; n < field_samples; ++n) {
        coord[n] = static_cast<float>(n / 50.0 * 2 - 1);
    }
    field_kernels::fill_tables t;  // about 20 KB, rebuilt for every chunk of blobs
    for (int j = 0; j < field_samples; ++j) {
        const float h = coord[j] + floor_offset;
        t.floor_term[j] = h > min_distance ? 1.0 / h : capped_term;
    }
    const int count = static_cast<int>(blobs.size());
    int start = 0;
    do {
        t.count = std::min(field_kernels::fill_chunk, count - start);
        t.first = start == 0;
        t.last = start + t.count == count;
        for (int b = 0; b < t.count; ++b) {
            const blob &o = blobs[static_cast<size_t>(start + b)];
            t.strength[b] = o.strength;
            for (int n = 0; n < field_samples; ++n) {
                const double dx = static_cast<float>(o.pos[0] - coord[n]);
                const double dy = static_cast<float>(o.pos[1] - coord[n]);
                const double dz = static_cast<float>(o.pos[2] - coord[n]);
                t.dx2[b][n] = dx * dx;
                t.dy2[b][n] = dy * dy;
                t.dz2[b][n] = dz * dz;
            }
            for (int n = field_samples; n < field_kernels::row_lanes; ++n) t.dz2[b][n] = 1.0;
        }
        switch (path) {
#ifdef RIV_X86_KERNELS
        case simd_path::sse2:
            field_kernels::fill_grid_sse2(grid, t);
            break;
        case simd_path::avx2:
            field_kernels::fill_grid_avx2(grid, t);
            break;
        case simd_path::avx512:
            field_kernels::fill_grid_avx512(grid, t);
            break;
#endif
        default:
            fill_grid_scalar(grid, t);
            break;
        }
        start += t.count;
    } while (start < count);
}

// (v + 1) * 25 gives the bits of (v * 0.5 + 0.5) * 50: halving is exact in double, and doubling
// commutes with rounding. The clamps run while the value is a double, so that huge, infinite and
// NaN coordinates never reach an out-of-range conversion. On x86-64 they are the branch-free max
// and min instructions, whose operand order gives exactly these tests.
int field_sample_index(float v) {
    const double n = (static_cast<double>(v) + 1.0) * 25.0;
#if defined(__SSE2__)
    const __m128d low = _mm_max_sd(_mm_set_sd(n), _mm_setzero_pd());         // n > 0 ? n : 0
    return _mm_cvttsd_si32(_mm_min_sd(low, _mm_set_sd(field_samples - 1)));  // n < 49 ? n : 49
#else
    if (!(n > 0.0)) return 0;
    if (n > field_samples - 1) return field_samples - 1;
    return static_cast<int>(n);
#endif
}

float lookup_field_grid(const field_grid &grid, float x, float y, float z) {
    return grid.samples[field_sample_index(x)][field_sample_index(y)][field_sample_index(z)];
}

namespace {

// Dense minus thin: the normal points out of the blobs.
field_vector normal_from_probes(const float f[6]) {
    const float gx = f[0] - f[1];
    const float gy = f[2] - f[3];
    const float gz = f[4] - f[5];
    const double gxd = gx, gyd = gy, gzd = gz;
    const float len2 = static_cast<float>(gxd * gxd + gyd * gyd + gzd * gzd);
    const float len = std::sqrt(len2);
    // A flat spot of the field has no direction of its own; up suits the floor sheet.
    if (len == 0.0f) return {0.0f, 1.0f, 0.0f};
    return {gx / len, gy / len, gz / len};
}

}  // namespace

field_vector field_normal(const blob_list &blobs, float x, float y, float z) {
    const float f[6] = {
        eval_field(blobs, x - normal_delta, y, z), eval_field(blobs, x + normal_delta, y, z),
        eval_field(blobs, x, y - normal_delta, z), eval_field(blobs, x, y + normal_delta, z),
        eval_field(blobs, x, y, z - normal_delta), eval_field(blobs, x, y, z + normal_delta),
    };
    return normal_from_probes(f);
}

void field_normals(const blob_list &blobs, const field_vector *positions, std::size_t count,
                   field_vector *normals) {
    field_normals(blobs, positions, count, normals, best_simd_path());
}

void field_row(const blob_list &blobs, float x, float y, const float *z, std::size_t count,
               float *values, simd_path path) {
    using kernel = void (*)(const blob *, int, float, float, const float *, long, float *);
    kernel row = nullptr;
    switch (path) {
#ifdef RIV_X86_KERNELS
    case simd_path::sse2:
        row = field_kernels::row_sse2;
        break;
    case simd_path::avx2:
        row = field_kernels::row_avx2;
        break;
    case simd_path::avx512:
        row = field_kernels::row_avx512;
        break;
#endif
    default:
        for (std::size_t k = 0; k < count; ++k) values[k] = eval_field(blobs, x, y, z[k]);
        return;
    }
    row(blobs.data(), static_cast<int>(blobs.size()), x, y, z, static_cast<long>(count), values);
}

// Whole batches through the widest kernel; the last, short batch padded with its own last
// position.
void field_normals(const blob_list &blobs, const field_vector *positions, std::size_t count,
                   field_vector *normals, simd_path path) {
    using kernel = void (*)(const blob *, int, const field_vector *, field_vector *);
    kernel batch = nullptr;
    std::size_t lanes = 1;
    switch (path) {
#ifdef RIV_X86_KERNELS
    case simd_path::sse2:
        batch = field_kernels::normals_sse2;
        lanes = field_kernels::sse2_lanes;
        break;
    case simd_path::avx2:
        batch = field_kernels::normals_avx2;
        lanes = field_kernels::avx2_lanes;
        break;
    case simd_path::avx512:
        batch = field_kernels::normals_avx512;
        lanes = field_kernels::avx512_lanes;
        break;
#endif
    default:
        for (std::size_t i = 0; i < count; ++i) {
            normals[i] = field_normal(blobs, positions[i].x, positions[i].y, positions[i].z);
        }
        return;
    }
    const int blob_count = static_cast<int>(blobs.size());
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        batch(blobs.data(), blob_count, positions + i, normals + i);
    if (i == count) return;
    field_vector last_in[field_kernels::max_lanes], last_out[field_kernels::max_lanes];
    for (std::size_t l = 0; l < lanes; ++l) last_in[l] = positions[std::min(i + l, count - 1)];
    batch(blobs.data(), blob_count, last_in, last_out);
    std::copy(last_out, last_out + (count - i), normals + i);
}

namespace {

// Multiplicative hashing: the top bits of the products mix every bit of the three keys.
inline std::size_t cache_set(const uint32_t key[3]) {
    const uint32_t h = (key[0] * 0x9E3779B1u) ^ (key[1] * 0x85EBCA77u) ^ (key[2] * 0xC2B2AE3Du);
    static_assert(normal_cache::set_count == std::size_t{1} << 11, "the shift follows the size");
    return h >> (32 - 11);
}

inline bool holds(const normal_cache::slot &s, const uint32_t key[3], uint32_t stamp) {
#if defined(__SSE2__)
    // Key and stamp are the slot's first 16 bytes: one comparison of four lanes.
    const __m128i want = _mm_set_epi32(static_cast<int>(stamp), static_cast<int>(key[2]),
                                       static_cast<int>(key[1]), static_cast<int>(key[0]));
    const __m128i have = _mm_load_si128(reinterpret_cast<const __m128i *>(&s));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(have, want)) == 0xffff;
#else
    return s.stamp == stamp && s.key[0] == key[0] && s.key[1] == key[1] && s.key[2] == key[2];
#endif
}

}  // namespace

void reset_normal_cache(normal_cache &cache) {
    if (cache.sets.empty()) cache.sets.assign(normal_cache::set_count, normal_cache::set{});
    cache.positions.clear();
    cache.normals.clear();
    if (++cache.stamp == 0) {
        // After 2^32 resets the stamps come round again: empty the slots for real.
        for (normal_cache::set &s : cache.sets) s.newer.stamp = s.older.stamp = 0;
        cache.stamp = 1;
    }
}

// First every position's entry, the new ones listed; then the new ones' normals, in batches;
// then each position's normal from its entry.
void cached_field_normals(normal_cache &cache, const blob_list &blobs,
                          const field_vector *positions, std::size_t count, field_vector *normals,
                          simd_path path) {
    cache.entries.resize(count);
    const std::size_t known = cache.positions.size();
    for (std::size_t i = 0; i < count; ++i) {
        const field_vector &p = positions[i];
        const uint32_t key[3] = {float_bits(p.x), float_bits(p.y), float_bits(p.z)};
        normal_cache::set &set = cache.sets[cache_set(key)];
        if (holds(set.newer, key, cache.stamp)) {
            cache.entries[i] = set.newer.entry;
        } else if (holds(set.older, key, cache.stamp)) {
            cache.entries[i] = set.older.entry;
        } else {
            const uint32_t entry = static_cast<uint32_t>(cache.positions.size());
            cache.positions.push_back(p);
            set.older = set.newer;
            set.newer = {{key[0], key[1], key[2]}, cache.stamp, entry};
            cache.entries[i] = entry;
        }
    }
    cache.normals.resize(cache.positions.size());
    field_normals(blobs, cache.positions.data() + known, cache.positions.size() - known,
                  cache.normals.data() + known, path);
    for (std::size_t i = 0; i < count; ++i) normals[i] = cache.normals[cache.entries[i]];
}
