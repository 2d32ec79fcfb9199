// SSE2 kernels, the x86-64 baseline: two doubles per vector, lanes across the samples of a row
// or across the probes of a normal.
#include <emmintrin.h>

#include <cstring>

#include "scene/field_kernels.h"

namespace field_kernels {
namespace {

constexpr int row_vectors = field_samples / 2;  // 25 vectors cover a row exactly
constexpr int group = 7;                         // vectors carried through the blob loop at once
constexpr int probe_vectors = 3;                 // the six probes of a normal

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

void probe_field_sse2(const blob *blobs, int count, float px, float py, float pz,
                      float value[8]) {
    __m128 x[probe_vectors], y[probe_vectors], z[probe_vectors], sum[probe_vectors];
    for (int h = 0; h < probe_vectors; ++h) {
        x[h] = _mm_add_ps(_mm_set1_ps(px), load_pair(probe_offset[0] + 2 * h));
        y[h] = _mm_add_ps(_mm_set1_ps(py), load_pair(probe_offset[1] + 2 * h));
        z[h] = _mm_add_ps(_mm_set1_ps(pz), load_pair(probe_offset[2] + 2 * h));
        sum[h] = _mm_setzero_ps();
    }
    for (int b = 0; b < count; ++b) {
        const blob &o = blobs[b];
        const __m128d strength = _mm_set1_pd(o.strength);
        for (int h = 0; h < probe_vectors; ++h) {
            // Each difference is one float operation, so float arithmetic rounds it exactly.
            const __m128d dx = _mm_cvtps_pd(_mm_sub_ps(_mm_set1_ps(o.pos[0]), x[h]));
            const __m128d dy = _mm_cvtps_pd(_mm_sub_ps(_mm_set1_ps(o.pos[1]), y[h]));
            const __m128d dz = _mm_cvtps_pd(_mm_sub_ps(_mm_set1_ps(o.pos[2]), z[h]));
            const __m128d d2 =
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
            sum[h] = add_rounded(sum[h], blob_term(strength, _mm_cvtpd_ps(d2)));
        }
    }
    for (int h = 0; h < probe_vectors; ++h) {
        const __m128d above_floor = _mm_cvtps_pd(_mm_add_ps(y[h], _mm_set1_ps(floor_offset)));
        const __m128d above = _mm_cmpgt_pd(above_floor, _mm_set1_pd(min_distance));
        const __m128d floor_term =
            select(above, _mm_div_pd(_mm_set1_pd(1.0), above_floor), _mm_set1_pd(capped_term));
        store_pair(value + 2 * h, add_rounded(sum[h], floor_term));
    }
}

}  // namespace field_kernels
