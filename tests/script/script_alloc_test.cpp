// Running out of memory while loading: the reader's allocations go through the nothrow forms
// of operator new, which this program replaces so that one chosen allocation fails.
#include "script_test_support.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// 0: every allocation succeeds; n: the n-th nothrow allocation from now on fails.
int fail_countdown = 0;

bool should_fail() {
    if (fail_countdown > 0 && --fail_countdown == 0) {
        errno = ENOMEM;  // as malloc leaves it
        return true;
    }
    return false;
}

}  // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (should_fail()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    if (should_fail()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

TEST(LoadScript, AllocationFailuresAreReportedAndReleaseEverything) {
    temp_dir dir;
    const std::string path = dir.write("timeline", "0 1000 first\n500 second\n");
    const std::string out_of_memory = std::string(": ") + std::strerror(ENOMEM) + "\n";
    // In order: the record, then an event and its name for each line.
    const std::string messages[] = {
        "failed to allocate memory" + out_of_memory,
        "read_script: failed to allocate memory for an event\n" + out_of_memory,
        "read_script: failed to allocate memory for the event name: first\n",
        "read_script: failed to allocate memory for an event\n" + out_of_memory,
        "read_script: failed to allocate memory for the event name: second\n",
    };
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        testing::internal::CaptureStderr();
        fail_countdown = n;
        demo_script *s = load_script(path.c_str());
        fail_countdown = 0;
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), messages[n - 1]);
    }
    // With every allocation granted the same file loads.
    script_ptr s(load_script(path.c_str()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->num_events, 2);
}

}  // namespace
