// scene: the demo's metaball scene as one object: the blobs, their field grid, the surface the
// polygonizer extracts from it with its normals, and the OpenGL drawing of the surface, the
// ground plate and the four walls.
//
// USE
//   scene s;                                  // over 1 MB: in static storage or on the heap
//   if (!init_scene(s)) return false;
//   draw_scene(s, script->time, rise->value); // every frame, in the frame's model-view matrix
//
//   The rise is a number from 0 (the blobs in the floor) to 1 (risen); the demo's is the value
//   of its timeline's eased "mball_rise" event (eased_rise_event(), script/script.h).
//   Without OpenGL, the frame's surface alone: update_surface(s, t, rise), then s.vertices and
//   s.normals; or its steps update_blobs(), extract_surface() and compute_surface_normals().
//
// THE FRAME
//   update_blobs() moves the blobs by the script time and the rise, refills the field
//   grid and gathers from it the values at the polygonizer's lattice points: the value at a
//   lattice point is the sample that lookup_field_grid() reads at the walk's coordinates there,
//   found through one grid index per lattice coordinate and axis (walk_sample_indices()),
//   derived once by init_scene(). On the demo's settings that index is the coordinate's own,
//   so the grid is the lattice and nothing is gathered. extract_surface() polygonizes those
//   values with the demo's settings (demo_settings.h) through vexl_polygonize_samples() into
//   s.vertices: exactly the triangles' vertices that vexl_polygonize() with lookup_field_grid()
//   on the grid would emit, in the same order, three per triangle. compute_surface_normals()
//   gives each vertex the unit normal of the exact field into s.normals, index for index.
//   draw_scene() does the three and draws. The surface's threshold and flip may be changed
//   between frames; its box and resolution are fixed by init_scene().
//
// OPENGL
//   draw_scene() draws under the caller's model-view matrix, scaled by 4 (field space -1..1
//   becomes the scene's -4..4): the surface and the ground plate in the blue surface material,
//   the walls in the brick-red one. The surface goes out as client arrays in one
//   glDrawElements() call: each distinct vertex of the frame once (position and normal, from the
//   normal cache) and the stream's vertices as indices into them, so that what OpenGL receives
//   is what one glNormal3f() and glVertex3f() per vertex of s.vertices and s.normals would give
//   it, in the same order.
//
// STATE AFTER draw_scene(), draw_surface() AND draw_plate_and_walls()
//   Matrix mode GL_MODELVIEW, the model-view stack and matrix as the caller left them; the wall
//   material current on both faces (after draw_surface(), the surface material); the vertex and normal arrays disabled with their pointers at
//   null (no buffer object is used); the current normal undefined. It needs two model-view stack
//   levels above the caller's.
//
// FAILURE AND OWNERSHIP
//   init_scene() returns false silently when the polygonizer object cannot be made. The scene
//   owns its polygonizer object: free_scene() releases it and empties the scene's lists, after
//   which init_scene() may build it again. Nothing here keeps state outside the scene.
#ifndef RIV_SCENE_SCENE_H
#define RIV_SCENE_SCENE_H

#include <cstdint>
#include <vector>

#include "polygonizer/vexl.h"
#include "field/field.h"
#include "field/field_paths.h"

struct scene {
    vexl_surface *surface = nullptr;  // the polygonizer's settings: box, resolution, threshold
    blob_list blobs;
    field_grid grid = {};
    // The vector unit of the field's loops (init_scene() picks the widest), and the normals of
    // the current blobs, forgotten whenever they move.
    simd_path field_path = simd_path::scalar;
    normal_cache cache;
    // Per axis, the grid index of each of the walk's lattice coordinates. Where each is its own
    // coordinate's index on a whole axis of the grid (the demo's settings), the grid is the
    // lattice (lattice_is_grid); otherwise lattice_values holds the grid's values at the lattice
    // points. scene_lattice_values() gives either, x outermost, z innermost.
    std::vector<int32_t> lattice_samples[3];
    bool lattice_is_grid = false;
    std::vector<float> lattice_values;
    // The frame's surface: three vertices per triangle, and the normal of each.
    std::vector<field_vector> vertices;
    std::vector<field_vector> normals;
};

bool init_scene(scene &s);
void free_scene(scene &s);

// The grid index (field_sample_index()) of each of the `resolution` coordinates the walk forms
// on one axis from box_min towards box_max: box_min, then running single-precision sums of the
// cell size (vexl.h, THE GRID).
std::vector<int32_t> walk_sample_indices(float box_min, float box_max, int32_t resolution);

// The field at the walk's lattice points as update_blobs() left it, as the polygonizer reads
// it; valid until the scene changes.
const float *scene_lattice_values(const scene &s);

void update_blobs(scene &s, float script_time, float rise);
void extract_surface(scene &s);
void compute_surface_normals(scene &s);
void update_surface(scene &s, float script_time, float rise);  // the three above

void draw_scene(scene &s, float script_time, float rise);
// draw_scene()'s drawing alone, in its two halves: the surface as compute_surface_normals()
// left it, in the surface material; then the plate in the material that draw_surface() left
// current, and the walls.
void draw_surface(const scene &s);
void draw_plate_and_walls();

#endif  // RIV_SCENE_SCENE_H
