/* The leak check at exit survives a thread whose dynamic TLS block starts 16 bytes into a page
 * (tests/lsan_tls.c). The sanitizer runtime hands out small blocks of one size one after the
 * other at a fixed step, so a thread takes blocks until the next one would start there, and
 * only then touches the loaded library's variable, whose block the C library then allocates.
 * That thread is kept to the exit, where LeakSanitizer scans it; with the runtime's own guess at
 * the block's bounds the scan dies ("Tracer caught signal 11").
 *
 *   tls_test <the library of tls_module.c>
 *
 * Exit status 0, or 77 (skipped) when no block could be placed so. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { tries = 50, most_blocks = 100000, skipped = 77 };
enum outcome { running, placed, missed };

static long *(*module_value)(void);
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static enum outcome outcome;
/* The blocks taken, held here so that none of them is a leak. */
static void *taken[most_blocks + 2];
static int taken_count;

static uintptr_t take_block(void) {
    void *block = malloc(sizeof(long));
    taken[taken_count++] = block;
    return (uintptr_t)block;
}

static void *place_block(void *unused) {
    (void)unused;
    uintptr_t before = take_block();
    uintptr_t last = take_block();
    for (int i = 0; i < most_blocks && (last + (last - before)) % 4096 != 16; ++i) {
        before = last;
        last = take_block();
    }
    const uintptr_t tls = (uintptr_t)module_value();
    pthread_mutex_lock(&lock);
    outcome = tls % 4096 == 16 ? placed : missed;
    pthread_cond_broadcast(&changed);
    while (outcome == placed) {
        pthread_cond_wait(&changed, &lock); /* to the exit */
    }
    pthread_mutex_unlock(&lock);
    while (taken_count > 0) {
        free(taken[--taken_count]);
    }
    return NULL;
}

int main(int argc, char **argv) {
    void *library = argc == 2 ? dlopen(argv[1], RTLD_NOW) : NULL;
    if (!library) {
        fprintf(stderr, "tls_test: %s\n", argc == 2 ? dlerror() : "usage: tls_test LIBRARY");
        return 1;
    }
    *(void **)&module_value = dlsym(library, "module_value");
    for (int i = 0; i < tries; ++i) {
        pthread_t thread;
        outcome = running;
        if (pthread_create(&thread, NULL, place_block, NULL) != 0) {
            return 1;
        }
        pthread_mutex_lock(&lock);
        while (outcome == running) {
            pthread_cond_wait(&changed, &lock);
        }
        const enum outcome seen = outcome;
        pthread_mutex_unlock(&lock);
        if (seen == placed) {
            return 0;
        }
        pthread_join(thread, NULL);
    }
    fprintf(stderr, "tls_test: no thread's block started 16 bytes into a page\n");
    return skipped;
}
