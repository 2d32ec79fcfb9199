// literal_frame: one frame written the plain way, step by step as the field, the grid walk, the
// cell triangulation and the scene's drawing define it: no hoisting, no vectors, no caches, and
// OpenGL in immediate mode. It is the reference that the benchmark measures the scene against
// and that the tests compare the scene with, bit for bit and pixel for pixel.
//
// USE
//   literal_frame frame;                      // on the heap: its grid is 500 KB
//   frame.blobs = make_blobs(demo_blob_count);
//   move_blobs(frame.blobs, t, rise);
//   literal::fill_field_grid(frame.grid, frame.blobs);
//   frame_record record;
//   literal_walk(frame, record);              // every vertex of the frame with its normal
//   literal_draw_scene(record);               // in the frame's model-view matrix
//
// A frame is recorded as it is drawn, one record per vertex: the normal sent with it, then the
// vertex. The polygonizer's callbacks carry no user pointer, so the recording callbacks reach
// their frame through one pointer of this file; one frame is recorded at a time, on one thread.
// Nothing here fails.
#ifndef RIV_REFERENCE_LITERAL_FRAME_H
#define RIV_REFERENCE_LITERAL_FRAME_H

#include <vector>

#include "polygonizer/vexl.h"
#include "field/field.h"

namespace literal {

float eval_field(const blob_list &blobs, float x, float y, float z);
void fill_field_grid(field_grid &grid, const blob_list &blobs);
float lookup_field_grid(const field_grid &grid, float x, float y, float z);
field_vector field_normal(const blob_list &blobs, float x, float y, float z);
// The grid walk and the cells' marching cubes, with vexl_polygonize()'s callback contract.
int polygonize(const vexl_surface *surface);

}  // namespace literal

struct emitted_vertex {
    field_vector normal;
    float position[3];
};

// What one frame emitted, in order; emit_normals is false for the walk alone.
struct frame_record {
    std::vector<emitted_vertex> vertices;
    bool emit_normals = true;
};

// The literal frame's own state: the blobs (moved by the caller with move_blobs()) and the grid
// that literal::fill_field_grid() fills from them.
struct literal_frame {
    field_grid grid;
    blob_list blobs;
};

// The walk over the literal frame's grid: literal::polygonize() with the demo's settings
// (demo_settings.h), the literal lookup, and a vertex callback that records the literal normal
// (when the record asks for normals) and the vertex.
void literal_walk(const literal_frame &frame, frame_record &record);
// The literal normal of every recorded vertex, computed anew.
void literal_normals(const blob_list &blobs, frame_record &record);

// The scene's drawing in immediate mode, call by call: under a scale of 4, the surface material,
// the recorded vertices and normals between glBegin(GL_TRIANGLES) and glEnd(), the ground plate,
// the wall material and the four wall slabs through glutSolidCube(). The model-view matrix is
// restored; the wall material stays current.
void literal_draw_scene(const frame_record &record);

#endif  // RIV_REFERENCE_LITERAL_FRAME_H
