// AVX-512F kernels: eight doubles per vector. Reached only after
// simd_path_supported(simd_path::avx512).
// GCC 12's AVX-512 conversion intrinsics start from a self-initialised "undefined" vector,
// which its own uninitialised-value warnings flag inside the header's inline bodies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "field/field_kernels.h"

#define RIV_TARGET __attribute__((target("avx512f")))
#include "field/field_lanes.h"

namespace field_kernels {
namespace {

// 8 floats to and from 8 doubles.
struct avx512_unit {
    using f = __m256;
    using d = __m512d;
    static constexpr int lanes = avx512_lanes;
    RIV_TARGET static d wide(f v) { return _mm512_cvtps_pd(v); }
    RIV_TARGET static f rounded(d v) { return _mm512_cvtpd_ps(v); }
};

}  // namespace

RIV_TARGET void fill_grid_avx512(field_grid &grid, const fill_tables &t) {
    field_lanes<avx512_unit>::fill(grid, t);
}

RIV_TARGET void row_avx512(const blob *blobs, int count, float x, float y, const float *z, long n,
                           float *out) {
    field_lanes<avx512_unit>::row(blobs, count, x, y, z, n, out);
}

RIV_TARGET void normals_avx512(const blob *blobs, int count, const field_vector *positions,
                               field_vector *normals) {
    field_lanes<avx512_unit>::normals(blobs, count, positions, normals);
}

}  // namespace field_kernels
