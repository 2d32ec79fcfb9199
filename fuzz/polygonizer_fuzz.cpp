// The polygonizer on random boxes (inverted ones included), resolutions up to 12, thresholds,
// `flip`, normal offsets, with and without normal_func, over fields that hold NaN, infinities
// and huge values. Every callback call is logged and the log is checked afterwards:
//   - the corner evaluations come in blocks of eight, one block per cell, laid out as the
//     corners of one box, the first at box_min, each cell starting bit for bit where its
//     neighbour before it ended (z innermost, x outermost); with normal_func set, each vertex is preceded
//     by six probes at the vertex give or take normal_delta and by the normal made of them;
//   - every cell emits whole triangles, at most five, and none exactly when its corners are
//     all inside or all outside;
//   - with finite numbers, every vertex lies on an edge of its cell;
//   - a second run gives the identical call sequence, and a run allocates nothing;
//   - without eval_func or vertex_func: -1, the one message, no call;
//   - the sampled extraction, over values given per lattice point, writes bit for bit the
//     stream that the walk emits with an eval_func returning those values, allocating nothing,
//     and makes an indexed mesh that resolves to it: one vertex per crossed lattice edge,
//     numbered and placed where the stream first reports the edge; on several threads, and
//     with the values filled in plane by plane, both come out the same.
#include "polygonizer/vexl.h"
#include "polygonizer/vexl_tables.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

enum class call { eval, normal, vertex };

struct logged_call {
    call kind;
    float x, y, z;
    float result;  // what eval_func returned
};

constexpr int max_resolution = 12;
constexpr long max_cells = (max_resolution - 1L) * (max_resolution - 1L) * (max_resolution - 1L);
// Eight corners per cell; at most fifteen vertices per cell, each with six probes, a normal and
// the vertex itself.
constexpr long max_calls = max_cells * (8 + 15 * 8);

logged_call call_log[max_calls];
long logged = 0;
bool overflowed = false;

void log_call(call kind, float x, float y, float z, float result) {
    if (logged == max_calls) {
        overflowed = true;
        return;
    }
    call_log[logged++] = {kind, x, y, z, result};
}

// The field. Its parameters live here because the callbacks carry no user pointer.
enum class field_kind { table, sphere, sequence };
field_kind kind = field_kind::table;
float table[32];
float sphere_scale = 1.0f;
unsigned sequence_step = 0;

uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

bool same(float a, float b) { return bits(a) == bits(b); }

// For results of arithmetic: a NaN's payload depends on the order of the operands, which the
// compiler may swap in a commutative operation.
bool same_result(float a, float b) { return same(a, b) || (std::isnan(a) && std::isnan(b)); }

float field(float x, float y, float z) {
    switch (kind) {
    case field_kind::table: {
        // The same point always gives the same value, so shared corners agree.
        const uint32_t h = (bits(x) * 73856093u) ^ (bits(y) * 19349663u) ^ (bits(z) * 83492791u);
        return table[h % 32];
    }
    case field_kind::sphere:
        return static_cast<float>(sphere_scale *
                                  (0.5 - (static_cast<double>(x) * x + static_cast<double>(y) * y +
                                          static_cast<double>(z) * z)));
    default:
        return table[sequence_step++ % 32];
    }
}

float eval(float x, float y, float z) {
    const float v = field(x, y, z);
    log_call(call::eval, x, y, z, v);
    return v;
}

void normal(float x, float y, float z) { log_call(call::normal, x, y, z, 0.0f); }

void vertex(float x, float y, float z) { log_call(call::vertex, x, y, z, 0.0f); }

float pick_float(FuzzedDataProvider &input) {
    static const float special[] = {0.0f,         -0.0f, 1.0f,    -1.0f,    INFINITY,
                                    -INFINITY,    NAN,   FLT_MAX, -FLT_MAX, FLT_MIN,
                                    FLT_TRUE_MIN, 1e30f, -1e30f,  0.5f,     1e-30f};
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return input.ConsumeFloatingPointInRange<float>(-4.0f, 4.0f);
    case 1: {
        const uint32_t b = input.ConsumeIntegral<uint32_t>();
        float v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
    case 2:
        return input.PickValueInArray(special);
    default:
        return input.ConsumeFloatingPointInRange<float>(-FLT_MAX, FLT_MAX);
    }
}

// One cell's corners, as the log gives them.
struct cell_block {
    const logged_call *corner;  // eight calls
};

constexpr int corner_offset[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0},
                                     {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};

float coordinate(const logged_call &c, int axis) { return axis == 0 ? c.x : axis == 1 ? c.y : c.z; }

void check_block(const cell_block &b) {
    const logged_call &low = b.corner[0];
    const logged_call &high = b.corner[6];
    for (int i = 0; i < 8; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const float expected = coordinate(corner_offset[i][axis] ? high : low, axis);
            FUZZ_CHECK(same(coordinate(b.corner[i], axis), expected),
                       "corner %d axis %d is not a corner of the cell", i, axis);
        }
    }
}

// Cells follow each other with z innermost and x outermost, and a cell starts where the one
// before it on that axis ended, bit for bit: neighbours share their corners exactly.
void check_walk(const vexl_surface &s, const cell_block &previous, const cell_block &cell, long k,
                long j) {
    const logged_call &low = cell.corner[0];
    const logged_call &before_low = previous.corner[0];
    const logged_call &before_high = previous.corner[6];
    const bool z_ok = k > 0 ? same(low.z, before_high.z) : same(low.z, s.box_min[2]);
    const bool y_ok = k > 0   ? same(low.y, before_low.y)
                      : j > 0 ? same(low.y, before_high.y)
                              : same(low.y, s.box_min[1]);
    const bool x_ok = (k > 0 || j > 0) ? same(low.x, before_low.x) : same(low.x, before_high.x);
    FUZZ_CHECK(x_ok && y_ok && z_ok,
               "cell (row cell %ld, row %ld) at (%a %a %a) does not follow the one before it "
               "at (%a %a %a)",
               k, j, static_cast<double>(low.x), static_cast<double>(low.y),
               static_cast<double>(low.z), static_cast<double>(before_low.x),
               static_cast<double>(before_low.y), static_cast<double>(before_low.z));
}

bool trivial_case(const vexl_surface &s, const cell_block &b) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
        if (b.corner[i].result > s.threshold) k |= 1 << i;
    }
    if (s.flip) k = 255 - k;
    return k == 0 || k == 255;
}

void dump_cell(const vexl_surface &s, const cell_block &b) {
    std::fprintf(stderr, "threshold %.9g, flip %d; the cell's corners:\n",
                 static_cast<double>(s.threshold), s.flip);
    for (int i = 0; i < 8; ++i) {
        const logged_call &c = b.corner[i];
        std::fprintf(stderr, "  %d: (%.9g %.9g %.9g) -> %.9g\n", i, static_cast<double>(c.x),
                     static_cast<double>(c.y), static_cast<double>(c.z),
                     static_cast<double>(c.result));
    }
}

void check_vertex_on_edge(const vexl_surface &s, const cell_block &b, const logged_call &v) {
    if (!std::isfinite(s.threshold)) return;
    for (int i = 0; i < 8; ++i) {
        const logged_call &c = b.corner[i];
        if (!std::isfinite(c.result) || !std::isfinite(c.x) || !std::isfinite(c.y) ||
            !std::isfinite(c.z))
            return;
    }
    int on_face = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = coordinate(b.corner[0], axis);
        const float hi = coordinate(b.corner[6], axis);
        const float p = coordinate(v, axis);
        // a + t (b - a) is carried in double: where the ends differ by many orders of
        // magnitude, the difference b - a is rounded and the vertex may stray from the span by
        // a few double steps of the larger end. Nothing beyond that is allowed.
        const double slack =
            (std::fabs(static_cast<double>(lo)) + std::fabs(static_cast<double>(hi))) * 0x1p-50;
        const bool inside = p >= std::fmin(lo, hi) - slack && p <= std::fmax(lo, hi) + slack;
        if (!inside) dump_cell(s, b);
        FUZZ_CHECK(inside, "vertex (%.9g %.9g %.9g) outside its cell on axis %d (%.9g .. %.9g)",
                   static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z),
                   axis, static_cast<double>(lo), static_cast<double>(hi));
        // Compared as numbers: a + t * 0 turns a -0 end into +0.
        if (p == lo || p == hi) ++on_face;
    }
    FUZZ_CHECK(on_face >= 2, "vertex (%.9g %.9g %.9g) not on an edge of its cell",
               static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z));
}

// The six probes before a normal: x - dx, x + dx, y - dy, y + dy, z - dz, z + dz around the
// vertex, and the normal made of their differences.
void check_normal(const vexl_surface &s, const logged_call *probe, const logged_call &n,
                  const logged_call &v) {
    const float *d = s.normal_delta;
    const float expected[6][3] = {{v.x - d[0], v.y, v.z}, {v.x + d[0], v.y, v.z},
                                  {v.x, v.y - d[1], v.z}, {v.x, v.y + d[1], v.z},
                                  {v.x, v.y, v.z - d[2]}, {v.x, v.y, v.z + d[2]}};
    for (int i = 0; i < 6; ++i) {
        FUZZ_CHECK(probe[i].kind == call::eval && same_result(probe[i].x, expected[i][0]) &&
                       same_result(probe[i].y, expected[i][1]) &&
                       same_result(probe[i].z, expected[i][2]),
                   "probe %d at (%a %a %a) is not beside the vertex (%a %a %a)", i,
                   static_cast<double>(probe[i].x), static_cast<double>(probe[i].y),
                   static_cast<double>(probe[i].z), static_cast<double>(v.x),
                   static_cast<double>(v.y), static_cast<double>(v.z));
    }
    float normal_expected[3] = {probe[0].result - probe[1].result,
                                probe[2].result - probe[3].result,
                                probe[4].result - probe[5].result};
    if (s.flip) {
        for (float &c : normal_expected) c = -c;
    }
    FUZZ_CHECK(same_result(n.x, normal_expected[0]) && same_result(n.y, normal_expected[1]) &&
                   same_result(n.z, normal_expected[2]),
               "normal (%.9g %.9g %.9g) is not the probes' difference", static_cast<double>(n.x),
               static_cast<double>(n.y), static_cast<double>(n.z));
}

// Walks the log of one polygonization; returns the number of cells seen.
long check_log(const vexl_surface &s) {
    const bool with_normals = s.normal_func != nullptr;
    long cells = 0;
    bool have_cell = false;
    cell_block current{nullptr};
    long vertices_in_cell = 0;
    const logged_call *first_block = nullptr;

    auto close_cell = [&]() {
        if (!have_cell) return;
        FUZZ_CHECK(vertices_in_cell % 3 == 0 && vertices_in_cell <= 15,
                   "a cell emitted %ld vertices", vertices_in_cell);
        FUZZ_CHECK((vertices_in_cell == 0) == trivial_case(s, current),
                   "a cell emitted %ld vertices for its case", vertices_in_cell);
    };
    const long cells_per_row = s.resolution[2] - 1;
    const long cells_per_slab = cells_per_row * (s.resolution[1] - 1);
    auto take_blocks = [&](const logged_call *run, long count) {
        FUZZ_CHECK(count % 8 == 0, "%ld corner evaluations do not make whole cells", count);
        for (long i = 0; i < count; i += 8) {
            close_cell();
            const cell_block previous = current;
            current.corner = run + i;
            check_block(current);
            FUZZ_CHECK(cells_per_row > 0 && cells_per_slab > 0, "a cell where the box has none");
            if (!first_block) first_block = run + i;
            else
                check_walk(s, previous, current, cells % cells_per_row,
                           cells % cells_per_slab / cells_per_row);
            have_cell = true;
            vertices_in_cell = 0;
            ++cells;
        }
    };

    long i = 0;
    while (i < logged) {
        const long run_start = i;
        while (i < logged && call_log[i].kind == call::eval) ++i;
        const long run = i - run_start;
        if (i == logged) {
            take_blocks(call_log + run_start, run);
            break;
        }
        const logged_call &next = call_log[i];
        if (with_normals) {
            FUZZ_CHECK(next.kind == call::normal, "a vertex without its normal");
            FUZZ_CHECK(run >= 6, "a normal after %ld evaluations", run);
            take_blocks(call_log + run_start, run - 6);
            FUZZ_CHECK(have_cell && i + 1 < logged && call_log[i + 1].kind == call::vertex,
                       "a normal not followed by its vertex");
            check_normal(s, call_log + i - 6, next, call_log[i + 1]);
            ++i;
        } else {
            FUZZ_CHECK(next.kind == call::vertex, "a normal without normal_func");
            take_blocks(call_log + run_start, run);
            FUZZ_CHECK(have_cell, "a vertex before any cell");
        }
        check_vertex_on_edge(s, current, call_log[i]);
        ++vertices_in_cell;
        ++i;
    }
    close_cell();
    if (first_block) {
        FUZZ_CHECK(same(first_block->x, s.box_min[0]) && same(first_block->y, s.box_min[1]) &&
                       same(first_block->z, s.box_min[2]),
                   "the first cell does not start at box_min");
    }
    return cells;
}

uint64_t hash_log() {
    uint64_t h = 1469598103934665603ull;
    for (long i = 0; i < logged; ++i) {
        const logged_call &c = call_log[i];
        for (uint32_t word : {static_cast<uint32_t>(c.kind), bits(c.x), bits(c.y), bits(c.z)}) {
            h ^= word;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// `quiet_stream`: stderr is captured in memory, whose writes allocate.
int run(const vexl_surface &s, bool quiet_stream = false) {
    logged = 0;
    overflowed = false;
    sequence_step = 0;
    start_counting_allocations();
    const int result = vexl_polygonize(&s);
    const int allocations = stop_counting_allocations();
    FUZZ_CHECK(quiet_stream || allocations == 0, "a polygonization allocated %d blocks",
               allocations);
    FUZZ_CHECK(!overflowed, "more callback calls than %ld cells can make", max_cells);
    return result;
}

// The sampled extraction's side: values per lattice point, looked up by the walk through the
// order of its corner calls, which holds for any box.
constexpr long max_points = static_cast<long>(max_resolution) * max_resolution * max_resolution;
float lattice_value[max_points];
const vexl_surface *sampled_surface = nullptr;
long corner_calls = 0;
int corner_case = 0;
int reported = 0;
float stream[max_calls * 3];
long stream_length = 0;
uint64_t stream_edge[max_calls];  // the lattice edge of each stream vertex

void cell_of_call(long call, long cell[3]) {
    const int32_t *res = sampled_surface->resolution;
    const long index = call / 8;
    cell[0] = index / ((res[1] - 1L) * (res[2] - 1L));
    cell[1] = index / (res[2] - 1L) % (res[1] - 1L);
    cell[2] = index % (res[2] - 1L);
}

float lattice_eval(float, float, float) {
    long cell[3];
    const int corner = static_cast<int>(corner_calls % 8);
    cell_of_call(corner_calls++, cell);
    const int32_t *o = vexl_corner_offset[corner];
    const int32_t *res = sampled_surface->resolution;
    const float v =
        lattice_value[((cell[0] + o[0]) * res[1] + cell[1] + o[1]) * res[2] + cell[2] + o[2]];
    if (corner == 0) corner_case = reported = 0;
    corner_case |= (v > sampled_surface->threshold) << corner;
    if (corner == 7 && sampled_surface->flip) corner_case = 255 - corner_case;
    return v;
}

void stream_vertex(float x, float y, float z) {
    long cell[3];
    cell_of_call(corner_calls - 1, cell);
    const int e = vexl_tri_table[corner_case][reported++];
    const int32_t *a = vexl_corner_offset[vexl_edge_corner[e][0]];
    const int32_t *b = vexl_corner_offset[vexl_edge_corner[e][1]];
    uint64_t key = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if (a[axis] != b[axis]) key |= uint64_t(axis) << 60;
        key |= uint64_t(cell[axis] + (a[axis] < b[axis] ? a[axis] : b[axis])) << (40 - 20 * axis);
    }
    stream_edge[stream_length] = key;
    const float p[3] = {x, y, z};
    std::memcpy(stream + 3 * stream_length++, p, sizeof p);
}

int fill_lattice_planes(void *user, int32_t first, int32_t count, float *out) {
    const vexl_surface &s = *static_cast<const vexl_surface *>(user);
    const long plane = static_cast<long>(s.resolution[1]) * s.resolution[2];
    std::memcpy(out, lattice_value + first * plane,
                sizeof(float) * static_cast<std::size_t>(count * plane));
    return 0;
}

// The extraction on `threads` threads, filled plane by plane or not, against the one-thread
// stream and mesh.
void check_threaded(const vexl_surface &s, int32_t threads, bool filled, const float *one_stream,
                    int64_t length, const vexl_mesh &one) {
    vexl_samples how = {};
    how.threads = threads;
    if (filled) {
        how.fill = fill_lattice_planes;
        how.user = const_cast<vexl_surface *>(&s);
    } else {
        how.values = lattice_value;
    }
    static float threaded[max_calls * 3];
    FUZZ_CHECK(vexl_extract_stream(&s, &how, threaded, max_calls) == length,
               "the stream on %d threads%s has another length", threads, filled ? ", filled" : "");
    for (long i = 0; i < 3 * length; ++i)
        FUZZ_CHECK(same_result(threaded[i], one_stream[i]), "float %ld differs on %d threads%s", i,
                   threads, filled ? ", filled" : "");
    vexl_mesh mesh = {};
    FUZZ_CHECK(vexl_extract_mesh(&s, &how, &mesh) == 0, "vexl_extract_mesh failed");
    FUZZ_CHECK(mesh.vertex_count == one.vertex_count && mesh.triangle_count == one.triangle_count,
               "the mesh on %d threads%s has other counts", threads, filled ? ", filled" : "");
    FUZZ_CHECK(
        mesh.triangle_count == 0 || std::memcmp(mesh.triangles, one.triangles,
                                                sizeof(uint32_t) * 3 * mesh.triangle_count) == 0,
        "the mesh on %d threads%s has other triangles", threads, filled ? ", filled" : "");
    for (long i = 0; i < 3 * mesh.vertex_count; ++i)
        FUZZ_CHECK(same_result(mesh.positions[i], one.positions[i]),
                   "mesh float %ld differs on %d threads%s", i, threads, filled ? ", filled" : "");
    vexl_mesh_release(&mesh);
}

void check_sampled(const vexl_surface &s, int32_t threads) {
    vexl_surface walk = s;
    walk.eval_func = lattice_eval;
    walk.vertex_func = stream_vertex;
    walk.normal_func = nullptr;
    sampled_surface = &s;
    corner_calls = 0;
    stream_length = 0;
    FUZZ_CHECK(vexl_polygonize(&walk) == 0, "the walk over the lattice values failed");

    static float sampled[max_calls * 3];
    start_counting_allocations();
    const int64_t length = vexl_polygonize_samples(&s, lattice_value, sampled, max_calls);
    const int allocations = stop_counting_allocations();
    FUZZ_CHECK(allocations == 0, "the sampled stream allocated %d blocks", allocations);
    FUZZ_CHECK(length == stream_length, "sampled stream of %lld vertices, the walk's %ld",
               static_cast<long long>(length), stream_length);
    for (long i = 0; i < 3 * stream_length; ++i)
        FUZZ_CHECK(same_result(sampled[i], stream[i]), "sampled float %ld is %a, the walk's %a", i,
                   static_cast<double>(sampled[i]), static_cast<double>(stream[i]));
    FUZZ_CHECK(vexl_polygonize_samples(&s, lattice_value, sampled, stream_length / 3) == length,
               "the length changes with the capacity");

    vexl_mesh mesh = {};
    FUZZ_CHECK(vexl_mesh_samples(&s, lattice_value, &mesh) == 0, "vexl_mesh_samples failed");
    FUZZ_CHECK(mesh.triangle_count * 3 == stream_length, "%lld mesh triangles for %ld vertices",
               static_cast<long long>(mesh.triangle_count), stream_length);
    // The reference welding: a vertex per lattice edge, in the order the stream reports them.
    static uint64_t edge_of_vertex[max_calls];
    long made = 0;
    for (long v = 0; v < stream_length; ++v) {
        const uint32_t id = mesh.triangles[v];
        FUZZ_CHECK(id <= made && id < mesh.vertex_count, "vertex %ld refers to %u of %ld made", v,
                   id, made);
        if (id == made) {
            edge_of_vertex[made++] = stream_edge[v];
            for (int axis = 0; axis < 3; ++axis)
                FUZZ_CHECK(same_result(mesh.positions[3 * id + axis], stream[3 * v + axis]),
                           "mesh vertex %u is not where the stream first reports it", id);
        }
        FUZZ_CHECK(edge_of_vertex[id] == stream_edge[v],
                   "stream vertex %ld and mesh vertex %u "
                   "lie on different lattice edges",
                   v, id);
    }
    for (long a = 0; a < made; ++a)
        for (long b = a + 1; b < made; ++b)
            FUZZ_CHECK(edge_of_vertex[a] != edge_of_vertex[b], "vertices %ld and %ld share an edge",
                       a, b);
    FUZZ_CHECK(made == mesh.vertex_count, "%lld mesh vertices, %ld used",
               static_cast<long long>(mesh.vertex_count), made);
    check_threaded(s, 1, true, sampled, length, mesh);
    check_threaded(s, threads, false, sampled, length, mesh);
    check_threaded(s, threads, true, sampled, length, mesh);
    vexl_mesh_release(&mesh);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    install_allocation_counter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    vexl_surface *s = vexl_create();
    FUZZ_CHECK(s, "vexl_create failed");
    for (int axis = 0; axis < 3; ++axis) {
        s->box_min[axis] = pick_float(input);
        s->box_max[axis] = pick_float(input);
        s->resolution[axis] = input.ConsumeIntegralInRange(-2, max_resolution);
        s->normal_delta[axis] = pick_float(input);
    }
    s->threshold = pick_float(input);
    s->flip = input.ConsumeBool() ? input.ConsumeIntegral<int32_t>() : 0;
    s->eval_func = eval;
    s->vertex_func = vertex;
    s->normal_func = input.ConsumeBool() ? normal : nullptr;
    const int missing = input.ConsumeIntegralInRange(0, 15);
    if (missing == 1) s->eval_func = nullptr;
    else if (missing == 2) s->vertex_func = nullptr;
    kind = static_cast<field_kind>(input.ConsumeIntegralInRange(0, 2));
    const int32_t sample_threads = input.ConsumeIntegralInRange(2, 13);
    sphere_scale = pick_float(input);
    for (float &v : table) v = input.remaining_bytes() ? pick_float(input) : 0.0f;

    if (!s->eval_func || !s->vertex_func) {
        stderr_capture capture;
        const int result = run(*s, true);
        const std::string &message = capture.finish();
        FUZZ_CHECK(result == -1 && logged == 0, "incomplete callbacks: %d, %ld calls", result,
                   logged);
        FUZZ_CHECK(message ==
                       "you need to set eval and vertex callbacks before calling "
                       "vexl_polygonize\n",
                   "message \"%s\"", message.c_str());
        vexl_free(s);
        return 0;
    }

    FUZZ_CHECK(run(*s) == 0, "vexl_polygonize failed with both callbacks set");
    long expected_cells = 1;
    for (int axis = 0; axis < 3; ++axis)
        expected_cells *= s->resolution[axis] > 1 ? s->resolution[axis] - 1 : 0;
    const long cells = check_log(*s);
    FUZZ_CHECK(cells == expected_cells, "%ld cells walked, %ld expected", cells, expected_cells);

    // Nothing is kept between runs: the same object over the same field repeats itself.
    const uint64_t first = hash_log();
    const long first_count = logged;
    FUZZ_CHECK(run(*s) == 0, "the second run failed");
    FUZZ_CHECK(logged == first_count && hash_log() == first, "the second run differs");

    // The lattice values: the field at the walk's running sums, or for the sequence the table
    // spread over the points.
    long points = 1;
    for (int axis = 0; axis < 3; ++axis)
        points *= s->resolution[axis] > 0 ? s->resolution[axis] : 0;
    for (long n = 0; n < points; ++n)
        lattice_value[n] = table[(static_cast<unsigned long>(n) * 2654435761u >> 7) % 32];
    if (kind != field_kind::sequence) {
        float step[3];
        for (int axis = 0; axis < 3; ++axis)
            step[axis] = static_cast<float>(
                (static_cast<double>(s->box_max[axis]) - s->box_min[axis]) / s->resolution[axis]);
        long n = 0;
        float x = s->box_min[0];
        for (int i = 0; i < s->resolution[0]; ++i, x += step[0]) {
            float y = s->box_min[1];
            for (int j = 0; j < s->resolution[1]; ++j, y += step[1]) {
                float z = s->box_min[2];
                for (int k = 0; k < s->resolution[2]; ++k, z += step[2])
                    lattice_value[n++] = field(x, y, z);
            }
        }
    }
    check_sampled(*s, sample_threads);

    vexl_free(s);
    return 0;
}
