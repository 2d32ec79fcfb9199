// SSE2 kernels, the x86-64 baseline: two doubles per vector. Reached by default.
#include <emmintrin.h>

#include "field/field_kernels.h"

#define RIV_TARGET  // the baseline
#include "field/field_lanes.h"

namespace field_kernels {
namespace {

// 2 floats to and from 2 doubles.
struct sse2_unit {
    using f = __m128;
    using d = __m128d;
    static constexpr int lanes = sse2_lanes;
    RIV_TARGET static d wide(f v) { return _mm_cvtps_pd(v); }
    RIV_TARGET static f rounded(d v) { return _mm_cvtpd_ps(v); }
};

}  // namespace

RIV_TARGET void fill_grid_sse2(field_grid &grid, const fill_tables &t) {
    field_lanes<sse2_unit>::fill(grid, t);
}

RIV_TARGET void row_sse2(const blob *blobs, int count, float x, float y, const float *z, long n,
                         float *out) {
    field_lanes<sse2_unit>::row(blobs, count, x, y, z, n, out);
}

RIV_TARGET void normals_sse2(const blob *blobs, int count, const field_vector *positions,
                             field_vector *normals) {
    field_lanes<sse2_unit>::normals(blobs, count, positions, normals);
}

}  // namespace field_kernels
