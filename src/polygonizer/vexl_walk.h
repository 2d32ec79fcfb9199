// The walk of the sampled extraction: the callback walk's cells, from values the caller has
// already sampled at the walk's lattice points, handed in walk order to a consumer of crossed
// cells (the vertex stream's, vexl_stream.cpp, or the indexed mesh's, vexl_mesh.cpp).
//
// The grid is taken an x-slab (the cells between two x-planes) at a time and a slab a row of
// cells at a time. Every lattice point is classified once, when its plane first enters a slab,
// into one bit; rows of cells whose four lattice rows are uniformly inside or outside are passed
// over whole, and in the others the bits of the four lattice rows, 64 points at a time, say
// which cells the surface crosses, so that the walk visits those cells alone.
//
// Each edge crossing is interpolated once for each direction in which cells use it, and kept
// for the other cells that use it in that direction. The walk's edges 2, 3, 6 and 7 run
// toward lower coordinates, so a lattice edge along y or z is interpolated forward by the cells
// on one side of it and backward by those on the other, which may differ in the last bit. Who
// is first is fixed by where a cell lies, so nothing is marked or cleared:
//   - the y and z edges of an x-plane are interpolated by the slab below the plane (edges 4 to
//     7) and reused by the slab above it (edges 0 to 3, the same directions): one slot per
//     plane point and direction, read by a cell just before the same cell overwrites it with
//     the next plane's crossing;
//   - an x edge is shared by the four cells around it in its slab, all forward: slots for two
//     lattice rows, the cell row's own and the one above it.
// The indexed mesh numbers a lattice edge's vertex when the first cell in walk order that
// contains the edge reports it, in the order of that cell's triangle row, at the position that
// cell interpolates.
#ifndef VEXL_WALK_H
#define VEXL_WALK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vexl.h"
#include "vexl_crossing.h"
#include "vexl_tables.h"

namespace {

// The cell edges (numbered as vexl_tables.h numbers them) as bit sets, as vexl_edge_table
// gives a case's crossed edges.
template <class... Edge> constexpr int32_t edge_set(Edge... e) { return ((int32_t(1) << e) | ...); }
// The y and z edges of a slab's lower plane, and of its upper plane.
constexpr int32_t lower_plane_edges = edge_set(0, 1, 2, 3);
constexpr int32_t upper_plane_edges = edge_set(4, 5, 6, 7);
// The x edges by the lattice row (y) and column (z) they lie on: 0 for the cell's lower one,
// 1 for its upper one.
constexpr int32_t x_edge_y0_z0 = edge_set(8);
constexpr int32_t x_edge_y0_z1 = edge_set(9);
constexpr int32_t x_edge_y1_z1 = edge_set(10);
constexpr int32_t x_edge_y1_z0 = edge_set(11);

struct lattice {
    int64_t n[3];   // points per axis
    int64_t plane;  // points per x-plane
    int64_t words;  // 64-point words per lattice row of classes
    float threshold;
    uint8_t flip;
};

inline lattice make_lattice(const vexl_surface &s) {
    lattice g;
    for (int axis = 0; axis < 3; ++axis) {
        g.n[axis] = s.resolution[axis];
    }
    g.plane = g.n[1] * g.n[2];
    g.words = (g.n[2] + 63) / 64;
    g.threshold = s.threshold;
    g.flip = s.flip ? 1 : 0;
    return g;
}

inline bool has_cells(const vexl_surface &s) {
    return s.resolution[0] > 1 && s.resolution[1] > 1 && s.resolution[2] > 1;
}

// Vertices each case emits.
struct case_sizes {
    uint8_t vertices[256];
};

inline case_sizes count_case_vertices() {
    case_sizes c;
    for (int k = 0; k < 256; ++k) {
        int n = 0;
        while (n < 15 && vexl_tri_table[k][n] != -1) {
            ++n;
        }
        c.vertices[k] = static_cast<uint8_t>(n);
    }
    return c;
}

enum row_kind : uint8_t { row_outside = 0, row_inside = 1, row_mixed = 2 };

// One x-plane as the cells see it: a bit per point, 1 for inside (flip folded in), each
// lattice row in `words` words of 64 points, point k in bit k % 64 of word k / 64 and the bits
// past the row's end 0; and per lattice row whether it is uniform.
struct plane_classes {
    uint64_t *inside;  // [n[1]][words]
    uint8_t *rows;     // [n[1]]
};

// Bit k set where values[k] > threshold, for k below count (at most 64): a NaN is outside.
inline uint64_t above_bits(const float *values, int64_t count, float threshold) {
    uint64_t bits = 0;
    int64_t k = 0;
#if defined(__SSE2__)
    // Sixteen values to a mask at a time, then four: the comparisons' all-ones lanes packed
    // down to bytes keep their order.
    const __m128 t = _mm_set1_ps(threshold);
    const auto above = [t](const float *v) {
        return _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(v), t));
    };
    for (; k + 16 <= count; k += 16) {
        const float *v = values + k;
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(above(v), above(v + 4)),
                                              _mm_packs_epi32(above(v + 8), above(v + 12)));
        bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(bytes))) << k;
    }
    for (; k + 4 <= count; k += 4) {
        bits |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(above(values + k)))) << k;
    }
#endif
    for (; k < count; ++k) {
        bits |= static_cast<uint64_t>(values[k] > threshold) << k;
    }
    return bits;
}

inline void classify_plane(const lattice &g, const float *values, plane_classes out) {
    const int64_t nz = g.n[2];
    for (int64_t j = 0; j < g.n[1]; ++j) {
        const float *v = values + j * nz;
        uint64_t *bits = out.inside + j * g.words;
        uint64_t any = 0;
        uint64_t all_in = ~uint64_t(0);  // and the bits past the row's end
        for (int64_t w = 0; w < g.words; ++w) {
            const int64_t count = std::min<int64_t>(64, nz - 64 * w);
            const uint64_t valid = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
            const uint64_t in = above_bits(v + 64 * w, count, g.threshold) ^ (g.flip ? valid : 0);
            bits[w] = in;
            any |= in;
            all_in &= in | ~valid;
        }
        out.rows[j] = all_in == ~uint64_t(0) ? row_inside : any ? row_mixed : row_outside;
    }
}

// The cell row (j) of a slab needs no look when its four lattice rows are all outside or all
// inside alike.
inline bool row_is_empty(const plane_classes &lower, const plane_classes &upper, int64_t j) {
    const uint8_t r = lower.rows[j];
    return r != row_mixed && lower.rows[j + 1] == r && upper.rows[j] == r && upper.rows[j + 1] == r;
}

// A lattice row's classes from point 64 w + 1 on, in the bits of word w: a cell's upper z
// corner beside its lower one.
inline uint64_t next_points(const uint64_t *row, int64_t words, int64_t w) {
    return row[w] >> 1 | (w + 1 < words ? row[w + 1] << 63 : 0);
}

// Calls cell(k, case) for each cell k of row j that the surface crosses, in order of k, its
// case number with corner i's class in bit i; stops early, returning false, when cell() does.
template <class Cell>
inline bool for_crossed_cells(const lattice &g, const plane_classes &lower,
                              const plane_classes &upper, int64_t j, const Cell &cell) {
    const int64_t words = g.words;
    const uint64_t *a = lower.inside + j * words;  // corners 0 (z) and 1 (z + 1)
    const uint64_t *b = a + words;                 // 3 and 2
    const uint64_t *c = upper.inside + j * words;  // 4 and 5
    const uint64_t *d = c + words;                 // 7 and 6
    const int64_t cells = g.n[2] - 1;
    for (int64_t w = 0; 64 * w < cells; ++w) {
        const uint64_t a0 = a[w], a1 = next_points(a, words, w), b0 = b[w],
                       b1 = next_points(b, words, w), c0 = c[w], c1 = next_points(c, words, w),
                       d0 = d[w], d1 = next_points(d, words, w);
        uint64_t crossed =
            (a0 | a1 | b0 | b1 | c0 | c1 | d0 | d1) & ~(a0 & a1 & b0 & b1 & c0 & c1 & d0 & d1);
        if (cells - 64 * w < 64) {
            crossed &= (uint64_t(1) << (cells - 64 * w)) - 1;
        }
        while (crossed != 0) {
            const int bit = __builtin_ctzll(crossed);
            crossed &= crossed - 1;
            const auto corner = [bit](uint64_t row, int i) {
                return static_cast<uint8_t>((row >> bit & 1) << i);
            };
            const uint8_t cell_case = corner(a0, 0) | corner(a1, 1) | corner(b1, 2) |
                                      corner(b0, 3) | corner(c0, 4) | corner(c1, 5) |
                                      corner(d1, 6) | corner(d0, 7);
            if (!cell(64 * w + bit, cell_case)) {
                return false;
            }
        }
    }
    return true;
}

// The lattice row (0 to 3: plane i or i + 1, row j or j + 1) and z offset of each end of each
// cell edge, end a first.
struct edge_ends {
    uint8_t row[12][2];
    uint8_t dz[12][2];
};

inline edge_ends make_edge_ends() {
    edge_ends t;
    for (int e = 0; e < 12; ++e) {
        for (int end = 0; end < 2; ++end) {
            const int32_t *o = vexl_corner_offset[vexl_edge_corner[e][end]];
            t.row[e][end] = static_cast<uint8_t>(2 * o[0] + o[1]);
            t.dz[e][end] = static_cast<uint8_t>(o[2]);
        }
    }
    return t;
}

// One row of cells of a slab, cell k at z index k: its four lattice rows' values and
// coordinates.
struct cell_row {
    const float *value[4];  // plane i row j, plane i row j + 1, plane i + 1 row j, ...
    float xy[4][2];         // their x and y
    const float *z;
    const edge_ends *ends;
    float threshold;
    int64_t j;
    bool part_start;  // the first slab of this part of the walk: its lower plane is new here
    bool grid_start;  // the grid's first slab: its lower plane is new to every part
};

inline void place_row(cell_row &r, const float *const values[2], const float x[2], const float *y,
                      int64_t nz, int64_t j) {
    r.j = j;
    for (int p = 0; p < 2; ++p) {
        for (int dy = 0; dy < 2; ++dy) {
            r.value[2 * p + dy] = values[p] + (j + dy) * nz;
            r.xy[2 * p + dy][0] = x[p];
            r.xy[2 * p + dy][1] = y[j + dy];
        }
    }
}

// Edge e of cell k, interpolated from its a end as the walk does.
inline void row_crossing(const cell_row &r, int e, int64_t k, float out[3]) {
    const int ra = r.ends->row[e][0], rb = r.ends->row[e][1];
    const int64_t ka = k + r.ends->dz[e][0], kb = k + r.ends->dz[e][1];
    const float pa[3] = {r.xy[ra][0], r.xy[ra][1], r.z[ka]};
    const float pb[3] = {r.xy[rb][0], r.xy[rb][1], r.z[kb]};
    vexl_crossing(pa, pb, r.value[ra][ka], r.value[rb][kb], r.threshold, out);
}

// A carved block of scratch: the caller's stack buffer or one allocation.
class scratch {
public:
    scratch(unsigned char *stack, std::size_t stack_size, std::size_t need)
        : base_(need <= stack_size ? stack : static_cast<unsigned char *>(std::malloc(need))),
          owned_(need > stack_size) {}
    ~scratch() {
        if (owned_) {
            std::free(base_);
        }
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    bool ok() const { return base_ != nullptr; }
    template <class T> T *take(int64_t count) {
        T *p = reinterpret_cast<T *>(base_ + used_);
        used_ += aligned(static_cast<std::size_t>(count) * sizeof(T));
        return p;
    }
    static std::size_t aligned(std::size_t bytes) { return (bytes + 63) & ~std::size_t(63); }

private:
    unsigned char *base_;
    bool owned_;
    std::size_t used_ = 0;
};

// Where the walk gets its planes of values: the caller's whole lattice, or the caller's fill
// function into two planes of the walk's own, the lower and the upper plane of a slab.
struct plane_source {
    const float *values = nullptr;
    vexl_fill_func fill = nullptr;
    void *user = nullptr;
    int64_t plane = 0;
    float *ring[2] = {nullptr, nullptr};
    int64_t failed_plane = -1;  // the plane that fill refused

    const float *get(int64_t p) {
        if (values) {
            return values + p * plane;
        }
        float *out = ring[p & 1];
        if (fill(user, static_cast<int32_t>(p), 1, out) != 0) {
            failed_plane = p;
            return nullptr;
        }
        return out;
    }
};

// What the walk over the slabs needs besides the cells' own slots.
struct walk_scratch {
    float *x, *y, *z;  // the lattice's coordinates
    plane_classes classes[2];
    float *ring[2];  // for a fill function's planes

    static std::size_t bytes(const lattice &g, bool filled) {
        return scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[0])) +
               scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[1])) +
               scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[2])) +
               2 * (scratch::aligned(sizeof(uint64_t) *
                                     static_cast<std::size_t>(g.n[1] * g.words)) +
                    scratch::aligned(static_cast<std::size_t>(g.n[1]))) +
               (filled ? 2 * scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.plane))
                       : 0);
    }
    walk_scratch(const lattice &g, const vexl_surface &s, bool filled, scratch &space) {
        x = space.take<float>(g.n[0]);
        y = space.take<float>(g.n[1]);
        z = space.take<float>(g.n[2]);
        for (plane_classes &c : classes) {
            c.inside = space.take<uint64_t>(g.n[1] * g.words);
            c.rows = space.take<uint8_t>(g.n[1]);
        }
        ring[0] = filled ? space.take<float>(g.plane) : nullptr;
        ring[1] = filled ? space.take<float>(g.plane) : nullptr;
        vexl_lattice_axis(&s, 0, x);
        vexl_lattice_axis(&s, 1, y);
        vexl_lattice_axis(&s, 2, z);
    }
};

// Walks the slabs [first, end) in order and hands every cell that the surface crosses, in walk
// order, to cells.cell(row, k, case), after cells.row(row) for each row that has any; calls
// cells.end_slab() after each slab and cells.finish() with the classes of plane `end` at the
// end. Returns false, early, when cells.cell() does or a plane cannot be had.
template <class Cells>
bool walk_slabs(const lattice &g, plane_source &source, walk_scratch &w, int64_t first, int64_t end,
                Cells &cells) {
    source.ring[0] = w.ring[0];
    source.ring[1] = w.ring[1];
    const edge_ends ends = make_edge_ends();
    cell_row row;
    row.threshold = g.threshold;
    row.z = w.z;
    row.ends = &ends;
    plane_classes lower = w.classes[0];
    plane_classes upper = w.classes[1];
    const float *planes[2] = {source.get(first), nullptr};
    if (!planes[0]) {
        return false;
    }
    classify_plane(g, planes[0], lower);
    for (int64_t i = first; i < end; ++i) {
        planes[1] = source.get(i + 1);
        if (!planes[1]) {
            return false;
        }
        row.part_start = i == first;
        row.grid_start = i == 0;
        classify_plane(g, planes[1], upper);
        for (int64_t j = 0; j + 1 < g.n[1]; ++j) {
            if (row_is_empty(lower, upper, j)) {
                continue;
            }
            place_row(row, planes, w.x + i, w.y, g.n[2], j);
            cells.row(row);
            if (!for_crossed_cells(g, lower, upper, j, [&cells, &row](int64_t k, uint8_t c) {
                    return cells.cell(row, k, c);
                })) {
                return false;
            }
        }
        cells.end_slab();
        std::swap(lower, upper);
        planes[0] = planes[1];
    }
    return cells.finish(lower);
}

}  // namespace

#endif  // VEXL_WALK_H
