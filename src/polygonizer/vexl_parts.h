// The sampled extraction's calls: their checks, their one message, the output arrays'
// growth, and the threads of a threaded call with the one skeleton both outputs share.
//
// A call on one thread walks the whole grid straight into the caller's output. A threaded
// call has three phases on the same threads:
//   walk   the grid's slabs are cut into parts, which the threads take in turn, each part
//          walked into a record of its own (its own arrays);
//   place  once every part is walked, one thread finds where each part goes in the output
//          (and grows the output);
//   join   the threads take the parts in turn again and copy each into its place, or, for
//          an output that counted its parts in the walk (the mesh from values), make each
//          again straight into its place on the scratch the walk used.
#ifndef VEXL_PARTS_H
#define VEXL_PARTS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "vexl.h"
#include "vexl_walk.h"

// A pool's side (vexl_parts.cpp): its threads, the caller's among them; and job(context, w)
// for w = 0 .. threads - 1, w = 0 on the caller's thread and the others on the pool's (threads
// at most the pool's), one call at a time. With `every`, it returns once every w has run;
// without, once job(context, 0) has returned and the pool's threads that had begun the job by
// then have finished it: a thread that wakes later finds the call over and sleeps again.
int32_t pool_threads(const vexl_pool *pool);
void pool_run(vexl_pool *pool, int32_t threads, void (*job)(void *, int32_t), void *context,
              bool every);

namespace {

// Spins until ready() or 0.2 ms have passed, and says which. A thread about to sleep spins
// first where it is likely to be wanted again soon: on a virtual machine whose idle CPUs halt,
// a sleeping thread woken runs a tenth of a millisecond or more later, and threads woken one
// after the other later still, where a small grid's whole call takes about as long. The spin
// is long enough for the walkers of a grid of a few million cells to end, or for a caller to
// make its next call, and short enough that a thread left waiting soon sleeps.
template <class Ready> bool spin_until(const Ready &ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

// A one-thread call's scratch stays on the stack up to this size: the stream's for planes of
// up to 3,000 lattice points (the demo's are 50 x 50), whatever their shape, in grids of up to
// 4,096 planes.
constexpr std::size_t stack_scratch_bytes = 208 * 1024;

// A call's one message: whichever of its threads fails first says why, the others stop.
class reporter {
public:
    explicit reporter(const char *function) : function_(function) {}
    __attribute__((format(printf, 2, 3))) void say(const char *format, ...) {
        failed_ = true;
        if (said_.exchange(true)) {
            return;
        }
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::fprintf(stderr, "%s: %s\n", function_, text);
    }
    void no_memory(std::size_t bytes) { say("cannot allocate %zu bytes", bytes); }
    // Another thread has failed, or this call has.
    bool failed() const { return failed_; }

private:
    const char *function_;
    std::atomic<bool> said_{false};
    std::atomic<bool> failed_{false};
};

// Room for `need` items of `per` T each, growing by half again: the caller's arrays are kept
// from call to call, so a mesh that is made every frame stops allocating.
template <int per, class T> bool grow(T *&array, int64_t &room, int64_t need, reporter &report) {
    if (need <= room) {
        return true;
    }
    int64_t grown = room < 1024 ? 1024 : room;
    while (grown < need) {
        grown += grown / 2;
    }
    if (static_cast<uint64_t>(grown) > SIZE_MAX / (per * sizeof(T))) {
        report.no_memory(SIZE_MAX);
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(grown) * per * sizeof(T);
    T *bigger = static_cast<T *>(std::realloc(array, bytes));
    if (!bigger) {
        report.no_memory(bytes);
        return false;
    }
    array = bigger;
    room = grown;
    return true;
}

// A growing array that the library owns.
template <class T> struct owned_array {
    T *data = nullptr;
    int64_t count = 0;
    int64_t room = 0;
    owned_array() = default;
    owned_array(const owned_array &) = delete;
    owned_array &operator=(const owned_array &) = delete;
    ~owned_array() { std::free(data); }
    bool push(const T &item, reporter &report) {
        if (!grow<1>(data, room, count + 1, report)) {
            return false;
        }
        data[count++] = item;
        return true;
    }
};

// The end of a threaded call's walk: the walk is over once no part is left to take and every
// thread that took parts is done with them, whichever threads have not come yet. Then
// `between` runs alone while the others that walked wait for it: on the last walker's thread,
// or, `for_caller` (it allocates for the caller), on the caller's, which the last walker then
// wakes if it sleeps. Memory the caller's thread allocates comes from its own heap, as in a
// one-thread call, where the allocator hands back what the caller's last call freed, still
// mapped; a pool thread's heap gives its freed memory back to the system, and the join would
// fault the new pages in one by one. A thread that comes later walks nothing and waits for no
// one. A waiting thread spins a while before it sleeps (spin_until()): the walkers end close
// together.
class walk_end {
public:
    walk_end() = default;
    walk_end(const walk_end &) = delete;
    walk_end &operator=(const walk_end &) = delete;
    // Whether this thread may still take parts to walk: never once the walk is over and
    // `between` has run (a thread that comes while it runs waits for it), always for the
    // caller's thread.
    bool enter(bool caller) {
        if (caller) {
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!over_ && !handed_) {
            ++walking_;
            return true;
        }
        over_now_.wait(lock, [this] { return over_.load(std::memory_order_relaxed); });
        return false;
    }
    // This thread, having entered, found no part left or saw the call fail.
    template <class Between> void leave(bool caller, bool for_caller, const Between &between) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--walking_ == 0) {
            if (caller || !for_caller) {
                end(between);
                return;
            }
            handed_ = true;
            over_now_.notify_all();
        }
        if (!caller) {
            lock.unlock();
            if (!spin_until([this] { return over_.load(std::memory_order_acquire); })) {
                lock.lock();
                over_now_.wait(lock, [this] { return over_.load(std::memory_order_relaxed); });
            }
            return;
        }
        lock.unlock();
        const auto handed_or_over = [this] {
            return handed_.load(std::memory_order_acquire) || over_.load(std::memory_order_acquire);
        };
        spin_until(handed_or_over);
        lock.lock();
        over_now_.wait(lock, handed_or_over);
        if (handed_) {
            end(between);
        }
    }

private:
    template <class Between> void end(const Between &between) {
        between();
        over_ = true;
        over_now_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable over_now_;
    int32_t walking_ = 1;  // the caller's thread walks from the start, whenever it comes
    std::atomic<bool> handed_{false};  // the last walker left `between` to the caller
    std::atomic<bool> over_{false};
};

// Runs work(caller) on up to `threads` threads, the caller's among them (caller true there
// alone): on the pool's threads, where one that wakes after the caller's work() has returned
// is not waited for and does not run it, or without a pool each on a thread of its own,
// started and joined here. The work is taken from common counters, so it is done, and the
// result is the same, on however many threads run it; a thread that cannot be started leaves
// it to the others.
template <class Work> void run_on_threads(int32_t threads, vexl_pool *pool, const Work &work) {
    if (pool) {
        pool_run(
            pool, threads,
            [](void *context, int32_t w) { (*static_cast<const Work *>(context))(w == 0); },
            const_cast<Work *>(&work), false);
        return;
    }
    std::vector<std::thread> started;
    try {
        started.reserve(static_cast<std::size_t>(threads - 1));
        for (int32_t w = 1; w < threads; ++w) {
            started.emplace_back([&work] { work(false); });
        }
    } catch (...) {
    }
    work(true);
    for (std::thread &t : started) {
        t.join();
    }
}

// The slabs of part p of `parts`.
inline int64_t part_start(int64_t slabs, int64_t parts, int64_t p) { return slabs * p / parts; }

// A threaded call gives each thread at least this many cells. A thread's fixed costs (its start
// or wake, its first plane classified twice, its parts' arrays new to the heap) come to a
// tenth of a millisecond or so, which on one thread walks some 100,000 cells: with fewer per
// thread, a small grid would take longer on threads than on one.
constexpr int64_t cells_per_thread = int64_t{1} << 17;

// The threads a call uses: as many as asked, no more than the pool has, than the grid has
// slabs, or than one per cells_per_thread cells of the grid; at least 1.
inline int32_t threads_to_use(const lattice &g, int32_t asked, const vexl_pool *pool) {
    const int64_t slabs = g.n[0] - 1;
    // A slab of cells_per_thread cells or more leaves the slabs the bound, and the product
    // cannot overflow.
    const int64_t slab_cells = (g.n[1] - 1) * (g.n[2] - 1);
    const int64_t by_cells =
        slab_cells >= cells_per_thread ? slabs : slabs * slab_cells / cells_per_thread;
    int64_t threads = std::min({int64_t{asked}, slabs, by_cells});
    if (pool) {
        threads = std::min<int64_t>(threads, pool_threads(pool));
    }
    return static_cast<int32_t>(std::max<int64_t>(threads, 1));
}

// A part holds at least this many cells: each part's records (its logs, the entries it
// borrows and lends) are arrays of their own, new to the heap in every call, and its first
// plane is classified twice, which on a grid of thin slabs cut into parts of a slab or two
// cost more than the balance the parts bought.
constexpr int64_t cells_per_part = int64_t{1} << 16;

// How many parts a walk of `slabs` slabs of `slab_cells` cells each on `threads` threads is
// cut into: two per thread, but none under cells_per_part cells. The surface crowds into some
// slabs (the floor sheet, the blobs), and a second part each lets the threads that drew light
// ones take up the others' slack; more cost each part its fixed share (its first plane walked
// twice, its records new to the heap, its last plane listed for the next) for less balance
// than they bought. The parts' slabs differ by one at most (part_start()), so the bound is on
// the smaller: each part has at least the slabs that make cells_per_part cells.
inline int64_t part_count(int64_t slabs, int64_t slab_cells, int32_t threads) {
    const int64_t least_slabs = (cells_per_part + slab_cells - 1) / slab_cells;
    return std::max<int64_t>(std::min(slabs / least_slabs, 2 * int64_t{threads}), 1);
}

struct call_setup {
    const vexl_surface *surface;
    lattice g;
    plane_source source;
    int32_t threads;
    vexl_pool *pool;
    case_sizes sizes;
    reporter *report;
};

// A thread's scratch, the walk's and the cells', reused from part to part: on the stack the
// caller lends when it is large enough, else allocated.
template <class Cells> struct worker {
    scratch space;
    std::optional<walk_scratch> walk;
    std::optional<Cells> cells;

    static std::size_t bytes(const call_setup &c) {
        return walk_scratch::bytes(c.g, c.source.fill != nullptr) + Cells::bytes(c.g);
    }
    worker(const call_setup &c, unsigned char *stack = nullptr, std::size_t stack_size = 0)
        : space(stack, stack_size, bytes(c)) {
        if (!space.ok()) {
            c.report->no_memory(bytes(c));
            return;
        }
        walk.emplace(c.g, *c.surface, c.source.fill != nullptr, space);
        cells.emplace(c.g, c.sizes, *c.report, space);
    }
};

// Slabs [first, end) on the worker's scratch, into the worker's cells or, where a part is
// walked to be counted, into `consumer`.
template <class Cells, class Consumer>
bool walk_part(const call_setup &c, worker<Cells> &w, int64_t first, int64_t end,
               Consumer &consumer) {
    plane_source source = c.source;
    if (walk_slabs(c.g, source, *w.walk, first, end, consumer)) {
        return true;
    }
    if (source.failed_plane >= 0) {
        c.report->say("the fill function failed for x-plane %lld",
                      static_cast<long long>(source.failed_plane));
    }
    return false;
}
template <class Cells>
bool walk_part(const call_setup &c, worker<Cells> &w, int64_t first, int64_t end) {
    return walk_part(c, w, first, end, *w.cells);
}

// How the join of a threaded call uses the threads' scratch.
struct join_plan {
    bool on_scratch;  // join() walks again, on the scratch the walk used, which is kept for it
};

// The phases of a threaded call on the same threads: walk(p, worker) for every part p, the
// parts taken in turn by whichever thread is free, until one fails; then, once every part is
// walked (and every thread that walked has, unless the plan keeps it, given back its
// scratch), place() on one thread, which says whether to join; then join(p, worker) for
// every part, again taken in turn (the worker null when not kept). A thread's scratch is made
// when it first takes a part, since what a part makes does not depend on the thread. Joining
// on the threads that walked costs one wait, where a second set of threads would cost their
// start.
template <class Cells, class Walk, class Place, class Join>
bool run_parts(const call_setup &c, int32_t threads, int64_t parts, join_plan plan,
               const Walk &walk, bool place_on_caller, const Place &place, const Join &join) {
    walk_end walked;
    std::atomic<int64_t> next_walk{0};
    std::atomic<int64_t> next_join{0};
    bool joining = false;
    run_on_threads(threads, c.pool, [&](bool caller) {
        std::optional<worker<Cells>> w;
        const auto has_scratch = [&] {
            if (!w) {
                w.emplace(c);
            }
            return w->cells.has_value();
        };
        if (walked.enter(caller)) {
            for (int64_t p = next_walk++; p < parts && !c.report->failed() && has_scratch();
                 p = next_walk++) {
                walk(p, *w);
            }
            if (!plan.on_scratch) {
                w.reset();
            }
            walked.leave(caller, place_on_caller,
                         [&] { joining = !c.report->failed() && place(); });
        }
        for (int64_t p = next_join++; joining && p < parts && !c.report->failed();
             p = next_join++) {
            if (plan.on_scratch && !has_scratch()) {
                break;
            }
            join(p, w ? &*w : nullptr);
        }
    });
    return joining && !c.report->failed();
}

// A call, on one thread or on several, for an output that says how its cells and its parts
// are made (the stream's and the mesh's):
//   cells                                the consumer of crossed cells that the walk feeds;
//   part                                 what the walk of one part makes;
//   void aim(cells &)                    the cells write into the caller's output (one thread),
//   bool keep(const cells &)             and have walked the whole grid (false fails the call);
//   join_plan plan(const call_setup &)   how a threaded call's phases after the walk go;
//   void aim(cells &, part &, p, parts)  the cells write into part p's record;
//   bool walk(setup, worker &, part &, first, end)  slabs [first, end) walked for part p;
//   void keep(cells &, part &)           part p is walked: its record takes what they made;
//   bool place_on_caller()               whether place() is to run on the caller's thread
//                                        (it allocates for the caller);
//   bool place(part *made, parts)        every part is walked: where each goes, the output
//                                        grown, and whether to join;
//   void join(setup, made, p, worker *) part p put in its place.
// Returns whether the call made its output.
template <class Output> bool extract(const call_setup &c, Output &output) {
    using cells = typename Output::cells;
    const int64_t slabs = c.g.n[0] - 1;
    const int32_t threads = threads_to_use(c.g, c.threads, c.pool);
    if (threads <= 1) {
        alignas(64) unsigned char stack[stack_scratch_bytes];
        worker<cells> w(c, stack, sizeof stack);
        if (!w.cells) {
            return false;
        }
        output.aim(*w.cells);
        return walk_part(c, w, 0, slabs) && output.keep(*w.cells);
    }
    const int64_t parts = part_count(slabs, (c.g.n[1] - 1) * (c.g.n[2] - 1), threads);
    std::unique_ptr<typename Output::part[]> made(
        new (std::nothrow) typename Output::part[static_cast<std::size_t>(parts)]);
    if (!made) {
        c.report->no_memory(sizeof(typename Output::part) * static_cast<std::size_t>(parts));
        return false;
    }
    const auto walk = [&](int64_t p, worker<cells> &w) {
        output.aim(*w.cells, made[p], p, parts);
        const bool walked = output.walk(c, w, made[p], part_start(slabs, parts, p),
                                        part_start(slabs, parts, p + 1));
        output.keep(*w.cells, made[p]);
        return walked;
    };
    const auto place = [&] { return output.place(made.get(), parts); };
    const auto join = [&](int64_t p, worker<cells> *w) { output.join(c, made.get(), p, w); };
    return run_parts<cells>(c, threads, parts, output.plan(c), walk, output.place_on_caller(),
                            place, join);
}

// The values of a one-thread call with the whole lattice.
inline vexl_samples whole_lattice(const float *values) {
    vexl_samples s = {};
    s.values = values;
    s.threads = 1;
    return s;
}

// The checks and the preparation that every entry point shares; false after saying why.
inline bool set_up(const vexl_surface *surface, const vexl_samples *samples, reporter &report,
                   call_setup &c) {
    if (!samples->values && !samples->fill) {
        report.say("values is NULL");
        return false;
    }
    c.surface = surface;
    c.g = make_lattice(*surface);
    c.source.values = samples->values;
    c.source.fill = samples->values ? nullptr : samples->fill;
    c.source.user = samples->user;
    c.source.plane = c.g.plane;
    c.threads = samples->threads;
    c.pool = samples->pool;
    c.sizes = count_case_vertices();
    c.report = &report;
    return true;
}

}  // namespace

#endif  // VEXL_PARTS_H
