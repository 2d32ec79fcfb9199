// field_lanes: the field's vector loops, written once with GCC's vector operators over the
// vector types of the including kernel file: the grid refill, lanes across the samples of a
// row, eval_field() along a row of any lattice, and field_normal() for several positions at
// once, one position per lane. Private to the field library.
//
// Each kernel file defines RIV_TARGET (its target attribute) and includes this header after
// field_kernels.h, so that every copy is compiled for its own instruction set; the template
// lives in an unnamed namespace so that no two files share a copy. The conversions between
// float and double vectors come from the kernel file as single instructions: GCC's generic
// conversion splits them.
//
// The arithmetic is eval_field()'s and field_normal()'s, lane by lane. The refill takes the
// per-axis squared distances from fill_tables and carries a group of a row's vectors through
// each chunk of blobs, the partial sums kept in the grid between chunks. For the normals, the
// six probes are separate vectors, each summing the blobs in list order with eval_field()'s
// rounding points; the gradient, its length and the quotients are single float operations,
// which round in a vector exactly as they do one at a time. Six sums are carried through the
// blob loop at once, so the rounding chain of one sum no longer holds the others up.
#ifndef RIV_FIELD_FIELD_LANES_H
#define RIV_FIELD_FIELD_LANES_H

#include <cstring>

#include "field/field_kernels.h"

// The helpers pass vectors by value between functions that are always inlined into their
// kernel and never seen from outside its file, so no calling convention is at stake.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace field_kernels {
namespace {

// V is the kernel file's vector unit: V::f holds V::lanes floats (or more, the rest unused),
// V::d as many doubles, and V::wide() and V::rounded() convert between them lane by lane.
template <typename V> struct field_lanes {
    using f = typename V::f;
    using d = typename V::d;
    static constexpr int lanes = V::lanes;

    RIV_TARGET __attribute__((always_inline)) static d wide(f v) { return V::wide(v); }
    RIV_TARGET __attribute__((always_inline)) static f rounded(d v) { return V::rounded(v); }

    // float(sum + strength / d2) where d2 is above 1e-6, float(sum + 1000) elsewhere (NaN
    // included); d2 is the rounded float((dx^2 + dy^2) + dz^2).
    RIV_TARGET __attribute__((always_inline)) static f add_term(f sum, d strength,
                                                                d squared_distance) {
        const d d2 = wide(rounded(squared_distance));
        const d term = d2 > min_distance ? strength / d2 : d{} + capped_term;
        return rounded(wide(sum) + term);
    }

    RIV_TARGET __attribute__((always_inline)) static f add_floor(f sum, f y) {
        const d h = wide(y + floor_offset);
        const d term = h > min_distance ? 1.0 / h : d{} + capped_term;
        return rounded(wide(sum) + term);
    }

    // Row [i][j] of the grid: the partial sums of the earlier chunks (or 0), plus this chunk's
    // blobs, plus the floor term on the last chunk.
    RIV_TARGET static void fill(field_grid &grid, const fill_tables &t) {
        constexpr int row_vectors = (field_samples + lanes - 1) / lanes;
        constexpr int group = 7;  // vectors carried through the blob loop at once
        static_assert(row_vectors * lanes <= row_lanes, "a row's vectors fit the padding");
        for (int i = 0; i < field_samples; ++i) {
            for (int j = 0; j < field_samples; ++j) {
                float *row = grid.samples[i][j];
                alignas(64) float buffer[row_lanes] = {};
                if (!t.first) std::memcpy(buffer, row, sizeof(float) * field_samples);
                for (int first = 0; first < row_vectors; first += group) {
                    const int end = first + group < row_vectors ? first + group : row_vectors;
                    f sum[group];
                    for (int v = first; v < end; ++v) {
                        std::memcpy(&sum[v - first], buffer + lanes * v, sizeof(f));
                    }
                    for (int b = 0; b < t.count; ++b) {
                        const d dxy = d{} + (t.dx2[b][i] + t.dy2[b][j]);
                        const d strength = d{} + t.strength[b];
                        for (int v = first; v < end; ++v) {
                            d dz2;
                            std::memcpy(&dz2, t.dz2[b] + lanes * v, sizeof(d));
                            sum[v - first] = add_term(sum[v - first], strength, dxy + dz2);
                        }
                    }
                    if (t.last) {
                        const d floor_term = d{} + t.floor_term[j];
                        for (int v = first; v < end; ++v) {
                            sum[v - first] = rounded(wide(sum[v - first]) + floor_term);
                        }
                    }
                    for (int v = first; v < end; ++v) {
                        std::memcpy(buffer + lanes * v, &sum[v - first], sizeof(float) * lanes);
                    }
                }
                std::memcpy(row, buffer, sizeof(float) * field_samples);
            }
        }
    }

    // eval_field() at (x, y, z[k]) for k = 0 .. n - 1 into out[k]. dx^2 + dy^2 is the same
    // double for the whole row; groups of vectors go through the blob loop together, so that
    // one sum's chain of roundings does not hold the others up.
    RIV_TARGET static void row(const blob *blobs, int count, float x, float y, const float *z,
                               long n, float *out) {
        constexpr int group = 6;
        for (long first = 0; first < n; first += group * lanes) {
            const long left = n - first;
            const int vectors =
                static_cast<int>(left >= group * lanes ? group : (left + lanes - 1) / lanes);
            f zs[group] = {}, sum[group] = {};
            for (int v = 0; v < vectors; ++v) {
                for (int l = 0; l < lanes; ++l) {
                    const long k = first + lanes * v + l;
                    zs[v][l] = z[k < n ? k : n - 1];
                }
            }
            for (int b = 0; b < count; ++b) {
                const blob &o = blobs[b];
                const double dx = static_cast<float>(o.pos[0] - x);
                const double dy = static_cast<float>(o.pos[1] - y);
                const d dxy = d{} + (dx * dx + dy * dy);
                const d strength = d{} + static_cast<double>(o.strength);
                for (int v = 0; v < vectors; ++v) {
                    const d dz = wide(o.pos[2] - zs[v]);
                    sum[v] = add_term(sum[v], strength, dxy + dz * dz);
                }
            }
            const f ys = f{} + y;
            for (int v = 0; v < vectors; ++v) {
                const f value = add_floor(sum[v], ys);
                for (int l = 0; l < lanes && first + lanes * v + l < n; ++l)
                    out[first + lanes * v + l] = value[l];
            }
        }
    }

    RIV_TARGET static void normals(const blob *blobs, int count, const field_vector *positions,
                                   field_vector *out) {
        f x = {}, y = {}, z = {};
        for (int l = 0; l < lanes; ++l) {
            x[l] = positions[l].x;
            y[l] = positions[l].y;
            z[l] = positions[l].z;
        }
        const f xm = x - normal_delta, xp = x + normal_delta;
        const f ym = y - normal_delta, yp = y + normal_delta;
        const f zm = z - normal_delta, zp = z + normal_delta;
        f s_xm = {}, s_xp = {}, s_ym = {}, s_yp = {}, s_zm = {}, s_zp = {};
        for (int b = 0; b < count; ++b) {
            const blob &o = blobs[b];
            const d strength = d{} + static_cast<double>(o.strength);
            // The differences are float operations; their squares are exact in double.
            const d dx = wide(o.pos[0] - x), dy = wide(o.pos[1] - y), dz = wide(o.pos[2] - z);
            const d dxm = wide(o.pos[0] - xm), dxp = wide(o.pos[0] - xp);
            const d dym = wide(o.pos[1] - ym), dyp = wide(o.pos[1] - yp);
            const d dzm = wide(o.pos[2] - zm), dzp = wide(o.pos[2] - zp);
            const d dx2 = dx * dx, dy2 = dy * dy, dz2 = dz * dz;
            const d dxy2 = dx2 + dy2;  // the z probes' first sum, the same double
            s_xm = add_term(s_xm, strength, (dxm * dxm + dy2) + dz2);
            s_xp = add_term(s_xp, strength, (dxp * dxp + dy2) + dz2);
            s_ym = add_term(s_ym, strength, (dx2 + dym * dym) + dz2);
            s_yp = add_term(s_yp, strength, (dx2 + dyp * dyp) + dz2);
            s_zm = add_term(s_zm, strength, dxy2 + dzm * dzm);
            s_zp = add_term(s_zp, strength, dxy2 + dzp * dzp);
        }
        // Dense minus thin: the normal points out of the blobs.
        const f gx = add_floor(s_xm, y) - add_floor(s_xp, y);
        const f gy = add_floor(s_ym, ym) - add_floor(s_yp, yp);
        const f gz = add_floor(s_zm, y) - add_floor(s_zp, y);
        const d gxd = wide(gx), gyd = wide(gy), gzd = wide(gz);
        const f len2 = rounded(gxd * gxd + gyd * gyd + gzd * gzd);
        f len;
        for (int l = 0; l < lanes; ++l) len[l] = __builtin_sqrtf(len2[l]);
        const f nx = gx / len, ny = gy / len, nz = gz / len;
        for (int l = 0; l < lanes; ++l) {
            // A flat spot of the field has no direction of its own; up suits the floor sheet.
            out[l] =
                len[l] == 0.0f ? field_vector{0.0f, 1.0f, 0.0f} : field_vector{nx[l], ny[l], nz[l]};
        }
    }
};

}  // namespace
}  // namespace field_kernels

#endif  // RIV_FIELD_FIELD_LANES_H
