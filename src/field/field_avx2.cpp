// AVX2 kernels: four doubles per vector. Reached only after
// simd_path_supported(simd_path::avx2).
#include <immintrin.h>

#include "field/field_kernels.h"

// Must precede field_lanes.h, whose functions carry it; "avx2" alone does not enable FMA
// instructions.
#define RIV_TARGET __attribute__((target("avx2")))
#include "field/field_lanes.h"

namespace field_kernels {
namespace {

// 4 floats to and from 4 doubles.
struct avx2_unit {
    using f = __m128;
    using d = __m256d;
    static constexpr int lanes = avx2_lanes;
    RIV_TARGET static d wide(f v) { return _mm256_cvtps_pd(v); }
    RIV_TARGET static f rounded(d v) { return _mm256_cvtpd_ps(v); }
};

}  // namespace

// A row of 50 samples takes 13 vectors; the last two of their 52 lanes are padding.
RIV_TARGET void fill_grid_avx2(field_grid &grid, const fill_tables &t) {
    field_lanes<avx2_unit>::fill(grid, t);
}

// With n = 10, three vectors run; the two spare lanes repeat z[9] and are not stored.
RIV_TARGET void row_avx2(const blob *blobs, int count, float x, float y, const float *z, long n,
                         float *out) {
    field_lanes<avx2_unit>::row(blobs, count, x, y, z, n, out);
}

// count is the number of blobs; exactly four positions are read and four normals written.
RIV_TARGET void normals_avx2(const blob *blobs, int count, const field_vector *positions,
                             field_vector *normals) {
    field_lanes<avx2_unit>::normals(blobs, count, positions, normals);
}

}  // namespace field_kernels
