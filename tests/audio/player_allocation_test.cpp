// The player's thread allocates nothing while it plays: every allocation of the process goes
// through the allocator below, which counts those made by any thread but the test's own while
// the count is on. The player plays into the tests' paced device (tests/support/paced_sink.cpp),
// which has no thread of its own, so every counted allocation is the player's. The allocator is
// glibc's own under the counting, so this test is not built with the sanitizers, which bring
// theirs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "audio/audio.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> counted{0};
thread_local bool test_thread = false;

void count() {
    if (counting.load(std::memory_order_relaxed) && !test_thread) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {
void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void *calloc(size_t count_of, size_t size) {
    count();
    return __libc_calloc(count_of, size);
}
void *realloc(void *block, size_t size) {
    count();
    return __libc_realloc(block, size);
}
void *memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **block, size_t alignment, size_t size) {
    count();
    *block = __libc_memalign(alignment, size);
    return *block ? 0 : ENOMEM;
}
}

namespace {

void run(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Playing, seeking, pausing and playing on, in each format, the player's thread allocates
// nothing once it has started.
TEST(PlayerAllocationTest, ThePlayersThreadAllocatesNothingWhilePlaying) {
    test_thread = true;
    char folder[] = "/tmp/riv-audio-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string sounds = folder;
    run(std::string("bash ") + RIV_SOURCE_DIR + "/tests/support/make_sounds.sh " + sounds);
    const std::string config = sounds + "/paced.conf";
    std::ofstream(config) << "pcm_type.rivpaced { lib \"" << RIV_PACED_SINK << "\" }\n"
                          << "pcm.!default { type rivpaced file \"" << sounds << "/heard.raw\" }\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    for (const char *name : {"click.wav", "click.flac", "click.ogg"}) {
        music *m = start_music(open_soundtrack((sounds + "/" + name).c_str()));
        ASSERT_NE(m, nullptr) << name;
        music_play(m, 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        counted = 0;
        counting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        music_seek(m, 2.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        music_pause(m, music_seconds(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        music_play(m, 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        counting = false;
        EXPECT_GT(music_seconds(m), 1.1) << name;
        stop_music(m);
        EXPECT_EQ(counted.load(), 0) << name;
    }
    run("rm -rf " + sounds);
}

}  // namespace
