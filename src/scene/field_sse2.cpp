// SSE2 kernels, the x86-64 baseline: two doubles per vector, lanes across the samples of a row
// or across the positions of a batch of normals.
#include <emmintrin.h>

#include <cstring>

#include "scene/field_kernels.h"

#define RIV_TARGET  // the baseline
#include "scene/field_normal_lanes.h"

namespace field_kernels {
namespace {

constexpr int row_vectors = field_samples / 2;  // 25 vectors cover a row exactly
constexpr int group = 7;                         // vectors carried through the blob loop at once

// Two floats to and from the low half of a vector.
inline __m128 load_pair(const float *p) {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(p)));
}
inline void store_pair(float *p, __m128 v) {
    _mm_store_sd(reinterpret_cast<double *>(p), _mm_castps_pd(v));
}

// float(sum + term), the sum carried as two floats.
inline __m128 add_rounded(__m128 sum, __m128d term) {
    return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(sum), term));
}

inline __m128d select(__m128d mask, __m128d yes, __m128d no) {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// strength / d2, or the cap where d2 is not above 1e-6 (NaN included).
inline __m128d blob_term(__m128d strength, __m128 d2) {
    const __m128d d2d = _mm_cvtps_pd(d2);
    const __m128d apart = _mm_cmpgt_pd(d2d, _mm_set1_pd(min_distance));
    return select(apart, _mm_div_pd(strength, d2d), _mm_set1_pd(capped_term));
}

// The normals' lanes: 2 floats to and from 2 doubles.
struct sse2_unit {
    using f = __m128;
    using d = __m128d;
    static constexpr int lanes = normal_lanes_sse2;
    RIV_TARGET static d wide(f v) { return _mm_cvtps_pd(v); }
    RIV_TARGET static f rounded(d v) { return _mm_cvtpd_ps(v); }
};

}  // namespace

void fill_grid_sse2(field_grid &grid, const fill_tables &t) {
    for (int i = 0; i < field_samples; ++i) {
        for (int j = 0; j < field_samples; ++j) {
            float *row = grid.samples[i][j];
            for (int first = 0; first < row_vectors; first += group) {
                const int end = first + group < row_vectors ? first + group : row_vectors;
                __m128 sum[group];
                for (int v = first; v < end; ++v)
                    sum[v - first] = t.first ? _mm_setzero_ps() : load_pair(row + 2 * v);
                for (int b = 0; b < t.count; ++b) {
                    const __m128d dxy = _mm_set1_pd(t.dx2[b][i] + t.dy2[b][j]);
                    const __m128d strength = _mm_set1_pd(t.strength[b]);
                    for (int v = first; v < end; ++v) {
                        const __m128d dz2 = _mm_load_pd(t.dz2[b] + 2 * v);
                        const __m128 d2 = _mm_cvtpd_ps(_mm_add_pd(dxy, dz2));
                        sum[v - first] = add_rounded(sum[v - first], blob_term(strength, d2));
                    }
                }
                if (t.last) {
                    const __m128d floor_term = _mm_set1_pd(t.floor_term[j]);
                    for (int v = first; v < end; ++v)
                        sum[v - first] = add_rounded(sum[v - first], floor_term);
                }
                for (int v = first; v < end; ++v) store_pair(row + 2 * v, sum[v - first]);
            }
        }
    }
}

void normals_sse2(const blob *blobs, int count, const field_vector *positions,
                  field_vector *normals) {
    normal_lanes<sse2_unit>::normals(blobs, count, positions, normals);
}

}  // namespace field_kernels
