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
    bool first_slab;        // the first slab of the walk, whose lower plane is new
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
// order, to cells.cell(row, k, case), after cells.row(row) for each row that has any; calls
// cells.end_slab() after each slab. Stops early when cells.cell() returns false.
template <class Cells>
void walk_slabs(const lattice &g, const float *values, walk_scratch &w, int64_t first, int64_t end,
                Cells &cells)
{
    float x = g.x0;
    for (int64_t i = 0; i < first; ++i) {
        x += g.size[0];
    }
    const edge_ends ends = make_edge_ends();
    cell_row row;
    row.threshold = g.threshold;
    row.z = w.z;
    row.ends = &ends;
    plane_classes lower = w.classes[0];
    plane_classes upper = w.classes[1];
    classify_plane(g, values + first * g.plane, lower);
    for (int64_t i = first; i < end; ++i) {
        const float *const planes[2] = {values + i * g.plane, values + (i + 1) * g.plane};
        const float xs[2] = {x, x + g.size[0]};
        row.first_slab = i == first;
        classify_plane(g, planes[1], upper);
        for (int64_t j = 0; j + 1 < g.n[1]; ++j) {
            if (row_is_empty(lower, upper, j)) {
                continue;
            }
            row_cases(g, lower, upper, j, w.cases);
            place_row(row, planes, xs, w.y, g.n[2], j);
            cells.row(row);
            for (int64_t k = 0; k + 1 < g.n[2]; ++k) {
                const uint8_t c = w.cases[k];
                if (c == 0 || c == 255) {
                    continue;
                }
                if (!cells.cell(row, k, c)) {
                    return;
                }
            }
        }
        cells.end_slab();
        const plane_classes done = lower;
        lower = upper;
        upper = done;
        x = xs[1];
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
    int64_t z_row;

    stream_cells(const lattice &g, scratch &space) : z_row(g.n[2])
    {
        z_forward = space.take<float>(3 * g.plane);
        z_backward = space.take<float>(3 * g.plane);
        y_forward = space.take<float>(3 * g.plane);
        y_backward = space.take<float>(3 * g.plane);
        x_rows[0] = space.take<float>(3 * g.n[2]);
        x_rows[1] = space.take<float>(3 * g.n[2]);
    }

    void end_slab() {}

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
        // Edges 0 to 3 come from the slab below unless this is the first slab, 9 from the row
        // below unless this is the first row; 4 to 7 and 10 are this cell's to make.
        row_interpolated = 0x4F0 | (r.first_slab ? 0x00F : 0) | (j == 0 ? 0x200 : 0);
    }

    bool cell(const cell_row &r, int64_t k, uint8_t c)
    {
        const int64_t n = sizes->vertices[c];
        if (written >= capacity) {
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
    int64_t z_row;

    mesh_cells(const lattice &g, scratch &space) : z_row(g.n[2])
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

    // Where cell 0 of the row finds each edge's slot; cell k's is k on.
    uint32_t *slot_base[12];
    int32_t row_first;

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
        row_first = 0x460 | (r.first_slab ? 0x006 | (j == 0 ? 0x001 : 0) : 0) | (j == 0 ? 0x210 : 0);
    }

    bool cell(const cell_row &r, int64_t k, uint8_t c)
    {
        const int32_t mask = vexl_edge_table[c];
        const int32_t first_here =
            row_first | (k == 0 ? 0x880 | (r.first_slab ? 0x008 : 0) | (r.j == 0 ? 0x100 : 0) : 0);
        int32_t unmade = mask & first_here;
        uint32_t id[12];
        for (int32_t m = mask & ~first_here; m; m &= m - 1) {
            const int e = __builtin_ctz(static_cast<unsigned>(m));
            id[e] = slot_base[e][k];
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
