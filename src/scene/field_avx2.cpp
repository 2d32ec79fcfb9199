// AVX2 kernels: four doubles per vector, lanes across the samples of a row or across the probes
// of a normal. Reached only after simd_path_supported(simd_path::avx2).
#include <immintrin.h>

#include <cstring>

#include "scene/field_kernels.h"

#define RIV_TARGET __attribute__((target("avx2")))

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

RIV_TARGET inline __m128 sub_ps(float a, __m128 b) { return _mm_sub_ps(_mm_set1_ps(a), b); }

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

RIV_TARGET inline __m128 probe_lanes4(float v, const float *offset) {
    return _mm_add_ps(_mm_set1_ps(v), _mm_load_ps(offset));
}

RIV_TARGET void probe_field_avx2(const blob *blobs, int count, float px, float py, float pz,
                                 float value[8]) {
    // Two vectors of four probes, carried side by side so their sums overlap in time.
    const __m128 x[2] = {probe_lanes4(px, probe_offset[0]), probe_lanes4(px, probe_offset[0] + 4)};
    const __m128 y[2] = {probe_lanes4(py, probe_offset[1]), probe_lanes4(py, probe_offset[1] + 4)};
    const __m128 z[2] = {probe_lanes4(pz, probe_offset[2]), probe_lanes4(pz, probe_offset[2] + 4)};
    __m128 sum[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    for (int b = 0; b < count; ++b) {
        const blob &o = blobs[b];
        const __m256d strength = _mm256_set1_pd(o.strength);
        for (int h = 0; h < 2; ++h) {
            // Each difference is one float operation, so float arithmetic rounds it exactly.
            const __m256d dx = _mm256_cvtps_pd(sub_ps(o.pos[0], x[h]));
            const __m256d dy = _mm256_cvtps_pd(sub_ps(o.pos[1], y[h]));
            const __m256d dz = _mm256_cvtps_pd(sub_ps(o.pos[2], z[h]));
            const __m256d d2 = _mm256_add_pd(
                _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            sum[h] = add_rounded(sum[h], blob_term(strength, _mm256_cvtpd_ps(d2)));
        }
    }
    for (int h = 0; h < 2; ++h) {
        const __m256d above_floor = _mm256_cvtps_pd(_mm_add_ps(y[h], _mm_set1_ps(floor_offset)));
        const __m256d above = _mm256_cmp_pd(above_floor, _mm256_set1_pd(min_distance), _CMP_GT_OQ);
        const __m256d floor_term = _mm256_blendv_pd(
            _mm256_set1_pd(capped_term), _mm256_div_pd(_mm256_set1_pd(1.0), above_floor), above);
        _mm_storeu_ps(value + 4 * h, add_rounded(sum[h], floor_term));
    }
}

}  // namespace field_kernels
