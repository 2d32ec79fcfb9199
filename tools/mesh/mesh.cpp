#include "mesh/mesh.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "scene/demo_settings.h"

namespace {

constexpr int corners_per_cell = 8;
constexpr int case_count = 256;

// An edge of one cell: its axis and the offset of its lower end from the cell's lower corner.
struct cell_edge {
    int axis;
    int offset[3];
};

struct walk {
    const vexl_surface *surface = nullptr;  // the caller's: threshold, resolution, eval_func
    mesh_normal_func normal = nullptr;
    indexed_mesh *mesh = nullptr;
    bool failed = false;

    // Probing: the corner case of the probe cell and the edges it reports, in order.
    int probe_case = 0;
    int probe_calls = 0;
    std::vector<cell_edge> probe_edges;

    // The walk proper.
    const std::vector<cell_edge> *case_edges = nullptr;  // [case_count]
    int64_t calls = 0;
    float corner[corners_per_cell][3] = {};
    float value[corners_per_cell] = {};
    std::size_t reported = 0;  // vertices the current cell has reported so far
    std::unordered_map<uint64_t, int32_t> vertex_of_edge;
};

// Set only while polygonize_mesh() runs: the polygonizer's callbacks carry no user pointer.
walk *active = nullptr;

void fail(walk &w, const char *message) {
    if (!w.failed) {
        std::fprintf(stderr, "%s\n", message);
        w.failed = true;
    }
}

float probe_eval(float, float, float) {
    walk &w = *active;
    const int corner = w.probe_calls++ % corners_per_cell;
    return (w.probe_case >> corner) & 1 ? 1.0f : 0.0f;
}

// The probe cell spans 0..1 on every axis and each crossing lies halfway along its edge.
void probe_vertex(float x, float y, float z) {
    walk &w = *active;
    const float p[3] = {x, y, z};
    cell_edge edge = {-1, {0, 0, 0}};
    for (int axis = 0; axis < 3; ++axis) {
        if (p[axis] == 0.5f && edge.axis < 0) {
            edge.axis = axis;
        } else if (p[axis] == 1.0f) {
            edge.offset[axis] = 1;
        } else if (p[axis] != 0.0f) {
            edge.axis = -1;
            break;
        }
    }
    if (edge.axis < 0) {
        fail(w, "riv-mesh: the polygonizer reported a probe vertex off the cell's edges");
        return;
    }
    w.probe_edges.push_back(edge);
}

int corner_case(const walk &w) {
    int k = 0;
    for (int i = 0; i < corners_per_cell; ++i) {
        if (w.value[i] > w.surface->threshold) k |= 1 << i;
    }
    return k;
}

// A cell must report exactly the edges its case reports in the probe.
void finish_cell(walk &w) {
    if (w.calls == 0) return;
    if (w.reported != w.case_edges[corner_case(w)].size()) {
        fail(w, "riv-mesh: a cell reported other edges than its corner case");
    }
    w.reported = 0;
}

float walk_eval(float x, float y, float z) {
    walk &w = *active;
    const int slot = static_cast<int>(w.calls % corners_per_cell);
    if (slot == 0) finish_cell(w);
    ++w.calls;
    const float v = w.surface->eval_func(x, y, z);
    w.corner[slot][0] = x;
    w.corner[slot][1] = y;
    w.corner[slot][2] = z;
    w.value[slot] = v;
    return v;
}

void walk_vertex(float x, float y, float z) {
    walk &w = *active;
    if (w.failed) return;
    const std::vector<cell_edge> &edges = w.case_edges[corner_case(w)];
    if (w.calls % corners_per_cell != 0 || w.reported >= edges.size()) {
        fail(w, "riv-mesh: a cell reported other edges than its corner case");
        return;
    }
    const cell_edge &edge = edges[w.reported++];

    // The vertex must lie on that edge: on its two fixed coordinates exactly, between its ends
    // on the third.
    const float p[3] = {x, y, z};
    for (int axis = 0; axis < 3; ++axis) {
        float lo = w.corner[0][axis], hi = w.corner[0][axis];
        for (const float (&c)[3] : w.corner) {
            lo = std::fmin(lo, c[axis]);
            hi = std::fmax(hi, c[axis]);
        }
        const bool on_edge = axis == edge.axis ? (p[axis] >= lo && p[axis] <= hi)
                                               : p[axis] == (edge.offset[axis] ? hi : lo);
        if (!on_edge) {
            fail(w, "riv-mesh: the polygonizer reported a vertex off its cell's edge");
            return;
        }
    }

    // Cells are walked with x outermost and z innermost.
    const int32_t *res = w.surface->resolution;
    const int64_t cell = (w.calls - 1) / corners_per_cell;
    const int64_t cells_y = res[1] - 1, cells_z = res[2] - 1;
    const int64_t cell_index[3] = {cell / (cells_y * cells_z), cell / cells_z % cells_y,
                                   cell % cells_z};
    lattice_edge lattice = {edge.axis, {0, 0, 0}};
    for (int axis = 0; axis < 3; ++axis) {
        lattice.index[axis] = static_cast<int32_t>(cell_index[axis] + edge.offset[axis]);
    }
    const uint64_t key =
        ((static_cast<uint64_t>(lattice.axis) * static_cast<uint64_t>(res[0]) +
          static_cast<uint64_t>(lattice.index[0])) * static_cast<uint64_t>(res[1]) +
         static_cast<uint64_t>(lattice.index[1])) * static_cast<uint64_t>(res[2]) +
        static_cast<uint64_t>(lattice.index[2]);

    indexed_mesh &mesh = *w.mesh;
    const auto found = w.vertex_of_edge.find(key);
    if (found != w.vertex_of_edge.end()) {
        mesh.triangles.push_back(found->second);
        return;
    }
    const auto index = static_cast<int32_t>(mesh.edges.size());
    w.vertex_of_edge.emplace(key, index);
    const field_vector n = w.normal(x, y, z);
    mesh.positions.insert(mesh.positions.end(), {x, y, z});
    mesh.normals.insert(mesh.normals.end(), {n.x, n.y, n.z});
    mesh.edges.push_back(lattice);
    mesh.triangles.push_back(index);
}

// The edges a cell of each corner case reports, in the order it reports them.
bool learn_case_edges(walk &w, std::vector<cell_edge> (&case_edges)[case_count]) {
    vexl_surface probe = *w.surface;
    for (int axis = 0; axis < 3; ++axis) {
        probe.box_min[axis] = 0.0f;
        probe.box_max[axis] = 2.0f;
        probe.resolution[axis] = 2;
    }
    probe.threshold = 0.5f;
    probe.eval_func = probe_eval;
    probe.vertex_func = probe_vertex;
    probe.normal_func = nullptr;
    for (int k = 0; k < case_count; ++k) {
        w.probe_case = k;
        w.probe_calls = 0;
        w.probe_edges.clear();
        if (vexl_polygonize(&probe) != 0) return false;
        if (w.failed) return false;
        if (w.probe_calls != corners_per_cell || w.probe_edges.size() % 3 != 0) {
            fail(w, "riv-mesh: the polygonizer walked the probe cell unexpectedly");
            return false;
        }
        case_edges[k] = w.probe_edges;
    }
    return true;
}

// The demo's field while demo_mesh() runs, for the callbacks.
struct demo_field_state {
    blob_list blobs;
    field_grid grid;
};
const demo_field_state *demo_field_now = nullptr;

float demo_field(float x, float y, float z) {
    return lookup_field_grid(demo_field_now->grid, x, y, z);
}

field_vector demo_normal(float x, float y, float z) {
    return field_normal(demo_field_now->blobs, x, y, z);
}

bool on_side(const lattice_edge &e, int axis, int32_t plane) {
    return e.axis != axis && e.index[axis] == plane;
}

// Both ends of the mesh edge lie in one side of the sampled box.
bool in_a_side(const indexed_mesh &mesh, int32_t a, int32_t b) {
    const lattice_edge &ea = mesh.edges[static_cast<std::size_t>(a)];
    const lattice_edge &eb = mesh.edges[static_cast<std::size_t>(b)];
    for (int axis = 0; axis < 3; ++axis) {
        for (const int32_t plane : {0, mesh.resolution[axis] - 1}) {
            if (on_side(ea, axis, plane) && on_side(eb, axis, plane)) return true;
        }
    }
    return false;
}

void put_u32(unsigned char *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_float(unsigned char *out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(out, bits);
}

}  // namespace

bool polygonize_mesh(const vexl_surface &surface, mesh_normal_func normal, indexed_mesh &mesh) {
    mesh = indexed_mesh{};
    for (int axis = 0; axis < 3; ++axis) mesh.resolution[axis] = surface.resolution[axis];

    walk w;
    w.surface = &surface;
    w.normal = normal;
    w.mesh = &mesh;
    active = &w;

    std::vector<cell_edge> case_edges[case_count];
    bool ok = learn_case_edges(w, case_edges);
    if (ok) {
        w.case_edges = case_edges;
        vexl_surface run = surface;
        // Without a field the polygonizer refuses the walk with its own message.
        run.eval_func = surface.eval_func ? walk_eval : nullptr;
        run.vertex_func = walk_vertex;
        // Normal probes would call eval_func between the corners; normals come from `normal`.
        run.normal_func = nullptr;
        ok = vexl_polygonize(&run) == 0;
        if (ok) finish_cell(w);
        ok = ok && !w.failed;
    }
    active = nullptr;
    return ok;
}

bool demo_mesh(float script_time, float rise, indexed_mesh &mesh) {
    vexl_surface surface = {};
    for (int axis = 0; axis < 3; ++axis) {
        surface.box_min[axis] = demo_box_min;
        surface.box_max[axis] = demo_box_max;
        surface.resolution[axis] = demo_resolution;
    }
    surface.threshold = demo_threshold;
    surface.eval_func = demo_field;

    const auto field = std::make_unique<demo_field_state>();  // the grid is 500 KB
    field->blobs = make_blobs(demo_blob_count);
    move_blobs(field->blobs, script_time, rise);
    fill_field_grid(field->grid, field->blobs);
    demo_field_now = field.get();
    const bool ok = polygonize_mesh(surface, demo_normal, mesh);
    demo_field_now = nullptr;
    return ok;
}

mesh_boundary find_boundary(const indexed_mesh &mesh) {
    // Per undirected edge (low index, high index): how often it runs low to high, and back.
    struct uses {
        int32_t forward = 0;
        int32_t backward = 0;
    };
    std::unordered_map<uint64_t, uses> edges;
    edges.reserve(mesh.triangles.size() * 2);
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        for (int i = 0; i < 3; ++i) {
            const int32_t a = mesh.triangles[t + static_cast<std::size_t>(i)];
            const int32_t b = mesh.triangles[t + static_cast<std::size_t>((i + 1) % 3)];
            const uint32_t lo = static_cast<uint32_t>(a < b ? a : b);
            const uint32_t hi = static_cast<uint32_t>(a < b ? b : a);
            uses &u = edges[static_cast<uint64_t>(lo) << 32 | hi];
            ++(a < b ? u.forward : u.backward);
        }
    }
    mesh_boundary boundary;
    for (const auto &[key, u] : edges) {
        if (u.forward == 1 && u.backward == 1) continue;
        ++boundary.edges;
        const auto a = static_cast<int32_t>(key >> 32);
        const auto b = static_cast<int32_t>(key & 0xffffffffu);
        if (!in_a_side(mesh, a, b)) ++boundary.off_sides;
    }
    return boundary;
}

int write_ply(const indexed_mesh &mesh, std::FILE *file) {
    const std::size_t vertex_count = mesh.edges.size();
    const std::size_t triangle_count = mesh.triangles.size() / 3;
    if (std::fprintf(file,
                     "ply\n"
                     "format binary_little_endian 1.0\n"
                     "comment riv metaball surface, field space -1..1\n"
                     "element vertex %zu\n"
                     "property float x\n"
                     "property float y\n"
                     "property float z\n"
                     "property float nx\n"
                     "property float ny\n"
                     "property float nz\n"
                     "element face %zu\n"
                     "property list uchar int vertex_indices\n"
                     "end_header\n",
                     vertex_count, triangle_count) < 0) {
        return -1;
    }
    std::vector<unsigned char> body;
    body.resize(vertex_count * 24 + triangle_count * 13);
    unsigned char *out = body.data();
    for (std::size_t v = 0; v < vertex_count; ++v) {
        for (std::size_t i = 0; i < 3; ++i) put_float(out + 4 * i, mesh.positions[3 * v + i]);
        for (std::size_t i = 0; i < 3; ++i) put_float(out + 12 + 4 * i, mesh.normals[3 * v + i]);
        out += 24;
    }
    for (std::size_t t = 0; t < triangle_count; ++t) {
        *out++ = 3;
        for (std::size_t i = 0; i < 3; ++i) {
            put_u32(out, static_cast<uint32_t>(mesh.triangles[3 * t + i]));
            out += 4;
        }
    }
    return std::fwrite(body.data(), 1, body.size(), file) == body.size() ? 0 : -1;
}

int write_obj(const indexed_mesh &mesh, std::FILE *file) {
    const std::size_t vertex_count = mesh.edges.size();
    if (std::fprintf(file,
                     "# riv metaball surface, field space -1..1: %zu vertices, %zu triangles\n",
                     vertex_count, mesh.triangles.size() / 3) < 0) {
        return -1;
    }
    // Nine significant digits give every float back exactly.
    for (std::size_t v = 0; v < vertex_count; ++v) {
        const float *p = &mesh.positions[3 * v];
        if (std::fprintf(file, "v %.9g %.9g %.9g\n", p[0], p[1], p[2]) < 0) return -1;
    }
    for (std::size_t v = 0; v < vertex_count; ++v) {
        const float *n = &mesh.normals[3 * v];
        if (std::fprintf(file, "vn %.9g %.9g %.9g\n", n[0], n[1], n[2]) < 0) return -1;
    }
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        const long a = mesh.triangles[t] + 1L, b = mesh.triangles[t + 1] + 1L,
                   c = mesh.triangles[t + 2] + 1L;
        if (std::fprintf(file, "f %ld//%ld %ld//%ld %ld//%ld\n", a, a, b, b, c, c) < 0) {
            return -1;
        }
    }
    return 0;
}
