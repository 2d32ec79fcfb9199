// mesh: the polygonizer's triangle stream welded into an indexed mesh, its boundary, and the
// two file formats riv-mesh writes. No OpenGL.
//
// WHAT IT DOES
//   polygonize_mesh() runs vexl_polygonize() on a copy of the caller's surface and turns the
//   stream of triangle vertices into an indexed mesh: every lattice edge the surface crosses
//   becomes one vertex, whichever cells report it. Welding goes by the edge, not by the
//   position, because two cells that share an edge interpolate it from opposite ends and may
//   disagree in the last bit; a crossing that lands exactly on a lattice point stays the vertex
//   of its own edge. demo_mesh() does this for the demo's field at one script time.
//
//   The edge of each reported vertex is known exactly, not guessed from its position: the
//   walk is followed through the corner calls (eight per cell, in corner order, cells with x
//   outermost and z innermost), and the order in which a cell of each corner case reports its
//   edges is learnt first by polygonizing one probe cell per case, where every crossing lies at
//   an edge's midpoint. A cell that reports anything else fails the call.
//
// USE
//   indexed_mesh mesh;
//   if (!demo_mesh(script_time, rise, mesh)) return 1;
//   mesh_boundary b = find_boundary(mesh);        // b.edges, b.off_sides
//   write_ply(mesh, file);                         // or write_obj()
//
// BOUNDARY
//   A mesh edge is fine when exactly two triangles use it, in opposite directions; every other
//   edge counts in `edges`. Where the surface runs into a side of the sampled box it ends there,
//   so boundary edges are expected in the box's sides (the demo's floor sheet reaches all four
//   vertical ones); `off_sides` counts those that do not lie in any side, which a sound walk
//   never makes.
//
// FAILURE AND STATE
//   polygonize_mesh() and demo_mesh() print one line on stderr and return false when the
//   polygonizer fails or reports a vertex the walk cannot place. The writers return 0, or -1
//   when a write fails (errno set; they print nothing). The callbacks reach the walk through a
//   pointer that is set only while polygonize_mesh() runs, since the polygonizer's callbacks
//   carry no user pointer; demo_mesh() keeps the demo's blobs and field grid on the heap while it
//   runs, behind another such pointer. One thread at a time.
#ifndef RIV_TOOLS_MESH_H
#define RIV_TOOLS_MESH_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "polygonizer/vexl.h"
#include "scene/field.h"

// The lattice edge from lattice point `index` one step along `axis`.
struct lattice_edge {
    int32_t axis;
    int32_t index[3];
};

struct indexed_mesh {
    std::vector<float> positions;    // x, y, z per vertex, as the first cell reported it
    std::vector<float> normals;      // nx, ny, nz per vertex, at that position
    std::vector<lattice_edge> edges; // the lattice edge each vertex lies on
    std::vector<int32_t> triangles;  // three vertex indices each, in the polygonizer's winding
    int32_t resolution[3] = {0, 0, 0};  // lattice points per axis of the walk
};

struct mesh_boundary {
    int64_t edges = 0;      // mesh edges not shared by exactly two opposite triangles
    int64_t off_sides = 0;  // those of them that lie in no side of the sampled box
};

using mesh_normal_func = field_vector (*)(float x, float y, float z);

// Uses the surface's box, resolution, threshold, flip and eval_func; its vertex and normal
// callbacks are not called. `normal` (required) gives each vertex's normal at its position.
bool polygonize_mesh(const vexl_surface &surface, mesh_normal_func normal, indexed_mesh &mesh);

// The surface the demo polygonizes at `script_time` with the "mball_rise" value `rise`: the
// demo's ten blobs, its field grid and polygonizer settings, normals from the exact field.
bool demo_mesh(float script_time, float rise, indexed_mesh &mesh);

mesh_boundary find_boundary(const indexed_mesh &mesh);

// Binary little-endian PLY: float x y z nx ny nz per vertex, uchar-counted int indices.
int write_ply(const indexed_mesh &mesh, std::FILE *file);
// Wavefront OBJ: v, vn and f lines, 1-based, normals indexed like the vertices.
int write_obj(const indexed_mesh &mesh, std::FILE *file);

#endif  // RIV_TOOLS_MESH_H
