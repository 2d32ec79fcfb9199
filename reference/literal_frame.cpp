/*
 * Turns a set of blobs into a recorded list of triangle vertices by marching cubes. The field is
 * sampled into a grid first, and the walk reads cell corners from that grid, while normals are
 * taken from the blobs directly. literal_walk() sets two file-wide pointers and then runs
 * polygonize(), which passes each cell through process_cell() and march_cube() back to the
 * callbacks. The grid must therefore already be filled from the same blobs. Results are rounded to
 * float at fixed steps, so regrouping the arithmetic can change the output bits.
 */
#include "reference/literal_frame.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "polygonizer/vexl_tables.h"
#include "field/demo_settings.h"

namespace literal {

// Every blob, in list order: the three differences rounded to float, their squared sum
// rounded to float, the term added in double and the sum rounded after each blob; then the
// floor term.
float eval_field(const blob_list &blobs, float x, float y, float z) {
    float sum = 0.0f;
    for (const blob &b : blobs) {
        const float dx = static_cast<float>(static_cast<double>(b.pos[0]) - x);
        const float dy = static_cast<float>(static_cast<double>(b.pos[1]) - y);
        const float dz = static_cast<float>(static_cast<double>(b.pos[2]) - z);
        const float d2 =
            static_cast<float>(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy +
                               static_cast<double>(dz) * dz);
        // A blob adds strength over squared distance: strength 1 at distance 0.5 adds 4. At or
        // next to the centre a flat 1000 replaces the quotient, whatever the strength, which
        // avoids dividing by zero.
        if (d2 > 1e-6) {
            sum = static_cast<float>(sum + static_cast<double>(b.strength) / d2);
        } else {
            sum = static_cast<float>(sum + 1000.0);
        }
    }
    // The floor acts like a blob spread over the plane y = -0.95: at y = 0.05 it adds about 1, and
    // on or below the plane it adds 1000.
    const float h = static_cast<float>(static_cast<double>(y) + static_cast<double>(0.95f));
    if (h > 1e-6) return static_cast<float>(sum + 1.0 / h);
    return static_cast<float>(sum + 1000.0);
}

void fill_field_grid(field_grid &grid, const blob_list &blobs) {
    for (int i = 0; i < field_samples; ++i) {
        for (int j = 0; j < field_samples; ++j) {
            for (int k = 0; k < field_samples; ++k) {
                // Index 0 lies at -1, 25 at 0 and 49 at 0.96; sample_index() inverts this mapping,
                // so the two must change together.
                const float x = static_cast<float>(i / 50.0 * 2 - 1);
                const float y = static_cast<float>(j / 50.0 * 2 - 1);
                const float z = static_cast<float>(k / 50.0 * 2 - 1);
                grid.samples[i][j][k] = literal::eval_field(blobs, x, y, z);
            }
        }
    }
}

namespace {

// Truncates to the sample at or below the coordinate, with no interpolation: 0.5 gives 37.5 and so
// index 37. Coordinates outside the grid are clamped to 0 or 49.
int sample_index(float v) {
    const double n = (static_cast<double>(v) * 0.5 + 0.5) * 50;
    if (!(n > 0)) return 0;  // NaN too: the conversion below must see a number in range
    if (n > 49) return 49;
    return static_cast<int>(n);
}

}  // namespace

float lookup_field_grid(const field_grid &grid, float x, float y, float z) {
    return grid.samples[sample_index(x)][sample_index(y)][sample_index(z)];
}

// Central differences over six field evaluations, lower side minus upper side, so the normal
// points where the field falls, out of the blobs. A field going from 5 to 3 along x gives gx = 2.
// The step width is never divided out because normalising cancels it.
field_vector field_normal(const blob_list &blobs, float x, float y, float z) {
    const float delta = 0.04f;
    const float fx0 =
        literal::eval_field(blobs, static_cast<float>(static_cast<double>(x) - delta), y, z);
    const float fx1 =
        literal::eval_field(blobs, static_cast<float>(static_cast<double>(x) + delta), y, z);
    const float fy0 =
        literal::eval_field(blobs, x, static_cast<float>(static_cast<double>(y) - delta), z);
    const float fy1 =
        literal::eval_field(blobs, x, static_cast<float>(static_cast<double>(y) + delta), z);
    const float fz0 =
        literal::eval_field(blobs, x, y, static_cast<float>(static_cast<double>(z) - delta));
    const float fz1 =
        literal::eval_field(blobs, x, y, static_cast<float>(static_cast<double>(z) + delta));
    const float gx = static_cast<float>(static_cast<double>(fx0) - fx1);
    const float gy = static_cast<float>(static_cast<double>(fy0) - fy1);
    const float gz = static_cast<float>(static_cast<double>(fz0) - fz1);
    const float len2 = static_cast<float>(
        static_cast<double>(gx) * gx + static_cast<double>(gy) * gy + static_cast<double>(gz) * gz);
    const float len = static_cast<float>(std::sqrt(static_cast<double>(len2)));
    if (len == 0.0f) return {0.0f, 1.0f, 0.0f};  // the scene's choice for a flat spot
    return {static_cast<float>(static_cast<double>(gx) / len),
            static_cast<float>(static_cast<double>(gy) / len),
            static_cast<float>(static_cast<double>(gz) / len)};
}

namespace {

// Bit i stands for corner i and is set only when its value is strictly above the threshold:
// corners 0 and 3 alone give 1 + 8 = 9.
int cube_index(const float value[8], float threshold) {
    int k = 0;
    for (int i = 0; i < 8; ++i) {
        if (value[i] > threshold) k |= 1 << i;
    }
    return k;
}

// Probes are stored in pairs, lower side then upper side for each axis, which is why the
// differences read 2 * axis and 2 * axis + 1. The result is not normalised.
void vertex_normal(const vexl_surface *s, const float p[3], float n[3]) {
    float probe[6];
    int next = 0;
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = -1; side <= 1; side += 2) {
            float q[3] = {p[0], p[1], p[2]};
            q[axis] = static_cast<float>(static_cast<double>(p[axis]) +
                                         side * static_cast<double>(s->normal_delta[axis]));
            probe[next++] = s->eval_func(q[0], q[1], q[2]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        n[axis] = static_cast<float>(static_cast<double>(probe[2 * axis]) - probe[2 * axis + 1]);
        if (s->flip) n[axis] = -n[axis];
    }
}

void march_cube(const vexl_surface *s, const float value[8], const float pos[8][3]) {
    int k = cube_index(value, s->threshold);
    // Complementing all eight bits swaps inside and outside, so 9 becomes 246.
    if (s->flip) k = 255 - k;
    const int32_t mask = vexl_edge_table[k];
    if (mask == 0) return;
    float vert[12][3];
    for (int e = 0; e < 12; ++e) {
        if (!(mask & (1 << e))) continue;
        const int a = vexl_edge_corner[e][0];
        const int b = vexl_edge_corner[e][1];
        // The fraction of the way from a to b where the threshold is met: values 8 and 16 with
        // threshold 10 give 0.25. The divisor is nonzero as long as the mask marks only edges
        // whose ends lie on opposite sides.
        const float t = static_cast<float>((static_cast<double>(s->threshold) - value[a]) /
                                           (static_cast<double>(value[b]) - value[a]));
        for (int axis = 0; axis < 3; ++axis) {
            vert[e][axis] = static_cast<float>(
                pos[a][axis] +
                static_cast<double>(t) * (static_cast<double>(pos[b][axis]) - pos[a][axis]));
        }
    }
    // A row names edges in threes and ends at -1. Each edge it names must also be in the mask,
    // since only those entries of vert are filled.
    const int32_t *row = vexl_tri_table[k];
    for (int i = 0; row[i] != -1; i += 3) {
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

// All eight corners are evaluated afresh for every cell, so a corner shared by neighbours is
// looked up again each time.
void process_cell(const vexl_surface *s, const float lower[3], const float size[3]) {
    float pos[8][3];
    float value[8];
    for (int i = 0; i < 8; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            pos[i][axis] = static_cast<float>(lower[axis] + vexl_corner_offset[i][axis] *
                                                                static_cast<double>(size[axis]));
        }
        value[i] = s->eval_func(pos[i][0], pos[i][1], pos[i][2]);
    }
    march_cube(s, value, pos);
}

}  // namespace

int polygonize(const vexl_surface *s) {
    if (!s->eval_func || !s->vertex_func) {
        std::fprintf(stderr,
                     "you need to set eval and vertex callbacks before calling vexl_polygonize\n");
        return -1;
    }
    float size[3];
    for (int axis = 0; axis < 3; ++axis) {
        size[axis] = static_cast<float>((static_cast<double>(s->box_max[axis]) - s->box_min[axis]) /
                                        s->resolution[axis]);
    }
    float lower[3];
    lower[0] = s->box_min[0];
    for (int i = 0; i < s->resolution[0] - 1; ++i) {
        lower[1] = s->box_min[1];
        for (int j = 0; j < s->resolution[1] - 1; ++j) {
            lower[2] = s->box_min[2];
            for (int k = 0; k < s->resolution[2] - 1; ++k) {
                process_cell(s, lower, size);
                // Stepping by a rounded addition gives the same float that process_cell() computes
                // for a corner one size further on, so neighbouring cells share identical corner
                // positions.
                lower[2] = static_cast<float>(static_cast<double>(lower[2]) + size[2]);
            }
            lower[1] = static_cast<float>(static_cast<double>(lower[1]) + size[1]);
        }
        lower[0] = static_cast<float>(static_cast<double>(lower[0]) + size[0]);
    }
    return 0;
}

}  // namespace literal

namespace {

// The frame being recorded; the callbacks have no other way to it.
const literal_frame *current_frame = nullptr;
frame_record *current_record = nullptr;

float literal_lookup(float x, float y, float z) {
    return literal::lookup_field_grid(current_frame->grid, x, y, z);
}

// The position comes from the grid's samples but the normal from the exact field. Without
// emit_normals a zero normal is stored, which literal_normals() can replace later.
void literal_vertex(float x, float y, float z) {
    const field_vector n = current_record->emit_normals
                               ? literal::field_normal(current_frame->blobs, x, y, z)
                               : field_vector{0.0f, 0.0f, 0.0f};
    current_record->vertices.push_back({n, {x, y, z}});
}

}  // namespace

void literal_walk(const literal_frame &frame, frame_record &rec) {
    vexl_surface s = {};
    for (int axis = 0; axis < 3; ++axis) {
        s.box_min[axis] = demo_box_min;
        s.box_max[axis] = demo_box_max;
        s.resolution[axis] = demo_resolution;
        s.normal_delta[axis] = 0.001f;
    }
    s.threshold = demo_threshold;
    s.eval_func = literal_lookup;
    // normal_func stays null from the zero initialisation, so march_cube() skips its own normals
    // and literal_vertex() supplies them.
    s.vertex_func = literal_vertex;
    current_frame = &frame;
    current_record = &rec;
    // literal_vertex() only appends, so a reused record must be emptied first.
    rec.vertices.clear();
    literal::polygonize(&s);
}

// Uses the stored positions, so with the blobs of the walk it gives the same normals
// literal_vertex() would have recorded.
void literal_normals(const blob_list &blobs, frame_record &rec) {
    for (emitted_vertex &v : rec.vertices) {
        v.normal = literal::field_normal(blobs, v.position[0], v.position[1], v.position[2]);
    }
}
