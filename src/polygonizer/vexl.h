/* vexl: a marching-cubes isosurface polygonizer.
 *
 * WHAT IT DOES
 *   You describe an axis-aligned box, the number of sample points per axis, an iso threshold
 *   and callbacks. One call of vexl_polygonize() walks the box cell by cell and reports the
 *   surface of your scalar field as a stream of triangles, vertex by vertex. The library keeps
 *   no mesh, shares no vertices between cells, allocates nothing while it runs, has no global
 *   mutable state and knows nothing of any graphics interface.
 *
 * USE
 *   static float sphere(float x, float y, float z) { return 1.0f - (x*x + y*y + z*z); }
 *   static void  vertex(float x, float y, float z) { ... store or draw ... }
 *
 *   vexl_surface *s = vexl_create();          // box -1..1, 40 samples per axis, threshold 0
 *   s->eval_func = sphere;
 *   s->vertex_func = vertex;                  // every 3 consecutive calls form one triangle
 *   vexl_polygonize(s);
 *   vexl_free(s);
 *
 * THE GRID
 *   cell size = (box_max - box_min) / resolution on each axis, rounded to float; the samples
 *   are box_min + n * size for n = 0 .. resolution-1 (single-precision running sums), so there
 *   are resolution-1 cells per axis and box_max itself is never sampled. Cells are visited
 *   with x outermost and z innermost.
 *
 * THE CALLBACKS
 *   eval_func   is called at the eight corners of every cell, in corner order (corner 1 is one
 *               step along z, corner 4 one step along x), eight calls per cell, nothing cached.
 *               With normal_func set it is also called six times per emitted vertex, at
 *               points beside the vertex, so it must accept any point.
 *   normal_func (optional) receives each vertex's normal just before vertex_func receives the
 *               vertex: central differences f(p - d) - f(p + d) per axis with d = normal_delta,
 *               neither divided nor normalised, pointing toward lower field values.
 *   vertex_func receives every triangle vertex. With flip clear, each triangle runs
 *               counter-clockwise seen from the side where the field is at or below the
 *               threshold; flip set reverses the inside test, the winding and the normals.
 *   A sample strictly above the threshold is inside; one equal to it, or a NaN, is outside.
 *   A surface that stays clear of the sampled box's sides comes out as a closed, consistently
 *   oriented mesh.
 *
 * FAILURE
 *   vexl_create() returns NULL when it cannot allocate, printing nothing. vexl_polygonize()
 *   returns -1, calls nothing and prints one line on stderr when eval_func or vertex_func is
 *   NULL; otherwise it returns 0. Nothing else is validated: an inverted box walks toward
 *   box_max, a resolution of 1 or less on any axis yields no cells.
 *
 * OWNERSHIP AND THREADS
 *   The caller owns the object from vexl_create() and releases it with vexl_free(). A
 *   polygonization only reads the object, which must not change while it runs. Callbacks run
 *   synchronously on the caller's thread. Distinct objects are independent.
 */
#ifndef VEXL_H
#define VEXL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef float (*vexl_eval_func)(float x, float y, float z);
typedef void (*vexl_vertex_func)(float x, float y, float z);
typedef void (*vexl_normal_func)(float nx, float ny, float nz);

typedef struct vexl_surface {
    float box_min[3];          /* lower corner of the sampled box; default (-1, -1, -1) */
    float box_max[3];          /* upper corner; default (1, 1, 1) */
    int32_t resolution[3];     /* sample points per axis; default 40 each */
    float threshold;           /* iso level; default 0 */
    vexl_eval_func eval_func;      /* required */
    vexl_vertex_func vertex_func;  /* required */
    vexl_normal_func normal_func;  /* optional */
    float normal_delta[3];     /* central-difference offsets; default 0.001f each */
    int32_t flip;              /* nonzero inverts the inside test; default 0 */
} vexl_surface;

vexl_surface *vexl_create(void);
void vexl_free(vexl_surface *surface);
int vexl_polygonize(const vexl_surface *surface);

#ifdef __cplusplus
}
#endif

#endif /* VEXL_H */
