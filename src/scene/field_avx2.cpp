// AVX2 kernels: four doubles per vector, lanes across the samples of a row or across the
// positions of a batch of normals. Reached only after simd_path_supported(simd_path::avx2).
#include <immintrin.h>

#include <cstring>

#include "scene/field_kernels.h"

#define RIV_TARGET __attribute__((target("avx2")))
#include "scene/field_normal_lanes.h"

namespace field_kernels {
namespace {

constexpr int row_vectors = 13;  // 52 lanes cover the 50 samples of a row
constexpr int group = 7;         // vectors carried through the blob loop at once

// float(sum + term), the sum carried as four floats.
RIV_TARGET inline __m128 add_rounded(__m128 sum, __m256d term) {
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(sum), term));
}

// strength / d2, or the cap where d2 is not above 1e-6 (NaN included).
RIV_TARGET inline __m256d blob_term(__m256d strength, __m128 d2) {
    const __m256d d2d = _mm256_cvtps_pd(d2);
    const __m256d apart = _mm256_cmp_pd(d2d, _mm256_set1_pd(min_distance), _CMP_GT_OQ);
    return _mm256_blendv_pd(_mm256_set1_pd(capped_term), _mm256_div_pd(strength, d2d), apart);
}

// The normals' lanes: 4 floats to and from 4 doubles.
struct avx2_unit {
    using f = __m128;
    using d = __m256d;
    static constexpr int lanes = normal_lanes_avx2;
    RIV_TARGET static d wide(f v) { return _mm256_cvtps_pd(v); }
    RIV_TARGET static f rounded(d v) { return _mm256_cvtpd_ps(v); }
};

}  // namespace

RIV_TARGET void fill_grid_avx2(field_grid &grid, const fill_tables &t) {
    for (int i = 0; i < field_samples; ++i) {
        for (int j = 0; j < field_samples; ++j) {
            float *row = grid.samples[i][j];
            alignas(32) float buffer[row_lanes] = {};
            if (!t.first) std::memcpy(buffer, row, sizeof(float) * field_samples);
            for (int first = 0; first < row_vectors; first += group) {
                const int end = first + group < row_vectors ? first + group : row_vectors;
                __m128 sum[group];
                for (int v = first; v < end; ++v) sum[v - first] = _mm_load_ps(buffer + 4 * v);
                for (int b = 0; b < t.count; ++b) {
                    const __m256d dxy = _mm256_set1_pd(t.dx2[b][i] + t.dy2[b][j]);
                    const __m256d strength = _mm256_set1_pd(t.strength[b]);
                    for (int v = first; v < end; ++v) {
                        const __m256d dz2 = _mm256_load_pd(t.dz2[b] + 4 * v);
                        const __m128 d2 = _mm256_cvtpd_ps(_mm256_add_pd(dxy, dz2));
                        sum[v - first] = add_rounded(sum[v - first], blob_term(strength, d2));
                    }
                }
                if (t.last) {
                    const __m256d floor_term = _mm256_set1_pd(t.floor_term[j]);
                    for (int v = first; v < end; ++v)
                        sum[v - first] = add_rounded(sum[v - first], floor_term);
                }
                for (int v = first; v < end; ++v) _mm_store_ps(buffer + 4 * v, sum[v - first]);
            }
            std::memcpy(row, buffer, sizeof(float) * field_samples);
        }
    }
}

RIV_TARGET void normals_avx2(const blob *blobs, int count, const field_vector *positions,
                             field_vector *normals) {
    normal_lanes<avx2_unit>::normals(blobs, count, positions, normals);
}

}  // namespace field_kernels
