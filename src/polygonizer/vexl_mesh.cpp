// The indexed mesh of the sampled extraction: every lattice edge the surface crosses one
// vertex, numbered when the first cell in walk order that contains the edge reports it, in the
// order of that cell's triangle row, at the position that cell interpolates.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vexl.h"
#include "vexl_parts.h"
#include "vexl_walk.h"

namespace {

constexpr uint32_t max_mesh_vertices = UINT32_MAX;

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

// A crossed cell as the counting walk logs it: its place in its row and its case.
struct logged_cell {
    int32_t k;
    uint8_t c;
};

// A row of cells that the counting walk logged cells of: its slab and row, and how many of
// the part's logged cells, in order, are its.
struct logged_row {
    int64_t i;
    int64_t j;
    int64_t cells;
};

// What one part of a threaded walk made: its own vertices numbered from 0, the triangle
// entries that name vertices of the part before, and the vertices of its last plane, for the
// part after; and where the place phase puts it in the whole mesh. Threads walk neighbouring
// parts at once and count into their meshes at every crossed cell, so each part has cache
// lines of its own. A counted part (the whole lattice given) instead logs its crossed cells
// and counts what they make, and is made again from the log straight into its place.
struct alignas(64) mesh_part {
    vexl_mesh mesh = {};
    owned_array<borrowed_vertex> borrowed;
    owned_array<edge_vertex> last_plane;
    owned_array<logged_row> rows;
    owned_array<logged_cell> cells;
    int64_t vertices = 0;  // what a counted part makes
    int64_t triangles = 0;
    int64_t first_vertex = 0;
    int64_t first_triangle = 0;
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
    int64_t class_words;  // per lattice row of a plane's classes
    const case_sizes *sizes;
    reporter *report;
    vexl_mesh *mesh = nullptr;
    // A later part of a threaded walk: edges 0 to 3 of its first slab are the part before's,
    // and its last plane's vertices go to the part after when `last_plane` is set.
    owned_array<borrowed_vertex> *borrowed = nullptr;
    owned_array<edge_vertex> *last_plane = nullptr;
    // A counted part made again from its log: its vertices numbered from id_base, into room
    // made for them.
    bool replaying = false;
    int64_t id_base = 0;

    static std::size_t bytes(const lattice &g) {
        return 4 * scratch::aligned(sizeof(uint32_t) * static_cast<std::size_t>(g.plane)) +
               2 * scratch::aligned(sizeof(uint32_t) * static_cast<std::size_t>(g.n[2]));
    }
    mesh_cells(const lattice &g, const case_sizes &case_vertices, reporter &said, scratch &space)
        : z_row(g.n[2]),
          y_rows(g.n[1]),
          class_words(g.words),
          sizes(&case_vertices),
          report(&said) {
        for (int p = 0; p < 2; ++p) {
            z_ids[p] = space.take<uint32_t>(g.plane);
            y_ids[p] = space.take<uint32_t>(g.plane);
        }
        x_rows[0] = space.take<uint32_t>(g.n[2]);
        x_rows[1] = space.take<uint32_t>(g.n[2]);
    }

    // The upper plane becomes the next slab's lower one.
    void end_slab() {
        std::swap(z_ids[0], z_ids[1]);
        std::swap(y_ids[0], y_ids[1]);
    }

    // The crossed y and z edges of the last plane, in key order, found 64 points at a time
    // from the bits of each point, of the point after it and of the point above it.
    bool finish(const plane_classes &last) {
        if (!last_plane) {
            return true;
        }
        const int64_t nz = z_row;
        const int64_t words = class_words;
        for (int64_t j = 0; j < y_rows; ++j) {
            const uint64_t *in = last.inside + j * words;
            const uint64_t *above =
                j + 1 < y_rows ? in + words : in;  // the last row has no y edges
            for (int64_t w = 0; w < words; ++w) {
                uint64_t z_crossed = in[w] ^ next_points(in, words, w);
                if (nz - 64 * w <= 64) {
                    z_crossed &= ~(uint64_t(1) << (nz - 1 - 64 * w));  // the row's last point
                }
                const uint64_t y_crossed = in[w] ^ above[w];
                for (uint64_t points = z_crossed | y_crossed; points != 0; points &= points - 1) {
                    const int bit = __builtin_ctzll(points);
                    const int64_t p = j * nz + 64 * w + bit;
                    if ((z_crossed >> bit & 1) &&
                        !last_plane->push({2 * p, z_ids[0][p]}, *report)) {
                        return false;
                    }
                    if ((y_crossed >> bit & 1) &&
                        !last_plane->push({2 * p + 1, y_ids[0][p]}, *report)) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    // Where cell 0 of the row finds each edge's slot; cell k's is k on.
    uint32_t *slot_base[12];
    // The edges whose first cell in walk order, among the (up to) four around each, is the
    // cell at hand: in every cell, the upper plane's edges toward higher y and z and the x
    // edge at (y + 1, z + 1); in the first row and in a row's first cell, those with no cell
    // before them there; on the grid's first plane, the same of the lower plane, which no
    // slab before has made.
    static constexpr int32_t first_in_every_cell = edge_set(5, 6) | x_edge_y1_z1;
    static constexpr int32_t first_in_first_row = edge_set(4) | x_edge_y0_z1;
    static constexpr int32_t first_in_first_cell = edge_set(7) | x_edge_y1_z0;
    static constexpr int32_t first_in_first_cell_of_first_row = x_edge_y0_z0;
    static constexpr int32_t first_on_first_plane = edge_set(1, 2);
    static constexpr int32_t first_on_first_plane_in_first_row = edge_set(0);
    static constexpr int32_t first_on_first_plane_in_first_cell = edge_set(3);
    int32_t row_first;     // of those, the ones that do not depend on the cell's place in the row
    int32_t row_borrowed;  // the edges that the part before made

    void row(const cell_row &r) {
        const int64_t j = r.j;
        const int64_t nz = z_row;
        uint32_t *const x_low = x_rows[j & 1];
        uint32_t *const x_high = x_rows[(j + 1) & 1];
        // clang-format off
        uint32_t *const base[12] = {z_ids[0] + j * nz,       y_ids[0] + j * nz + 1,
                                    z_ids[0] + (j + 1) * nz, y_ids[0] + j * nz,
                                    z_ids[1] + j * nz,       y_ids[1] + j * nz + 1,
                                    z_ids[1] + (j + 1) * nz, y_ids[1] + j * nz,
                                    x_low,                   x_low + 1,
                                    x_high + 1,              x_high};
        // clang-format on
        std::memcpy(slot_base, base, sizeof base);
        row_first = first_in_every_cell | (j == 0 ? first_in_first_row : 0);
        if (r.grid_start) {
            row_first |= first_on_first_plane | (j == 0 ? first_on_first_plane_in_first_row : 0);
        }
        row_borrowed = r.part_start && !r.grid_start ? lower_plane_edges : 0;
    }

    // The plane key of edge e (0 to 3) of cell k of row j.
    int64_t lower_plane_key(int e, int64_t j, int64_t k) const {
        static const int8_t along[4][3] = {
            {0, 0, 0}, {0, 1, 1}, {1, 0, 0}, {0, 0, 1}};  // dj, dk, y
        return 2 * ((j + along[e][0]) * z_row + k + along[e][1]) + along[e][2];
    }

    // Of the edges of cell k, those whose vertex the cell makes.
    int32_t first_edges(const cell_row &r, int64_t k) const {
        if (k != 0) {
            return row_first;
        }
        return row_first | first_in_first_cell | (r.j == 0 ? first_in_first_cell_of_first_row : 0) |
               (r.grid_start ? first_on_first_plane_in_first_cell : 0);
    }

    // Numbers the vertices cell k makes in its slots, as cell() numbers them, from `next`;
    // returns the triangles it makes.
    int number(const cell_row &r, int64_t k, uint8_t c, int64_t &next) {
        int32_t unmade = vexl_edge_table[c] & first_edges(r, k);
        const int32_t *edges = vexl_tri_table[c];
        const int n = sizes->vertices[c];
        for (int v = 0; v < n && unmade; ++v) {
            const int e = edges[v];
            if (unmade & (1 << e)) {
                unmade &= ~(1 << e);
                slot_base[e][k] = static_cast<uint32_t>(next++);
            }
        }
        return n / 3;
    }

    // Inlined into the walk's loop, which calls it for every crossed cell.
    __attribute__((always_inline)) bool cell(const cell_row &r, int64_t k, uint8_t c) {
        const int32_t mask = vexl_edge_table[c];
        const int32_t first_here = first_edges(r, k);
        int32_t unmade = mask & first_here;
        const int32_t borrowed_here = mask & row_borrowed;
        uint32_t id[12];
        for (int32_t m = mask & ~first_here & ~borrowed_here; m; m &= m - 1) {
            const int e = __builtin_ctz(static_cast<unsigned>(m));
            id[e] = slot_base[e][k];
        }
        const int32_t *edges = vexl_tri_table[c];
        const int n = sizes->vertices[c];
        const int64_t new_vertices = __builtin_popcount(static_cast<unsigned>(unmade));
        if (replaying) {
            // The room was made for what the count found; the same cells make no more.
            if (mesh->vertex_count + new_vertices > mesh->vertex_room ||
                mesh->triangle_count + n / 3 > mesh->triangle_room) {
                report->say("a part made more than it counted");
                return false;
            }
        } else if (mesh->vertex_count + new_vertices > max_mesh_vertices) {
            report->say("the mesh has more than %u vertices",
                        static_cast<unsigned>(max_mesh_vertices));
            return false;
        } else if (!grow<3>(mesh->positions, mesh->vertex_room, mesh->vertex_count + new_vertices,
                            *report) ||
                   !grow<3>(mesh->triangles, mesh->triangle_room, mesh->triangle_count + n / 3,
                            *report)) {
            return false;
        }
        // New vertices are numbered in the order the cell's triangles first name their edges.
        uint32_t *t = mesh->triangles + 3 * mesh->triangle_count;
        for (int v = 0; v < n; ++v) {
            const int e = edges[v];
            if (borrowed_here & (1 << e)) {
                t[v] = 0;
                if (!borrowed->push({3 * mesh->triangle_count + v, lower_plane_key(e, r.j, k)},
                                    *report)) {
                    return false;
                }
                continue;
            }
            if (unmade & (1 << e)) {
                unmade &= ~(1 << e);
                id[e] = static_cast<uint32_t>(id_base + mesh->vertex_count);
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

// The vertex of part p - 1 that a borrowed entry names, or -1 when it has none (which the walk
// cannot make: every crossed edge of a part's last plane is made in that plane's slab).
int64_t lent_vertex(const mesh_part &lender, int64_t key) {
    const edge_vertex *begin = lender.last_plane.data;
    const edge_vertex *end = begin + lender.last_plane.count;
    const edge_vertex *found = std::lower_bound(
        begin, end, key, [](const edge_vertex &v, int64_t k) { return v.key < k; });
    return found != end && found->key == key ? found->id : -1;
}

// The walk of a counted part: the cells' own rows and slabs, and for each crossed cell its
// log entry and its vertices numbered in the slots (so that the part's last plane lends the
// numbers the part will make) and counted with its triangles.
struct mesh_counter {
    mesh_cells &cells;
    owned_array<logged_row> &rows;
    owned_array<logged_cell> &logged;
    int64_t slab;
    int64_t vertices = 0;
    int64_t triangles = 0;
    bool logging = true;  // the log has taken the row

    void row(const cell_row &r) {
        cells.row(r);
        logging = rows.push({slab, r.j, 0}, *cells.report);
    }
    bool cell(const cell_row &r, int64_t k, uint8_t c) {
        if (!logging) {
            return false;
        }
        triangles += cells.number(r, k, c, vertices);
        if (vertices > max_mesh_vertices) {
            cells.report->say("the mesh has more than %u vertices",
                              static_cast<unsigned>(max_mesh_vertices));
            return false;
        }
        ++rows.data[rows.count - 1].cells;
        return logged.push({static_cast<int32_t>(k), c}, *cells.report);
    }
    void end_slab() {
        cells.end_slab();
        ++slab;
    }
    bool finish(const plane_classes &last) { return cells.finish(last); }
};

// Requests the lattice's lines around the logged cells a few cells ahead of the replay. The
// walk read the lattice plane by plane, which the processor's own prefetching follows; the
// replay reads it again only at the crossed cells, scattered over the planes and long out of
// the cache, and would otherwise wait on each.
class log_prefetch {
public:
    log_prefetch(const call_setup &c, const mesh_part &made)
        : values_(c.source.values),
          plane_(c.g.plane),
          nz_(c.g.n[2]),
          row_(made.rows.data),
          last_row_(made.rows.data + made.rows.count),
          cell_(made.cells.data),
          left_(row_ != last_row_ ? row_->cells : 0) {
        for (int n = 0; n < ahead; ++n) {
            step();
        }
    }
    // One cell further on: its four rows of corners.
    void step() {
        while (left_ == 0) {
            if (row_ == last_row_ || ++row_ == last_row_) {
                return;
            }
            left_ = row_->cells;
        }
        const float *corner = values_ + row_->i * plane_ + row_->j * nz_ + cell_->k;
        __builtin_prefetch(corner);
        __builtin_prefetch(corner + nz_);
        __builtin_prefetch(corner + plane_);
        __builtin_prefetch(corner + plane_ + nz_);
        ++cell_;
        --left_;
    }

private:
    // Cells ahead: enough to cover a read from memory, few enough to stay in the cache.
    static constexpr int ahead = 8;
    const float *values_;
    int64_t plane_, nz_;
    const logged_row *row_;
    const logged_row *last_row_;
    const logged_cell *cell_;
    int64_t left_;
};

// A counted part made again from its log, slabs [first, end), on a worker's scratch, into the
// cells' room: the same rows and cells in the same order as the counting walk met them, each
// slab ended as the walk ends it, so that every slot is written and read as it was there.
bool replay_part(const call_setup &c, worker<mesh_cells> &w, const mesh_part &made, int64_t first,
                 int64_t end) {
    mesh_cells &cells = *w.cells;
    const edge_ends ends = make_edge_ends();
    cell_row row;
    row.threshold = c.g.threshold;
    row.z = w.walk->z;
    row.ends = &ends;
    const logged_row *r = made.rows.data;
    const logged_row *const last_row = r + made.rows.count;
    const logged_cell *cell = made.cells.data;
    log_prefetch ahead(c, made);
    for (int64_t i = first; i < end; ++i) {
        const float *const planes[2] = {c.source.values + i * c.g.plane,
                                        c.source.values + (i + 1) * c.g.plane};
        row.part_start = i == first;
        row.grid_start = i == 0;
        for (; r != last_row && r->i == i; ++r) {
            place_row(row, planes, w.walk->x + i, w.walk->y, c.g.n[2], r->j);
            cells.row(row);
            for (int64_t n = 0; n < r->cells; ++n, ++cell) {
                ahead.step();
                if (!cells.cell(row, cell->k, cell->c)) {
                    return false;
                }
            }
        }
        cells.end_slab();
    }
    return true;
}

// The mesh's side of extract(). A threaded call with the whole lattice counts first: each part
// logs its crossed cells and numbers and counts the vertices and triangles they make; the
// place phase gives each part its room in the caller's mesh; the join makes each part from
// its log straight into that room, numbered from its first vertex. With a fill function,
// whose planes would be sampled again, the parts each make their vertices, numbered from 0,
// in arrays of their own, and the join copies them after the parts before, renumbered. Either
// way the entries a part borrowed from the one before then take that part's numbers, which
// its walk listed for its last plane. The program's functions, where it gave them, are called
// once the mesh is sized and as each part is settled in its place: on one thread, once the
// walk is done.
struct mesh_output {
    using cells = mesh_cells;
    using part = mesh_part;
    vexl_mesh *mesh;
    reporter *report;
    const vexl_mesh_funcs *funcs;   // or null
    std::atomic<bool> lost{false};  // a borrowed entry that the part before did not lend
    bool counting = false;
    int64_t slabs = 0;
    int64_t parts = 0;

    void aim(cells &c) { c.mesh = mesh; }
    bool keep(const cells &) {
        return sized() && made({0, mesh->vertex_count, 0, mesh->triangle_count});
    }
    bool sized() const {
        if (funcs && funcs->sized && funcs->sized(funcs->user, mesh) != 0) {
            report->say("the sized function failed");
            return false;
        }
        return true;
    }
    bool made(const vexl_mesh_range &range) const {
        if (!funcs || !funcs->made || (range.vertex_count == 0 && range.triangle_count == 0)) {
            return true;
        }
        if (funcs->made(funcs->user, mesh, &range) != 0) {
            report->say("the made function failed");
            return false;
        }
        return true;
    }
    join_plan plan(const call_setup &c) {
        counting = c.source.values != nullptr;
        slabs = c.g.n[0] - 1;
        return {counting};
    }
    void aim(cells &c, part &made, int64_t p, int64_t part_count) {
        c.borrowed = &made.borrowed;
        c.last_plane = p + 1 < part_count ? &made.last_plane : nullptr;
        c.mesh = counting ? nullptr : &made.mesh;
    }
    bool walk(const call_setup &c, worker<cells> &w, part &made, int64_t first, int64_t end) const {
        if (!counting) {
            return walk_part(c, w, first, end);
        }
        mesh_counter counter{*w.cells, made.rows, made.cells, first};
        const bool walked = walk_part(c, w, first, end, counter);
        made.vertices = counter.vertices;
        made.triangles = counter.triangles;
        return walked;
    }
    void keep(const cells &, part &made) const {
        if (!counting) {
            made.vertices = made.mesh.vertex_count;
            made.triangles = made.mesh.triangle_count;
        }
    }
    // The program's sized function runs on the caller's thread, and the mesh grows there
    // too, so that what the program allocates there comes from the caller's heap.
    bool place_on_caller() const { return funcs && funcs->sized; }
    bool place(part *made, int64_t part_count) {
        parts = part_count;
        int64_t vertices = 0;
        int64_t triangles = 0;
        for (int64_t p = 0; p < parts; ++p) {
            made[p].first_vertex = vertices;
            made[p].first_triangle = triangles;
            vertices += made[p].vertices;
            triangles += made[p].triangles;
        }
        if (vertices > max_mesh_vertices) {
            report->say("the mesh has more than %u vertices",
                        static_cast<unsigned>(max_mesh_vertices));
            return false;
        }
        if (!grow<3>(mesh->positions, mesh->vertex_room, vertices, *report) ||
            !grow<3>(mesh->triangles, mesh->triangle_room, triangles, *report)) {
            return false;
        }
        mesh->vertex_count = vertices;
        mesh->triangle_count = triangles;
        return sized();
    }
    void join(const call_setup &c, part *made, int64_t p, worker<cells> *w) {
        part &here = made[p];
        if (counting) {
            vexl_mesh room = {};
            room.positions = mesh->positions + 3 * here.first_vertex;
            room.triangles = mesh->triangles + 3 * here.first_triangle;
            room.vertex_room = here.vertices;
            room.triangle_room = here.triangles;
            cells &walker = *w->cells;
            walker.replaying = true;
            walker.mesh = &room;
            walker.id_base = here.first_vertex;
            walker.borrowed = &here.borrowed;
            walker.last_plane = nullptr;
            if (!replay_part(c, *w, here, part_start(slabs, parts, p),
                             part_start(slabs, parts, p + 1))) {
                return;
            }
            if (room.vertex_count != here.vertices || room.triangle_count != here.triangles) {
                report->say("a part made less than it counted");
                return;
            }
        } else {
            copy_part(here);
        }
        if (settle_borrowed(made, p)) {
            this->made({here.first_vertex, here.vertices, here.first_triangle, here.triangles});
        }
    }
    // A part that numbered its own vertices from 0, copied into its place after the parts
    // before.
    void copy_part(const part &here) const {
        if (here.mesh.vertex_count > 0) {
            std::memcpy(mesh->positions + 3 * here.first_vertex, here.mesh.positions,
                        static_cast<std::size_t>(here.mesh.vertex_count) * 3 * sizeof(float));
        }
        uint32_t *t = mesh->triangles + 3 * here.first_triangle;
        const auto offset = static_cast<uint32_t>(here.first_vertex);
        for (int64_t i = 0; i < 3 * here.mesh.triangle_count; ++i) {
            t[i] = here.mesh.triangles[i] + offset;
        }
    }
    // The entries part p borrowed, given the numbers of the part before, which numbered its
    // vertices from 0 as it walked or counted them; false when one is missing.
    bool settle_borrowed(const part *made, int64_t p) {
        uint32_t *t = mesh->triangles + 3 * made[p].first_triangle;
        for (int64_t b = 0; b < made[p].borrowed.count; ++b) {
            const borrowed_vertex &v = made[p].borrowed.data[b];
            const int64_t id = lent_vertex(made[p - 1], v.key);
            if (id < 0) {
                lost = true;
                return false;
            }
            t[v.at] = static_cast<uint32_t>(made[p - 1].first_vertex + id);
        }
        return true;
    }
};

int mesh_entry(const char *function, const vexl_surface *surface, const vexl_samples *samples,
               vexl_mesh *mesh, const vexl_mesh_funcs *funcs) {
    reporter report(function);
    call_setup c;
    if (!set_up(surface, samples, report, c)) {
        return -1;
    }
    mesh->vertex_count = 0;
    mesh->triangle_count = 0;
    mesh_output output{mesh, &report, funcs};
    if (!has_cells(*surface)) {
        return output.sized() ? 0 : -1;
    }
    const bool made = extract(c, output);
    if (made && output.lost) {
        report.say("a vertex between two slabs went missing");
    }
    if (!made || output.lost) {
        mesh->vertex_count = 0;
        mesh->triangle_count = 0;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int vexl_mesh_samples(const vexl_surface *surface, const float *values, vexl_mesh *mesh) {
    const vexl_samples samples = whole_lattice(values);
    return mesh_entry("vexl_mesh_samples", surface, &samples, mesh, nullptr);
}

int vexl_extract_mesh(const vexl_surface *surface, const vexl_samples *samples, vexl_mesh *mesh) {
    return mesh_entry("vexl_extract_mesh", surface, samples, mesh, nullptr);
}

int vexl_extract_mesh_with(const vexl_surface *surface, const vexl_samples *samples,
                           vexl_mesh *mesh, const vexl_mesh_funcs *funcs) {
    return mesh_entry("vexl_extract_mesh_with", surface, samples, mesh, funcs);
}

void vexl_mesh_release(vexl_mesh *mesh) {
    std::free(mesh->positions);
    std::free(mesh->triangles);
    std::memset(mesh, 0, sizeof *mesh);
}

}  // extern "C"
