// AVX-512F kernels: eight doubles per vector, lanes across the samples of a row or across the
// positions of a batch of normals. Reached only after simd_path_supported(simd_path::avx512).
// GCC 12's AVX-512 conversion intrinsics start from a self-initialised "undefined" vector,
// which its own uninitialised-value warnings flag inside the header's inline bodies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#include "scene/field_kernels.h"

#define RIV_TARGET __attribute__((target("avx512f")))
#include "scene/field_normal_lanes.h"

namespace field_kernels {
namespace {

constexpr int row_vectors = row_lanes / 8;  // 7: the whole padded row stays in registers

// float(sum + term), the sum carried as eight floats.
RIV_TARGET inline __m256 add_rounded(__m256 sum, __m512d term) {
    return _mm512_cvtpd_ps(_mm512_add_pd(_mm512_cvtps_pd(sum), term));
}

// strength / d2, or the cap where d2 is not above 1e-6 (NaN included).
RIV_TARGET inline __m512d blob_term(__m512d strength, __m256 d2) {
    const __m512d d2d = _mm512_cvtps_pd(d2);
    const __mmask8 apart = _mm512_cmp_pd_mask(d2d, _mm512_set1_pd(min_distance), _CMP_GT_OQ);
    return _mm512_mask_blend_pd(apart, _mm512_set1_pd(capped_term),
                                _mm512_div_pd(strength, d2d));
}

// The normals' lanes: 8 floats to and from 8 doubles.
struct avx512_unit {
    using f = __m256;
    using d = __m512d;
    static constexpr int lanes = normal_lanes_avx512;
    RIV_TARGET static d wide(f v) { return _mm512_cvtps_pd(v); }
    RIV_TARGET static f rounded(d v) { return _mm512_cvtpd_ps(v); }
};

}  // namespace

RIV_TARGET void fill_grid_avx512(field_grid &grid, const fill_tables &t) {
    for (int i = 0; i < field_samples; ++i) {
        for (int j = 0; j < field_samples; ++j) {
            float *row = grid.samples[i][j];
            alignas(64) float buffer[row_lanes] = {};
            if (!t.first) std::memcpy(buffer, row, sizeof(float) * field_samples);
            __m256 sum[row_vectors];
            for (int v = 0; v < row_vectors; ++v) sum[v] = _mm256_load_ps(buffer + 8 * v);
            for (int b = 0; b < t.count; ++b) {
                const __m512d dxy = _mm512_set1_pd(t.dx2[b][i] + t.dy2[b][j]);
                const __m512d strength = _mm512_set1_pd(t.strength[b]);
                for (int v = 0; v < row_vectors; ++v) {
                    const __m512d dz2 = _mm512_load_pd(t.dz2[b] + 8 * v);
                    const __m256 d2 = _mm512_cvtpd_ps(_mm512_add_pd(dxy, dz2));
                    sum[v] = add_rounded(sum[v], blob_term(strength, d2));
                }
            }
            if (t.last) {
                const __m512d floor_term = _mm512_set1_pd(t.floor_term[j]);
                for (int v = 0; v < row_vectors; ++v) sum[v] = add_rounded(sum[v], floor_term);
            }
            for (int v = 0; v < row_vectors; ++v) _mm256_store_ps(buffer + 8 * v, sum[v]);
            std::memcpy(row, buffer, sizeof(float) * field_samples);
        }
    }
}

RIV_TARGET void normals_avx512(const blob *blobs, int count, const field_vector *positions,
                               field_vector *normals) {
    normal_lanes<avx512_unit>::normals(blobs, count, positions, normals);
}

}  // namespace field_kernels
