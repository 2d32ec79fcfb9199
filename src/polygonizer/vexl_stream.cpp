// The vertex stream of the sampled extraction: the crossed cells' triangles, three vertices
// each, in walk order, every vertex interpolated as the callback walk interpolates it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vexl.h"
#include "vexl_parts.h"
#include "vexl_walk.h"

namespace {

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

    static std::size_t bytes(const lattice &g) {
        return 4 * scratch::aligned(3 * sizeof(float) * static_cast<std::size_t>(g.plane)) +
               2 * scratch::aligned(3 * sizeof(float) * static_cast<std::size_t>(g.n[2]));
    }
    stream_cells(const lattice &g, const case_sizes &case_vertices, reporter &said, scratch &space)
        : z_row(g.n[2]), sizes(&case_vertices), report(&said) {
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
    // The edges the row's cells interpolate, where they do not read them from a slot: a cell's
    // upper plane, which the slab above reads back, and its x edge at (y + 1, z + 1), the
    // last of the four cells around that edge; the lower plane's where this part of the walk
    // starts; and the x edges a first row, or a row's first cell, has no cell before to take
    // from.
    static constexpr int32_t made_in_every_cell = upper_plane_edges | x_edge_y1_z1;
    int32_t row_interpolated;

    void row(const cell_row &r) {
        const int64_t j = r.j;
        const int64_t nz = z_row;
        float *const x_low = x_rows[j & 1];
        float *const x_high = x_rows[(j + 1) & 1];
        // clang-format off
        float *const base[12] = {z_forward + 3 * j * nz,  y_forward + 3 * (j * nz + 1),
                                 z_backward + 3 * (j + 1) * nz, y_backward + 3 * j * nz,
                                 z_forward + 3 * j * nz,  y_forward + 3 * (j * nz + 1),
                                 z_backward + 3 * (j + 1) * nz, y_backward + 3 * j * nz,
                                 x_low,  x_low + 3, x_high + 3, x_high};
        // clang-format on
        std::memcpy(slot_base, base, sizeof base);
        row_interpolated = made_in_every_cell | (r.part_start ? lower_plane_edges : 0) |
                           (j == 0 ? x_edge_y0_z1 : 0);
    }

    bool cell(const cell_row &r, int64_t k, uint8_t c) {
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
        const int32_t mask = vexl_edge_table[c];
        const int32_t interpolated =
            mask & (row_interpolated | (k == 0 ? x_edge_y1_z0 | (r.j == 0 ? x_edge_y0_z0 : 0) : 0));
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
        const int32_t *triangles = vexl_tri_table[c];
        const int64_t fits = capacity - written < n ? capacity - written : n;
        float *o = out + 3 * written;
        for (int64_t v = 0; v < fits; ++v, o += 3) {
            std::memcpy(o, vert[triangles[v]], sizeof vert[0]);
        }
        written += n;
        return true;
    }
};

// The stream's side of extract(): a threaded call's parts each stream into an array of their
// own, which the join copies into the caller's buffer in order. A part's first slab
// interpolates its lower plane's crossings anew, which gives the bits the slab below gives
// them.
struct stream_output {
    using cells = stream_cells;
    struct part {
        float *out = nullptr;
        int64_t length = 0;
        int64_t first = 0;  // where it goes in the whole stream
        ~part() { std::free(out); }
    };
    float *vertices;
    int64_t capacity;
    int64_t length = 0;  // the whole stream's

    void aim(cells &c) {
        c.out = vertices;
        c.capacity = capacity;
    }
    void aim(cells &c, part &, int64_t, int64_t) {
        c.out = nullptr;
        c.capacity = 0;
        c.growing = true;
        c.written = 0;
    }
    bool keep(const cells &c) {
        length = c.written;
        return true;
    }
    template <class Worker>
    bool walk(const call_setup &c, Worker &w, part &, int64_t first, int64_t end) const {
        return walk_part(c, w, first, end);
    }
    void keep(cells &c, part &made) {
        made.out = c.out;
        made.length = c.written;
    }
    bool place_on_caller() const { return false; }
    bool place(part *made, int64_t parts) {
        for (int64_t p = 0; p < parts; ++p) {
            made[p].first = length;
            length += made[p].length;
        }
        return true;
    }
    join_plan plan(const call_setup &) const { return {false}; }
    template <class Worker>
    void join(const call_setup &, const part *made, int64_t p, Worker *) const {
        const int64_t fits = std::min(made[p].length, capacity - made[p].first);
        if (fits > 0) {
            std::memcpy(vertices + 3 * made[p].first, made[p].out,
                        static_cast<std::size_t>(fits) * 3 * sizeof(float));
        }
    }
};

int64_t stream_entry(const char *function, const vexl_surface *surface, const vexl_samples *samples,
                     float *vertices, int64_t capacity) {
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
    if (!has_cells(*surface)) {
        return 0;
    }
    stream_output output{vertices, capacity};
    return extract(c, output) ? output.length : -1;
}

}  // namespace

extern "C" {

int64_t vexl_polygonize_samples(const vexl_surface *surface, const float *values, float *vertices,
                                int64_t capacity) {
    const vexl_samples samples = whole_lattice(values);
    return stream_entry("vexl_polygonize_samples", surface, &samples, vertices, capacity);
}

int64_t vexl_extract_stream(const vexl_surface *surface, const vexl_samples *samples,
                            float *vertices, int64_t capacity) {
    return stream_entry("vexl_extract_stream", surface, samples, vertices, capacity);
}

}  // extern "C"
