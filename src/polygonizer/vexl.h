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
 *   with x outermost and z innermost. vexl_cell_size() gives the size and vexl_lattice_axis()
 *   the coordinates of one axis (0 for x, 1 for y, 2 for z), bit for bit as the walk forms
 *   them; a program that samples its field for the calls below takes its points from there:
 *
 *       float z[64];                          // resolution[2] floats
 *       vexl_lattice_axis(s, 2, z);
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
 *
 * SAMPLED FIELDS
 *   When the field is already sampled at the walk's lattice points, the same surface comes out
 *   of the samples directly, with no callback at all (eval_func, vertex_func and normal_func
 *   are not used and need not be set; box, resolution, threshold and flip are):
 *
 *   values[(i * resolution[1] + j) * resolution[2] + k]   the field at lattice point (i, j, k),
 *       that is at the walk's running sums box_min + n * size on each axis: x outermost, z
 *       innermost, resolution[0] * resolution[1] * resolution[2] floats.
 *
 *   vexl_polygonize_samples() writes the vertex stream that vexl_polygonize() would hand to
 *   vertex_func with an eval_func returning those values: three floats per vertex, every three
 *   vertices a triangle, the same triangles in the same order, every coordinate the same bits
 *   (NaN, values equal to the threshold, flip, inverted boxes and resolutions of 1 or less
 *   included). It writes at most `capacity` vertices and returns the length of the whole
 *   stream; when that exceeds the capacity, grow the buffer and call again:
 *
 *       int64_t n = vexl_polygonize_samples(s, values, buffer, room);
 *       if (n > room) { buffer = grow(buffer, n); n = vexl_polygonize_samples(s, values, buffer, n); }
 *
 *   It allocates nothing while the plane of one x value holds at most 3,000 lattice points
 *   (resolution[1] * resolution[2]; the 50 x 50 of the demo) and resolution[0] is at most
 *   4,096; beyond that it allocates about 48 bytes per lattice point of such a plane for the
 *   duration of the call. Each lattice
 *   point is classified once; each edge crossing is interpolated once in each direction in
 *   which the walk's cells interpolate it (two cells that share an edge may interpolate it from
 *   opposite ends and differ in the last bit; the stream keeps both, as the walk does).
 *
 *   vexl_mesh_samples() makes the same surface as an indexed mesh: every lattice edge the
 *   surface crosses is one vertex, triangles are index triples. Vertices are numbered in the
 *   order the stream first reports their edges, each at the position the first cell in walk
 *   order that reports its edge computes; resolving the indices gives the stream's triangles in
 *   order, each vertex bit-equal to the stream's wherever a cell interpolated it in the same
 *   direction. The caller owns the vexl_mesh record: zero it once, pass it to any number of
 *   calls (each call replaces the mesh and keeps the arrays' room), release it with
 *   vexl_mesh_release():
 *
 *       vexl_mesh m = {0};
 *       if (vexl_mesh_samples(s, values, &m) == 0) use(m.positions, m.vertex_count, m.triangles, m.triangle_count);
 *       vexl_mesh_release(&m);
 *
 *   The mesh's arrays cost 12 bytes per vertex and 12 bytes per triangle (grown by half again
 *   with realloc); a call also needs about 16 bytes per lattice point of an x-plane as scratch,
 *   on the stack up to 208 KB, beyond that allocated and freed before it returns.
 *
 *   Failure: both return -1 and print one line on stderr when values is NULL or an allocation
 *   fails; vexl_polygonize_samples() also when capacity is negative or vertices is NULL with a
 *   positive capacity, vexl_mesh_samples() also when the mesh would pass 4,294,967,295
 *   vertices. A failed vexl_mesh_samples() leaves an empty mesh whose arrays are still the
 *   caller's to release. Both read the values and the object only; distinct calls may run at
 *   once on distinct outputs.
 *
 * THREADS AND GRIDS LARGER THAN MEMORY
 *   vexl_extract_stream() and vexl_extract_mesh() are the two above with a vexl_samples record
 *   that also says how many threads to use and where the values come from:
 *
 *       vexl_samples how = {0};
 *       how.threads = vexl_cpus_allowed(); // 0 or 1: everything on the caller's thread
 *       how.fill = sample_planes;         // or how.values = the whole lattice
 *       how.user = &my_field;
 *       vexl_extract_mesh(s, &how, &m);
 *
 *   vexl_cpus_allowed() is the number of CPUs the calling thread may run on (its affinity
 *   mask, as taskset or a container's CPU set leave it), at least 1: the count a caller that
 *   wants every CPU it is allowed passes, rather than the machine's core count.
 *
 *   With N threads the result is identical to one thread's: the same triangles in the same
 *   order, the same vertex numbering, every coordinate the same bits. A threaded call has
 *   three phases on the same threads: the walk, where the grid's x-slabs are cut into parts
 *   (up to two per thread, none under 65,536 cells) that the threads take in turn, each
 *   walked into arrays of its own; the place, where one thread finds where each part goes
 *   in the output; and the join, where the threads copy the parts into place in turn, a
 *   vertex on a plane that two parts share made once. A mesh from values (the whole lattice
 *   given) is counted first instead: the walk logs each part's crossed cells and counts the
 *   vertices and triangles they make, and the join makes each part from its log straight
 *   into its place in the mesh, with no copy. Without a pool the threads are the call's own
 *   std::threads, started and joined within it, the caller's thread one of them; a thread
 *   that cannot be started leaves its share to the others. With threads 0 or 1 no thread is
 *   started and the call works as vexl_polygonize_samples() and vexl_mesh_samples() do.
 *
 *   A small grid takes fewer threads than asked, so that threads never make a call slower
 *   than one thread would: a call gives each thread at least 131,072 cells (of the
 *   (resolution[0] - 1) * (resolution[1] - 1) * (resolution[2] - 1)) and at least one x-slab.
 *   A grid of fewer than 262,144 cells (64^3) is walked on the caller's thread alone, as with
 *   threads 1; 100^3 takes up to 7 threads, 200^3 up to 60.
 *
 *   A pool keeps threads from call to call, so that a call starts none:
 *
 *       vexl_pool *pool = vexl_pool_create(vexl_cpus_allowed());
 *       how.pool = pool;                  // how.threads still says how many to use
 *       ... any number of calls ...
 *       vexl_pool_destroy(pool);
 *
 *   vexl_pool_create(n) starts n - 1 threads; the thread of the call that uses the pool is
 *   the n-th. Between calls they wait parked: an idle pool costs no CPU.
 *   A thread spins up to 0.2 ms before it sleeps: in any threaded call, once it has walked
 *   its share, for the others; in a pool, once a call is done, for the next one, which then
 *   finds it awake; the caller's thread, once its own share is done, for the pool's threads. A call with a pool uses at most the pool's threads
 *   (vexl_pool_threads(); a thread the pool could not start leaves it smaller). The call's
 *   parts go to whichever of its threads is free, and a pooled call returns once they are
 *   done: a pool thread the system holds back is not waited for, and finds the call over
 *   when it wakes. A pool serves one call at a time: a call on a pool that another call is
 *   using waits for it, so fill must not call the library with the same pool.
 *   vexl_pool_create() returns NULL, printing one line on stderr, when it cannot allocate;
 *   destroy the pool with vexl_pool_destroy() (NULL is fine) once no call uses it.
 *
 *   The program's own work between calls can run on the same threads: vexl_pool_run(pool, n,
 *   work, user) calls work(user, w) for w = 0 .. m - 1 at once, w = 0 on the calling thread,
 *   where m is n or the pool's threads if fewer (at least 1), and returns m once every call
 *   has returned. It waits for the pool as a call does.
 *
 *   Without values, fill(user, first, count, out) is called for the x-planes as the walk
 *   reaches them and writes count * resolution[1] * resolution[2] floats for planes first ..
 *   first + count - 1 to out, laid out as values; it returns 0, or nonzero to stop the call,
 *   which then fails. So the whole lattice never needs to be held: each thread keeps two
 *   planes. Each plane is asked for once, and a plane where two parts meet once by each; with
 *   threads, fill runs on several threads at once, for different planes.
 *
 *   Memory: each thread holds scratch of about 16 bytes (mesh) or 48 bytes (stream) per lattice
 *   point of an x-plane, 8 more with fill; the parts' own arrays add as much again as the
 *   output until the join has copied them, or, for a mesh from values, the log of 8 bytes
 *   per crossed cell. Sizes and counts are 64-bit throughout.
 *
 *   Failure: as above ("vexl_extract_stream: ..." or "vexl_extract_mesh: ..."), also when
 *   neither values nor fill is given or fill fails; the first thread to fail prints the one
 *   line and the others stop. A failed call writes no partial mesh: the mesh is left empty.
 *
 * WORK ON THE MESH AS IT IS MADE
 *   vexl_extract_mesh_with() is vexl_extract_mesh() that also calls the program's functions
 *   on the call's threads as the mesh is made, so that work on each vertex or triangle (its
 *   normal from the samples, a transform, another winding) runs on the threads that made it,
 *   while their caches still hold that part of the lattice, with no pass of its own:
 *
 *       vexl_mesh_funcs then = {0};
 *       then.sized = make_room;               // once: room for mesh->vertex_count normals
 *       then.made = make_normals;             // each range: normals of its vertices
 *       then.user = &my_normals;
 *       vexl_extract_mesh_with(s, &how, &m, &then);
 *
 *   sized(user, mesh) is called once, on the calling thread, when the mesh's counts are
 *   known (mesh->vertex_count and mesh->triangle_count) and its arrays have room for them,
 *   before any call of made: what it allocates comes from the caller's heap, as the mesh's
 *   room then does too (with threads, the caller's thread waits for the last walker for it).
 *   made(user, mesh, range) is then called for ranges of the mesh that together hold every
 *   vertex and every triangle once, none empty, on the thread that put the range in place,
 *   once the positions of its vertices and the vertex numbers of its triangles are final;
 *   with threads, several at once and in any order. It may read and change those positions
 *   and numbers, nothing else: the triangles of a range may name the vertices of another,
 *   whose positions may not be written yet. The ranges follow the call's parts, so they
 *   depend on its threads; on one thread there is one, the whole mesh. Both functions are
 *   optional; every call of them has returned when the call returns. Either
 *   returning nonzero stops the call, which then fails ("the sized function failed", "the
 *   made function failed"); a call that fails may have called them for some of the mesh.
 *   With funcs NULL it is vexl_extract_mesh().
 *
 * IN OTHER PROGRAMS
 *   cmake --install installs this header as <vexl.h>, the shared libvexl.so.1 and the static
 *   libvexl.a, a CMake package and vexl.pc:
 *
 *       find_package(vexl 1 CONFIG REQUIRED)
 *       target_link_libraries(app PRIVATE vexl::vexl)     # or vexl::vexl_static
 *
 *       cc app.c $(pkg-config --cflags --libs vexl)
 *
 *   The shared library exports the functions declared here and nothing else. VEXL_VERSION is
 *   the version of this header, vexl_version() that of the library a program runs with; a
 *   program works with any library of the same major version and the same or a later minor.
 */
#ifndef VEXL_H
#define VEXL_H

#include <stdint.h>

#define VEXL_VERSION_MAJOR 1
#define VEXL_VERSION_MINOR 1
#define VEXL_VERSION_PATCH 0
#define VEXL_VERSION (VEXL_VERSION_MAJOR * 10000 + VEXL_VERSION_MINOR * 100 + VEXL_VERSION_PATCH)
#define VEXL_VERSION_STRING "1.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with its own symbols hidden; what this header declares is its interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* The library's VEXL_VERSION. */
int vexl_version(void);

typedef float (*vexl_eval_func)(float x, float y, float z);
typedef void (*vexl_vertex_func)(float x, float y, float z);
typedef void (*vexl_normal_func)(float nx, float ny, float nz);

typedef struct vexl_surface {
    float box_min[3];             /* lower corner of the sampled box; default (-1, -1, -1) */
    float box_max[3];             /* upper corner; default (1, 1, 1) */
    int32_t resolution[3];        /* sample points per axis; default 40 each */
    float threshold;              /* iso level; default 0 */
    vexl_eval_func eval_func;     /* required */
    vexl_vertex_func vertex_func; /* required */
    vexl_normal_func normal_func; /* optional */
    float normal_delta[3];        /* central-difference offsets; default 0.001f each */
    int32_t flip;                 /* nonzero inverts the inside test; default 0 */
} vexl_surface;

typedef struct vexl_mesh {
    float *positions;    /* x, y, z per vertex */
    uint32_t *triangles; /* three vertex indices per triangle, in the stream's winding */
    int64_t vertex_count;
    int64_t triangle_count;
    int64_t vertex_room; /* vertices and triangles the arrays have room for */
    int64_t triangle_room;
} vexl_mesh;

vexl_surface *vexl_create(void);
void vexl_free(vexl_surface *surface);
int vexl_polygonize(const vexl_surface *surface);

float vexl_cell_size(const vexl_surface *surface, int axis);
/* Writes resolution[axis] coordinates (none when it is 0 or less). */
void vexl_lattice_axis(const vexl_surface *surface, int axis, float *coordinates);

int64_t vexl_polygonize_samples(const vexl_surface *surface, const float *values, float *vertices,
                                int64_t capacity);
int vexl_mesh_samples(const vexl_surface *surface, const float *values, vexl_mesh *mesh);
void vexl_mesh_release(vexl_mesh *mesh);

typedef int (*vexl_fill_func)(void *user, int32_t first, int32_t count, float *values);

typedef struct vexl_pool vexl_pool;
vexl_pool *vexl_pool_create(int32_t threads);
int32_t vexl_pool_threads(const vexl_pool *pool);
void vexl_pool_destroy(vexl_pool *pool);
int32_t vexl_pool_run(vexl_pool *pool, int32_t threads, void (*work)(void *user, int32_t w),
                      void *user);

typedef struct vexl_samples {
    const float *values; /* the whole lattice, or NULL to have fill give it plane by plane */
    vexl_fill_func fill; /* used when values is NULL */
    void *user;          /* handed to fill as it is */
    int32_t threads;     /* 0 or 1: the caller's thread only */
    vexl_pool *pool;     /* NULL: a threaded call starts and joins its own threads */
} vexl_samples;

int64_t vexl_extract_stream(const vexl_surface *surface, const vexl_samples *samples,
                            float *vertices, int64_t capacity);
int vexl_extract_mesh(const vexl_surface *surface, const vexl_samples *samples, vexl_mesh *mesh);
int vexl_cpus_allowed(void);

/* Vertices first_vertex .. first_vertex + vertex_count - 1 of a mesh, and its triangles
   first_triangle .. first_triangle + triangle_count - 1. */
typedef struct vexl_mesh_range {
    int64_t first_vertex;
    int64_t vertex_count;
    int64_t first_triangle;
    int64_t triangle_count;
} vexl_mesh_range;

typedef int (*vexl_sized_func)(void *user, const vexl_mesh *mesh);
typedef int (*vexl_made_func)(void *user, const vexl_mesh *mesh, const vexl_mesh_range *range);

typedef struct vexl_mesh_funcs {
    vexl_sized_func sized; /* optional */
    vexl_made_func made;   /* optional */
    void *user;            /* handed to both as it is */
} vexl_mesh_funcs;

/* Since 1.1. */
int vexl_extract_mesh_with(const vexl_surface *surface, const vexl_samples *samples,
                           vexl_mesh *mesh, const vexl_mesh_funcs *funcs);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* VEXL_H */
