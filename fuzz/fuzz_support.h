// Shared by the fuzz targets: a failed property prints what was expected and aborts, which
// libFuzzer records as a crash together with the input that caused it.
#ifndef RIV_FUZZ_SUPPORT_H
#define RIV_FUZZ_SUPPORT_H

#include "script/script.h"

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, ...)                                                     \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n  ", __FILE__, __LINE__, \
                         #condition);                                                  \
            std::fprintf(stderr, __VA_ARGS__);                                         \
            std::fputc('\n', stderr);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// Allocations counted between start_counting_allocations() and stop_counting_allocations(),
// through the sanitizer's malloc hook (installed by install_allocation_counter() from
// LLVMFuzzerInitialize). Thread-local: libFuzzer's own threads allocate meanwhile.
inline thread_local int counted_allocations = 0;
inline thread_local bool counting_allocations = false;

inline void install_allocation_counter() {
    __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void *, std::size_t) {
            if (counting_allocations) ++counted_allocations;
        },
        [](const volatile void *) {});
}

inline void start_counting_allocations() {
    counted_allocations = 0;
    counting_allocations = true;
}

// The blocks allocated since the start.
inline int stop_counting_allocations() {
    counting_allocations = false;
    return counted_allocations;
}

// Collects what the code under test prints on stderr. The stream is swapped rather than the
// descriptor, so a sanitizer report (written to descriptor 2 directly) still reaches the log.
class stderr_capture {
public:
    stderr_capture() : saved_(stderr) {
        memory_ = open_memstream(&text_, &size_);
        if (!memory_) {
            std::perror("open_memstream");
            std::abort();
        }
        stderr = memory_;
    }
    ~stderr_capture() {
        finish();
        std::free(text_);
    }
    // Ends the capture and returns everything written.
    const std::string &finish() {
        if (memory_) {
            stderr = saved_;
            std::fclose(memory_);
            memory_ = nullptr;
            captured_.assign(text_ ? text_ : "", size_);
        }
        return captured_;
    }

private:
    FILE *saved_;
    FILE *memory_ = nullptr;
    char *text_ = nullptr;
    std::size_t size_ = 0;
    std::string captured_;
};

// Reads a timeline from memory through the real reader. Returns 0 or -1 as read_script does.
inline int read_script_bytes(demo_script *script, const uint8_t *data, std::size_t size) {
    static char empty[1];
    FILE *file = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fmemopen(empty, 0, "r");
    if (!file) {
        std::perror("fmemopen");
        std::abort();
    }
    const int result = read_script(script, file, "demoscript");
    std::fclose(file);
    return result;
}

// The invariants of a loaded list: sorted by start, `prev` mirroring `next`, the count and the
// duration matching the events, every event as the reader leaves it.
inline void check_loaded_list(const demo_script *script) {
    int32_t count = 0;
    float largest_end = 0.0f;
    const script_event *previous = nullptr;
    for (const script_event *event = script->events; event; event = event->next) {
        FUZZ_CHECK(event->prev == previous, "event %d: prev does not mirror next", count);
        if (previous)
            FUZZ_CHECK(previous->t0 <= event->t0, "event %d: t0 %.9g after %.9g", count,
                       static_cast<double>(event->t0), static_cast<double>(previous->t0));
        if (event->t1 > largest_end) largest_end = event->t1;
        previous = event;
        ++count;
        FUZZ_CHECK(count <= script->num_events, "more events in the list than num_events %d",
                   script->num_events);
    }
    FUZZ_CHECK(count == script->num_events, "%d events in the list, num_events %d", count,
               script->num_events);
    FUZZ_CHECK(script->duration == largest_end, "duration %.9g, largest t1 %.9g",
               static_cast<double>(script->duration), static_cast<double>(largest_end));
}

#endif  // RIV_FUZZ_SUPPORT_H
