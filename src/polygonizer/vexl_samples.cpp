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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vexl_crossing.h"
#include "vexl_tables.h"

namespace {

// The stream's scratch stays on the stack up to this size: planes of up to 3,000 lattice
// points fit (the demo's are 50 x 50), whatever their shape.
constexpr std::size_t stack_scratch_bytes = 192 * 1024;

constexpr uint32_t max_mesh_vertices = UINT32_MAX;

struct lattice {
    int64_t n[3];    // points per axis
    int64_t plane;   // points per x-plane
    float x0;        // box_min.x
    float size[3];
    float threshold;
    uint8_t flip;
};

lattice make_lattice(const vexl_surface &s)
{
    lattice g;
    for (int axis = 0; axis < 3; ++axis) {
        g.n[axis] = s.resolution[axis];
        g.size[axis] = static_cast<float>(
            (static_cast<double>(s.box_max[axis]) - static_cast<double>(s.box_min[axis])) /
            static_cast<double>(s.resolution[axis]));
    }
    g.plane = g.n[1] * g.n[2];
    g.x0 = s.box_min[0];
    g.threshold = s.threshold;
    g.flip = s.flip ? 1 : 0;
    return g;
}

bool has_cells(const vexl_surface &s)
{
    return s.resolution[0] > 1 && s.resolution[1] > 1 && s.resolution[2] > 1;
}

// The walk's running sums along one axis.
void running_sums(float start, float size, int64_t count, float *out)
{
    float v = start;
    for (int64_t n = 0; n < count; ++n) {
        out[n] = v;
        v += size;
    }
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

// A slab's two planes of values and coordinates, and the cell row's place in them.
struct slab_view {
    const float *values[2];  // planes i and i + 1
    float x[2];
    const float *y;          // [n[1]]
    const float *z;          // [n[2]]
    int64_t nz;
    float threshold;
};

// Edge e of cell (j, k) of the slab, interpolated from its a end as the walk does.
inline void cell_crossing(const slab_view &s, int64_t j, int64_t k, int e, float out[3])
{
    const int32_t *oa = vexl_corner_offset[vexl_edge_corner[e][0]];
    const int32_t *ob = vexl_corner_offset[vexl_edge_corner[e][1]];
    const float pa[3] = {s.x[oa[0]], s.y[j + oa[1]], s.z[k + oa[2]]};
    const float pb[3] = {s.x[ob[0]], s.y[j + ob[1]], s.z[k + ob[2]]};
    const float va = s.values[oa[0]][(j + oa[1]) * s.nz + k + oa[2]];
    const float vb = s.values[ob[0]][(j + ob[1]) * s.nz + k + ob[2]];
    vexl_crossing(pa, pb, va, vb, s.threshold, out);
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

// What the walk over the slabs needs besides the cells' own slots.
struct walk_scratch {
    float *y, *z;
    plane_classes classes[2];
    uint8_t *cases;

    static std::size_t bytes(const lattice &g)
    {
        return scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[1])) +
               scratch::aligned(sizeof(float) * static_cast<std::size_t>(g.n[2])) +
               2 * (scratch::aligned(static_cast<std::size_t>(g.plane)) +
                    scratch::aligned(static_cast<std::size_t>(g.n[1]))) +
               scratch::aligned(static_cast<std::size_t>(g.n[2]));
    }
    walk_scratch(const lattice &g, const vexl_surface &s, scratch &space)
    {
        y = space.take<float>(g.n[1]);
        z = space.take<float>(g.n[2]);
        for (plane_classes &c : classes) {
            c.inside = space.take<uint8_t>(g.plane);
            c.rows = space.take<uint8_t>(g.n[1]);
        }
        cases = space.take<uint8_t>(g.n[2]);
        running_sums(s.box_min[1], g.size[1], g.n[1], y);
        running_sums(s.box_min[2], g.size[2], g.n[2], z);
    }
};

// Walks the slabs [first, end) in order and hands every cell that the surface crosses, in walk
// order, to cells.cell(view, j, k, case, first_slab), and calls cells.end_slab() after each
// slab. `first_slab` is true in the slab `first`, whose lower plane no earlier slab has seen.
// Stops early when cells.cell() returns false.
template <class Cells>
void walk_slabs(const lattice &g, const float *values, walk_scratch &w, int64_t first, int64_t end,
                Cells &cells)
{
    float x = g.x0;
    for (int64_t i = 0; i < first; ++i) {
        x += g.size[0];
    }
    slab_view view;
    view.y = w.y;
    view.z = w.z;
    view.nz = g.n[2];
    view.threshold = g.threshold;
    plane_classes lower = w.classes[0];
    plane_classes upper = w.classes[1];
    classify_plane(g, values + first * g.plane, lower);
    for (int64_t i = first; i < end; ++i) {
        view.values[0] = values + i * g.plane;
        view.values[1] = view.values[0] + g.plane;
        view.x[0] = x;
        view.x[1] = x + g.size[0];
        classify_plane(g, view.values[1], upper);
        for (int64_t j = 0; j + 1 < g.n[1]; ++j) {
            if (row_is_empty(lower, upper, j)) {
                continue;
            }
            row_cases(g, lower, upper, j, w.cases);
            for (int64_t k = 0; k + 1 < g.n[2]; ++k) {
                const uint8_t c = w.cases[k];
                if (c == 0 || c == 255) {
                    continue;
                }
                if (!cells.cell(view, j, k, c, i == first)) {
                    return;
                }
            }
        }
        cells.end_slab();
        const plane_classes done = lower;
        lower = upper;
        upper = done;
        x = view.x[1];
    }
}

// ---------------------------------------------------------------------------------------------
// The vertex stream

struct stream_cells {
    // Slots, three floats each: per plane point the forward and backward crossings of its z
    // and y edges; per point of two lattice rows the crossing of its x edge.
    float *z_forward, *z_backward, *y_forward, *y_backward;
    float *x_rows[2];
    float *out;
    int64_t capacity;
    int64_t written = 0;  // the length of the stream so far, also past the capacity
    const case_sizes *sizes;

    static std::size_t bytes(const lattice &g)
    {
        return 4 * scratch::aligned(3 * sizeof(float) * static_cast<std::size_t>(g.plane)) +
               2 * scratch::aligned(3 * sizeof(float) * static_cast<std::size_t>(g.n[2]));
    }
    stream_cells(const lattice &g, scratch &space)
    {
        z_forward = space.take<float>(3 * g.plane);
        z_backward = space.take<float>(3 * g.plane);
        y_forward = space.take<float>(3 * g.plane);
        y_backward = space.take<float>(3 * g.plane);
        x_rows[0] = space.take<float>(3 * g.n[2]);
        x_rows[1] = space.take<float>(3 * g.n[2]);
    }

    void end_slab() {}

    bool cell(const slab_view &s, int64_t j, int64_t k, uint8_t c, bool first_slab)
    {
        const int64_t n = sizes->vertices[c];
        if (written >= capacity) {
            // Past the caller's buffer only the length of the stream is wanted.
            written += n;
            return true;
        }
        const int64_t nz = s.nz;
        float *const x_low = x_rows[j & 1] + 3 * k;
        float *const x_high = x_rows[(j + 1) & 1] + 3 * k;
        float *const slot[12] = {z_forward + 3 * (j * nz + k),  y_forward + 3 * (j * nz + k + 1),
                                 z_backward + 3 * ((j + 1) * nz + k), y_backward + 3 * (j * nz + k),
                                 z_forward + 3 * (j * nz + k),  y_forward + 3 * (j * nz + k + 1),
                                 z_backward + 3 * ((j + 1) * nz + k), y_backward + 3 * (j * nz + k),
                                 x_low,  x_low + 3, x_high + 3, x_high};
        const bool interpolate[12] = {first_slab, first_slab, first_slab, first_slab,
                                      true,       true,       true,       true,
                                      j == 0 && k == 0, j == 0, true, k == 0};
        // Edges 0 to 3 read their slots before edges 4 to 7 overwrite them with the next
        // plane's crossings.
        float vert[12][3];
        const int32_t mask = vexl_edge_table[c];
        for (int e = 0; e < 12; ++e) {
            if (!(mask & (1 << e))) {
                continue;
            }
            if (interpolate[e]) {
                cell_crossing(s, j, k, e, vert[e]);
                std::memcpy(slot[e], vert[e], sizeof vert[e]);
            } else {
                std::memcpy(vert[e], slot[e], sizeof vert[e]);
            }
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

void print_no_memory(const char *function, std::size_t bytes)
{
    std::fprintf(stderr, "%s: cannot allocate %zu bytes\n", function, bytes);
}

// Room for `need` items of `per` T each, growing by half again: the caller's arrays are kept
// from call to call, so a mesh that is made every frame stops allocating.
template <int per, class T> bool grow(T *&array, int64_t &room, int64_t need, const char *function)
{
    if (need <= room) {
        return true;
    }
    int64_t grown = room < 1024 ? 1024 : room;
    while (grown < need) {
        grown += grown / 2;
    }
    if (static_cast<uint64_t>(grown) > SIZE_MAX / (per * sizeof(T))) {
        print_no_memory(function, SIZE_MAX);
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(grown) * per * sizeof(T);
    T *bigger = static_cast<T *>(std::realloc(array, bytes));
    if (!bigger) {
        print_no_memory(function, bytes);
        return false;
    }
    array = bigger;
    room = grown;
    return true;
}

struct mesh_cells {
    // The vertex of each lattice edge, once made: z and y edges of planes i (lower) and i + 1
    // (upper), x edges of two lattice rows.
    uint32_t *z_ids[2], *y_ids[2];
    uint32_t *x_rows[2];
    vexl_mesh *mesh;
    const case_sizes *sizes;
    const char *function;
    bool failed = false;

    static std::size_t bytes(const lattice &g)
    {
        return 4 * scratch::aligned(sizeof(uint32_t) * static_cast<std::size_t>(g.plane)) +
               2 * scratch::aligned(sizeof(uint32_t) * static_cast<std::size_t>(g.n[2]));
    }
    mesh_cells(const lattice &g, scratch &space)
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

    bool cell(const slab_view &s, int64_t j, int64_t k, uint8_t c, bool first_slab)
    {
        const int64_t nz = s.nz;
        uint32_t *const x_low = x_rows[j & 1] + k;
        uint32_t *const x_high = x_rows[(j + 1) & 1] + k;
        uint32_t *const slot[12] = {z_ids[0] + j * nz + k,       y_ids[0] + j * nz + k + 1,
                                    z_ids[0] + (j + 1) * nz + k, y_ids[0] + j * nz + k,
                                    z_ids[1] + j * nz + k,       y_ids[1] + j * nz + k + 1,
                                    z_ids[1] + (j + 1) * nz + k, y_ids[1] + j * nz + k,
                                    x_low,                       x_low + 1,
                                    x_high + 1,                  x_high};
        // The first cell in walk order among the (up to) four around each edge.
        const bool first[12] = {first_slab && j == 0, first_slab, first_slab, first_slab && k == 0,
                                j == 0,               true,       true,       k == 0,
                                j == 0 && k == 0,     j == 0,     true,       k == 0};
        const int32_t mask = vexl_edge_table[c];
        uint32_t id[12];
        int32_t unmade = 0;
        for (int e = 0; e < 12; ++e) {
            if (mask & (1 << e)) {
                if (first[e]) {
                    unmade |= 1 << e;
                } else {
                    id[e] = *slot[e];
                }
            }
        }
        const int32_t *row = vexl_tri_table[c];
        const int n = sizes->vertices[c];
        const int64_t new_vertices = __builtin_popcount(static_cast<unsigned>(unmade));
        if (mesh->vertex_count + new_vertices > max_mesh_vertices) {
            std::fprintf(stderr, "%s: the mesh has more than %u vertices\n", function,
                         static_cast<unsigned>(max_mesh_vertices));
            failed = true;
            return false;
        }
        if (!grow<3>(mesh->positions, mesh->vertex_room, mesh->vertex_count + new_vertices, function) ||
            !grow<3>(mesh->triangles, mesh->triangle_room, mesh->triangle_count + n / 3, function)) {
            failed = true;
            return false;
        }
        // New vertices are numbered in the order the cell's triangles first name their edges.
        uint32_t *t = mesh->triangles + 3 * mesh->triangle_count;
        for (int v = 0; v < n; ++v) {
            const int e = row[v];
            if (unmade & (1 << e)) {
                unmade &= ~(1 << e);
                id[e] = static_cast<uint32_t>(mesh->vertex_count);
                cell_crossing(s, j, k, e, mesh->positions + 3 * mesh->vertex_count);
                ++mesh->vertex_count;
                *slot[e] = id[e];
            }
            t[v] = id[e];
        }
        mesh->triangle_count += n / 3;
        return true;
    }
};

}  // namespace

extern "C" {

int64_t vexl_polygonize_samples(const vexl_surface *surface, const float *values, float *vertices,
                                int64_t capacity)
{
    static const char function[] = "vexl_polygonize_samples";
    if (!values) {
        std::fprintf(stderr, "%s: values is NULL\n", function);
        return -1;
    }
    if (capacity < 0) {
        std::fprintf(stderr, "%s: capacity %lld is negative\n", function, static_cast<long long>(capacity));
        return -1;
    }
    if (!vertices && capacity > 0) {
        std::fprintf(stderr, "%s: vertices is NULL with a capacity of %lld\n", function,
                     static_cast<long long>(capacity));
        return -1;
    }
    if (!has_cells(*surface)) {
        return 0;
    }
    const lattice g = make_lattice(*surface);
    alignas(64) unsigned char stack[stack_scratch_bytes];
    scratch space(stack, sizeof stack, walk_scratch::bytes(g) + stream_cells::bytes(g));
    if (!space.ok()) {
        print_no_memory(function, walk_scratch::bytes(g) + stream_cells::bytes(g));
        return -1;
    }
    walk_scratch w(g, *surface, space);
    const case_sizes sizes = count_case_vertices();

    stream_cells stream(g, space);
    stream.out = vertices;
    stream.capacity = capacity;
    stream.sizes = &sizes;
    walk_slabs(g, values, w, 0, g.n[0] - 1, stream);
    return stream.written;
}

int vexl_mesh_samples(const vexl_surface *surface, const float *values, vexl_mesh *mesh)
{
    static const char function[] = "vexl_mesh_samples";
    if (!values) {
        std::fprintf(stderr, "%s: values is NULL\n", function);
        return -1;
    }
    mesh->vertex_count = 0;
    mesh->triangle_count = 0;
    if (!has_cells(*surface)) {
        return 0;
    }
    const lattice g = make_lattice(*surface);
    const std::size_t need = walk_scratch::bytes(g) + mesh_cells::bytes(g);
    scratch space(nullptr, 0, need);
    if (!space.ok()) {
        print_no_memory(function, need);
        return -1;
    }
    walk_scratch w(g, *surface, space);
    const case_sizes sizes = count_case_vertices();
    mesh_cells cells(g, space);
    cells.mesh = mesh;
    cells.sizes = &sizes;
    cells.function = function;
    walk_slabs(g, values, w, 0, g.n[0] - 1, cells);
    if (cells.failed) {
        mesh->vertex_count = 0;
        mesh->triangle_count = 0;
        return -1;
    }
    return 0;
}

void vexl_mesh_release(vexl_mesh *mesh)
{
    std::free(mesh->positions);
    std::free(mesh->triangles);
    std::memset(mesh, 0, sizeof *mesh);
}

}  // extern "C"
