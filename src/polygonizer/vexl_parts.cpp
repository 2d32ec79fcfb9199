// The threads a pool keeps between calls, and the CPUs a call may use.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "vexl.h"
#include "vexl_parts.h"

// Each of the pool's threads waits on a seat of its own, so that a call wakes only the threads
// it uses. A thread done with a call spins a while (spin_until()) for the next, which a caller
// that calls again at once, or runs its own pass on the pool after the library's, finds
// awake; then it sleeps: between calls the pool costs no CPU. A seat is woken for one call,
// numbered; a thread that wakes once that call is over (or another has begun) goes back to
// waiting. The caller, too, spins a while before it sleeps to wait for the seats: a caller
// asleep, woken by the last of them, would run a tenth of a millisecond or more later. The
// seats are woken as a tree, each woken thread waking two more before it works: a wake costs
// the waker a system call (on a virtual machine, an exit to the host), so a caller that woke
// every seat in turn would begin its own share of the work last.
struct vexl_pool {
    struct seat {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> working{false};  // written under mutex, read by the spin too
        bool leaving = false;
        uint64_t call = 0;  // the call it was woken for
        std::thread thread;
    };
    std::mutex one_call;  // held by the call that has the pool
    std::unique_ptr<seat[]> seats;
    int32_t seated = 0;  // seats with a thread
    // The call at hand, under call_mutex: job(context, w) for w = 1 .. its threads - 1 on the
    // seats while it is open; the seats running it; those that have begun it (written under
    // call_mutex, read by the caller's spin too).
    std::mutex call_mutex;
    std::condition_variable left;
    void (*job)(void *, int32_t) = nullptr;
    void *context = nullptr;
    uint64_t call = 0;
    bool open = false;
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> begun{0};
    int32_t seats_woken = 0;  // the seats the call at hand uses
};

namespace {

// Wakes the seats that thread w (0 the caller's, s + 1 seat s's) wakes for `call`: w's two
// children in the tree, of the first `seats`.
void wake_children(vexl_pool *pool, int32_t w, int32_t seats, uint64_t call) {
    for (int32_t s = 2 * w; s < 2 * w + 2 && s < seats; ++s) {
        vexl_pool::seat &seat = pool->seats[s];
        {
            std::lock_guard<std::mutex> lock(seat.mutex);
            seat.working = true;
            seat.call = call;
        }
        seat.wake.notify_one();
    }
}

void sit(vexl_pool *pool, int32_t s) {
    vexl_pool::seat &seat = pool->seats[s];
    for (;;) {
        uint64_t call = 0;
        spin_until([&seat] { return seat.working.load(std::memory_order_acquire); });
        {
            std::unique_lock<std::mutex> lock(seat.mutex);
            seat.wake.wait(lock, [&seat] { return seat.working || seat.leaving; });
            if (!seat.working) {
                return;
            }
            seat.working = false;
            call = seat.call;
        }
        int32_t seats = 0;
        {
            std::lock_guard<std::mutex> lock(pool->call_mutex);
            if (!pool->open || pool->call != call) {
                continue;
            }
            ++pool->inside;
            ++pool->begun;
            seats = pool->seats_woken;
        }
        wake_children(pool, s + 1, seats, call);
        pool->job(pool->context, s + 1);
        std::lock_guard<std::mutex> lock(pool->call_mutex);
        --pool->inside;
        pool->left.notify_one();
    }
}

}  // namespace

int32_t pool_threads(const vexl_pool *pool) { return pool->seated + 1; }

void pool_run(vexl_pool *pool, int32_t threads, void (*job)(void *, int32_t), void *context,
              bool every) {
    std::lock_guard<std::mutex> one(pool->one_call);
    const int32_t seats = threads - 1 < pool->seated ? threads - 1 : pool->seated;
    uint64_t call = 0;
    {
        std::lock_guard<std::mutex> lock(pool->call_mutex);
        pool->job = job;
        pool->context = context;
        call = ++pool->call;
        pool->open = true;
        pool->inside = 0;
        pool->begun = 0;
        pool->seats_woken = seats;
    }
    wake_children(pool, 0, seats, call);
    job(context, 0);
    const auto all_begun = [pool, seats] { return pool->begun.load() == seats; };
    const auto none_inside = [pool] { return pool->inside.load() == 0; };
    std::unique_lock<std::mutex> lock(pool->call_mutex, std::defer_lock);
    if (every && !spin_until(all_begun)) {
        lock.lock();
        pool->left.wait(lock, all_begun);
        lock.unlock();
    }
    // Closed, the call lets no seat in, so `inside` only falls from here.
    lock.lock();
    pool->open = false;
    lock.unlock();
    if (!spin_until(none_inside)) {
        lock.lock();
        pool->left.wait(lock, none_inside);
    }
}

extern "C" {

vexl_pool *vexl_pool_create(int32_t threads) {
    const int32_t seats = threads > 1 ? threads - 1 : 0;
    vexl_pool *pool = new (std::nothrow) vexl_pool;
    if (pool && seats > 0) {
        pool->seats.reset(new (std::nothrow) vexl_pool::seat[static_cast<std::size_t>(seats)]);
    }
    if (!pool || (seats > 0 && !pool->seats)) {
        std::fprintf(stderr, "vexl_pool_create: cannot allocate a pool of %d threads\n",
                     static_cast<int>(threads));
        delete pool;
        return nullptr;
    }
    // A thread that cannot be started leaves the pool smaller.
    try {
        for (; pool->seated < seats; ++pool->seated) {
            pool->seats[pool->seated].thread = std::thread(sit, pool, pool->seated);
        }
    } catch (...) {
    }
    return pool;
}

int32_t vexl_pool_threads(const vexl_pool *pool) { return pool_threads(pool); }

int32_t vexl_pool_run(vexl_pool *pool, int32_t threads, void (*work)(void *user, int32_t w),
                      void *user) {
    const int32_t used = std::max(1, std::min(threads, pool_threads(pool)));
    pool_run(pool, used, work, user, true);
    return used;
}

void vexl_pool_destroy(vexl_pool *pool) {
    if (!pool) {
        return;
    }
    for (int32_t s = 0; s < pool->seated; ++s) {
        vexl_pool::seat &seat = pool->seats[s];
        {
            std::lock_guard<std::mutex> lock(seat.mutex);
            seat.leaving = true;
        }
        seat.wake.notify_one();
        seat.thread.join();
    }
    delete pool;
}

int vexl_cpus_allowed(void) {
    // The mask is asked for in sets of growing size until one holds every CPU the kernel knows.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set) {
            return 1;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, size, set) == 0) {
            const int allowed = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return allowed > 0 ? allowed : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) {
            return 1;
        }
    }
    return 1;
}

}  // extern "C"
