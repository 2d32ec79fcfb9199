// riv_bench: what one frame costs, stage by stage, the scene beside the literal frame
// (reference/), at fixed script times with the blobs risen.
//
//   refill     update_blobs(): the blobs move, the 125,000 grid samples are refilled and the
//              polygonizer's lattice values gathered from them
//   normals    compute_surface_normals(): the normals of the frame's vertices, through a cache
//              reset for the frame
//   cpu_frame  update_surface(): the three together with the extraction, the frame's arrays
//              filled; the literal form moves, fills, walks and records every vertex with its
//              normal
//   gl_*       OpenGL in the demo's window (no swap wait): whole frames, blocky and full size,
//              and an empty frame (clear and swap); and at 2.5 s, where each millisecond of the
//              frame goes, step by step (register_gl_step_stages())
//   gl_music   the blocky frame at 2.5 s with the soundtrack playing and without, in turn, and
//              the ratio of their times (1: the music costs the frame nothing). It plays the
//              file RIV_BENCH_SOUNDTRACK, or the folder's soundtrack, into a FIFO the bench
//              drains at the music's rate, as a sound card would take it; without a soundtrack
//              the stage is left out
//   music_start  a soundtrack opened, moved to its middle and a period read there, as a start
//              or a seek does, by the clock: the bench's soundtrack, and RIV_BENCH_LONG_SOUNDTRACK
//              (a two-hour file, say) when it is set
//
// refill and normals run on each vector unit the processor has (scalar, sse2, avx2, avx512;
// "uncached" is the demo's unit without the frame's normal cache); cpu_frame runs the demo's
// own choice, "fast". At the end a table gives each form's speed-up over the literal form from
// the medians of the run, the GL frames' rate against the empty frame's, and the steps' shares.
//
// Run it from the folder that holds demoscript and sdr/ (it writes riv.ppm there, as the demo
// does), with a display for the GL stages; without one it measures the CPU stages only.
// Google Benchmark's flags apply: --benchmark_filter=refill, --benchmark_out=FILE
// --benchmark_out_format=json, ...
#include <GL/glew.h>
#include <GL/freeglut.h>
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <malloc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef RIV_BENCH_VTK
#include "bench/vtk_peer.h"
#endif
#include "audio/audio.h"
#include "files/files.h"
#include "polygonizer/vexl.h"
#include "post/post.h"
#include "reference/literal_frame.h"
#include "field/demo_settings.h"
#include "field/field_paths.h"
#include "scene/scene.h"
#include "script/script.h"
#include "shader/shader.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {
double clock_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr float script_times[] = {0.0f, 2.5f, 7.25f};
constexpr int repetitions = 25;
constexpr double min_seconds = 0.05;

std::string time_label(float t) {
    char text[16];
    std::snprintf(text, sizeof text, "%gs", static_cast<double>(t));
    return text;
}

// The bench's own timeline, which the GL stages hand to the demo (use_script()) and hold at
// their script times.
struct held_timeline {
    demo_script *script = nullptr;
    script_event *rise = nullptr;
    script_event *fade = nullptr;  // none when the timeline has no fade-in
};

// The timeline held at script time t, the blobs risen and the picture faded in: a stopped
// timeline keeps its time and values through display()'s update.
void hold_risen(held_timeline &timeline, float t) {
    demo_script *script = timeline.script;
    if (script->start_time == -1.0f) script_update(script, 0.0f);
    script_stop(script);
    timeline.rise->value = 1.0f;
    if (timeline.fade) timeline.fade->value = 1.0f;
    script->time = t;
}

// The timeline of "demoscript" made the demo's in place of the one init() loaded.
bool hand_over_timeline(held_timeline &timeline) {
    timeline.script = load_script("demoscript");
    demo_script *replaced = app.script;
    if (!timeline.script || !use_script(timeline.script)) return false;
    free_script(replaced);
    timeline.rise = eased_rise_event(timeline.script, "demoscript");
    timeline.fade = script_find_event(timeline.script, fade_event_name);
    return true;
}

// The literal frame at time t, with the blobs risen: moved, grid filled. On the heap: its grid
// is 500 KB.
std::unique_ptr<literal_frame> literal_at(float t) {
    auto frame = std::make_unique<literal_frame>();
    frame->blobs = make_blobs(demo_blob_count);
    move_blobs(frame->blobs, t, 1.0f);
    literal::fill_field_grid(frame->grid, frame->blobs);
    return frame;
}

// The literal frame's CPU work: the blobs moved, the grid filled, the walk with every vertex's
// normal recorded.
void literal_cpu_frame(literal_frame &frame, frame_record &record, float t) {
    move_blobs(frame.blobs, t, 1.0f);
    literal::fill_field_grid(frame.grid, frame.blobs);
    literal_walk(frame, record);
}

std::vector<simd_path> supported_paths() {
    std::vector<simd_path> paths;
    for (int p = 0; p < simd_path_count; ++p) {
        if (simd_path_supported(static_cast<simd_path>(p)))
            paths.push_back(static_cast<simd_path>(p));
    }
    return paths;
}

// The CPU stages are timed by the process's CPU time: they run on one thread, and on a shared
// machine the time the scheduler gives to others is none of their cost. The GL stages are
// timed by the clock, since llvmpipe's threads do part of their work.
benchmark::internal::Benchmark *configure(benchmark::internal::Benchmark *b) {
    return b->Unit(benchmark::kMillisecond)
        ->MinTime(min_seconds)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

// A GL stage. When it ends, untimed, llvmpipe finishes what the stage gave it: the last frames'
// rasterization would otherwise run on in llvmpipe's threads into whatever stage comes next
// (8 extraction threads after a run of frames went from 5.5x one thread's speed to 4.6x).
template <typename Stage> void register_gl_stage(const std::string &name, Stage stage) {
    configure(benchmark::RegisterBenchmark(name.c_str(), [stage](benchmark::State &state) {
        stage(state);
        glFinish();
    }))->UseRealTime();
}

bool timed_by_clock(const std::string &name) { return name.rfind("gl_", 0) == 0; }

// Runs a fast form on the given vector unit, and puts the demo's back.
template <typename Stage> void on_path(scene &s, simd_path path, Stage stage) {
    const simd_path demo_path = s.field_path;
    s.field_path = path;
    stage();
    s.field_path = demo_path;
}

// Every form of every stage at every time; the fast forms on each vector unit.
void register_cpu_stages(scene &s) {
    for (float t : script_times) {
        const std::string at = "/" + time_label(t);

        configure(benchmark::RegisterBenchmark(
            ("refill/literal" + at).c_str(), [t](benchmark::State &state) {
                const std::unique_ptr<literal_frame> frame = literal_at(t);
                for (auto _ : state) {
                    move_blobs(frame->blobs, t, 1.0f);
                    literal::fill_field_grid(frame->grid, frame->blobs);
                    benchmark::DoNotOptimize(frame->grid.samples[7][7][7]);
                }
            }));
        for (simd_path path : supported_paths()) {
            configure(benchmark::RegisterBenchmark(
                ("refill/" + std::string(simd_path_name(path)) + at).c_str(),
                [&s, t, path](benchmark::State &state) {
                    on_path(s, path, [&] {
                        for (auto _ : state) {
                            update_blobs(s, t, 1.0f);
                            benchmark::DoNotOptimize(scene_lattice_values(s)[777]);
                        }
                    });
                }));
        }

        configure(benchmark::RegisterBenchmark(
            ("normals/literal" + at).c_str(), [t](benchmark::State &state) {
                const std::unique_ptr<literal_frame> frame = literal_at(t);
                frame_record record;
                literal_walk(*frame, record);
                for (auto _ : state) literal_normals(frame->blobs, record);
            }));
        for (simd_path path : supported_paths()) {
            configure(benchmark::RegisterBenchmark(
                ("normals/" + std::string(simd_path_name(path)) + at).c_str(),
                [&s, t, path](benchmark::State &state) {
                    on_path(s, path, [&] {
                        update_surface(s, t, 1.0f);
                        for (auto _ : state) {
                            reset_normal_cache(s.cache);
                            compute_surface_normals(s);
                        }
                    });
                }));
        }
        // The demo's vector unit without the cache: every vertex pays its six probes.
        configure(benchmark::RegisterBenchmark(
            ("normals/uncached" + at).c_str(), [&s, t](benchmark::State &state) {
                update_surface(s, t, 1.0f);
                for (auto _ : state) {
                    field_normals(s.blobs, s.vertices.data(), s.vertices.size(), s.normals.data(),
                                  s.field_path);
                }
            }));

        configure(benchmark::RegisterBenchmark(
            ("cpu_frame/literal" + at).c_str(), [t](benchmark::State &state) {
                const std::unique_ptr<literal_frame> frame = literal_at(t);
                frame_record record;
                for (auto _ : state) literal_cpu_frame(*frame, record, t);
                state.counters["vertices"] = static_cast<double>(record.vertices.size());
            }));
        configure(benchmark::RegisterBenchmark(
            ("cpu_frame/fast" + at).c_str(), [&s, t](benchmark::State &state) {
                for (auto _ : state) update_surface(s, t, 1.0f);
                state.counters["vertices"] = static_cast<double>(s.vertices.size());
            }));
    }
}

double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The literal and the fast form of a stage one after the other in every iteration, each
// timed by this thread's CPU time: the two see the machine in the same state, so the ratio of
// a repetition holds whatever the load did meanwhile. Counters: literal and fast milliseconds
// and their ratio, per repetition (the report gives their medians).
template <typename Literal, typename Fast>
void run_paired(benchmark::State &state, Literal literal, Fast fast) {
    double literal_seconds = 0, fast_seconds = 0;
    for (auto _ : state) {
        const double start = thread_seconds();
        literal();
        const double middle = thread_seconds();
        fast();
        const double end = thread_seconds();
        literal_seconds += middle - start;
        fast_seconds += end - middle;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["literal_ms"] = literal_seconds * 1e3 / n;
    state.counters["fast_ms"] = fast_seconds * 1e3 / n;
    state.counters["speedup"] = literal_seconds / fast_seconds;
}

// Each stage's speed-up at each time, from paired runs with the demo's vector unit.
void register_paired_stages(scene &s) {
    for (float t : script_times) {
        const std::string at = "/" + time_label(t);
        configure(benchmark::RegisterBenchmark(
            ("paired/refill" + at).c_str(), [&s, t](benchmark::State &state) {
                const std::unique_ptr<literal_frame> frame = literal_at(t);
                run_paired(
                    state,
                    [&] {
                        move_blobs(frame->blobs, t, 1.0f);
                        literal::fill_field_grid(frame->grid, frame->blobs);
                    },
                    [&s, t] { update_blobs(s, t, 1.0f); });
            }));
        configure(benchmark::RegisterBenchmark(
            ("paired/normals" + at).c_str(), [&s, t](benchmark::State &state) {
                const std::unique_ptr<literal_frame> frame = literal_at(t);
                frame_record plain;
                literal_walk(*frame, plain);
                update_surface(s, t, 1.0f);
                run_paired(
                    state, [&] { literal_normals(frame->blobs, plain); },
                    [&s] {
                        reset_normal_cache(s.cache);
                        compute_surface_normals(s);
                    });
            }));
        configure(benchmark::RegisterBenchmark(
            ("paired/cpu_frame" + at).c_str(), [&s, t](benchmark::State &state) {
                const std::unique_ptr<literal_frame> frame = literal_at(t);
                frame_record plain;
                run_paired(
                    state, [&] { literal_cpu_frame(*frame, plain, t); },
                    [&s, t] { update_surface(s, t, 1.0f); });
            }));
    }
}

// The surface settings of the demo's walk, and its field at the walk's own lattice points:
// what the walk's eval_func returns there, as the sampled extraction takes it.
struct demo_samples {
    vexl_surface surface = {};
    std::vector<float> values;
};

demo_samples sample_demo_field(const literal_frame &frame) {
    demo_samples d;
    for (int axis = 0; axis < 3; ++axis) {
        d.surface.box_min[axis] = demo_box_min;
        d.surface.box_max[axis] = demo_box_max;
        d.surface.resolution[axis] = demo_resolution;
    }
    d.surface.threshold = demo_threshold;
    float at[demo_resolution];
    vexl_lattice_axis(&d.surface, 0, at);
    for (const float x : at) {
        for (const float y : at) {
            for (const float z : at)
                d.values.push_back(literal::lookup_field_grid(frame.grid, x, y, z));
        }
    }
    return d;
}

// The extraction of the demo's surface from its samples: the stream and the indexed mesh
// beside the literal walk, and VTK's marching cubes on the same samples when it is built in.
void register_extraction_stages() {
#ifdef RIV_BENCH_VTK
    std::printf("VTK peer: SMP back end %s\n", vtk_peer::smp_backend());
#else
    std::printf("VTK peer: not built (libvtk9-dev not found): its stages are skipped\n");
#endif
    for (float t : script_times) {
        const std::string at = "/" + time_label(t);
        const std::shared_ptr<literal_frame> frame = literal_at(t);
        const auto samples = std::make_shared<demo_samples>(sample_demo_field(*frame));
        const vexl_surface *s = &samples->surface;
        const float *values = samples->values.data();
        const int64_t length = vexl_polygonize_samples(s, values, nullptr, 0);
        const auto stream =
            std::make_shared<std::vector<float>>(static_cast<std::size_t>(3 * length));
        const auto extract = [=] { vexl_polygonize_samples(s, values, stream->data(), length); };

        configure(benchmark::RegisterBenchmark(
            ("extract/literal" + at).c_str(), [frame](benchmark::State &state) {
                frame_record record;
                record.emit_normals = false;
                for (auto _ : state) literal_walk(*frame, record);
                state.counters["triangles"] = static_cast<double>(record.vertices.size() / 3);
            }));
        configure(benchmark::RegisterBenchmark(
            ("extract/sampled" + at).c_str(), [samples, extract, length](benchmark::State &state) {
                for (auto _ : state) extract();
                state.counters["triangles"] = static_cast<double>(length / 3);
            }));
        configure(benchmark::RegisterBenchmark(
            ("extract/mesh" + at).c_str(), [samples, s, values](benchmark::State &state) {
                vexl_mesh mesh = {};
                for (auto _ : state) vexl_mesh_samples(s, values, &mesh);
                state.counters["triangles"] = static_cast<double>(mesh.triangle_count);
                state.counters["vertices"] = static_cast<double>(mesh.vertex_count);
                vexl_mesh_release(&mesh);
            }));
        configure(benchmark::RegisterBenchmark(
            ("paired/extract" + at).c_str(), [frame, samples, extract](benchmark::State &state) {
                frame_record record;
                record.emit_normals = false;
                run_paired(
                    state, [&] { literal_walk(*frame, record); }, extract);
            }));
#ifdef RIV_BENCH_VTK
        const auto peer = std::make_shared<vtk_peer>(*s, values);
        const int64_t flying = peer->flying_edges(1);
        const int64_t marching = peer->marching_cubes();
        std::printf(
            "triangles at %s: sampled %lld, vtkFlyingEdges3D %lld, vtkMarchingCubes %lld%s\n",
            at.c_str() + 1, static_cast<long long>(length / 3), static_cast<long long>(flying),
            static_cast<long long>(marching),
            flying == length / 3 && marching == length / 3 ? "" : "  (COUNTS DIFFER)");
        configure(benchmark::RegisterBenchmark(
            ("extract/vtk_flying_edges_1" + at).c_str(), [samples, peer](benchmark::State &state) {
                for (auto _ : state) benchmark::DoNotOptimize(peer->flying_edges(1));
            }));
        configure(benchmark::RegisterBenchmark(
            ("extract/vtk_marching_cubes" + at).c_str(), [samples, peer](benchmark::State &state) {
                for (auto _ : state) benchmark::DoNotOptimize(peer->marching_cubes());
            }));
        // The peer in the literal form's place: the ratio is the sampled extraction's lead.
        configure(
            benchmark::RegisterBenchmark(("paired/extract_over_vtk_flying_edges_1" + at).c_str(),
                                         [samples, peer, extract](benchmark::State &state) {
                                             run_paired(
                                                 state, [&] { peer->flying_edges(1); }, extract);
                                         }));
#endif
    }
}

// The demo's exact field on an n^3 lattice over its box, at the walk's running sums, sampled
// on every CPU allowed: the grids riv-mesh extracts with --resolution.
std::shared_ptr<demo_samples> sample_exact_field(const blob_list &blobs, int n) {
    auto d = std::make_shared<demo_samples>();
    for (int axis = 0; axis < 3; ++axis) {
        d->surface.box_min[axis] = demo_box_min;
        d->surface.box_max[axis] = demo_box_max;
        d->surface.resolution[axis] = n;
    }
    d->surface.threshold = demo_threshold;
    std::vector<float> at(static_cast<std::size_t>(n));
    vexl_lattice_axis(&d->surface, 0, at.data());
    const std::size_t plane = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    d->values.resize(plane * static_cast<std::size_t>(n));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < vexl_cpus_allowed(); ++t) {
        pool.emplace_back([&] {
            for (int i = next++; i < n; i = next++) {
                float *out = d->values.data() + plane * static_cast<std::size_t>(i);
                for (int j = 0; j < n; ++j) {
                    for (int k = 0; k < n; ++k) *out++ = eval_field(blobs, at[i], at[j], at[k]);
                }
            }
        });
    }
    for (std::thread &t : pool) t.join();
    return d;
}

// Between the scale stages' calls, untimed: the memory the call freed goes back to the kernel,
// so that the next call meets the heap a process making one mesh meets (riv-mesh), not
// whatever the calls before left in malloc's arenas, which moved one thread's time by 2x.
void as_a_new_process(benchmark::State &state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
}

// One scale stage: `extract` makes its form's mesh of `cells` cells on `threads` threads and
// gives the triangle count. Counter ns_per_cell: CPU time per cell for one thread, real time
// per cell for more.
template <typename Extract>
void register_scale_stage(const std::string &name, int threads, double cells, int repeats,
                          Extract extract) {
    auto *b = benchmark::RegisterBenchmark(name.c_str(), [extract, cells](benchmark::State &state) {
        int64_t triangles = 0;
        for (auto _ : state) {
            triangles = extract();
            as_a_new_process(state);
        }
        state.counters["triangles"] = static_cast<double>(triangles);
        state.counters["ns_per_cell"] =
            benchmark::Counter(cells * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
    });
    b->Unit(benchmark::kMillisecond)->Repetitions(repeats)->ReportAggregatesOnly(true);
    if (threads > 1) b->UseRealTime();
}

// A new mesh of `surface` from `values` on `threads` threads, as riv-mesh makes one: its arrays
// grown and first touched within the call, on one thread as on many; the call's own threads
// without a pool. Gives the triangle count.
int64_t new_mesh(const vexl_surface &surface, const float *values, int threads, vexl_pool *pool) {
    vexl_samples how = {};
    how.values = values;
    how.threads = threads;
    how.pool = pool;
    vexl_mesh mesh = {};
    vexl_extract_mesh(&surface, &how, &mesh);
    const int64_t triangles = mesh.triangle_count;
    vexl_mesh_release(&mesh);
    return triangles;
}

int64_t new_mesh(const demo_samples &samples, int threads, vexl_pool *pool) {
    return new_mesh(samples.surface, samples.values.data(), threads, pool);
}

// The lattice read on `threads` of the pool's threads and nothing else done, runs of x-planes
// taken in turn as the threaded walk takes its parts: the memory's speed, the bound of any
// extraction from samples in memory.
unsigned read_samples(const demo_samples &samples, int threads, vexl_pool *pool) {
    struct reading {
        const unsigned char *bytes;
        int64_t plane_bytes;
        int64_t planes;
        int64_t run;
        std::atomic<int64_t> next{0};
        std::atomic<unsigned> seen{0};
    } r;
    const int32_t *n = samples.surface.resolution;
    r.bytes = reinterpret_cast<const unsigned char *>(samples.values.data());
    r.plane_bytes = int64_t{n[1]} * n[2] * int64_t{sizeof(float)};
    r.planes = n[0];
    r.run = std::max<int64_t>(1, r.planes / (8 * int64_t{threads}));
    vexl_pool_run(
        pool, threads,
        [](void *user, int32_t) {
            reading &at = *static_cast<reading *>(user);
            // Four 16-byte loads at a time into four sums: as fast as the memory gives them.
            __m128i sum[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                              _mm_setzero_si128()};
            unsigned char rest = 0;
            for (int64_t first = at.next.fetch_add(at.run); first < at.planes;
                 first = at.next.fetch_add(at.run)) {
                const unsigned char *w = at.bytes + first * at.plane_bytes;
                const unsigned char *end =
                    at.bytes + std::min(first + at.run, at.planes) * at.plane_bytes;
                for (; end - w >= 64; w += 64) {
                    for (int i = 0; i < 4; ++i) {
                        sum[i] = _mm_xor_si128(
                            sum[i], _mm_loadu_si128(reinterpret_cast<const __m128i *>(w) + i));
                    }
                }
                for (; w != end; ++w) rest ^= *w;
            }
            const __m128i all =
                _mm_xor_si128(_mm_xor_si128(sum[0], sum[1]), _mm_xor_si128(sum[2], sum[3]));
            at.seen ^= static_cast<unsigned>(_mm_cvtsi128_si32(all)) ^ rest;
        },
        &r);
    return r.seen;
}

// A new mesh of slabs [first, end) alone, on the calling thread, as a lattice of its own.
int64_t slab_mesh(const demo_samples &samples, int64_t first, int64_t end) {
    vexl_surface slice = samples.surface;
    const float size = vexl_cell_size(&samples.surface, 0);
    slice.resolution[0] = static_cast<int32_t>(end - first + 1);
    slice.box_min[0] = samples.surface.box_min[0] + size * static_cast<float>(first);
    slice.box_max[0] = slice.box_min[0] + size * static_cast<float>(end - first + 1);
    const int64_t plane = int64_t{samples.surface.resolution[1]} * samples.surface.resolution[2];
    return new_mesh(slice, samples.values.data() + first * plane, 1, nullptr);
}

// Where `threads` walks, a run of slabs each, cut the lattice so that each costs the same:
// each slab's own one-thread time (the best of three) summed in order. threads + 1 bounds.
std::vector<int64_t> equal_cost_cuts(const demo_samples &samples, int threads) {
    const int64_t slabs = samples.surface.resolution[0] - 1;
    std::vector<double> cost(static_cast<std::size_t>(slabs), HUGE_VAL);
    for (int round = 0; round < 3; ++round) {
        for (int64_t i = 0; i < slabs; ++i) {
            const double start = clock_seconds();
            slab_mesh(samples, i, i + 1);
            double &c = cost[static_cast<std::size_t>(i)];
            c = std::min(c, clock_seconds() - start);
        }
    }
    double total = 0;
    for (const double c : cost) total += c;
    std::vector<int64_t> cuts = {0};
    double sum = 0;
    for (int64_t i = 0; i < slabs && static_cast<int>(cuts.size()) < threads; ++i) {
        sum += cost[static_cast<std::size_t>(i)];
        if (sum >= total * static_cast<double>(cuts.size()) / threads) cuts.push_back(i + 1);
    }
    while (static_cast<int>(cuts.size()) <= threads) cuts.push_back(slabs);
    cuts.back() = slabs;
    return cuts;
}

// The walk split with nothing shared: one one-thread call on each run of slabs between `cuts`,
// all at once on the pool's threads. Its time is the bound any split of the walk into parts
// meets on this machine, balanced as well as measured costs allow.
void split_meshes(const demo_samples &samples, const std::vector<int64_t> &cuts, vexl_pool *pool) {
    struct split {
        const demo_samples &samples;
        const std::vector<int64_t> &cuts;
    } job{samples, cuts};
    vexl_pool_run(
        pool, static_cast<int32_t>(cuts.size() - 1),
        [](void *user, int32_t w) {
            const split &at = *static_cast<const split *>(user);
            benchmark::DoNotOptimize(slab_mesh(at.samples, at.cuts[static_cast<std::size_t>(w)],
                                               at.cuts[static_cast<std::size_t>(w) + 1]));
        },
        &job);
}

// The threads in turn, at every grid and every thread count up to the CPUs allowed: in each
// iteration, one after the other, timed by the clock, a new mesh on one thread, on `threads`
// of the call's own threads and of a pool kept across calls, the walk split on as many of the
// pool's threads with nothing shared (split_meshes()), the lattice read on as many, and `peer`
// (vtkFlyingEdges3D, when built) on as many. Counters: each one's milliseconds and the ratios,
// per repetition (the report gives their medians).
void register_turn_stage(const std::string &name, const std::shared_ptr<demo_samples> &samples,
                         int threads, int repeats, const std::shared_ptr<vexl_pool> &pool,
                         const std::function<void(int)> &peer) {
    const auto cuts = std::make_shared<std::vector<int64_t>>();
    auto *b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
        if (cuts->empty()) *cuts = equal_cost_cuts(*samples, threads);
        double one = 0, own = 0, pooled = 0, split = 0, read = 0, vtk = 0;
        int turn = 0;
        // Each call meets the heap as a new process would (as_a_new_process()).
        const auto timed = [](const std::function<void()> &work) {
            malloc_trim(0);
            const double start = clock_seconds();
            work();
            return clock_seconds() - start;
        };
        for (auto _ : state) {
            // The peer first: its back end's threads spin a while after its call, and the
            // pause lets them settle before the next call, which they would slow.
            if (peer) {
                vtk += timed([&] { peer(threads); });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The others in an order that turns from iteration to iteration, so that none is
            // always the first after the pause.
            for (int form = 0; form < 5; ++form) {
                switch ((form + turn) % 5) {
                case 0:
                    one += timed([&] { new_mesh(*samples, 1, nullptr); });
                    break;
                case 1:
                    own += timed([&] { new_mesh(*samples, threads, nullptr); });
                    break;
                case 2:
                    pooled += timed([&] { new_mesh(*samples, threads, pool.get()); });
                    break;
                case 3:
                    split += timed([&] { split_meshes(*samples, *cuts, pool.get()); });
                    break;
                default:
                    read += timed([&] {
                        benchmark::DoNotOptimize(read_samples(*samples, threads, pool.get()));
                    });
                }
            }
            ++turn;
        }
        const double k = 1e3 / static_cast<double>(state.iterations());
        state.counters["one_ms"] = one * k;
        state.counters["own_ms"] = own * k;
        state.counters["pool_ms"] = pooled * k;
        state.counters["read_ms"] = read * k;
        state.counters["split_ms"] = split * k;
        state.counters["split_speedup"] = one / split;
        state.counters["pool_over_split"] = pooled / split;
        state.counters["own_speedup"] = one / own;
        state.counters["pool_speedup"] = one / pooled;
        state.counters["pool_over_read"] = pooled / read;
        if (vtk > 0) {
            state.counters["vtk_ms"] = vtk * k;
            state.counters["vtk_over_own"] = vtk / own;
            state.counters["vtk_over_pool"] = vtk / pooled;
        }
    });
    b->Unit(benchmark::kMillisecond)
        ->MinTime(min_seconds)
        ->Repetitions(repeats)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

// Extraction per cell as the grid grows: the indexed mesh of the demo's exact field at 2.5 s on
// one thread and on every CPU allowed (at 400^3 also on 2, 4 and 8), beside vtkFlyingEdges3D on
// one thread and on every CPU allowed; and the threads in turn (register_turn_stage()).
void register_scale_stages() {
    const int cores = vexl_cpus_allowed();
    blob_list blobs = make_blobs(demo_blob_count);
    move_blobs(blobs, 2.5f, 1.0f);
    const std::shared_ptr<vexl_pool> pool(vexl_pool_create(cores), vexl_pool_destroy);
    for (int n : {50, 64, 100, 200, 400}) {
        const auto samples = sample_exact_field(blobs, n);
        const double cells = std::pow(n - 1.0, 3.0);
        const std::string at = "/" + std::to_string(n);
        const int repeats = n >= 400 ? 5 : 10;
        // At the largest grid also 2, 4 and 8 threads, for the scaling up to every CPU allowed.
        std::vector<int> thread_counts = {1};
        if (n == 400) {
            for (int t : {2, 4, 8}) {
                if (t < cores) thread_counts.push_back(t);
            }
        }
        if (cores > 1) thread_counts.push_back(cores);
        for (int threads : thread_counts) {
            const std::string form =
                threads == cores && cores > 1 ? "mesh_all" : "mesh_" + std::to_string(threads);
            register_scale_stage("scale/" + form + at, threads, cells, repeats, [samples, threads] {
                return new_mesh(*samples, threads, nullptr);
            });
        }
        std::function<void(int)> peer_run;
#ifdef RIV_BENCH_VTK
        const auto peer = std::make_shared<vtk_peer>(samples->surface, samples->values.data());
        peer_run = [peer](int threads) { peer->flying_edges(threads); };
        for (int threads : {1, cores}) {
            const std::string form = threads == 1 ? "vtk_flying_edges_1" : "vtk_flying_edges_all";
            register_scale_stage("scale/" + form + at, threads, cells, repeats,
                                 [peer, threads] { return peer->flying_edges(threads); });
        }
#endif
        for (int threads = 1; threads <= cores; ++threads) {
            register_turn_stage("turn/" + std::to_string(threads) + at, samples, threads, repeats,
                                pool, peer_run);
        }
    }
}

// The frame's steps as the demo runs them: draw_frame()'s, then the swap.
constexpr int timed_step_count = frame_step_count + 1;

const char *timed_step_name(int step) {
    return step < frame_step_count ? frame_steps[step].name : "swap";
}

void run_timed_step(int step) {
    if (step < frame_step_count) {
        frame_steps[step].run();
    } else {
        glutSwapBuffers();
    }
}

std::string frame_size_name(bool blocky) { return blocky ? "blocky" : "full"; }

// Where the frame's milliseconds go, at 2.5 s, in two views that each add up to the frame:
//   gl_through/SIZE/K   the frame's own calls up to and including step K, then glFinish():
//                       the difference from step K-1's figure is what step K adds to the
//                       frame, its share of llvmpipe's threads' work included (a step's drawing
//                       is waited for by the step that draws it)
//   gl_steps/SIZE       the whole frame as it runs, the clock read after each step (counters
//                       ms_<step>): the main thread's time in each, the waits for llvmpipe's
//                       threads where the frame waits for them (reading the render target,
//                       the swap)
void register_gl_step_stages(held_timeline &timeline) {
    for (const bool blocky : {true, false}) {
        const std::string size = frame_size_name(blocky);
        for (int last = 0; last < timed_step_count; ++last) {
            const std::string name =
                "gl_through/" + size + "/" + std::to_string(last) + "_" + timed_step_name(last);
            register_gl_stage(name, [&timeline, blocky, last](benchmark::State &state) {
                use_blocky(blocky);
                hold_risen(timeline, 2.5f);
                for (auto _ : state) {
                    for (int step = 0; step <= last; ++step) run_timed_step(step);
                    glFinish();
                }
                glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
                glUseProgram(0);
                use_blocky(true);
            });
        }
        register_gl_stage("gl_steps/" + size, [&timeline, blocky](benchmark::State &state) {
            use_blocky(blocky);
            hold_risen(timeline, 2.5f);
            double seconds[timed_step_count] = {};
            for (auto _ : state) {
                double before = clock_seconds();
                for (int step = 0; step < timed_step_count; ++step) {
                    run_timed_step(step);
                    const double after = clock_seconds();
                    seconds[step] += after - before;
                    before = after;
                }
            }
            const double n = static_cast<double>(state.iterations());
            for (int step = 0; step < timed_step_count; ++step) {
                state.counters[std::string("ms_") + timed_step_name(step)] =
                    seconds[step] * 1e3 / n;
            }
            use_blocky(true);
        });
    }
}

// A sound device that takes the music at its rate: ALSA's file plugin writing into a FIFO that
// a thread of the bench drains, a tenth of a second at a time.
struct paced_device {
    std::string folder;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread drain;
};

bool start_paced_device(paced_device &device, int rate) {
    char folder[] = "/tmp/riv-bench-sound-XXXXXX";
    if (!mkdtemp(folder)) return false;
    device.folder = folder;
    const std::string fifo = device.folder + "/device";
    const std::string config = device.folder + "/asound.conf";
    std::FILE *f = std::fopen(config.c_str(), "w");
    if (mkfifo(fifo.c_str(), 0600) != 0 || !f) return false;
    std::fprintf(f,
                 "pcm.!default { type file slave.pcm \"null\" file \"%s\" format \"raw\" }\n"
                 "pcm.null { type null }\n",
                 fifo.c_str());
    std::fclose(f);
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    device.fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (device.fd < 0) return false;
    fcntl(device.fd, F_SETPIPE_SZ, 4096);
    device.drain = std::thread([&device, rate] {
        std::vector<char> tenth(static_cast<std::size_t>(rate / 10 * 4));
        const double begin = clock_seconds();
        double drained = 0;
        while (!device.stop.load()) {
            if (drained < (clock_seconds() - begin) * rate * 4) {
                const ssize_t got = read(device.fd, tenth.data(), tenth.size());
                if (got > 0) {
                    drained += static_cast<double>(got);
                    continue;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    return true;
}

void stop_paced_device(paced_device &device) {
    if (device.folder.empty()) return;
    device.stop = true;
    if (device.drain.joinable()) device.drain.join();
    if (device.fd >= 0) close(device.fd);
    std::remove((device.folder + "/device").c_str());
    std::remove((device.folder + "/asound.conf").c_str());
    rmdir(device.folder.c_str());
}

// The frame with the music and without, one after the other in every iteration; the music
// starts again at each repetition, so that it plays throughout however the stages interleave.
void register_music_stage(held_timeline &timeline, music *m) {
    register_gl_stage("gl_music/blocky/2.5s", [&timeline, m](benchmark::State &state) {
        hold_risen(timeline, 2.5f);
        music_play(m, 0.0);
        double silent = 0, playing = 0;
        for (auto _ : state) {
            const double start = clock_seconds();
            app.music = nullptr;
            display();
            const double middle = clock_seconds();
            app.music = m;
            display();
            silent += middle - start;
            playing += clock_seconds() - middle;
        }
        app.music = nullptr;
        const double n = static_cast<double>(state.iterations());
        state.counters["silent_ms"] = silent * 1e3 / n;
        state.counters["music_ms"] = playing * 1e3 / n;
        state.counters["music_ratio"] = silent / playing;
    });
}

void register_music_start_stage(const std::string &name, const std::string &path) {
    const std::string stage = "music_start/" + name;
    configure(benchmark::RegisterBenchmark(stage.c_str(), [path](benchmark::State &state) {
        std::vector<int16_t> period(2 * 1024);
        for (auto _ : state) {
            soundtrack *track = open_soundtrack(path.c_str());
            if (!track) {
                state.SkipWithError("the soundtrack cannot be opened");
                break;
            }
            seek_soundtrack(track, std::max<int64_t>(soundtrack_frames(track) / 2, 0));
            benchmark::DoNotOptimize(read_soundtrack(track, period.data(), 1024));
            close_soundtrack(track);
        }
    }))->UseRealTime();
}

void register_gl_stages(held_timeline &timeline) {
    // No swap wait: the frames follow each other as fast as they can be drawn.
    register_gl_stage("gl_empty", [](benchmark::State &state) {
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        for (auto _ : state) {
            glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            glutSwapBuffers();
        }
    });
    for (float t : script_times) {
        const std::string at = "/" + time_label(t);
        for (const bool blocky : {true, false}) {
            const std::string name = std::string(blocky ? "gl_frame/blocky" : "gl_frame/full") + at;
            register_gl_stage(name, [&timeline, t, blocky](benchmark::State &state) {
                use_blocky(blocky);
                hold_risen(timeline, t);
                for (auto _ : state) display();
                use_blocky(true);
            });
        }
    }

    register_gl_step_stages(timeline);
}

// The console report, keeping each benchmark's median real time for the table at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const std::string &name = run.run_name.function_name;
                medians[name] =
                    timed_by_clock(name) ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
                const auto speedup = run.counters.find("speedup");
                if (speedup != run.counters.end()) paired[name] = speedup->second.value;
                const auto with_music = run.counters.find("music_ratio");
                if (with_music != run.counters.end()) music_ratio = with_music->second.value;
                const auto per_cell = run.counters.find("ns_per_cell");
                if (per_cell != run.counters.end()) ns_per_cell[name] = per_cell->second.value;
                for (const auto &[counter, value] : run.counters) {
                    if (counter.rfind("ms_", 0) == 0)
                        step_ms[name][counter.substr(3)] = value.value;
                    if (name.rfind("turn/", 0) == 0) turn[name][counter] = value.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf(
            "\nSpeed-up of the demo's form over the literal one, literal and fast run in "
            "turn (median of the repetitions' ratios):\n");
        for (const auto &[name, ratio] : paired)
            std::printf("  %-28s %7.2fx\n", name.c_str(), ratio);
        std::printf("\nSpeed-up over the literal form (median CPU times, this run):\n");
        for (const auto &[name, ms] : medians) {
            const size_t first = name.find('/');
            const size_t last = name.rfind('/');
            if (first == std::string::npos || first == last) continue;
            const std::string stage = name.substr(0, first);
            const std::string form = name.substr(first + 1, last - first - 1);
            const std::string at = name.substr(last);
            const auto literal = medians.find(stage + "/literal" + at);
            if (stage == "paired" || form == "literal" || literal == medians.end()) continue;
            std::printf("  %-28s %9.3f ms  %7.2fx\n", name.c_str(), ms, literal->second / ms);
        }
        print_scale();
        print_turns();
        if (music_ratio > 0) {
            std::printf(
                "\nThe blocky frame without the music against with it playing, in turn "
                "(median ratio of the times): %.3f\n",
                music_ratio);
        }
        const auto empty = medians.find("gl_empty");
        if (empty == medians.end()) return;
        std::printf("\nFrame rate against the empty frame's (median real times; empty %.3f ms):\n",
                    empty->second);
        for (const auto &[name, ms] : medians) {
            if (name.rfind("gl_frame/", 0) != 0) continue;
            std::printf("  %-28s %9.3f ms  %7.3f\n", name.c_str(), ms, empty->second / ms);
        }
        for (const bool blocky : {true, false}) print_steps(frame_size_name(blocky));
    }

    // Each step's share of the frame in both views (gl_through, gl_steps), in the frame's order.
    void print_steps(const std::string &size) const {
        const auto in_frame = step_ms.find("gl_steps/" + size);
        if (in_frame == step_ms.end()) return;
        std::printf(
            "\nThe %s frame at 2.5 s step by step (ms, medians): what each step adds "
            "through it and waited for; the main thread's time in it in the frame\n",
            size.c_str());
        double previous = 0, through_total = 0, frame_total = 0;
        for (int step = 0; step < timed_step_count; ++step) {
            const std::string name = timed_step_name(step);
            const auto through =
                medians.find("gl_through/" + size + "/" + std::to_string(step) + "_" + name);
            const auto mine = in_frame->second.find(name);
            if (through == medians.end() || mine == in_frame->second.end()) return;
            std::printf("  %-22s %9.3f %9.3f\n", name.c_str(), through->second - previous,
                        mine->second);
            through_total = through->second;
            frame_total += mine->second;
            previous = through->second;
        }
        std::printf("  %-22s %9.3f %9.3f   (gl_steps/%s %.3f)\n", "whole frame", through_total,
                    frame_total, size.c_str(), medians.at("gl_steps/" + size));
    }

private:
    // The scale stages as a table, grids down, forms across, and at the largest grid each
    // thread count's speed against one thread's and the peer's.
    void print_scale() const {
        std::map<int, std::map<std::string, double>> grids;  // n -> form -> ns per cell
        std::vector<std::string> forms;
        for (const auto &[name, ns] : ns_per_cell) {
            const size_t first = name.find('/');
            const size_t last = name.rfind('/');
            if (name.rfind("scale/", 0) != 0 || first == last) continue;
            const std::string form = name.substr(first + 1, last - first - 1);
            grids[std::stoi(name.substr(last + 1))][form] = ns;
            if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
        }
        if (grids.empty()) return;
        std::sort(forms.begin(), forms.end(), [](const std::string &a, const std::string &b) {
            const bool a_peer = a.rfind("vtk", 0) == 0;
            const bool b_peer = b.rfind("vtk", 0) == 0;
            if (a_peer != b_peer) return b_peer;
            const bool a_all = a.size() >= 4 && a.compare(a.size() - 4, 4, "_all") == 0;
            const bool b_all = b.size() >= 4 && b.compare(b.size() - 4, 4, "_all") == 0;
            if (a_all != b_all) return b_all;
            return std::atoi(a.c_str() + a.rfind('_') + 1) <
                   std::atoi(b.c_str() + b.rfind('_') + 1);
        });
        std::printf(
            "\nExtraction per cell as the grid grows (median ns per cell; CPU time on one "
            "thread, real time on more; all: the %d CPUs it may run on):\n  %-6s",
            vexl_cpus_allowed(), "grid");
        for (const std::string &form : forms) std::printf(" %20s", form.c_str());
        std::printf("   vtk over vexl: 1 thread, all\n");
        for (const auto &[n, row] : grids) {
            std::printf("  %-6d", n);
            for (const std::string &form : forms) {
                const auto cell = row.find(form);
                if (cell == row.end()) std::printf(" %20s", "");
                else std::printf(" %20.3f", cell->second);
            }
            for (const char *threads : {"1", "all"}) {
                const auto ours = row.find(std::string("mesh_") + threads);
                const auto peer = row.find(std::string("vtk_flying_edges_") + threads);
                if (ours != row.end() && peer != row.end())
                    std::printf("  %6.2fx", peer->second / ours->second);
            }
            std::printf("\n");
        }
        const auto &[largest, row] = *grids.rbegin();
        const auto one = row.find("mesh_1");
        if (one == row.end()) return;
        std::printf("  at %d^3, against one thread:", largest);
        for (const auto &[form, ns] : row) {
            if (form.rfind("mesh_", 0) == 0 && form != "mesh_1")
                std::printf("  %s %.2fx", form.c_str(), one->second / ns);
        }
        std::printf("\n");
    }

    // The turn stages by grid and thread count: the times, each thread count's speed against
    // one thread's with the call's own threads and with the pool's, the pool's time against
    // the bare read of the lattice, and the peer's time against vexl's.
    void print_turns() const {
        std::map<int, std::map<int, const std::map<std::string, double> *>>
            grids;  // n -> threads -> counters
        for (const auto &[name, counters] : turn) {
            const size_t last = name.rfind('/');
            grids[std::stoi(name.substr(last + 1))][std::stoi(name.substr(5, last - 5))] =
                &counters;
        }
        if (grids.empty()) return;
        std::printf(
            "\nThreads in turn (median of the repetitions, each iteration a new mesh on one thread, on the "
            "call's own threads, on a pool's, split with nothing shared on the pool's, the lattice "
            "read on the pool's, VTK; by the clock):\n"
            "  %-6s %7s %9s %9s %9s %9s %9s %9s %9s %9s %9s %10s %10s %9s %9s\n",
            "grid", "threads", "one ms", "own ms", "pool ms", "split ms", "read ms", "vtk ms",
            "own x", "pool x", "split x", "pool/split", "pool/read", "vtk/own", "vtk/pool");
        const auto get = [](const std::map<std::string, double> &c, const char *key) {
            const auto found = c.find(key);
            return found == c.end() ? 0.0 : found->second;
        };
        for (const auto &[n, rows] : grids) {
            for (const auto &[threads, c] : rows) {
                std::printf(
                    "  %-6d %7d %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %8.2fx %8.2fx %8.2fx "
                    "%9.2fx %9.2fx %8.2fx %8.2fx\n",
                    n, threads, get(*c, "one_ms"), get(*c, "own_ms"), get(*c, "pool_ms"),
                    get(*c, "split_ms"), get(*c, "read_ms"), get(*c, "vtk_ms"),
                    get(*c, "own_speedup"), get(*c, "pool_speedup"), get(*c, "split_speedup"),
                    get(*c, "pool_over_split"), get(*c, "pool_over_read"), get(*c, "vtk_over_own"),
                    get(*c, "vtk_over_pool"));
            }
        }
    }

    std::map<std::string, double> medians;
    std::map<std::string, std::map<std::string, double>> turn;
    std::map<std::string, double> paired;
    std::map<std::string, double> ns_per_cell;
    double music_ratio = 0;
    std::map<std::string, std::map<std::string, double>> step_ms;
};

bool display_answers() {
    const char *display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace

int main(int argc, char **argv) {
    start_process_io();
    // The machine's load drifts while the stages run: interleaving the repetitions of all the
    // benchmarks at random keeps the ratios of one run fair. The flag still overrides this.
    setenv("BENCHMARK_ENABLE_RANDOM_INTERLEAVING", "true", 0);
    benchmark::Initialize(&argc, argv);
    const bool with_gl = display_answers();
    held_timeline timeline;
    if (with_gl) {
        if (!start_glut(&argc, argv, 1024, 768) || !open_window("ZAT RIV compo entry by Velmora") ||
            !init() || !hand_over_timeline(timeline)) {
            return 1;
        }
    } else {
        std::fprintf(stderr, "DISPLAY is not set: measuring the CPU stages only\n");
    }
    // The CPU stages' own scene, moved with the rise at 1 (the GL stages draw the demo's). On
    // the heap: its grid is 500 KB.
    const std::unique_ptr<scene> cpu_scene = std::make_unique<scene>();
    if (!init_scene(*cpu_scene)) return 1;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("vector unit of the demo: %s\n", simd_path_name(cpu_scene->field_path));
    benchmark::AddCustomContext("vector_unit", simd_path_name(cpu_scene->field_path));

    register_cpu_stages(*cpu_scene);
    register_paired_stages(*cpu_scene);
    register_extraction_stages();
    register_scale_stages();
    if (with_gl) register_gl_stages(timeline);
    paced_device device;
    music *m = nullptr;
    const char *soundtrack_path = std::getenv("RIV_BENCH_SOUNDTRACK");
    if (!soundtrack_path) soundtrack_path = find_soundtrack();
    if (const char *long_path = std::getenv("RIV_BENCH_LONG_SOUNDTRACK")) {
        register_music_start_stage("long", long_path);
    }
    if (!soundtrack_path) {
        std::printf(
            "no soundtrack (RIV_BENCH_SOUNDTRACK, or soundtrack.ogg here: "
            "scripts/make-soundtrack.sh makes one): no gl_music or "
            "music_start/soundtrack stage\n");
    } else {
        register_music_start_stage("soundtrack", soundtrack_path);
    }
    if (with_gl && soundtrack_path) {
        soundtrack *track = open_soundtrack(soundtrack_path);
        if (!track || !start_paced_device(device, soundtrack_rate(track))) return 1;
        m = start_music(track);
        if (!m) return 1;
        register_music_stage(timeline, m);
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    // Stopped while the device still drains, so that the player's last write returns.
    stop_music(m);
    stop_paced_device(device);
    benchmark::Shutdown();
    free_scene(*cpu_scene);
    return 0;
}
