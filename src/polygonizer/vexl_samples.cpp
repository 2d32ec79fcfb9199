// The sampled extraction: the callback walk's triangles, from values the caller has already
// sampled at the walk's lattice points.
//
// The grid is taken an x-slab (the cells between two x-planes) at a time and a slab a row of
// cells at a time. Every lattice point is classified once, when its plane first enters a slab;
// a row of cells builds its case numbers from the classes of its four lattice rows, and rows
// whose four lattice rows are uniformly inside or outside are passed over whole.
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
#include "vexl.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vexl_crossing.h"
#include "vexl_tables.h"

namespace {

// The stream's scratch stays on the stack up to this size: planes of up to 3,000 lattice
// points fit (the demo's are 50 x 50), whatever their shape, in grids of up to 4,096 planes.
constexpr std::size_t stack_scratch_bytes = 208 * 1024;

constexpr uint32_t max_mesh_vertices = UINT32_MAX;

struct lattice {
    int64_t n[3];    // points per axis
    int64_t plane;   // points per x-plane
    float threshold;
    uint8_t flip;
};

lattice make_lattice(const vexl_surface &s)
{
    lattice g;
    for (int axis = 0; axis < 3; ++axis) {
        g.n[axis] = s.resolution[axis];
    }
    g.plane = g.n[1] * g.n[2];
    g.threshold = s.threshold;
    g.flip = s.flip ? 1 : 0;
    return g;
}

bool has_cells(const vexl_surface &s)
{
    return s.resolution[0] > 1 && s.resolution[1] > 1 && s.resolution[2] > 1;
}

// Vertices each case emits.
struct case_sizes {
    uint8_t vertices[256];
};

case_sizes count_case_vertices()
{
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

// One x-plane as the cells see it: 1 for inside (flip folded in), 0 for outside, per point;
// and per lattice row whether it is uniform.
struct plane_classes {
    uint8_t *inside;  // [plane]
    uint8_t *rows;    // [n[1]]
};

void classify_plane(const lattice &g, const float *values, plane_classes out)
{
    const int64_t nz = g.n[2];
    const float threshold = g.threshold;
    const uint8_t flip = g.flip;
    for (int64_t j = 0; j < g.n[1]; ++j) {
        const float *v = values + j * nz;
        uint8_t *c = out.inside + j * nz;
        uint8_t any = 0;
        uint8_t all = 1;
        for (int64_t k = 0; k < nz; ++k) {
            const uint8_t in = static_cast<uint8_t>((v[k] > threshold) ^ flip);
            c[k] = in;
            any |= in;
            all &= in;
        }
        out.rows[j] = all ? row_inside : any ? row_mixed : row_outside;
    }
}

// The cell row (j) of a slab needs no look when its four lattice rows are all outside or all
// inside alike.
bool row_is_empty(const plane_classes &lower, const plane_classes &upper, int64_t j)
{
    const uint8_t r = lower.rows[j];
    return r != row_mixed && lower.rows[j + 1] == r && upper.rows[j] == r && upper.rows[j + 1] == r;
}

// The case numbers of the cells of row j, corner i's class in bit i.
void row_cases(const lattice &g, const plane_classes &lower, const plane_classes &upper, int64_t j,
               uint8_t *cases)
{
    const int64_t nz = g.n[2];
    const uint8_t *a = lower.inside + j * nz;
    const uint8_t *b = a + nz;
    const uint8_t *c = upper.inside + j * nz;
    const uint8_t *d = c + nz;
    for (int64_t k = 0; k + 1 < nz; ++k) {
        cases[k] = static_cast<uint8_t>(a[k] | a[k + 1] << 1 | b[k + 1] << 2 | b[k] << 3 | c[k] << 4 |
                                        c[k + 1] << 5 | d[k + 1] << 6 | d[k] << 7);
    }
}

// Whether the eight cells from `cases` on lie wholly on one side of the surface, the same
// side. Most cells of a row that the surface crosses do, and passing over them eight at a
// time made a one-thread walk of a 400^3 grid some 13% faster.
inline bool eight_cells_uniform(const uint8_t *cases)
{
    uint64_t eight;
    std::memcpy(&eight, cases, sizeof eight);
    return eight == 0 || eight == ~uint64_t(0);
}

// The lattice row (0 to 3: plane i or i + 1, row j or j + 1) and z offset of each end of each
// cell edge, end a first.
struct edge_ends {
    uint8_t row[12][2];
    uint8_t dz[12][2];
};

edge_ends make_edge_ends()
{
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
    bool part_start;        // the first slab of this part of the walk: its lower plane is new here
    bool grid_start;        // the grid's first slab: its lower plane is new to every part
};

void place_row(cell_row &r, const float *const values[2], const float x[2], const float *y, int64_t nz,
               int64_t j)
{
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
inline void row_crossing(const cell_row &r, int e, int64_t k, float out[3])
{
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
          owned_(need > stack_size)
    {
    }
    ~scratch()
    {
        if (owned_) {
            std::free(base_);
        }
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    bool ok() const { return base_ != nullptr; }
    template <class T> T *take(int64_t count)
    {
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

    const float *get(int64_t p)
    {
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
    uint8_t *cases;
    float *ring[2];  // for a fill function's planes

    static std::size_t bytes(const lattice &g, bool filled)
    {
        return scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[0])) +
               scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[1])) +
               scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[2])) +
               2 * (scratch::aligned(static_cast<std::size_t>(g.plane)) +
                    scratch::aligned(static_cast<std::size_t>(g.n[1]))) +
               scratch::aligned(static_cast<std::size_t>(g.n[2])) +
               (filled ? 2 * scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.plane)) : 0);
    }
    walk_scratch(const lattice &g, const vexl_surface &s, bool filled, scratch &space)
    {
        x = space.take<float>(g.n[0]);
        y = space.take<float>(g.n[1]);
        z = space.take<float>(g.n[2]);
        for (plane_classes &c : classes) {
            c.inside = space.take<uint8_t>(g.plane);
            c.rows = space.take<uint8_t>(g.n[1]);
        }
        cases = space.take<uint8_t>(g.n[2]);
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
                Cells &cells)
{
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
            row_cases(g, lower, upper, j, w.cases);
            place_row(row, planes, w.x + i, w.y, g.n[2], j);
            cells.row(row);
            const int64_t row_cells = g.n[2] - 1;
            for (int64_t k = 0; k < row_cells;) {
                if (k + 8 <= row_cells && eight_cells_uniform(w.cases + k)) {
                    k += 8;
                    continue;
                }
                const uint8_t c = w.cases[k];
                if (c != 0 && c != 255 && !cells.cell(row, k, c)) {
                    return false;
                }
                ++k;
            }
        }
        cells.end_slab();
        std::swap(lower, upper);
        planes[0] = planes[1];
    }
    return cells.finish(lower);
}

// A call's one message: whichever of its threads fails first says why, the others stop.
class reporter {
public:
    explicit reporter(const char *function) : function_(function) {}
    __attribute__((format(printf, 2, 3))) void say(const char *format, ...)
    {
        failed_ = true;
        if (said_.exchange(true)) {
            return;
        }
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::fprintf(stderr, "%s: %s\n", function_, text);
    }
    void no_memory(std::size_t bytes) { say("cannot allocate %zu bytes", bytes); }
    // Another thread has failed, or this call has.
    bool failed() const { return failed_; }

private:
    const char *function_;
    std::atomic<bool> said_{false};
    std::atomic<bool> failed_{false};
};

// Room for `need` items of `per` T each, growing by half again: the caller's arrays are kept
// from call to call, so a mesh that is made every frame stops allocating.
template <int per, class T> bool grow(T *&array, int64_t &room, int64_t need, reporter &report)
{
    if (need <= room) {
        return true;
    }
    int64_t grown = room < 1024 ? 1024 : room;
    while (grown < need) {
        grown += grown / 2;
    }
    if (static_cast<uint64_t>(grown) > SIZE_MAX / (per * sizeof(T))) {
        report.no_memory(SIZE_MAX);
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(grown) * per * sizeof(T);
    T *bigger = static_cast<T *>(std::realloc(array, bytes));
    if (!bigger) {
        report.no_memory(bytes);
        return false;
    }
    array = bigger;
    room = grown;
    return true;
}

// A growing array that the library owns.
template <class T> struct owned_array {
    T *data = nullptr;
    int64_t count = 0;
    int64_t room = 0;
    owned_array() = default;
    owned_array(const owned_array &) = delete;
    owned_array &operator=(const owned_array &) = delete;
    ~owned_array() { std::free(data); }
    bool push(const T &item, reporter &report)
    {
        if (!grow<1>(data, room, count + 1, report)) {
            return false;
        }
        data[count++] = item;
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// The vertex stream

struct stream_cells {
    // Slots, three floats each: per plane point the forward and backward crossings of its z
    // and y edges; per point of two lattice rows the crossing of its x edge.
    float *z_forward, *z_backward, *y_forward, *y_backward;
    float *x_rows[2];
    int64_t z_row;
    const case_sizes *sizes;
    reporter *report;
    // The output: the caller's buffer of `capacity` vertices, or, when `growing`, an array of
    // the library's that takes the whole stream.
    float *out = nullptr;
    int64_t capacity = 0;
    bool growing = false;
    int64_t written = 0;  // the length of the stream so far, also past the capacity

    static std::size_t bytes(const lattice &g)
    {
        return 4 * scratch::aligned(3 * sizeof(float) * static_cast<std::size_t>(g.plane)) +
               2 * scratch::aligned(3 * sizeof(float) * static_cast<std::size_t>(g.n[2]));
    }
    stream_cells(const lattice &g, const case_sizes &case_vertices, reporter &said, scratch &space)
        : z_row(g.n[2]), sizes(&case_vertices), report(&said)
    {
        z_forward = space.take<float>(3 * g.plane);
        z_backward = space.take<float>(3 * g.plane);
        y_forward = space.take<float>(3 * g.plane);
        y_backward = space.take<float>(3 * g.plane);
        x_rows[0] = space.take<float>(3 * g.n[2]);
        x_rows[1] = space.take<float>(3 * g.n[2]);
    }

    void end_slab() {}
    bool finish(const plane_classes &) { return true; }

    // Where cell 0 of the row finds each edge's slot; cell k's is 3 k floats on.
    float *slot_base[12];
    int32_t row_interpolated;

    void row(const cell_row &r)
    {
        const int64_t j = r.j;
        const int64_t nz = z_row;
        float *const x_low = x_rows[j & 1];
        float *const x_high = x_rows[(j + 1) & 1];
        float *const base[12] = {z_forward + 3 * j * nz,  y_forward + 3 * (j * nz + 1),
                                 z_backward + 3 * (j + 1) * nz, y_backward + 3 * j * nz,
                                 z_forward + 3 * j * nz,  y_forward + 3 * (j * nz + 1),
                                 z_backward + 3 * (j + 1) * nz, y_backward + 3 * j * nz,
                                 x_low,  x_low + 3, x_high + 3, x_high};
        std::memcpy(slot_base, base, sizeof base);
        // Edges 0 to 3 come from the slab below unless this part of the walk starts here, 9
        // from the row below unless this is the first row; 4 to 7 and 10 are this cell's to
        // make.
        row_interpolated = 0x4F0 | (r.part_start ? 0x00F : 0) | (j == 0 ? 0x200 : 0);
    }

    bool cell(const cell_row &r, int64_t k, uint8_t c)
    {
        const int64_t n = sizes->vertices[c];
        if (growing) {
            if (!grow<3>(out, capacity, written + n, *report)) {
                return false;
            }
        } else if (written >= capacity) {
            // Past the caller's buffer only the length of the stream is wanted.
            written += n;
            return true;
        }
        // 8 and 11 come from the cell before, 8 from the row below too.
        const int32_t mask = vexl_edge_table[c];
        const int32_t interpolated =
            mask & (row_interpolated | (k == 0 ? 0x800 | (r.j == 0 ? 0x100 : 0) : 0));
        float vert[12][3];
        for (int32_t m = mask & ~interpolated; m; m &= m - 1) {
            const int e = __builtin_ctz(static_cast<unsigned>(m));
            std::memcpy(vert[e], slot_base[e] + 3 * k, sizeof vert[e]);
        }
        // Edges 0 to 3 have read their slots before edges 4 to 7 overwrite them with the next
        // plane's crossings.
        for (int32_t m = interpolated; m; m &= m - 1) {
            const int e = __builtin_ctz(static_cast<unsigned>(m));
            row_crossing(r, e, k, vert[e]);
            std::memcpy(slot_base[e] + 3 * k, vert[e], sizeof vert[e]);
        }
        const int32_t *row = vexl_tri_table[c];
        const int64_t fits = capacity - written < n ? capacity - written : n;
        float *o = out + 3 * written;
        for (int64_t v = 0; v < fits; ++v, o += 3) {
            std::memcpy(o, vert[row[v]], sizeof vert[0]);
        }
        written += n;
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// The indexed mesh

// A plane's y or z edge from lattice point index p of the plane: key 2 p for z, 2 p + 1 for y.
struct edge_vertex {
    int64_t key;
    uint32_t id;
};

// A vertex that the part of the walk before this one made: triangle entry `at` is its vertex.
struct borrowed_vertex {
    int64_t at;
    int64_t key;
};

// What one part of a threaded walk made: its own vertices numbered from 0, the triangle
// entries that name vertices of the part before, and the vertices of its last plane, for the
// part after. Threads walk neighbouring parts at once and count into their meshes at every
// crossed cell, so each part has cache lines of its own (2-3% on 8 threads at 400^3).
struct alignas(64) mesh_part {
    vexl_mesh mesh = {};
    owned_array<borrowed_vertex> borrowed;
    owned_array<edge_vertex> last_plane;
    mesh_part() = default;
    mesh_part(const mesh_part &) = delete;
    mesh_part &operator=(const mesh_part &) = delete;
    ~mesh_part() { vexl_mesh_release(&mesh); }
};

struct mesh_cells {
    // The vertex of each lattice edge, once made: z and y edges of planes i (lower) and i + 1
    // (upper), x edges of two lattice rows.
    uint32_t *z_ids[2], *y_ids[2];
    uint32_t *x_rows[2];
    int64_t z_row;
    int64_t y_rows;
    const case_sizes *sizes;
    reporter *report;
    vexl_mesh *mesh = nullptr;
    // A later part of a threaded walk: edges 0 to 3 of its first slab are the part before's,
    // and its last plane's vertices go to the part after when `last_plane` is set.
    owned_array<borrowed_vertex> *borrowed = nullptr;
    owned_array<edge_vertex> *last_plane = nullptr;

    static std::size_t bytes(const lattice &g)
    {
        return 4 * scratch::aligned(sizeof(uint32_t) * static_cast<std::size_t>(g.plane)) +
               2 * scratch::aligned(sizeof(uint32_t) * static_cast<std::size_t>(g.n[2]));
    }
    mesh_cells(const lattice &g, const case_sizes &case_vertices, reporter &said, scratch &space)
        : z_row(g.n[2]), y_rows(g.n[1]), sizes(&case_vertices), report(&said)
    {
        for (int p = 0; p < 2; ++p) {
            z_ids[p] = space.take<uint32_t>(g.plane);
            y_ids[p] = space.take<uint32_t>(g.plane);
        }
        x_rows[0] = space.take<uint32_t>(g.n[2]);
        x_rows[1] = space.take<uint32_t>(g.n[2]);
    }

    // The upper plane becomes the next slab's lower one.
    void end_slab()
    {
        std::swap(z_ids[0], z_ids[1]);
        std::swap(y_ids[0], y_ids[1]);
    }

    // The crossed y and z edges of the last plane, in key order. A fine plane is mostly
    // uniform, and every part scans one: eight points are passed over at once where each
    // matches the point after it and the point above it (point by point, this scan took a
    // fifth of the walk's time on a 400^3 grid cut into 64 parts).
    bool finish(const plane_classes &last)
    {
        if (!last_plane) {
            return true;
        }
        const int64_t nz = z_row;
        for (int64_t j = 0; j < y_rows; ++j) {
            const uint8_t *in = last.inside + j * nz;
            const uint8_t *above = j + 1 < y_rows ? in + nz : in;  // the last row has no y edges
            for (int64_t block = 0; block < nz; block += 8) {
                if (block + 9 <= nz && eight_points_uniform(in + block, above + block)) {
                    continue;
                }
                for (int64_t k = block; k < std::min(block + 8, nz); ++k) {
                    const int64_t p = j * nz + k;
                    if (k + 1 < nz && in[k] != in[k + 1] && !last_plane->push({2 * p, z_ids[0][p]}, *report)) {
                        return false;
                    }
                    if (in[k] != above[k] && !last_plane->push({2 * p + 1, y_ids[0][p]}, *report)) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    // Whether points 0 to 7 of `in` each have the class of the point after and of the point
    // above: no z or y edge of theirs is crossed. Reads in[8].
    static bool eight_points_uniform(const uint8_t *in, const uint8_t *above)
    {
        uint64_t here, next, up;
        std::memcpy(&here, in, sizeof here);
        std::memcpy(&next, in + 1, sizeof next);
        std::memcpy(&up, above, sizeof up);
        return ((here ^ next) | (here ^ up)) == 0;
    }

    // Where cell 0 of the row finds each edge's slot; cell k's is k on.
    uint32_t *slot_base[12];
    int32_t row_first;
    int32_t row_borrowed;

    void row(const cell_row &r)
    {
        const int64_t j = r.j;
        const int64_t nz = z_row;
        uint32_t *const x_low = x_rows[j & 1];
        uint32_t *const x_high = x_rows[(j + 1) & 1];
        uint32_t *const base[12] = {z_ids[0] + j * nz,       y_ids[0] + j * nz + 1,
                                    z_ids[0] + (j + 1) * nz, y_ids[0] + j * nz,
                                    z_ids[1] + j * nz,       y_ids[1] + j * nz + 1,
                                    z_ids[1] + (j + 1) * nz, y_ids[1] + j * nz,
                                    x_low,                   x_low + 1,
                                    x_high + 1,              x_high};
        std::memcpy(slot_base, base, sizeof base);
        // The edges whose first cell in walk order, among the (up to) four around each, lies
        // in this row whatever k is.
        row_first = 0x460 | (r.grid_start ? 0x006 | (j == 0 ? 0x001 : 0) : 0) | (j == 0 ? 0x210 : 0);
        row_borrowed = r.part_start && !r.grid_start ? 0x00F : 0;
    }

    // The plane key of edge e (0 to 3) of cell k of row j.
    int64_t lower_plane_key(int e, int64_t j, int64_t k) const
    {
        static const int8_t along[4][3] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 0}, {0, 0, 1}};  // dj, dk, y
        return 2 * ((j + along[e][0]) * z_row + k + along[e][1]) + along[e][2];
    }

    bool cell(const cell_row &r, int64_t k, uint8_t c)
    {
        const int32_t mask = vexl_edge_table[c];
        const int32_t first_here =
            row_first | (k == 0 ? 0x880 | (r.grid_start ? 0x008 : 0) | (r.j == 0 ? 0x100 : 0) : 0);
        int32_t unmade = mask & first_here;
        const int32_t borrowed_here = mask & row_borrowed;
        uint32_t id[12];
        for (int32_t m = mask & ~first_here & ~borrowed_here; m; m &= m - 1) {
            const int e = __builtin_ctz(static_cast<unsigned>(m));
            id[e] = slot_base[e][k];
        }
        const int32_t *row = vexl_tri_table[c];
        const int n = sizes->vertices[c];
        const int64_t new_vertices = __builtin_popcount(static_cast<unsigned>(unmade));
        if (mesh->vertex_count + new_vertices > max_mesh_vertices) {
            report->say("the mesh has more than %u vertices", static_cast<unsigned>(max_mesh_vertices));
            return false;
        }
        if (!grow<3>(mesh->positions, mesh->vertex_room, mesh->vertex_count + new_vertices, *report) ||
            !grow<3>(mesh->triangles, mesh->triangle_room, mesh->triangle_count + n / 3, *report)) {
            return false;
        }
        // New vertices are numbered in the order the cell's triangles first name their edges.
        uint32_t *t = mesh->triangles + 3 * mesh->triangle_count;
        for (int v = 0; v < n; ++v) {
            const int e = row[v];
            if (borrowed_here & (1 << e)) {
                t[v] = 0;
                if (!borrowed->push({3 * mesh->triangle_count + v, lower_plane_key(e, r.j, k)}, *report)) {
                    return false;
                }
                continue;
            }
            if (unmade & (1 << e)) {
                unmade &= ~(1 << e);
                id[e] = static_cast<uint32_t>(mesh->vertex_count);
                row_crossing(r, e, k, mesh->positions + 3 * mesh->vertex_count);
                ++mesh->vertex_count;
                slot_base[e][k] = id[e];
            }
            t[v] = id[e];
        }
        mesh->triangle_count += n / 3;
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Threads

// The call's threads waiting for each other once: the last to come runs `between` alone,
// then they all go on.
class meeting {
public:
    explicit meeting(int32_t threads) : absent_(threads) {}
    meeting(const meeting &) = delete;
    meeting &operator=(const meeting &) = delete;
    // Threads that could not be started are not waited for. The caller's thread says so
    // before it comes itself, so this never ends the meeting.
    void excuse(int32_t threads)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        absent_ -= threads;
    }
    template <class Between> void meet(const Between &between)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--absent_ == 0) {
            between();
            over_ = true;
            everyone_.notify_all();
            return;
        }
        everyone_.wait(lock, [this] { return over_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable everyone_;
    int32_t absent_;
    bool over_ = false;
};

// Runs work(w) for w = 0 .. threads - 1, w = 0 on the caller's thread and each other on a
// thread of its own, and joins them. Where a thread cannot be started its share falls to the
// others: the work is taken from a common counter, so the result does not change; `threads`
// meets without it.
template <class Work> void run_on_threads(int32_t threads, meeting &threads_meeting, const Work &work)
{
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<std::size_t>(threads - 1));
        for (int32_t w = 1; w < threads; ++w) {
            pool.emplace_back([&work, w] { work(w); });
        }
    } catch (...) {
        threads_meeting.excuse(threads - 1 - static_cast<int32_t>(pool.size()));
    }
    work(0);
    for (std::thread &t : pool) {
        t.join();
    }
}

// The slabs of part p of `parts`.
int64_t part_start(int64_t slabs, int64_t parts, int64_t p) { return slabs * p / parts; }

// How many parts a walk of `slabs` slabs on `threads` threads is cut into: eight per thread,
// since the surface crowds into some slabs (the floor sheet, the blobs) and the last part a
// thread takes is the time the others may wait for it (on a 400^3 grid 8 threads ran at 4.6x
// one thread's speed with three parts per thread, at 6x with eight), while each part's first
// plane, sampled and classified twice, costs little.
int64_t part_count(int64_t slabs, int32_t threads)
{
    return std::min<int64_t>(slabs, 8 * static_cast<int64_t>(threads));
}

struct call_setup {
    const vexl_surface *surface;
    lattice g;
    plane_source source;
    int32_t threads;
    case_sizes sizes;
    reporter *report;
};

// A thread's scratch, the walk's and the cells', reused from part to part: on the stack the
// caller lends when it is large enough, else allocated.
template <class Cells> struct worker {
    scratch space;
    std::optional<walk_scratch> walk;
    std::optional<Cells> cells;

    static std::size_t bytes(const call_setup &c)
    {
        return walk_scratch::bytes(c.g, c.source.fill != nullptr) + Cells::bytes(c.g);
    }
    worker(const call_setup &c, unsigned char *stack = nullptr, std::size_t stack_size = 0)
        : space(stack, stack_size, bytes(c))
    {
        if (!space.ok()) {
            c.report->no_memory(bytes(c));
            return;
        }
        walk.emplace(c.g, *c.surface, c.source.fill != nullptr, space);
        cells.emplace(c.g, c.sizes, *c.report, space);
    }
};

// A threaded call in two phases on the same threads: part(p, worker) for every p below
// `parts`, the parts taken in turn, until one fails; then, once every thread is done with
// the parts and has given back its scratch, between() on one thread, and join(p) for every
// p, again taken in turn (when none has failed). between() says whether to join. (A second
// set of threads for the join made 8 threads on a 400^3 grid a fifth slower.)
template <class Cells, class Part, class Between, class Join>
bool run_parts(const call_setup &c, int64_t parts, const Part &part, const Between &between, const Join &join)
{
    const auto threads = static_cast<int32_t>(std::min<int64_t>(c.threads, parts));
    meeting done_with_parts(threads);
    std::atomic<int64_t> next_part{0};
    std::atomic<int64_t> next_join{0};
    bool joining = false;
    run_on_threads(threads, done_with_parts, [&](int32_t) {
        {
            worker<Cells> w(c);
            for (int64_t p = next_part++; w.cells && p < parts && !c.report->failed(); p = next_part++) {
                part(p, w);
            }
        }
        done_with_parts.meet([&] { joining = !c.report->failed() && between(); });
        for (int64_t p = next_join++; joining && p < parts; p = next_join++) {
            join(p);
        }
    });
    return joining && !c.report->failed();
}

// Slabs [first, end) on the worker's scratch.
template <class Cells> bool walk_part(const call_setup &c, worker<Cells> &w, int64_t first, int64_t end)
{
    plane_source source = c.source;
    if (walk_slabs(c.g, source, *w.walk, first, end, *w.cells)) {
        return true;
    }
    if (source.failed_plane >= 0) {
        c.report->say("the fill function failed for x-plane %lld", static_cast<long long>(source.failed_plane));
    }
    return false;
}

int64_t extract_stream(const call_setup &c, float *vertices, int64_t capacity)
{
    const int64_t slabs = c.g.n[0] - 1;
    if (c.threads <= 1) {
        alignas(64) unsigned char stack[stack_scratch_bytes];
        worker<stream_cells> w(c, stack, sizeof stack);
        if (!w.cells) {
            return -1;
        }
        w.cells->out = vertices;
        w.cells->capacity = capacity;
        return walk_part(c, w, 0, slabs) ? w.cells->written : -1;
    }
    // Each part's stream goes to an array of its own, and the arrays to the caller's buffer in
    // order. A part's first slab interpolates its lower plane's crossings anew, which gives
    // the bits the slab below gives them.
    const int64_t parts = part_count(slabs, c.threads);
    struct stream_part {
        float *out = nullptr;
        int64_t length = 0;
        int64_t first = 0;  // where it goes in the whole stream
        ~stream_part() { std::free(out); }
    };
    std::unique_ptr<stream_part[]> made(new (std::nothrow) stream_part[static_cast<std::size_t>(parts)]);
    if (!made) {
        c.report->no_memory(sizeof(stream_part) * static_cast<std::size_t>(parts));
        return -1;
    }
    int64_t length = 0;
    const auto walk = [&](int64_t p, worker<stream_cells> &w) {
        stream_cells &cells = *w.cells;
        cells.out = nullptr;
        cells.capacity = 0;
        cells.growing = true;
        cells.written = 0;
        const bool walked = walk_part(c, w, part_start(slabs, parts, p), part_start(slabs, parts, p + 1));
        made[p].out = cells.out;
        made[p].length = cells.written;
        return walked;
    };
    const auto place = [&] {
        for (int64_t p = 0; p < parts; ++p) {
            made[p].first = length;
            length += made[p].length;
        }
        return true;
    };
    const auto copy = [&](int64_t p) {
        const int64_t fits = std::min(made[p].length, capacity - made[p].first);
        if (fits > 0) {
            std::memcpy(vertices + 3 * made[p].first, made[p].out, static_cast<std::size_t>(fits) * 3 * sizeof(float));
        }
    };
    return run_parts<stream_cells>(c, parts, walk, place, copy) ? length : -1;
}

// The vertex of part p - 1 that a borrowed entry names, or -1 when it has none (which the walk
// cannot make: every crossed edge of a part's last plane is made in that plane's slab).
int64_t lent_vertex(const mesh_part &lender, int64_t key)
{
    const edge_vertex *begin = lender.last_plane.data;
    const edge_vertex *end = begin + lender.last_plane.count;
    const edge_vertex *found =
        std::lower_bound(begin, end, key, [](const edge_vertex &v, int64_t k) { return v.key < k; });
    return found != end && found->key == key ? found->id : -1;
}

int extract_mesh(const call_setup &c, vexl_mesh *mesh)
{
    mesh->vertex_count = 0;
    mesh->triangle_count = 0;
    const int64_t slabs = c.g.n[0] - 1;
    if (c.threads <= 1) {
        worker<mesh_cells> w(c);
        if (!w.cells) {
            return -1;
        }
        w.cells->mesh = mesh;
        if (!walk_part(c, w, 0, slabs)) {
            mesh->vertex_count = 0;
            mesh->triangle_count = 0;
            return -1;
        }
        return 0;
    }
    // Each part numbers its own vertices from 0; the join renumbers them after the parts
    // before, and the entries a part borrowed from the one before take that part's numbers.
    const int64_t parts = part_count(slabs, c.threads);
    std::unique_ptr<mesh_part[]> made(new (std::nothrow) mesh_part[static_cast<std::size_t>(parts)]);
    std::unique_ptr<int64_t[]> first_vertex(new (std::nothrow) int64_t[static_cast<std::size_t>(parts) + 1]);
    std::unique_ptr<int64_t[]> first_triangle(new (std::nothrow) int64_t[static_cast<std::size_t>(parts) + 1]);
    if (!made || !first_vertex || !first_triangle) {
        c.report->no_memory((sizeof(mesh_part) + 2 * sizeof(int64_t)) * static_cast<std::size_t>(parts));
        return -1;
    }
    const auto walk = [&](int64_t p, worker<mesh_cells> &w) {
        mesh_cells &cells = *w.cells;
        cells.mesh = &made[p].mesh;
        cells.borrowed = &made[p].borrowed;
        cells.last_plane = p + 1 < parts ? &made[p].last_plane : nullptr;
        return walk_part(c, w, part_start(slabs, parts, p), part_start(slabs, parts, p + 1));
    };
    const auto place = [&] {
        first_vertex[0] = first_triangle[0] = 0;
        for (int64_t p = 0; p < parts; ++p) {
            first_vertex[p + 1] = first_vertex[p] + made[p].mesh.vertex_count;
            first_triangle[p + 1] = first_triangle[p] + made[p].mesh.triangle_count;
        }
        if (first_vertex[parts] > max_mesh_vertices) {
            c.report->say("the mesh has more than %u vertices", static_cast<unsigned>(max_mesh_vertices));
            return false;
        }
        return grow<3>(mesh->positions, mesh->vertex_room, first_vertex[parts], *c.report) &&
               grow<3>(mesh->triangles, mesh->triangle_room, first_triangle[parts], *c.report);
    };
    std::atomic<bool> lost{false};
    const auto copy = [&](int64_t p) {
        const vexl_mesh &part = made[p].mesh;
        if (part.vertex_count > 0) {
            std::memcpy(mesh->positions + 3 * first_vertex[p], part.positions,
                        static_cast<std::size_t>(part.vertex_count) * 3 * sizeof(float));
        }
        uint32_t *t = mesh->triangles + 3 * first_triangle[p];
        const auto offset = static_cast<uint32_t>(first_vertex[p]);
        for (int64_t i = 0; i < 3 * part.triangle_count; ++i) {
            t[i] = part.triangles[i] + offset;
        }
        for (int64_t b = 0; b < made[p].borrowed.count; ++b) {
            const borrowed_vertex &v = made[p].borrowed.data[b];
            const int64_t id = lent_vertex(made[p - 1], v.key);
            if (id < 0) {
                lost = true;
                return;
            }
            t[v.at] = static_cast<uint32_t>(first_vertex[p - 1] + id);
        }
    };
    if (!run_parts<mesh_cells>(c, parts, walk, place, copy)) {
        return -1;
    }
    if (lost) {
        c.report->say("a vertex between two slabs went missing");
        return -1;
    }
    mesh->vertex_count = first_vertex[parts];
    mesh->triangle_count = first_triangle[parts];
    return 0;
}

// The checks and the preparation that every entry point shares; false after saying why.
bool set_up(const vexl_surface *surface, const vexl_samples *samples, reporter &report, call_setup &c)
{
    if (!samples->values && !samples->fill) {
        report.say("values is NULL");
        return false;
    }
    c.surface = surface;
    c.g = make_lattice(*surface);
    c.source.values = samples->values;
    c.source.fill = samples->values ? nullptr : samples->fill;
    c.source.user = samples->user;
    c.source.plane = c.g.plane;
    c.threads = samples->threads;
    c.sizes = count_case_vertices();
    c.report = &report;
    return true;
}

int64_t stream_entry(const char *function, const vexl_surface *surface, const vexl_samples *samples,
                     float *vertices, int64_t capacity)
{
    reporter report(function);
    call_setup c;
    if (!set_up(surface, samples, report, c)) {
        return -1;
    }
    if (capacity < 0) {
        report.say("capacity %lld is negative", static_cast<long long>(capacity));
        return -1;
    }
    if (!vertices && capacity > 0) {
        report.say("vertices is NULL with a capacity of %lld", static_cast<long long>(capacity));
        return -1;
    }
    return has_cells(*surface) ? extract_stream(c, vertices, capacity) : 0;
}

int mesh_entry(const char *function, const vexl_surface *surface, const vexl_samples *samples, vexl_mesh *mesh)
{
    reporter report(function);
    call_setup c;
    if (!set_up(surface, samples, report, c)) {
        return -1;
    }
    mesh->vertex_count = 0;
    mesh->triangle_count = 0;
    return has_cells(*surface) ? extract_mesh(c, mesh) : 0;
}

vexl_samples whole(const float *values)
{
    vexl_samples s = {};
    s.values = values;
    s.threads = 1;
    return s;
}

}  // namespace

extern "C" {

int64_t vexl_polygonize_samples(const vexl_surface *surface, const float *values, float *vertices,
                                int64_t capacity)
{
    const vexl_samples samples = whole(values);
    return stream_entry("vexl_polygonize_samples", surface, &samples, vertices, capacity);
}

int vexl_mesh_samples(const vexl_surface *surface, const float *values, vexl_mesh *mesh)
{
    const vexl_samples samples = whole(values);
    return mesh_entry("vexl_mesh_samples", surface, &samples, mesh);
}

int64_t vexl_extract_stream(const vexl_surface *surface, const vexl_samples *samples, float *vertices,
                            int64_t capacity)
{
    return stream_entry("vexl_extract_stream", surface, samples, vertices, capacity);
}

int vexl_extract_mesh(const vexl_surface *surface, const vexl_samples *samples, vexl_mesh *mesh)
{
    return mesh_entry("vexl_extract_mesh", surface, samples, mesh);
}

int vexl_cpus_allowed(void)
{
    // The mask is asked for in sets of growing size until one holds every CPU the kernel knows.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set) {
            return 1;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, size, set) == 0) {
            const int allowed = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return allowed > 0 ? allowed : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) {
            return 1;
        }
    }
    return 1;
}

void vexl_mesh_release(vexl_mesh *mesh)
{
    std::free(mesh->positions);
    std::free(mesh->triangles);
    std::memset(mesh, 0, sizeof *mesh);
}

}  // extern "C"
