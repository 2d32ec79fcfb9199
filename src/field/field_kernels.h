// field_kernels: the vector loops behind fill_field_grid() and field_normals(), one translation
// unit per instruction set, each built for its own unit through per-function target attributes
// so that the rest of the program stays baseline x86-64. Private to the field library.
//
// Every kernel does eval_field()'s arithmetic lane by lane: per blob, in list order,
// d2 = float((dx^2 + dy^2) + dz^2) in double, then sum = float(sum + strength / d2) in double
// (1000 instead when d2 <= 1e-6); last the floor term. Only single float operations are done
// in float; no fused multiply-add anywhere (the kernels use separate multiply and add
// instructions, and the build forbids contraction).
#ifndef RIV_FIELD_FIELD_KERNELS_H
#define RIV_FIELD_FIELD_KERNELS_H

#include "field/field.h"

namespace field_kernels {

constexpr double min_distance = 1e-6;
constexpr double capped_term = 1000.0;
constexpr float floor_offset = 0.95f;

// The grid is filled a chunk of blobs at a time, each pass adding its blobs to the partial
// sums that the grid holds between passes.
constexpr int fill_chunk = 16;
constexpr int row_lanes = 56;  // a row of 50 samples padded to whole vectors of 8 doubles

// What one pass needs, hoisted out of the sample loop: the squared distance along each axis
// depends on one coordinate only, and is exact in double (the square of a float).
struct fill_tables {
    int count;   // blobs in this chunk
    bool first;  // the sums start at 0
    bool last;   // the floor term closes the sums
    double strength[fill_chunk];
    double dx2[fill_chunk][field_samples];
    double dy2[fill_chunk][field_samples];
    alignas(64) double dz2[fill_chunk][row_lanes];  // padding lanes hold 1
    double floor_term[field_samples];               // by j: 1 / h, or 1000
};

// Row [i][j] of the grid: the partial sums of the earlier passes (or 0), plus this chunk's
// blobs, plus the floor term on the last pass.
void fill_grid_sse2(field_grid &grid, const fill_tables &tables);
void fill_grid_avx2(field_grid &grid, const fill_tables &tables);
void fill_grid_avx512(field_grid &grid, const fill_tables &tables);

// field_normal() at as many positions at once as the kernel's unit has lanes (below), into
// normals[0 .. lanes).
constexpr float normal_delta = 0.04f;
constexpr int sse2_lanes = 2;
constexpr int avx2_lanes = 4;
constexpr int avx512_lanes = 8;
constexpr int max_lanes = 8;
// eval_field() at (x, y, z[k]) for k = 0 .. n - 1.
void row_sse2(const blob *blobs, int count, float x, float y, const float *z, long n, float *out);
void row_avx2(const blob *blobs, int count, float x, float y, const float *z, long n, float *out);
void row_avx512(const blob *blobs, int count, float x, float y, const float *z, long n, float *out);

void normals_sse2(const blob *blobs, int count, const field_vector *positions,
                  field_vector *normals);
void normals_avx2(const blob *blobs, int count, const field_vector *positions,
                  field_vector *normals);
void normals_avx512(const blob *blobs, int count, const field_vector *positions,
                    field_vector *normals);

}  // namespace field_kernels

#endif  // RIV_FIELD_FIELD_KERNELS_H
