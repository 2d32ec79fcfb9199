// field: the demo's metaballs and their density field, with no OpenGL in sight.
//
// WHAT IT DOES
//   Ten blobs wander on fixed Lissajous-like paths in field space (the cube -1..1) and rise out
//   of the floor as the rise value goes from 0 to 1. eval_field() is the exact density: the sum
//   of strength / distance^2 over the blobs plus a floor term 1 / (y + 0.95). A field_grid holds
//   that density at 50 x 50 x 50 lattice points; lookup_field_grid() reads it back for any
//   point, and field_normal() gives the unit normal of the exact field by central differences.
//
// USE
//   blob_list blobs = make_blobs(10);             // the same ten blobs on every run
//   move_blobs(blobs, script_time, rise);
//   fill_field_grid(grid, blobs);                  // once per frame
//   float f = lookup_field_grid(grid, x, y, z);    // the polygonizer's corner values
//   field_vector n = field_normal(blobs, x, y, z); // a normal for each emitted vertex
//
// SPEED
//   The grid fill and field_normals() are the frame's exact evaluations: 125,000 field samples
//   and six probes per vertex, each over all blobs. Both run on the widest vector unit the
//   processor has, chosen at run time, and give the same bits as the plain form on every unit
//   (field_paths.h names the units and keeps a cache of the frame's normals).
//
// NUMERICS
//   Every stored value is a float; the arithmetic between the rounding points is double, as
//   each function says. Results are bit-for-bit reproducible on any x86-64.
//
// FAILURE AND OWNERSHIP
//   Nothing here fails or allocates, except make_blobs(), which returns its list by value. No
//   state is kept between calls outside the caller's objects: the blobs' random generator lives
//   inside make_blobs().
#ifndef RIV_FIELD_FIELD_H
#define RIV_FIELD_FIELD_H

#include <cstddef>
#include <vector>

constexpr int field_samples = 50;  // lattice points per axis, from -1.0 to 0.96

struct blob {
    float pos[3];    // centre in field space, set by move_blobs()
    float radius;    // radius of the horizontal path, 0.35 .. 0.6
    float strength;  // weight in the field, 0.15 .. 0.25
    float phase;     // angle added to the time, 0 .. 2 pi
};

using blob_list = std::vector<blob>;

// Sample [i][j][k] holds the density at (v_i, v_j, v_k), v_n = float(n / 50.0 * 2 - 1).
struct field_grid {
    float samples[field_samples][field_samples][field_samples];
};

struct field_vector {
    float x, y, z;
};

blob_list make_blobs(int count);
void move_blobs(blob_list &blobs, float script_time, float rise);
float eval_field(const blob_list &blobs, float x, float y, float z);
void fill_field_grid(field_grid &grid, const blob_list &blobs);

// The sample at or below v on an axis: (v * 0.5 + 0.5) * 50 in double, truncated toward zero,
// clamped to 0 .. 49; NaN reads sample 0. There is no interpolation.
int field_sample_index(float v);
float lookup_field_grid(const field_grid &grid, float x, float y, float z);

// Every value eval_field() gives at a point of the box low[a] .. high[a] (low[a] <= high[a])
// lies within least .. most, its roundings included: a sample whose side of a threshold is
// all a reader needs can be known without summing the blobs. Where the box comes near enough
// a blob's centre or the floor for eval_field() to cap a term, or holds a NaN, the range is
// the whole line.
struct field_bounds {
    double least;
    double most;
};
field_bounds bound_field(const blob_list &blobs, const float low[3], const float high[3]);

field_vector field_normal(const blob_list &blobs, float x, float y, float z);
// field_normal() of positions[0 .. count) into normals[0 .. count), several positions at once
// in vector lanes.
void field_normals(const blob_list &blobs, const field_vector *positions, std::size_t count,
                   field_vector *normals);

#endif  // RIV_FIELD_FIELD_H
