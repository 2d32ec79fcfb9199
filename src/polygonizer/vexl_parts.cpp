// The CPUs a call may use.
#include <sched.h>

#include <cerrno>
#include <cstddef>

#include "vexl.h"

extern "C" {

int vexl_cpus_allowed(void)
{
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
