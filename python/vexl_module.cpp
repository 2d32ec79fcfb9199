// vexl's Python module: vexl.marching_cubes(), the isosurface of a NumPy volume with
// scikit-image's conventions (skimage.measure.marching_cubes), extracted by vexl on the CPUs the
// process may use, with the GIL released.
//
// The volume's index space is the lattice: the box runs from 0 to the shape, so that every cell
// is 1 wide and the lattice coordinates are the indices themselves, exactly. A C-ordered
// float32 volume is read where it lies; any other (float64, Fortran order, any strides) is read
// plane by plane as the extraction reaches it, so no volume is ever copied whole. The mesh vexl
// makes is not copied either: its arrays become verts and faces.
#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "polygonizer/vexl.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// A 3-D float32 or float64 array as NumPy lays it out, read by index.
struct volume_view {
    const char *data;
    int64_t shape[3];
    int64_t strides[3];  // bytes
    bool is_double;

    const char *address(int64_t i, int64_t j, int64_t k) const {
        return data + i * strides[0] + j * strides[1] + k * strides[2];
    }
    template <class T> static double read(const char *p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    double at(int64_t i, int64_t j, int64_t k) const {
        return is_double ? read<double>(address(i, j, k)) : read<float>(address(i, j, k));
    }
    bool is_c_float32() const {
        return !is_double && strides[2] == 4 && strides[1] == 4 * shape[2] &&
               strides[0] == 4 * shape[1] * shape[2] && reinterpret_cast<uintptr_t>(data) % 4 == 0;
    }
};

// vexl's fill: planes first .. first + count - 1 as float32, x outermost, z innermost.
int fill_planes(void *user, int32_t first, int32_t count, float *out) {
    const volume_view &v = *static_cast<const volume_view *>(user);
    for (int64_t i = first; i < int64_t(first) + count; ++i) {
        for (int64_t j = 0; j < v.shape[1]; ++j) {
            if (!v.is_double && v.strides[2] == 4) {
                std::memcpy(out, v.address(i, j, 0), sizeof(float) * v.shape[2]);
            } else {
                for (int64_t k = 0; k < v.shape[2]; ++k) out[k] = static_cast<float>(v.at(i, j, k));
            }
            out += v.shape[2];
        }
    }
    return 0;
}

// The module's pool, kept from call to call so that a call starts no thread. A call that asks
// for more threads than it has replaces it; one that finds it in use by another Python thread's
// call makes a pool for itself alone. A child of fork() has none of the parent's threads: it
// forgets the pool (pthread_atfork) and makes its own when it needs one.
struct kept_pool {
    std::mutex lock;
    vexl_pool *pool = nullptr;
    int threads = 0;  // what it was made for
    bool in_use = false;
};
kept_pool kept;

void forget_kept_pool_before_fork() { kept.lock.lock(); }
void forget_kept_pool_in_parent() { kept.lock.unlock(); }
void forget_kept_pool_in_child() {
    kept.pool = nullptr;
    kept.threads = 0;
    kept.in_use = false;
    kept.lock.unlock();
}

// The pool of one call of `threads` threads; none for one thread, or when no pool can be made
// (the call then runs on the caller's thread alone).
class call_pool {
public:
    explicit call_pool(int threads) {
        if (threads < 2) return;
        std::lock_guard<std::mutex> hold(kept.lock);
        if (kept.in_use) {
            pool_ = vexl_pool_create(threads);
            return;
        }
        if (!kept.pool || kept.threads < threads) {
            vexl_pool_destroy(kept.pool);
            kept.pool = vexl_pool_create(threads);
            kept.threads = kept.pool ? threads : 0;
        }
        pool_ = kept.pool;
        from_kept_ = kept.in_use = pool_ != nullptr;
    }
    ~call_pool() {
        if (!from_kept_) {
            vexl_pool_destroy(pool_);
            return;
        }
        std::lock_guard<std::mutex> hold(kept.lock);
        kept.in_use = false;
    }
    call_pool(const call_pool &) = delete;
    call_pool &operator=(const call_pool &) = delete;
    vexl_pool *get() const { return pool_; }

private:
    vexl_pool *pool_ = nullptr;
    bool from_kept_ = false;
};

// Runs work(worker, begin, end) over 0 .. n on up to `threads` workers on the pool's threads,
// the caller's thread one of them; returns the number of workers. The range is cut into
// chunks of at least `least`, about eight a worker, which the workers take in turn, so that a
// thread the machine holds back leaves its chunks to the others. A worker may get several.
template <class Work>
int in_pieces(vexl_pool *pool, int threads, int64_t n, int64_t least, const Work &work) {
    int64_t workers = std::min<int64_t>(threads, n / least);
    if (pool) workers = std::min<int64_t>(workers, vexl_pool_threads(pool));
    if (!pool || workers < 2) {
        work(0, int64_t(0), n);
        return 1;
    }
    struct job {
        const Work &work;
        int64_t n, chunks;
        std::atomic<int64_t> next{0};
    } j{work, n, std::min<int64_t>(8 * workers, n / least)};
    return vexl_pool_run(
        pool, static_cast<int32_t>(workers),
        [](void *user, int32_t w) {
            job &at = *static_cast<job *>(user);
            for (int64_t c; (c = at.next.fetch_add(1, std::memory_order_relaxed)) < at.chunks;) {
                at.work(w, at.n * c / at.chunks, at.n * (c + 1) / at.chunks);
            }
        },
        &j);
}

// The smallest and largest value of planes begin .. end, NaN when there is one (as numpy's min
// and max).
template <class T>
void plane_range(const volume_view &v, int64_t begin, int64_t end, double &lo, double &hi,
                 bool &nan) {
    T l = std::numeric_limits<T>::infinity(), h = -l;
    bool any_nan = false;
    for (int64_t i = begin; i < end; ++i) {
        for (int64_t j = 0; j < v.shape[1]; ++j) {
            const char *row = v.address(i, j, 0);
            for (int64_t k = 0; k < v.shape[2]; ++k) {
                T x;
                std::memcpy(&x, row + k * v.strides[2], sizeof x);
                l = x < l ? x : l;
                h = x > h ? x : h;
                any_nan |= x != x;
            }
        }
    }
    lo = l, hi = h, nan = any_nan;
}

void value_range(const volume_view &v, vexl_pool *pool, int threads, double &lo, double &hi) {
    std::vector<double> los(std::max(threads, 1), std::numeric_limits<double>::infinity()),
        his(los.size(), -los[0]);
    std::vector<char> nans(los.size(), 0);
    const int workers =
        in_pieces(pool, threads, v.shape[0], 1, [&](int w, int64_t begin, int64_t end) {
            double l, h;
            bool nan = false;
            if (v.is_double) {
                plane_range<double>(v, begin, end, l, h, nan);
            } else {
                plane_range<float>(v, begin, end, l, h, nan);
            }
            los[w] = std::min(los[w], l);
            his[w] = std::max(his[w], h);
            nans[w] |= nan;
        });
    lo = *std::min_element(los.begin(), los.begin() + workers);
    hi = *std::max_element(his.begin(), his.begin() + workers);
    if (std::find(nans.begin(), nans.begin() + workers, 1) != nans.begin() + workers)
        lo = hi = std::nan("");
}

// Where a vertex lies on the lattice: the lower end of its edge, the edge's axis (-1 for a
// vertex on a lattice point) and the fraction along it. vexl's vertices lie on the lattice's
// edges, one coordinate off the lattice at most, and in the box, from 0 up, where truncation is
// the floor. Formed without branches: which axis an edge runs along follows no pattern a branch
// predictor could learn.
struct edge_place {
    int64_t at[3];
    int axis;
    float t;
};

// A lattice coordinate's floor, and whether the coordinate is off the lattice.
inline int64_t floor_of(float p, float &part, int &off) {
    const int64_t whole = static_cast<int64_t>(p);
    part = p - static_cast<float>(whole);
    off = part != 0.0f;
    return whole;
}

// Written out per axis: the compiler leaves a loop over the axes rolled, through memory.
inline edge_place place_of(const float *p, const int64_t shape[3]) {
    float part0, part1, part2;
    int off0, off1, off2;
    const int64_t x = floor_of(p[0], part0, off0), y = floor_of(p[1], part1, off1),
                  z = floor_of(p[2], part2, off2);
    return {{std::min(std::max<int64_t>(x, 0), shape[0] - 1),
             std::min(std::max<int64_t>(y, 0), shape[1] - 1),
             std::min(std::max<int64_t>(z, 0), shape[2] - 1)},
            (off0 | 2 * off1 | 3 * off2) - 1,
            (part0 + part1) + part2};
}

// The volume's gradient at a lattice point, per unit of spacing: central differences inside,
// one-sided ones on the sides, as numpy.gradient forms them; and the value there.
template <class T>
double gradient_at(const volume_view &v, const int64_t q[3], const double per_step[3],
                   double g[3]) {
    const char *p = v.address(q[0], q[1], q[2]);
    const double here = volume_view::read<T>(p);
    for (int a = 0; a < 3; ++a) {
        const int64_t s = v.strides[a];
        if (q[a] > 0 && q[a] < v.shape[a] - 1) {
            g[a] =
                (volume_view::read<T>(p + s) - volume_view::read<T>(p - s)) * (0.5 * per_step[a]);
        } else if (q[a] == 0) {
            g[a] = (volume_view::read<T>(p + s) - here) * per_step[a];
        } else {
            g[a] = (here - volume_view::read<T>(p - s)) * per_step[a];
        }
    }
    return here;
}

// gradient_at() for a point with neighbours on both sides along every axis, p its sample.
template <class T>
inline double inner_gradient(const char *p, const int64_t strides[3], const double half_step[3],
                             double g[3]) {
    using V = volume_view;
    g[0] = (V::read<T>(p + strides[0]) - V::read<T>(p - strides[0])) * half_step[0];
    g[1] = (V::read<T>(p + strides[1]) - V::read<T>(p - strides[1])) * half_step[1];
    g[2] = (V::read<T>(p + strides[2]) - V::read<T>(p - strides[2])) * half_step[2];
    return V::read<T>(p);
}

struct options {
    bool level_given;
    double level;
    double spacing[3];
    bool descent;
    bool allow_degenerate;
    bool has_mask;
    volume_view mask;  // bytes of 0 or 1, read through at() only by mask_at()
    int threads;
    vexl_pool *pool;  // null: the caller's thread alone
};

bool mask_at(const volume_view &m, int64_t i, int64_t j, int64_t k) {
    return *m.address(i, j, k) != 0;
}

// The cell a triangle came from: its three vertices lie on that cell's edges.
void cell_of(const float *a, const float *b, const float *c, const int64_t shape[3],
             int64_t cell[3]) {
    for (int axis = 0; axis < 3; ++axis) {
        const float low = std::min(std::min(a[axis], b[axis]), c[axis]);
        cell[axis] = std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(std::floor(low)), 0),
                                       shape[axis] - 2);
    }
}

// vexl's mesh on the heap, released with it, so that the output arrays can take it over.
struct mesh_release {
    void operator()(vexl_mesh *m) const {
        vexl_mesh_release(m);
        delete m;
    }
};

struct surface_result {
    std::unique_ptr<vexl_mesh, mesh_release> mesh{new vexl_mesh{}};
    std::vector<uint32_t> kept;       // the triangles' vertex numbers after the filters
    std::vector<int64_t> new_number;  // per mesh vertex, its output number or -1
    int64_t vertex_count = 0;
    bool filtered = false;
};

// Whether a call drops triangles or merges vertices of vexl's mesh.
bool filters(const options &o) { return o.has_mask || !o.allow_degenerate; }

// Drops the masked cells' triangles and, without allow_degenerate, makes the vertices that
// meet on a lattice point one and drops the triangles that collapse; numbers the vertices
// still used in their first order.
void filter(const volume_view &v, const options &o, surface_result &r) {
    const vexl_mesh &m = *r.mesh;
    r.filtered = filters(o);
    if (!r.filtered) {
        r.vertex_count = m.vertex_count;
        return;
    }
    std::vector<int64_t> same(m.vertex_count);
    for (int64_t n = 0; n < m.vertex_count; ++n) same[n] = n;
    if (!o.allow_degenerate) {
        std::unordered_map<int64_t, int64_t> first_at_point;
        for (int64_t n = 0; n < m.vertex_count; ++n) {
            const edge_place e = place_of(m.positions + 3 * n, v.shape);
            if (e.axis >= 0 && e.t != 0.0f) continue;
            const int64_t key = (e.at[0] * v.shape[1] + e.at[1]) * v.shape[2] + e.at[2];
            same[n] = first_at_point.emplace(key, n).first->second;
        }
    }
    r.kept.reserve(3 * m.triangle_count);
    for (int64_t t = 0; t < m.triangle_count; ++t) {
        const uint32_t *tri = m.triangles + 3 * t;
        if (o.has_mask) {
            int64_t c[3];
            cell_of(m.positions + 3 * tri[0], m.positions + 3 * tri[1], m.positions + 3 * tri[2],
                    v.shape, c);
            if (!mask_at(o.mask, c[0] + 1, c[1] + 1, c[2] + 1)) continue;
        }
        const int64_t a = same[tri[0]], b = same[tri[1]], c = same[tri[2]];
        if (!o.allow_degenerate && (a == b || b == c || a == c)) continue;
        r.kept.push_back(static_cast<uint32_t>(a));
        r.kept.push_back(static_cast<uint32_t>(b));
        r.kept.push_back(static_cast<uint32_t>(c));
    }
    r.new_number.assign(m.vertex_count, -1);
    for (uint32_t &n : r.kept) {
        if (r.new_number[n] < 0) r.new_number[n] = r.vertex_count++;
        n = static_cast<uint32_t>(r.new_number[n]);
    }
}

// Where the samples at the two ends of a vertex's edge lie, and the fraction along it; inner when
// both ends have neighbours on both sides along every axis, so that their differences are all
// central.
struct edge_samples {
    const char *near, *far;
    float t;
    bool inner;
};

inline edge_samples samples_of(const volume_view &v, const float *position) {
    const edge_place e = place_of(position, v.shape);
    const int64_t *at = e.at, *shape = v.shape, *s = v.strides;
    const int64_t step[4] = {0, s[0], s[1], s[2]};
    const char *near = v.address(at[0], at[1], at[2]);
    const bool inner =
        (at[0] > 0) & (at[1] > 0) & (at[2] > 0) & (at[0] + (e.axis == 0) < shape[0] - 1) &
        (at[1] + (e.axis == 1) < shape[1] - 1) & (at[2] + (e.axis == 2) < shape[2] - 1);
    return {near, near + step[e.axis + 1], e.t, inner};
}

// Writes vertices begin .. end: each one's position times the spacing, its unit normal toward
// lower values and its edge's larger end value. verts may be the mesh's own positions: each is
// read before it is written.
//
// The samples lie scattered over the planes, where the processor's own prefetching does not
// find them, so the vertices go in batches: a batch's places come first, each vertex's sample
// lines requested as it is placed, so that the loads of many vertices are under way when their
// gradients are formed. The lines requested are those of the point and its neighbours along
// the two axes of the longer strides; its neighbours along the third mostly share its line.
template <class T>
void write_vertices(const volume_view &v, const options &o, const surface_result &r, int64_t begin,
                    int64_t end, float *verts, float *normals, float *values) {
    const vexl_mesh &m = *r.mesh;
    const double per_step[3] = {1.0 / o.spacing[0], 1.0 / o.spacing[1], 1.0 / o.spacing[2]};
    const double half_step[3] = {0.5 * per_step[0], 0.5 * per_step[1], 0.5 * per_step[2]};
    // The mesh's own positions times a unit spacing are themselves.
    const bool verts_ready =
        verts == m.positions && o.spacing[0] == 1.0 && o.spacing[1] == 1.0 && o.spacing[2] == 1.0;
    int shortest = 0;
    for (int a = 1; a < 3; ++a) {
        if (std::abs(v.strides[a]) < std::abs(v.strides[shortest])) shortest = a;
    }
    const int64_t across = v.strides[shortest == 0 ? 1 : 0],
                  down = v.strides[shortest == 2 ? 1 : 2];
    constexpr int batch = 64;
    edge_samples edges[batch];
    for (int64_t first = begin; first < end; first += batch) {
        const int count = static_cast<int>(std::min<int64_t>(batch, end - first));
        for (int i = 0; i < count; ++i) {
            edges[i] = samples_of(v, m.positions + 3 * (first + i));
            if (!edges[i].inner) continue;
            // Requested here, not in a function of their own: GCC drops a call to a function
            // that only prefetches, as one without effect.
            for (const char *p : {edges[i].near, edges[i].far}) {
                __builtin_prefetch(p);
                __builtin_prefetch(p - across);
                __builtin_prefetch(p + across);
                __builtin_prefetch(p - down);
                __builtin_prefetch(p + down);
            }
        }
        for (int i = 0; i < count; ++i) {
            const int64_t n = first + i, out = r.filtered ? r.new_number[n] : n;
            if (out < 0) continue;
            const float *p = m.positions + 3 * n;
            const edge_samples &e = edges[i];
            double g0[3], g1[3], v0, v1;
            if (e.inner) {
                v0 = inner_gradient<T>(e.near, v.strides, half_step, g0);
                v1 = inner_gradient<T>(e.far, v.strides, half_step, g1);
            } else {
                const edge_place place = place_of(p, v.shape);
                int64_t far_end[3] = {place.at[0], place.at[1], place.at[2]};
                if (place.axis >= 0) far_end[place.axis] += 1;
                v0 = gradient_at<T>(v, place.at, per_step, g0);
                v1 = gradient_at<T>(v, far_end, per_step, g1);
            }
            // Written out per axis: the compiler leaves a loop over the axes rolled here.
            const double t = e.t, u = 1.0 - t;
            const double gx = -(u * g0[0] + t * g1[0]), gy = -(u * g0[1] + t * g1[1]),
                         gz = -(u * g0[2] + t * g1[2]);
            const double length = (gx * gx + gy * gy) + gz * gz;
            const double scale = length > 0.0 ? 1.0 / std::sqrt(length) : 0.0;
            if (!verts_ready) {
                float *vert = verts + 3 * out;
                vert[0] = static_cast<float>(double(p[0]) * o.spacing[0]);
                vert[1] = static_cast<float>(double(p[1]) * o.spacing[1]);
                vert[2] = static_cast<float>(double(p[2]) * o.spacing[2]);
            }
            float *normal = normals + 3 * out;
            normal[0] = static_cast<float>(gx * scale);
            normal[1] = static_cast<float>(gy * scale);
            normal[2] = static_cast<float>(gz * scale);
            values[out] = static_cast<float>(std::max(v0, v1));
        }
    }
}

// Writes faces begin .. end from tris in the winding gradient_direction asks for.
void write_faces(const options &o, const uint32_t *tris, int64_t begin, int64_t end,
                 int32_t *faces) {
    const int second = o.descent ? 2 : 1, third = o.descent ? 1 : 2;
    for (int64_t t = begin; t < end; ++t) {
        const uint32_t a = tris[3 * t], b = tris[3 * t + second], c = tris[3 * t + third];
        faces[3 * t] = static_cast<int32_t>(a);
        faces[3 * t + 1] = static_cast<int32_t>(b);
        faces[3 * t + 2] = static_cast<int32_t>(c);
    }
}

// Writes the output arrays of a filtered mesh, the vertices' and the faces' shares of the
// pieces together, so that the pool is woken once.
template <class T>
void write_filtered_outputs(const volume_view &v, const options &o, const surface_result &r,
                            float *verts, int32_t *faces, int64_t triangles, float *normals,
                            float *values) {
    const int64_t vertices = r.mesh->vertex_count;
    in_pieces(o.pool, o.threads, vertices, 2048, [&](int, int64_t begin, int64_t end) {
        write_vertices<T>(v, o, r, begin, end, verts, normals, values);
        write_faces(o, r.kept.data(), triangles * begin / vertices, triangles * end / vertices,
                    faces);
    });
}

// An array of floats from malloc, freed unless an output array has taken it over.
struct float_block {
    float *data = nullptr;
    float_block() = default;
    float_block(const float_block &) = delete;
    float_block &operator=(const float_block &) = delete;
    ~float_block() { std::free(data); }
    bool make(int64_t count) {
        data = static_cast<float *>(std::malloc(sizeof(float) * std::max<int64_t>(count, 1)));
        return data != nullptr;
    }
    // A NumPy array of `shape` on the block, which frees it.
    py::array_t<float> to_array(std::vector<py::ssize_t> shape) {
        float *const taken = data;
        py::capsule owner(taken, [](void *block) { std::free(block); });
        data = nullptr;
        return py::array_t<float>(shape, taken, owner);
    }
};

// The outputs of a mesh that keeps every vertex and triangle (no mask, degenerate triangles
// allowed), written as the extraction puts each range of the mesh in place
// (vexl_extract_mesh_with()), on the thread that put it there while that part of the volume
// is still in its cache, so that they take no pass of their own: the normals and values, the
// positions times the spacing, the faces in the winding gradient_direction asks for.
struct outputs_in_place {
    const volume_view &v;
    const options &o;
    const surface_result &r;
    float_block normals;
    float_block values;
};

int make_room_for_outputs(void *user, const vexl_mesh *m) {
    outputs_in_place &out = *static_cast<outputs_in_place *>(user);
    return out.normals.make(3 * m->vertex_count) && out.values.make(m->vertex_count) ? 0 : 1;
}

template <class T>
int write_outputs_of_range(void *user, const vexl_mesh *m, const vexl_mesh_range *range) {
    outputs_in_place &out = *static_cast<outputs_in_place *>(user);
    write_vertices<T>(out.v, out.o, out.r, range->first_vertex,
                      range->first_vertex + range->vertex_count, m->positions, out.normals.data,
                      out.values.data);
    // vexl's triangles run counter-clockwise seen from the lower values: "ascent"'s winding.
    if (out.o.descent) {
        write_faces(out.o, m->triangles, range->first_triangle,
                    range->first_triangle + range->triangle_count,
                    reinterpret_cast<int32_t *>(m->triangles));
    }
    return 0;
}

volume_view view_of(const py::array &a) {
    volume_view v{
        static_cast<const char *>(a.data()), {0, 0, 0}, {0, 0, 0}, a.dtype().itemsize() == 8};
    for (int axis = 0; axis < 3; ++axis) {
        v.shape[axis] = a.shape(axis);
        v.strides[axis] = a.strides(axis);
    }
    return v;
}

py::tuple marching_cubes(py::array volume, py::object level, py::object spacing,
                         const std::string &gradient_direction, bool allow_degenerate,
                         py::object mask, int threads) {
    const py::module_ np = py::module_::import("numpy");
    if (volume.ndim() != 3) throw py::value_error("Input volume should be a 3D numpy array.");
    if (volume.shape(0) < 2 || volume.shape(1) < 2 || volume.shape(2) < 2) {
        throw py::value_error("Input array must be at least 2x2x2.");
    }
    // float32 and float64 are read as they lie; any other type (or byte order) is converted.
    const py::dtype f4 = py::dtype::of<float>(), f8 = py::dtype::of<double>();
    if (!volume.dtype().equal(f4) && !volume.dtype().equal(f8)) {
        volume = np.attr("asarray")(volume, "dtype"_a = "float32");
    }
    if (py::len(spacing) != 3) throw py::value_error("`spacing` must consist of three floats.");
    options o{};
    for (int a = 0; a < 3; ++a) o.spacing[a] = spacing[py::int_(a)].cast<double>();
    if (gradient_direction != "descent" && gradient_direction != "ascent") {
        throw py::value_error("Incorrect input " + gradient_direction +
                              " in `gradient_direction`, see docstring.");
    }
    o.descent = gradient_direction == "descent";
    o.allow_degenerate = allow_degenerate;
    py::array mask_array;
    if (!mask.is_none()) {
        mask_array = np.attr("asarray")(mask, "dtype"_a = "bool");
        bool same = mask_array.ndim() == 3;
        for (int a = 0; same && a < 3; ++a) same = mask_array.shape(a) == volume.shape(a);
        if (!same) throw py::value_error("volume and mask must have the same shape.");
        o.has_mask = true;
        o.mask = view_of(mask_array);
    }
    if (threads < 0)
        throw py::value_error("threads must be 0 (the CPUs the process may use) or more.");
    o.threads = threads == 0 ? vexl_cpus_allowed() : threads;
    o.level_given = !level.is_none();
    if (o.level_given) o.level = level.cast<double>();

    const volume_view v = view_of(volume);
    if (v.shape[0] > INT32_MAX || v.shape[1] > INT32_MAX || v.shape[2] > INT32_MAX) {
        throw py::value_error("Input array is too large: at most 2147483647 points per axis.");
    }
    surface_result r;
    int status = 0;
    double lo = 0.0, hi = 0.0;
    bool out_of_range = false;
    call_pool threads_of_call(o.threads);
    o.pool = threads_of_call.get();
    outputs_in_place in_place{v, o, r, {}, {}};
    const vexl_mesh_funcs write_in_place = {
        make_room_for_outputs,
        v.is_double ? write_outputs_of_range<double> : write_outputs_of_range<float>, &in_place};
    {
        py::gil_scoped_release unlocked;
        if (!o.level_given) {
            value_range(v, o.pool, o.threads, lo, hi);
            o.level = 0.5 * (lo + hi);
        }
        vexl_surface *s = vexl_create();
        if (!s) {
            status = -1;
        } else {
            for (int a = 0; a < 3; ++a) {
                s->box_min[a] = 0.0f;
                s->box_max[a] = static_cast<float>(v.shape[a]);
                s->resolution[a] = static_cast<int32_t>(v.shape[a]);
            }
            s->threshold = static_cast<float>(o.level);
            vexl_samples how{};
            if (v.is_c_float32()) {
                how.values = reinterpret_cast<const float *>(v.data);
            } else {
                how.fill = fill_planes;
                how.user = const_cast<volume_view *>(&v);
            }
            how.threads = o.threads;
            how.pool = o.pool;
            status = vexl_extract_mesh_with(s, &how, r.mesh.get(),
                                            filters(o) ? nullptr : &write_in_place);
            vexl_free(s);
        }
        if (status == 0) {
            filter(v, o, r);
            if (r.vertex_count == 0 && o.level_given) {
                // No crossing: tell a level outside the data from one that meets no surface.
                value_range(v, o.pool, o.threads, lo, hi);
                out_of_range = o.level < lo || o.level > hi;
            }
        }
    }
    if (status != 0) throw std::bad_alloc();
    if (out_of_range) throw py::value_error("Surface level must be within volume data range.");
    if (r.vertex_count == 0) throw std::runtime_error("No surface found at the given iso value.");
    if (r.vertex_count > INT32_MAX)
        throw std::runtime_error("The surface has more than 2147483647 vertices.");

    // Unfiltered, the positions and triangles of vexl's mesh become verts and faces where they
    // lie, and the two arrays own the mesh together; the other outputs were written in place.
    vexl_mesh &m = *r.mesh;
    const int64_t triangles =
        r.filtered ? static_cast<int64_t>(r.kept.size() / 3) : m.triangle_count;
    py::array_t<float> normals, values, verts;
    py::array_t<int32_t> faces;
    if (r.filtered) {
        normals = py::array_t<float>({r.vertex_count, int64_t(3)});
        values = py::array_t<float>(r.vertex_count);
        verts = py::array_t<float>({r.vertex_count, int64_t(3)});
        faces = py::array_t<int32_t>({triangles, int64_t(3)});
        py::gil_scoped_release unlocked;
        if (v.is_double) {
            write_filtered_outputs<double>(v, o, r, verts.mutable_data(), faces.mutable_data(),
                                           triangles, normals.mutable_data(),
                                           values.mutable_data());
        } else {
            write_filtered_outputs<float>(v, o, r, verts.mutable_data(), faces.mutable_data(),
                                          triangles, normals.mutable_data(), values.mutable_data());
        }
    } else {
        normals = in_place.normals.to_array({r.vertex_count, 3});
        values = in_place.values.to_array({r.vertex_count});
        py::capsule owner(&m, [](void *mesh) { mesh_release()(static_cast<vexl_mesh *>(mesh)); });
        r.mesh.release();
        verts = py::array_t<float>({m.vertex_count, int64_t(3)}, m.positions, owner);
        faces = py::array_t<int32_t>({triangles, int64_t(3)},
                                     reinterpret_cast<int32_t *>(m.triangles), owner);
    }
    return py::make_tuple(verts, faces, normals, values);
}

const char marching_cubes_doc[] =
    R"(marching_cubes(volume, level=None, *, spacing=(1.0, 1.0, 1.0), gradient_direction="descent", allow_degenerate=True, mask=None, threads=0)

The isosurface of `volume` at `level` by marching cubes, with the conventions of
skimage.measure.marching_cubes(method="lorensen"), on vexl.

volume : (M, N, P) array, float32 or float64 (others are converted to float32), any order and
    strides. A C-ordered float32 array is read where it lies; no volume is copied.
level : the iso value; by default the middle of the data's range. A value strictly above it is
    inside.
spacing : the size of a voxel along each of the array's axes.
gradient_direction : "descent" (the object has the greater values) or "ascent"; it sets the
    faces' winding: with "descent" each face runs counter-clockwise seen from the greater
    values.
allow_degenerate : False makes the vertices that meet on one lattice point one and drops the
    zero-area triangles that leaves.
mask : (M, N, P) booleans; a cell is extracted where the mask is true at its upper corner
    (scikit-image's rule).
threads : 0 (the CPUs the process may use) or a count. The result does not depend on it. The
    threads stay, parked, for the next call.

Returns (verts, faces, normals, values): float32 (V, 3) positions, the array's index times the
spacing in the array's axis order, one per lattice edge the surface crosses; int32 (F, 3)
vertex indices; float32 (V, 3) unit normals from the volume's gradient (central differences,
per unit of spacing, interpolated along the edge), pointing toward lower values; float32 (V,)
the larger of the two values at the ends of each vertex's edge.

Raises ValueError for a volume that is not 3-D or smaller than 2 on an axis, a level outside
the data's range, a spacing of other than three numbers, an unknown gradient_direction, a mask
of another shape, or a negative thread count; RuntimeError when no surface crosses the level.
The GIL is released while it works.)";

}  // namespace

PYBIND11_MODULE(vexl, m) {
    m.doc() =
        "vexl: marching-cubes isosurfaces of NumPy volumes, on every CPU the process may use.";
    m.attr("__version__") = VEXL_VERSION_STRING;
    static const int forks_handled = pthread_atfork(
        forget_kept_pool_before_fork, forget_kept_pool_in_parent, forget_kept_pool_in_child);
    (void)forks_handled;
    m.def("marching_cubes", &marching_cubes, marching_cubes_doc, "volume"_a, "level"_a = py::none(),
          py::kw_only(), "spacing"_a = py::make_tuple(1.0, 1.0, 1.0),
          "gradient_direction"_a = "descent", "allow_degenerate"_a = true, "mask"_a = py::none(),
          "threads"_a = 0);
    m.def("cpus_allowed", &vexl_cpus_allowed,
          "The number of CPUs the process may run on: threads=0's count.");
}
