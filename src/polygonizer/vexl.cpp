#include "vexl.h"

#include <cstdio>
#include <cstdlib>

#include "vexl_crossing.h"
#include "vexl_tables.h"

// The next lattice coordinate of an axis: the one before plus the cell size, in single
// precision. Every coordinate the library forms, and every one vexl_lattice_axis() hands out,
// is made here.
static inline float lattice_step(float coordinate, float size) { return coordinate + size; }

// Bit i is set when corner i is strictly above the threshold; a NaN compares false and so
// stays outside.
static int cube_index(const float value[8], float threshold) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
        k |= static_cast<int>(value[i] > threshold) << i;
    }
    return k;
}

// Central differences, neither divided by the offsets nor normalised: the caller scales the
// vector as it likes. Each probe coordinate and each difference is a single float operation,
// which rounds exactly as the widened form would.
static void vertex_normal(const vexl_surface *s, const float p[3], float n[3]) {
    const vexl_eval_func f = s->eval_func;
    const float *d = s->normal_delta;
    const float x0 = f(p[0] - d[0], p[1], p[2]);
    const float x1 = f(p[0] + d[0], p[1], p[2]);
    const float y0 = f(p[0], p[1] - d[1], p[2]);
    const float y1 = f(p[0], p[1] + d[1], p[2]);
    const float z0 = f(p[0], p[1], p[2] - d[2]);
    const float z1 = f(p[0], p[1], p[2] + d[2]);
    n[0] = x0 - x1;
    n[1] = y0 - y1;
    n[2] = z0 - z1;
    if (s->flip) {
        n[0] = -n[0];
        n[1] = -n[1];
        n[2] = -n[2];
    }
}

static void march_cube(const vexl_surface *s, const float value[8], const float pos[8][3]) {
    int k = cube_index(value, s->threshold);
    if (s->flip) {
        k = 255 - k;
    }
    const int32_t mask = vexl_edge_table[k];
    if (mask == 0) {
        return;
    }

    float vert[12][3];
    for (int e = 0; e < 12; ++e) {
        if (mask & (1 << e)) {
            const int a = vexl_edge_corner[e][0];
            const int b = vexl_edge_corner[e][1];
            vexl_crossing(pos[a], pos[b], value[a], value[b], s->threshold, vert[e]);
        }
    }

    const int32_t *row = vexl_tri_table[k];
    for (int i = 0; i < 15 && row[i] != -1; i += 3) {
        for (int j = 0; j < 3; ++j) {
            const float *v = vert[row[i + j]];
            if (s->normal_func) {
                float n[3];
                vertex_normal(s, v, n);
                s->normal_func(n[0], n[1], n[2]);
            }
            s->vertex_func(v[0], v[1], v[2]);
        }
    }
}

// One cell: the eight corner values in corner order, then the triangles when the surface
// crosses it. The corner coordinates come from the walk, which forms each upper coordinate as
// the same single-precision sum that becomes the next cell's lower one, so neighbouring cells
// sample their shared corners at bit-identical points. Most cells are not crossed: they cost
// their eight calls and one table look-up, and their positions are never stored.
static inline void process_cell(const vexl_surface *s, vexl_eval_func f, const float x[2],
                                const float y[2], const float z[2]) {
    // Each value is classified as it arrives: the case number builds up in an integer
    // register instead of being read back from the stored values.
    const float threshold = s->threshold;
    float value[8];
    int k = 0;
    for (int i = 0; i < 8; ++i) {
        const int32_t *offset = vexl_corner_offset[i];
        value[i] = f(x[offset[0]], y[offset[1]], z[offset[2]]);
        k |= static_cast<int>(value[i] > threshold) << i;
    }

    if (s->flip) {
        k = 255 - k;
    }
    if (vexl_edge_table[k] == 0) {
        return;
    }
    float pos[8][3];
    for (int i = 0; i < 8; ++i) {
        pos[i][0] = x[vexl_corner_offset[i][0]];
        pos[i][1] = y[vexl_corner_offset[i][1]];
        pos[i][2] = z[vexl_corner_offset[i][2]];
    }
    march_cube(s, value, pos);
}

extern "C" {

int vexl_version(void) { return VEXL_VERSION; }

vexl_surface *vexl_create(void) {
    vexl_surface *s = static_cast<vexl_surface *>(std::malloc(sizeof(vexl_surface)));
    if (!s) {
        return nullptr;
    }
    for (int axis = 0; axis < 3; ++axis) {
        s->box_min[axis] = -1.0f;
        s->box_max[axis] = 1.0f;
        s->resolution[axis] = 40;
        s->normal_delta[axis] = 0.001f;
    }
    s->threshold = 0.0f;
    s->eval_func = nullptr;
    s->vertex_func = nullptr;
    s->normal_func = nullptr;
    s->flip = 0;
    return s;
}

void vexl_free(vexl_surface *surface) { std::free(surface); }

float vexl_cell_size(const vexl_surface *surface, int axis) {
    return static_cast<float>((static_cast<double>(surface->box_max[axis]) -
                               static_cast<double>(surface->box_min[axis])) /
                              static_cast<double>(surface->resolution[axis]));
}

void vexl_lattice_axis(const vexl_surface *surface, int axis, float *coordinates) {
    const float size = vexl_cell_size(surface, axis);
    float c = surface->box_min[axis];
    for (int32_t n = 0; n < surface->resolution[axis]; ++n) {
        coordinates[n] = c;
        c = lattice_step(c, size);
    }
}

int vexl_polygonize(const vexl_surface *surface) {
    const vexl_surface *s = surface;
    if (!s->eval_func || !s->vertex_func) {
        std::fputs("you need to set eval and vertex callbacks before calling vexl_polygonize\n",
                   stderr);
        return -1;
    }
    const int32_t *res = s->resolution;
    if (res[0] <= 1 || res[1] <= 1 || res[2] <= 1) {
        return 0;
    }

    const float size[3] = {vexl_cell_size(s, 0), vexl_cell_size(s, 1), vexl_cell_size(s, 2)};

    // The lattice's running sums (lattice_step()) formed as the walk goes, so that it needs no
    // room for them: each upper corner is the lower one plus the size, the very sum that
    // starts the next cell, which keeps shared corners bit-identical. The callback pointer is
    // read once: the object may not change while the walk runs.
    const vexl_eval_func f = s->eval_func;
    float x[2];
    x[0] = s->box_min[0];
    for (int32_t i = 0; i < res[0] - 1; ++i) {
        x[1] = lattice_step(x[0], size[0]);
        float y[2];
        y[0] = s->box_min[1];
        for (int32_t j = 0; j < res[1] - 1; ++j) {
            y[1] = lattice_step(y[0], size[1]);
            float z[2];
            z[0] = s->box_min[2];
            for (int32_t k = 0; k < res[2] - 1; ++k) {
                z[1] = lattice_step(z[0], size[2]);
                process_cell(s, f, x, y, z);
                z[0] = z[1];
            }
            y[0] = y[1];
        }
        x[0] = x[1];
    }
    return 0;
}

}  // extern "C"
