// literal_frame: the CPU side of one frame written the plain way, step by step as the field, the
// grid walk and the cell triangulation define it: no hoisting, no vectors, no caches. It is the
// reference that the benchmark measures the scene's fast paths against and that the scene test
// compares them with, bit for bit.
//
// A frame is recorded as it is drawn, one record per vertex: the normal sent with it, then the
// vertex. The polygonizer's callbacks carry no user pointer, so the recording callbacks reach
// their frame through one pointer of this file; one frame is recorded at a time.
#ifndef RIV_BENCH_LITERAL_FRAME_H
#define RIV_BENCH_LITERAL_FRAME_H

#include <vector>

#include "polygonizer/vexl.h"
#include "scene/field.h"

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

// The walk over the literal frame's grid: literal::polygonize() with the scene's settings
// (threshold 10, 50 samples on -1..1), the literal lookup, and a vertex callback that records
// the literal normal (when the record asks for normals) and the vertex.
void literal_walk(const literal_frame &frame, frame_record &record);
// The literal normal of every recorded vertex, computed anew.
void literal_normals(const blob_list &blobs, frame_record &record);

#endif  // RIV_BENCH_LITERAL_FRAME_H
