#include "vexl.h"

#include <cstdio>
#include <cstdlib>

#include "vexl_tables.h"

// Bit i is set when corner i is strictly above the threshold; a NaN compares false and so
// stays outside.
static int cube_index(const float value[8], float threshold)
{
    int k = 0;
    for (int i = 0; i < 8; ++i) {
        if (value[i] > threshold) {
            k |= 1 << i;
        }
    }
    return k;
}

// Central differences, neither divided by the offsets nor normalised: the caller scales the
// vector as it likes. Each probe coordinate and each difference is a single float operation,
// which rounds exactly as the widened form would.
static void vertex_normal(const vexl_surface *s, const float p[3], float n[3])
{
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

static void march_cube(const vexl_surface *s, const float value[8], const float pos[8][3])
{
    int k = cube_index(value, s->threshold);
    if (s->flip) {
        k = 255 - k;
    }
    const int32_t mask = vexl_edge_table[k];
    if (mask == 0) {
        return;
    }

    float vert[12][3];
    const double threshold = s->threshold;
    for (int e = 0; e < 12; ++e) {
        if (!(mask & (1 << e))) {
            continue;
        }
        const int a = vexl_edge_corner[e][0];
        const int b = vexl_edge_corner[e][1];
        // A crossed edge has exactly one end strictly above the threshold, so the
        // denominator is nonzero for ordinary numbers; NaN corners pass NaN through.
        const float t = static_cast<float>((threshold - static_cast<double>(value[a])) /
                                           (static_cast<double>(value[b]) - static_cast<double>(value[a])));
        for (int axis = 0; axis < 3; ++axis) {
            const double pa = pos[a][axis];
            const double pb = pos[b][axis];
            vert[e][axis] = static_cast<float>(pa + static_cast<double>(t) * (pb - pa));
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

// The upper corner is the same single-precision sum that the walk forms for the next cell,
// so neighbouring cells sample their shared corners at bit-identical points.
static void process_cell(const vexl_surface *s, const float lower[3], const float size[3])
{
    float corner[2][3];
    for (int axis = 0; axis < 3; ++axis) {
        corner[0][axis] = lower[axis];
        corner[1][axis] = lower[axis] + size[axis];
    }

    float pos[8][3];
    float value[8];
    for (int i = 0; i < 8; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            pos[i][axis] = corner[vexl_corner_offset[i][axis]][axis];
        }
        value[i] = s->eval_func(pos[i][0], pos[i][1], pos[i][2]);
    }
    march_cube(s, value, pos);
}

extern "C" {

vexl_surface *vexl_create(void)
{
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

void vexl_free(vexl_surface *surface)
{
    std::free(surface);
}

int vexl_polygonize(const vexl_surface *surface)
{
    const vexl_surface *s = surface;
    if (!s->eval_func || !s->vertex_func) {
        std::fputs("you need to set eval and vertex callbacks before calling vexl_polygonize\n", stderr);
        return -1;
    }
    const int32_t *res = s->resolution;
    if (res[0] <= 1 || res[1] <= 1 || res[2] <= 1) {
        return 0;
    }

    float size[3];
    for (int axis = 0; axis < 3; ++axis) {
        size[axis] = static_cast<float>(
            (static_cast<double>(s->box_max[axis]) - static_cast<double>(s->box_min[axis])) /
            static_cast<double>(res[axis]));
    }

    // Running sums rather than index * size: process_cell forms each upper corner with the
    // same addition, which keeps shared corners bit-identical between neighbours.
    float lower[3];
    lower[0] = s->box_min[0];
    for (int32_t i = 0; i < res[0] - 1; ++i) {
        lower[1] = s->box_min[1];
        for (int32_t j = 0; j < res[1] - 1; ++j) {
            lower[2] = s->box_min[2];
            for (int32_t k = 0; k < res[2] - 1; ++k) {
                process_cell(s, lower, size);
                lower[2] += size[2];
            }
            lower[1] += size[1];
        }
        lower[0] += size[0];
    }
    return 0;
}

}  // extern "C"
