#include "mesh/mesh.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "field/demo_settings.h"
#include "field/field_paths.h"
#include "mesh/decimal.h"

namespace {

// The samples beyond the box of a closed mesh: below any threshold, yet finite, so that a
// crossing toward one lands on the sample inside the box (t rounds to 0 or 1) whichever end
// the cell interpolates from.
constexpr float beyond_the_box = -FLT_MAX;

// Rows are sampled and normals computed in pieces of this many, which the threads take in turn.
constexpr std::size_t normals_piece = 4096;
// The fewest vertices find_boundary() gives a thread: each reads every side for its range.
constexpr uint32_t boundary_range = 1 << 14;
// The fewest vertices weld_coincident() gives a thread.
constexpr std::size_t weld_range = std::size_t{1} << 14;

// Runs range(r) for r = 0 .. ranges - 1, each on a thread of its own, the caller's among them.
// A thread that cannot be started leaves its range to the caller's; an exception a range
// throws is thrown again here once every range is done.
template <class Range> void in_ranges(int ranges, const Range &range) {
    std::vector<std::exception_ptr> failed(static_cast<std::size_t>(ranges));
    const auto guarded = [&](int r) {
        try {
            range(r);
        } catch (...) {
            failed[static_cast<std::size_t>(r)] = std::current_exception();
        }
    };
    std::vector<std::thread> started;
    started.reserve(failed.size() - 1);
    int r = 1;
    try {
        for (; r < ranges; ++r) started.emplace_back(guarded, r);
    } catch (const std::system_error &) {
    }
    for (int left = r; left < ranges; ++left) guarded(left);
    guarded(0);
    for (std::thread &thread : started) thread.join();
    for (const std::exception_ptr &e : failed) {
        if (e) std::rethrow_exception(e);
    }
}

std::vector<float> lattice_axis(const vexl_surface &s, int axis) {
    std::vector<float> values(static_cast<std::size_t>(std::max(s.resolution[axis], 0)));
    vexl_lattice_axis(&s, axis, values.data());
    return values;
}

// Keeps the triangles for which keep(i) holds and the vertices they use, both in their order,
// each vertex with its normal where the mesh has them.
template <class Keep> void keep_triangles(indexed_mesh &mesh, const Keep &keep) {
    vexl_mesh &m = mesh.surface;
    std::vector<int64_t> number(static_cast<std::size_t>(m.vertex_count), -1);
    int64_t triangles = 0;
    for (int64_t i = 0; i < m.triangle_count; ++i) {
        if (!keep(i)) continue;
        for (int k = 0; k < 3; ++k) {
            number[m.triangles[3 * i + k]] = 0;
            m.triangles[3 * triangles + k] = m.triangles[3 * i + k];
        }
        ++triangles;
    }
    int64_t vertices = 0;
    const bool normals = !mesh.normals.empty();
    for (int64_t v = 0; v < m.vertex_count; ++v) {
        if (number[v] < 0) continue;
        number[v] = vertices;
        std::memmove(m.positions + 3 * vertices, m.positions + 3 * v, 3 * sizeof(float));
        if (normals) mesh.normals[vertices] = mesh.normals[v];
        ++vertices;
    }
    for (int64_t i = 0; i < 3 * triangles; ++i)
        m.triangles[i] = static_cast<uint32_t>(number[m.triangles[i]]);
    m.vertex_count = vertices;
    m.triangle_count = triangles;
    if (normals) mesh.normals.resize(static_cast<std::size_t>(vertices));
}

// The cross product of the sides of the triangle t from its first vertex: along its normal,
// as long as twice its area.
void triangle_cross(const float *positions, const uint32_t *t, double n[3]) {
    const float *a = positions + 3 * t[0], *b = positions + 3 * t[1], *c = positions + 3 * t[2];
    const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
    const double w[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
    n[0] = u[1] * w[2] - u[2] * w[1];
    n[1] = u[2] * w[0] - u[0] * w[2];
    n[2] = u[0] * w[1] - u[1] * w[0];
}

// What the fill function of the extraction samples: the field at the walk's lattice points,
// and with `closed` a first and last sample on every axis beyond the box.
struct lattice_sampler {
    const sampled_field *field;
    std::vector<float> axis[3];
    bool closed;
    progress *meter;
};

// The shortest run of a row's samples that is bounded at once: long enough that its bound,
// which costs some samples' worth, is cheap beside the samples it can spare, short enough to
// fit between the surface's crossings of the row.
constexpr std::size_t shortest_bounded_run = 32;

// The side of the threshold that row (i, j)'s samples [k0, k1) and every sample next to them
// lie on, by the field's bounds: 1 inside, -1 outside, 0 when the bounds do not tell. Inside
// also needs every sample next to them to be the field's: those beyond the box are outside.
int certain_side(const lattice_sampler &s, std::size_t i, std::size_t j, std::size_t k0,
                 std::size_t k1) {
    const std::size_t at[3][2] = {{i, i + 1}, {j, j + 1}, {k0, k1}};
    float low[3], high[3];
    bool among_samples = true;
    for (int a = 0; a < 3; ++a) {
        const std::vector<float> &axis = s.axis[a];
        const std::size_t first = at[a][0] > 0 ? at[a][0] - 1 : 0;
        const std::size_t last = std::min(at[a][1], axis.size() - 1);
        low[a] = std::min(axis[first], axis[last]);  // an axis may run down
        high[a] = std::max(axis[first], axis[last]);
        among_samples = among_samples && !(s.closed && (first == 0 || last + 1 == axis.size()));
    }
    const field_bounds b = s.field->bounds(s.field->user, low, high);
    if (b.most < s.field->threshold) return -1;
    if (b.least > s.field->threshold && among_samples) return 1;
    return 0;
}

// Row (i, j)'s samples into out[k0, k1): a run whose side is certain is left unsampled, one
// whose side is not is halved while its halves are long enough to be bounded, else sampled.
// Most of a fine lattice lies far from the surface, where a long run is bounded at once.
void sample_runs(const lattice_sampler &s, std::size_t i, std::size_t j, std::size_t k0,
                 std::size_t k1, float *out) {
    const sampled_field &f = *s.field;
    const int side = f.bounds ? certain_side(s, i, j, k0, k1) : 0;
    if (side != 0) {
        const float infinity = std::numeric_limits<float>::infinity();
        std::fill(out + k0, out + k1, std::nextafter(f.threshold, side * infinity));
    } else if (f.bounds && k1 - k0 >= 2 * shortest_bounded_run) {
        const std::size_t half = k0 + (k1 - k0) / 2;
        sample_runs(s, i, j, k0, half, out);
        sample_runs(s, i, j, half, k1, out);
    } else {
        f.row(f.user, s.axis[0][i], s.axis[1][j], s.axis[2].data() + k0, k1 - k0, out + k0);
    }
}

int fill_planes(void *user, int32_t first, int32_t count, float *out) {
    const lattice_sampler &s = *static_cast<const lattice_sampler *>(user);
    const std::size_t nx = s.axis[0].size(), ny = s.axis[1].size(), nz = s.axis[2].size();
    const std::size_t inner = s.closed ? 1 : 0;
    for (int32_t p = first; p < first + count; ++p) {
        const auto i = static_cast<std::size_t>(p);
        const bool beyond_plane = s.closed && (i == 0 || i + 1 == nx);
        for (std::size_t j = 0; j < ny; ++j, out += nz) {
            if (beyond_plane || (s.closed && (j == 0 || j + 1 == ny))) {
                std::fill(out, out + nz, beyond_the_box);
                continue;
            }
            out[0] = out[nz - 1] = beyond_the_box;
            sample_runs(s, i, j, inner, nz - inner, out);
        }
        s.meter->add(1);
    }
    return 0;
}

// Runs work(w) on up to `threads` of the pool's threads, the caller's among them.
template <class Work> void on_threads(vexl_pool *pool, int threads, const Work &work) {
    const auto run = [](void *user, int32_t w) { (*static_cast<const Work *>(user))(w); };
    vexl_pool_run(pool, threads, run, const_cast<Work *>(&work));
}

// The outward normal of a cap vertex, from the sides of the box it lies in (an edge or a
// corner of the box has two or three); false for a vertex of the surface proper. A cap vertex
// lies exactly on a lattice point of a side; a surface vertex lies strictly between two
// lattice points on one axis, except where a sample equals the threshold. `sorted` holds each
// axis's lattice coordinates in ascending order.
bool cap_normal(const indexed_mesh &mesh, const std::vector<float> *sorted, const float *p,
                field_vector &normal) {
    float n[3] = {0.0f, 0.0f, 0.0f};
    bool on_a_side = false;
    for (int a = 0; a < 3; ++a) {
        if (!std::binary_search(sorted[a].begin(), sorted[a].end(), p[a])) return false;
        if (p[a] == mesh.sides[a][0]) n[a] = mesh.sides[a][0] < mesh.sides[a][1] ? -1.0f : 1.0f;
        if (p[a] == mesh.sides[a][1]) n[a] = mesh.sides[a][0] < mesh.sides[a][1] ? 1.0f : -1.0f;
        on_a_side = on_a_side || n[a] != 0.0f;
    }
    if (!on_a_side) return false;
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    normal = {n[0] / length, n[1] / length, n[2] / length};
    return true;
}

void put_u32(unsigned char *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_float(unsigned char *out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(out, bits);
}

void demo_row(const void *user, float x, float y, const float *z, std::size_t count,
              float *values) {
    const demo_field &f = *static_cast<const demo_field *>(user);
    if (f.grid) {
        for (std::size_t k = 0; k < count; ++k) values[k] = lookup_field_grid(*f.grid, x, y, z[k]);
    } else {
        field_row(f.blobs, x, y, z, count, values, f.path);
    }
}

void demo_normals(const void *user, const field_vector *positions, std::size_t count,
                  field_vector *normals) {
    const demo_field &f = *static_cast<const demo_field *>(user);
    field_normals(f.blobs, positions, count, normals, f.path);
}

field_bounds demo_bounds(const void *user, const float low[3], const float high[3]) {
    return bound_field(static_cast<const demo_field *>(user)->blobs, low, high);
}

// Scales the mesh so that a box of box_size is box_millimetres wide (0: as it is) and with
// z_up turns the field's up axis, y, to z.
void place_mesh(indexed_mesh &mesh, float box_size, float box_millimetres, bool z_up) {
    const float factor =
        box_millimetres > 0.0f ? static_cast<float>(double{box_millimetres} / box_size) : 1.0f;
    // A quarter turn about x takes y up to z and keeps the winding: (x, y, z) -> (x, -z, y).
    const auto place = [factor, z_up](float *q) {
        const float x = q[0] * factor, y = q[1] * factor, z = q[2] * factor;
        q[0] = x;
        q[1] = z_up ? -z : y;
        q[2] = z_up ? y : z;
    };
    for (int64_t v = 0; v < mesh.vertices(); ++v) place(mesh.surface.positions + 3 * v);
    for (field_vector &n : mesh.normals) {
        if (z_up) n = {n.x, -n.z, n.y};
    }
    for (int end = 0; end < 2; ++end) {
        float side[3] = {mesh.sides[0][end], mesh.sides[1][end], mesh.sides[2][end]};
        place(side);
        for (int a = 0; a < 3; ++a) mesh.sides[a][end] = side[a];
    }
    mesh.box_millimetres = box_millimetres;
    mesh.z_up = z_up;
}

}  // namespace

void weld_coincident(indexed_mesh &mesh, const std::vector<float> *lattice, int threads) {
    // The candidates, sorted as records of their own, which keeps the sort in the cache.
    struct at {
        float p[3];
        uint32_t v;
    };
    const float *p = mesh.surface.positions;
    const auto count = static_cast<std::size_t>(mesh.vertices());
    const auto on_the_lattice = [lattice](const float *q) {
        for (int a = 0; a < 3; ++a) {
            if (!std::binary_search(lattice[a].begin(), lattice[a].end(), q[a])) return false;
        }
        return true;
    };
    // Found in ranges of vertices and filed by position in buckets, so that the vertices at
    // one position share a bucket and each bucket is sorted on a thread of its own. A
    // position's bucket comes from its bits, -0 taken as 0, which compares equal to it. The
    // ranges count what they find first and then file it into one array, bucket after
    // bucket, each bucket's in the order of the vertices.
    const int ranges = std::max(1, std::min<int>(threads, static_cast<int>(count / weld_range)));
    const std::size_t buckets = std::min(ranges, 64);
    const uint8_t no_bucket = 255;
    const auto bucket_of = [buckets](const float *q) {
        uint64_t h = 0;
        for (int a = 0; a < 3; ++a) {
            uint32_t bits;
            const float zero_as_zero = q[a] + 0.0f;
            std::memcpy(&bits, &zero_as_zero, sizeof bits);
            h = (h ^ bits) * 0x9e3779b97f4a7c15u;
        }
        return static_cast<uint8_t>((h >> 32) % buckets);
    };
    const auto range_of = [ranges](std::size_t n, int r) {
        return std::pair{n * static_cast<std::size_t>(r) / static_cast<std::size_t>(ranges),
                         n * static_cast<std::size_t>(r + 1) / static_cast<std::size_t>(ranges)};
    };
    std::vector<uint8_t> bucket(count);
    std::vector<std::size_t> filed(static_cast<std::size_t>(ranges) * buckets);  // [range][bucket]
    in_ranges(ranges, [&](int r) {
        const auto [low, high] = range_of(count, r);
        std::size_t *found = filed.data() + static_cast<std::size_t>(r) * buckets;
        for (std::size_t v = low; v < high; ++v) {
            const float *q = p + 3 * v;
            bucket[v] = lattice && !on_the_lattice(q) ? no_bucket : bucket_of(q);
            if (bucket[v] != no_bucket) ++found[bucket[v]];
        }
    });
    std::vector<std::size_t> bucket_start(buckets + 1);
    std::size_t candidates = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket_start[b] = candidates;
        for (std::size_t r = 0; r < static_cast<std::size_t>(ranges); ++r) {
            const std::size_t found = filed[r * buckets + b];
            filed[r * buckets + b] = candidates;  // where the range's go
            candidates += found;
        }
    }
    bucket_start[buckets] = candidates;
    const std::unique_ptr<at[]> order(new at[candidates]);
    in_ranges(ranges, [&](int r) {
        const auto [low, high] = range_of(count, r);
        std::size_t *next = filed.data() + static_cast<std::size_t>(r) * buckets;
        for (std::size_t v = low; v < high; ++v) {
            const float *q = p + 3 * v;
            if (bucket[v] != no_bucket)
                order[next[bucket[v]]++] = {{q[0], q[1], q[2]}, static_cast<uint32_t>(v)};
        }
    });
    // Each vertex becomes the first of those at its position, the lowest number among them.
    std::vector<uint32_t> first(count);
    std::atomic<bool> welded{false};
    in_ranges(ranges, [&](int r) {
        const auto [low, high] = range_of(count, r);
        for (std::size_t v = low; v < high; ++v) first[v] = static_cast<uint32_t>(v);
    });
    in_ranges(static_cast<int>(buckets), [&](int b) {
        at *const begin = order.get() + bucket_start[static_cast<std::size_t>(b)];
        at *const end = order.get() + bucket_start[static_cast<std::size_t>(b) + 1];
        std::sort(begin, end, [](const at &x, const at &y) {
            if (x.p[0] != y.p[0]) return x.p[0] < y.p[0];
            if (x.p[1] != y.p[1]) return x.p[1] < y.p[1];
            if (x.p[2] != y.p[2]) return x.p[2] < y.p[2];
            return x.v < y.v;
        });
        for (const at *y = begin + 1; y < end; ++y) {
            const at &x = y[-1];
            if (x.p[0] != y->p[0] || x.p[1] != y->p[1] || x.p[2] != y->p[2]) continue;
            first[y->v] = first[x.v];
            welded = true;
        }
    });
    if (!welded) return;
    uint32_t *t = mesh.surface.triangles;
    const auto corners = static_cast<std::size_t>(3 * mesh.triangles());
    in_ranges(ranges, [&](int r) {
        const auto [low, high] = range_of(corners, r);
        for (std::size_t i = low; i < high; ++i) t[i] = first[t[i]];
    });
    keep_triangles(mesh, [t](int64_t i) {
        return t[3 * i] != t[3 * i + 1] && t[3 * i + 1] != t[3 * i + 2] && t[3 * i] != t[3 * i + 2];
    });
}

bool extract_mesh(const sampled_field &field, int threads, bool closed, indexed_mesh &mesh,
                  progress &meter) {
    vexl_surface surface = {};
    for (int a = 0; a < 3; ++a) {
        surface.box_min[a] = field.box_min[a];
        surface.box_max[a] = field.box_max[a];
        surface.resolution[a] = field.resolution[a];
    }
    surface.threshold = field.threshold;
    lattice_sampler sampler;
    for (int a = 0; a < 3; ++a) {
        const std::vector<float> box = lattice_axis(surface, a);
        mesh.sides[a][0] = box.empty() ? 0.0f : box.front();
        mesh.sides[a][1] = box.empty() ? 0.0f : box.back();
    }
    if (closed) {
        // One more sample on either side, a cell beyond the box; the walk's own sums then
        // place the box's samples, within the last bit of where they were.
        for (int a = 0; a < 3; ++a) {
            const float size = vexl_cell_size(&surface, a);
            surface.box_min[a] = field.box_min[a] - size;
            surface.box_max[a] = field.box_max[a] + size;
            surface.resolution[a] = field.resolution[a] + 2;
        }
    }
    for (int a = 0; a < 3; ++a) sampler.axis[a] = lattice_axis(surface, a);
    if (closed) {
        for (int a = 0; a < 3; ++a) {
            mesh.sides[a][0] = sampler.axis[a][1];
            mesh.sides[a][1] = sampler.axis[a][sampler.axis[a].size() - 2];
        }
    }
    sampler.field = &field;
    sampler.closed = closed;
    sampler.meter = &meter;

    // One pool of threads for the sampling and extraction and for the normals.
    const std::unique_ptr<vexl_pool, void (*)(vexl_pool *)> pool(vexl_pool_create(threads),
                                                                 vexl_pool_destroy);
    if (!pool) return false;
    vexl_samples how = {};
    how.fill = fill_planes;
    how.user = &sampler;
    how.threads = threads;
    how.pool = pool.get();
    meter.start("sampling and extracting", surface.resolution[0]);
    const bool extracted = vexl_extract_mesh(&surface, &how, &mesh.surface) == 0;
    meter.finish();
    if (!extracted) return false;

    static_assert(sizeof(field_vector) == 3 * sizeof(float), "a position is three floats");
    std::vector<float> sorted[3];
    for (int a = 0; a < 3; ++a) {
        sorted[a] = sampler.axis[a];
        std::sort(sorted[a].begin(), sorted[a].end());
    }
    // The cap's vertices are the crossings toward the samples beyond the box, each landing on
    // the lattice point inside: where two caps meet, on an edge of the box, a point has two
    // (three at a corner), and the triangles between them have no area. Crossings on two
    // lattice edges can meet only at a lattice point.
    if (closed) {
        meter.start("welding", mesh.vertices());
        weld_coincident(mesh, sorted, threads);
        // The weld's scratch, freed in the heap's middle, goes back to the system before the
        // normals and the files take memory of their own.
        malloc_trim(0);
        meter.finish();
    }

    // Normals, in pieces that the threads take in turn.
    const auto count = static_cast<std::size_t>(mesh.vertices());
    mesh.normals.resize(count);
    std::atomic<std::size_t> next{0};
    meter.start("normals", static_cast<int64_t>(count));
    on_threads(pool.get(), threads, [&](int) {
        field_vector at[normals_piece];
        for (std::size_t first = next.fetch_add(normals_piece); first < count;
             first = next.fetch_add(normals_piece)) {
            const std::size_t n = std::min(normals_piece, count - first);
            std::memcpy(at, mesh.surface.positions + 3 * first, n * sizeof(field_vector));
            field.normals(field.user, at, n, mesh.normals.data() + first);
            if (closed) {
                for (std::size_t v = 0; v < n; ++v) {
                    cap_normal(mesh, sorted, &at[v].x, mesh.normals[first + v]);
                }
            }
            meter.add(static_cast<int64_t>(n));
        }
    });
    meter.finish();
    return true;
}

sampled_field demo_sampled_field(const demo_field &f, int32_t resolution) {
    sampled_field field = {};
    for (int a = 0; a < 3; ++a) {
        field.box_min[a] = demo_box_min;
        field.box_max[a] = demo_box_max;
        field.resolution[a] = f.grid ? demo_resolution : resolution;
    }
    field.threshold = demo_threshold;
    field.row = demo_row;
    field.normals = demo_normals;
    field.bounds = f.grid ? nullptr : demo_bounds;  // the grid's lookup is no exact field
    field.user = &f;
    return field;
}

bool demo_mesh(const mesh_settings &settings, indexed_mesh &mesh, progress &meter) {
    demo_field f;
    f.blobs = make_blobs(demo_blob_count);
    move_blobs(f.blobs, settings.script_time, settings.rise);
    f.path = best_simd_path();
    if (settings.resolution == 0) {
        f.grid = std::make_unique<field_grid>();  // 500 KB
        fill_field_grid(*f.grid, f.blobs, f.path);
    }
    const sampled_field field = demo_sampled_field(f, settings.resolution);
    if (!extract_mesh(field, settings.threads, settings.closed, mesh, meter)) return false;
    if (settings.box_millimetres > 0.0f || settings.z_up) {
        place_mesh(mesh, demo_box_max - demo_box_min, settings.box_millimetres, settings.z_up);
        // A scale can round two positions a few bits apart onto one.
        if (settings.closed && settings.box_millimetres > 0.0f)
            weld_coincident(mesh, nullptr, settings.threads);
    }
    return true;
}

namespace {

// find_boundary() for the sides whose lower vertex is one of [low, high).
mesh_boundary boundary_of(const indexed_mesh &mesh, uint32_t low, uint32_t high) {
    // Each such side filed under its lower vertex: the higher vertex, and the direction of
    // this use in the low bit.
    const auto side_count = 3 * static_cast<std::size_t>(mesh.triangles());
    const uint32_t *t = mesh.surface.triangles;
    const auto side = [t](std::size_t s, uint32_t &a, uint32_t &b) {
        a = t[s];
        b = t[s % 3 == 2 ? s - 2 : s + 1];
        return std::min(a, b);
    };
    std::vector<int64_t> first(high - low + 1, 0);
    for (std::size_t s = 0; s < side_count; ++s) {
        uint32_t a, b;
        const uint32_t lower = side(s, a, b);
        if (lower >= low && lower < high) ++first[lower - low + 1];
    }
    for (std::size_t v = 0; v + 1 < first.size(); ++v) first[v + 1] += first[v];
    std::vector<uint64_t> sides(static_cast<std::size_t>(first.back()));
    {
        std::vector<int64_t> fill(first.begin(), first.end() - 1);
        for (std::size_t s = 0; s < side_count; ++s) {
            uint32_t a, b;
            const uint32_t lower = side(s, a, b);
            if (lower < low || lower >= high) continue;
            sides[static_cast<std::size_t>(fill[lower - low]++)] =
                static_cast<uint64_t>(std::max(a, b)) << 1 | (a < b ? 1u : 0u);
        }
    }
    const float *p = mesh.surface.positions;
    auto in_a_side = [&](uint32_t a, uint32_t b) {
        for (int axis = 0; axis < 3; ++axis) {
            for (const float box_side : mesh.sides[axis]) {
                if (p[3 * a + axis] == box_side && p[3 * b + axis] == box_side) return true;
            }
        }
        return false;
    };
    mesh_boundary boundary;
    for (uint32_t v = low; v < high; ++v) {
        uint64_t *begin = sides.data() + first[v - low], *end = sides.data() + first[v - low + 1];
        std::sort(begin, end);
        for (uint64_t *run = begin; run != end;) {
            uint64_t *past = run;
            int forward = 0, backward = 0;
            for (; past != end && *past >> 1 == *run >> 1; ++past)
                ++(*past & 1 ? forward : backward);
            if (forward != 1 || backward != 1) {
                ++boundary.edges;
                if (!in_a_side(v, static_cast<uint32_t>(*run >> 1))) ++boundary.off_sides;
            }
            run = past;
        }
    }
    return boundary;
}

}  // namespace

mesh_boundary find_boundary(const indexed_mesh &mesh, int threads) {
    // The vertices cut into ranges, one a thread, each thread reading every side for its own.
    const auto vertices = static_cast<uint32_t>(mesh.vertices());
    const int ranges =
        std::max(1, std::min<int>(threads, static_cast<int>(vertices / boundary_range)));
    std::vector<mesh_boundary> found(static_cast<std::size_t>(ranges));
    in_ranges(ranges, [&](int r) {
        const auto low = static_cast<uint32_t>(uint64_t{vertices} * r / ranges);
        const auto high = static_cast<uint32_t>(uint64_t{vertices} * (r + 1) / ranges);
        found[static_cast<std::size_t>(r)] = boundary_of(mesh, low, high);
    });
    mesh_boundary boundary;
    for (std::size_t i = 0; i < found.size(); ++i) {
        boundary.edges += found[i].edges;
        boundary.off_sides += found[i].off_sides;
    }
    return boundary;
}

double signed_volume(const indexed_mesh &mesh) {
    const float *p = mesh.surface.positions;
    const uint32_t *t = mesh.surface.triangles;
    double six_volume = 0.0;
    for (int64_t i = 0; i < mesh.triangles(); ++i, t += 3) {
        const float *a = p + 3 * t[0], *b = p + 3 * t[1], *c = p + 3 * t[2];
        const double cross[3] = {double(b[1]) * c[2] - double(b[2]) * c[1],
                                 double(b[2]) * c[0] - double(b[0]) * c[2],
                                 double(b[0]) * c[1] - double(b[1]) * c[0]};
        six_volume += a[0] * cross[0] + a[1] * cross[1] + a[2] * cross[2];
    }
    return six_volume / 6.0;
}

namespace {

// The shell of every vertex, its shells numbered 0, 1, ... in the order of their lowest
// vertices: vertices that the sides of triangles join are in one shell.
std::vector<uint32_t> shell_numbers(const indexed_mesh &mesh, int64_t &count) {
    const auto vertex_count = static_cast<std::size_t>(mesh.vertices());
    std::vector<uint32_t> root(vertex_count);
    for (std::size_t v = 0; v < vertex_count; ++v) root[v] = static_cast<uint32_t>(v);
    const auto find = [&root](uint32_t v) {
        while (root[v] != v) v = root[v] = root[root[v]];
        return v;
    };
    const uint32_t *t = mesh.surface.triangles;
    for (int64_t i = 0; i < 3 * mesh.triangles(); ++i) {
        const uint32_t a = find(t[i]), b = find(t[i % 3 == 2 ? i - 2 : i + 1]);
        root[std::max(a, b)] = std::min(a, b);  // a shell's root is its lowest vertex
    }
    // Every vertex to its root, then, in the order of the vertices, each root to its shell's
    // number, which the vertices above it then read.
    for (std::size_t v = 0; v < vertex_count; ++v) root[v] = find(static_cast<uint32_t>(v));
    count = 0;
    for (std::size_t v = 0; v < vertex_count; ++v) {
        root[v] = root[v] == v ? static_cast<uint32_t>(count++) : root[root[v]];
    }
    return root;
}

}  // namespace

int64_t count_shells(const indexed_mesh &mesh) {
    int64_t count = 0;
    shell_numbers(mesh, count);
    return count;
}

int64_t keep_largest_shell(indexed_mesh &mesh) {
    int64_t count = 0;
    const std::vector<uint32_t> shell = shell_numbers(mesh, count);
    if (count < 2) return count;
    std::vector<double> area(static_cast<std::size_t>(count), 0.0);
    const float *p = mesh.surface.positions;
    const uint32_t *t = mesh.surface.triangles;
    for (int64_t i = 0; i < mesh.triangles(); ++i) {
        double n[3];
        triangle_cross(p, t + 3 * i, n);
        area[shell[t[3 * i]]] += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    const auto largest =
        static_cast<uint32_t>(std::max_element(area.begin(), area.end()) - area.begin());
    keep_triangles(mesh, [&](int64_t i) { return shell[t[3 * i]] == largest; });
    return count;
}

namespace {

// A file body assembled in blocks of a few megabytes, each written whole.
class block_writer {
public:
    block_writer(std::FILE *file, progress &meter) : file_(file), meter_(meter) {}
    // Room for `bytes` more, writing out what is held when the block is full.
    unsigned char *room(std::size_t bytes) {
        if (used_ + bytes > block_.size()) flush();
        unsigned char *out = block_.data() + used_;
        used_ += bytes;
        return out;
    }
    void item_done() { ++items_; }
    bool flush() {
        if (used_ > 0 && std::fwrite(block_.data(), 1, used_, file_) != used_) ok_ = false;
        used_ = 0;
        meter_.add(items_);
        items_ = 0;
        return ok_;
    }

private:
    std::FILE *file_;
    progress &meter_;
    std::vector<unsigned char> block_ = std::vector<unsigned char>(std::size_t{4} << 20);
    std::size_t used_ = 0;
    int64_t items_ = 0;
    bool ok_ = true;
};

// The space the positions are in, as the files' headers name it.
std::string mesh_space(const indexed_mesh &mesh) {
    std::string space =
        mesh.box_millimetres > 0.0f
            ? "millimetres, the box " + shortest_decimal(mesh.box_millimetres) + " mm"
            : "field space -1..1";
    return mesh.z_up ? space + ", z up" : space;
}

}  // namespace

int write_ply(const indexed_mesh &mesh, std::FILE *file, progress &meter) {
    const auto vertex_count = static_cast<std::size_t>(mesh.vertices());
    const auto triangle_count = static_cast<std::size_t>(mesh.triangles());
    if (std::fprintf(file,
                     "ply\n"
                     "format binary_little_endian 1.0\n"
                     "comment riv metaball surface, %s\n"
                     "element vertex %zu\n"
                     "property float x\n"
                     "property float y\n"
                     "property float z\n"
                     "property float nx\n"
                     "property float ny\n"
                     "property float nz\n"
                     "element face %zu\n"
                     "property list uchar int vertex_indices\n"
                     "end_header\n",
                     mesh_space(mesh).c_str(), vertex_count, triangle_count) < 0) {
        return -1;
    }
    block_writer out(file, meter);
    for (std::size_t v = 0; v < vertex_count; ++v) {
        unsigned char *o = out.room(24);
        for (std::size_t i = 0; i < 3; ++i) put_float(o + 4 * i, mesh.surface.positions[3 * v + i]);
        const field_vector &n = mesh.normals[v];
        put_float(o + 12, n.x);
        put_float(o + 16, n.y);
        put_float(o + 20, n.z);
        out.item_done();
    }
    for (std::size_t t = 0; t < triangle_count; ++t) {
        unsigned char *o = out.room(13);
        o[0] = 3;
        for (std::size_t i = 0; i < 3; ++i)
            put_u32(o + 1 + 4 * i, mesh.surface.triangles[3 * t + i]);
        out.item_done();
    }
    return out.flush() ? 0 : -1;
}

int write_obj(const indexed_mesh &mesh, std::FILE *file, progress &meter) {
    // Lines are counted to the meter a batch at a time.
    int64_t lines = 0;
    auto line_done = [&] {
        if (++lines % 4096 == 0) meter.add(4096);
    };
    const auto vertex_count = static_cast<std::size_t>(mesh.vertices());
    if (std::fprintf(file, "# riv metaball surface, %s: %zu vertices, %lld triangles\n",
                     mesh_space(mesh).c_str(), vertex_count,
                     static_cast<long long>(mesh.triangles())) < 0) {
        return -1;
    }
    // Nine significant digits give every float back exactly.
    const float *p = mesh.surface.positions;
    for (std::size_t v = 0; v < vertex_count; ++v, p += 3) {
        if (std::fprintf(file, "v %.9g %.9g %.9g\n", p[0], p[1], p[2]) < 0) return -1;
        line_done();
    }
    for (const field_vector &n : mesh.normals) {
        if (std::fprintf(file, "vn %.9g %.9g %.9g\n", n.x, n.y, n.z) < 0) return -1;
        line_done();
    }
    const uint32_t *t = mesh.surface.triangles;
    for (int64_t i = 0; i < mesh.triangles(); ++i, t += 3) {
        const long long a = t[0] + 1LL, b = t[1] + 1LL, c = t[2] + 1LL;
        if (std::fprintf(file, "f %lld//%lld %lld//%lld %lld//%lld\n", a, a, b, b, c, c) < 0) {
            return -1;
        }
        line_done();
    }
    return 0;
}

int write_stl(const indexed_mesh &mesh, std::FILE *file, progress &meter) {
    if (mesh.triangles() > int64_t{UINT32_MAX}) {
        errno = EOVERFLOW;
        return -1;
    }
    // The header must not begin with "solid", which would make it read as a text STL.
    unsigned char header[84];
    std::memset(header, ' ', 80);
    const std::string title = "riv metaball surface, " + mesh_space(mesh);
    std::memcpy(header, title.data(), std::min<std::size_t>(title.size(), 80));
    put_u32(header + 80, static_cast<uint32_t>(mesh.triangles()));
    if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return -1;
    block_writer out(file, meter);
    const float *p = mesh.surface.positions;
    const uint32_t *t = mesh.surface.triangles;
    for (int64_t i = 0; i < mesh.triangles(); ++i, t += 3) {
        double n[3];
        triangle_cross(p, t, n);
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        unsigned char *o = out.room(50);
        for (int k = 0; k < 3; ++k) {
            put_float(o + 4 * k, length > 0.0 ? static_cast<float>(n[k] / length) : 0.0f);
        }
        for (int k = 0; k < 3; ++k) {
            const float *q = p + 3 * t[k];
            for (int e = 0; e < 3; ++e) put_float(o + 12 + 12 * k + 4 * e, q[e]);
        }
        o[48] = o[49] = 0;
        out.item_done();
    }
    return out.flush() ? 0 : -1;
}
