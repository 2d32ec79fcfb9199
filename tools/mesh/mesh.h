// mesh: the demo's metaball surface as an indexed mesh with normals, its boundary and volume,
// its shells, and the three file formats riv-mesh writes. No OpenGL.
//
// WHAT IT DOES
//   demo_mesh() extracts the surface of the demo's field at one script time and rise with the
//   polygonizer's indexed mesh (vexl_extract_mesh): every lattice edge the surface crosses is
//   one vertex, numbered where the walk first reports it, at the position that cell
//   interpolates; nothing is welded here. Each vertex gets the exact field's unit normal.
//     - resolution 0: the demo's own walk, its grid read through its lookup at the walk's
//       lattice points, so the mesh is the stream the demo draws, welded by lattice edge;
//     - resolution N: the exact field at the walk's lattice points of an N^3 lattice over the
//       same box, sampled plane by plane with the field's vector kernels as the extraction's
//       threads reach them, so no whole grid is held.
//   closed: the lattice gains a layer of samples beyond the box on every side that count as
//   far below the threshold. The surface is then capped where the inside meets the box: the
//   cap lies in the outermost sample planes (box_max itself is never sampled), a flat face
//   over the part of that plane the field holds inside, with the face's outward normal. The
//   result is a closed solid, wound counter-clockwise seen from outside, and welded
//   (weld_coincident()): where two caps meet along an edge of the box, each lattice point is
//   one vertex, and no triangle is left without area.
//   box_millimetres and z_up place the mesh for printing: the box becomes that many
//   millimetres wide (positions scaled about the origin; a closed mesh is welded again, since
//   the scale can round two nearby positions onto one), and the field's up axis, y, turns to z
//   by a quarter turn about x, which keeps the winding. The normals turn along.
//
//   extract_mesh() does the same for any field given as rows of values and its normals.
//
// USE
//   mesh_settings settings;                     // script time, rise, resolution, threads, closed
//   indexed_mesh mesh;
//   if (!demo_mesh(settings, mesh, meter)) return 1;
//   mesh_boundary b = find_boundary(mesh, 8);   // b.edges, b.off_sides
//   write_ply(mesh, file, meter);               // or write_obj(), write_stl()
//
// BOUNDARY
//   A mesh edge is fine when exactly two triangles use it, in opposite directions; every other
//   edge counts in `edges`. Where an open surface runs into a side of the sampled box it ends
//   there, so boundary edges are expected in the box's sides (the demo's floor sheet reaches
//   all four vertical ones); `off_sides` counts those whose two ends do not lie in one side
//   plane, which a sound walk never makes. A closed mesh has none at all.
//
// SHELLS
//   A shell is a set of vertices that sides of triangles join: a blob floating free of the
//   rest is a shell of its own. keep_largest_shell() keeps the one of the largest area.
//
// FAILURE AND STATE
//   demo_mesh() prints one line on stderr and returns false when the polygonizer fails (an
//   allocation, a mesh beyond its index range). The writers return 0, or -1 when a write fails
//   (errno set; they print nothing). Nothing is kept between calls.
#ifndef RIV_TOOLS_MESH_H
#define RIV_TOOLS_MESH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/progress.h"
#include "polygonizer/vexl.h"
#include "field/field.h"
#include "field/field_paths.h"

struct mesh_settings {
    float script_time = 0.0f;
    float rise = 1.0f;
    int resolution = 0;  // 0: the demo's own grid and walk
    int threads = 1;
    bool closed = false;
    float box_millimetres = 0.0f;  // the box's width in millimetres; 0: field space
    bool z_up = false;             // the field's up axis, y, turned to z
};

struct indexed_mesh {
    vexl_mesh surface = {};             // positions and triangles, the polygonizer's arrays
    std::vector<field_vector> normals;  // one per vertex
    float sides[3][2] = {};             // per axis the first and last sample of the box, placed
    float box_millimetres = 0.0f;       // how it is placed, as the files' headers say
    bool z_up = false;

    indexed_mesh() = default;
    indexed_mesh(const indexed_mesh &) = delete;
    indexed_mesh &operator=(const indexed_mesh &) = delete;
    ~indexed_mesh() { vexl_mesh_release(&surface); }

    int64_t vertices() const { return surface.vertex_count; }
    int64_t triangles() const { return surface.triangle_count; }
};

struct mesh_boundary {
    int64_t edges = 0;      // mesh edges not shared by exactly two opposite triangles
    int64_t off_sides = 0;  // those of them that lie in no side of the sampled box
};

// A field on the polygonizer's lattice: box, sample points per axis and threshold as in
// vexl_surface (no flip), row(user, x, y, z, count, values) the field at (x, y, z[k]) for
// k < count, normals() the unit normals at `count` positions, and bounds(), which may be
// null, the range of row()'s values anywhere in a box (field_bounds). All may be called from
// several threads at once.
//
// With bounds, a run of a row's samples whose box, reaching one lattice step beyond the run on
// every axis, is bounded wholly to one side of the threshold is not sampled: no edge from
// its samples can be crossed, so the walk needs only their side, and the run holds the
// float next to the threshold on that side. The mesh is the same, bit for bit.
struct sampled_field {
    float box_min[3];
    float box_max[3];
    int32_t resolution[3];
    float threshold;
    void (*row)(const void *user, float x, float y, const float *z, std::size_t count,
                float *values);
    void (*normals)(const void *user, const field_vector *positions, std::size_t count,
                    field_vector *normals);
    field_bounds (*bounds)(const void *user, const float low[3], const float high[3]);
    const void *user;
};

// The demo's field at one script time: its blobs moved there, and the vector unit its rows and
// normals run on. With a grid, the field is the grid read through its lookup at the walk's
// lattice points (the demo's own walk); without, the exact field, with its bounds.
struct demo_field {
    blob_list blobs;
    std::unique_ptr<field_grid> grid;
    simd_path path;
};
// That field on resolution^3 points over the demo's box (the grid's own 50^3 with a grid),
// reading f, which must outlive it.
sampled_field demo_sampled_field(const demo_field &f, int32_t resolution);

// The phases report to `meter`: "sampling and extracting", "welding" for a closed mesh, then
// "normals".
bool extract_mesh(const sampled_field &field, int threads, bool closed, indexed_mesh &mesh,
                  progress &meter);
bool demo_mesh(const mesh_settings &settings, indexed_mesh &mesh, progress &meter);

// Vertices at one position become one, the lowest numbered, and the triangles this leaves
// without area go, with the vertices no triangle uses; the rest keep their order. Given the
// lattice (per axis its coordinates in ascending order), only vertices on its points are
// looked at, the only ones that can coincide in a mesh of crossings on its edges; nullptr
// looks at all. On up to `threads` threads of its own.
void weld_coincident(indexed_mesh &mesh, const std::vector<float> *lattice, int threads);

// On up to `threads` threads of its own.
mesh_boundary find_boundary(const indexed_mesh &mesh, int threads);
// The volume the mesh encloses, positive when it is wound counter-clockwise seen from outside
// (the divergence theorem over its triangles; meaningful for a closed mesh).
double signed_volume(const indexed_mesh &mesh);

int64_t count_shells(const indexed_mesh &mesh);
// Keeps only the shell of the largest surface area (the first of equals) and the vertices it
// uses, in their order; returns the count of shells there were.
int64_t keep_largest_shell(indexed_mesh &mesh);

// Binary little-endian PLY: float x y z nx ny nz per vertex, uchar-counted int indices,
// written in large blocks.
int write_ply(const indexed_mesh &mesh, std::FILE *file, progress &meter);
// Wavefront OBJ: v, vn and f lines, 1-based, normals indexed like the vertices.
int write_obj(const indexed_mesh &mesh, std::FILE *file, progress &meter);
// Binary STL: each triangle with the unit normal of its own plane (0 0 0 where it has no
// area). Fails with EOVERFLOW beyond 2^32 - 1 triangles, which the format cannot count.
int write_stl(const indexed_mesh &mesh, std::FILE *file, progress &meter);

#endif  // RIV_TOOLS_MESH_H
