/*
 * Reads and checks a timeline on a background thread, with at most one waiting request and one
 * finished result. ask_for_timeline() stores a request and wakes run(), which calls serve()
 * without the lock and leaves the outcome for take_timeline(); nothing announces it, so the caller
 * has to poll. A newer request replaces the waiting one, cancels the one being served and drops a
 * result not yet taken. Unwanted scripts go through to_free, so that the thread does the freeing.
 */
#include "timeline_load.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "script/script.h"

// The mutex guards the request, serving and result fields and to_free. path and read_names are set
// before the thread starts and then read without the lock, so they must not change. superseded is
// atomic because read_piece() tests it while the lock is not held.
struct timeline_loader {
    std::string path;
    const char *const *read_names = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // The latest request, until the thread takes it up.
    bool asked = false;
    bool asked_read = false;
    std::vector<event_readers> asked_programs;
    // The request being served.
    bool serving = false;
    bool serving_read = false;
    std::atomic<bool> superseded{false};
    // The latest request's result, until it is taken.
    bool ready = false;
    timeline_read result;
    std::vector<demo_script *> to_free;

    std::thread thread;
};

namespace {

// The file as the reader sees it, through a stream that fails with ECANCELED at the first
// piece read after a newer request came.
struct cancellable_file {
    int fd;
    const std::atomic<bool> *superseded;
};

ssize_t read_piece(void *cookie, char *buffer, std::size_t size) {
    const auto *file = static_cast<cancellable_file *>(cookie);
    if (file->superseded->load()) {
        errno = ECANCELED;
        return -1;
    }
    ssize_t got;
    do {
        got = read(file->fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

int seek_file(void *cookie, off64_t *offset, int whence) {
    const off64_t at = lseek64(static_cast<cancellable_file *>(cookie)->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

// Reads (when asked) and checks the file once; what either prints goes to `messages`.
timeline_read serve(timeline_loader &loader, bool read_script_too,
                    const std::vector<event_readers> &programs, FILE *messages) {
    timeline_read read;
    // Recorded even if the read fails, so that ask_for_timeline() can carry the wish for a script
    // over when it drops this result.
    read.loaded_script = read_script_too;
    FILE *opened = open_script_file(loader.path.c_str(), messages);
    if (!opened) return read;
    cancellable_file cookie{fileno(opened), &loader.superseded};
    // With no close hook the descriptor stays with `opened`, so both streams are closed below,
    // this one first because it reads through that descriptor.
    FILE *file = fopencookie(&cookie, "r", {read_piece, nullptr, seek_file, nullptr});
    if (!file) {
        std::fprintf(messages, "failed to read demoscript: %s: %s\n", loader.path.c_str(),
                     std::strerror(errno));
        std::fclose(opened);
        return read;
    }
    if (read_script_too) {
        auto *script = new (std::nothrow) demo_script();
        if (!script) {
            std::fprintf(messages, "failed to allocate memory: %s\n", std::strerror(ENOMEM));
        } else if (read_script(script, file, loader.path.c_str(), messages) == 0) {
            read.script = script;
        } else {
            free_script(script);
        }
    }
    // The check needs the file from its start again, and is skipped when a script was wanted but
    // could not be read.
    if ((!read_script_too || read.script) && std::fseek(file, 0, SEEK_SET) == 0) {
        slip_options options;
        options.kept_per_kind = slips_kept_per_kind;
        options.messages = messages;
        read.checked = list_script_slips(file, loader.path.c_str(), loader.read_names, programs,
                                         read.slips, &options) == 0;
        std::copy(std::begin(options.found), std::end(options.found), std::begin(read.found));
    }
    std::fclose(file);
    std::fclose(opened);
    return read;
}

void free_scripts(std::vector<demo_script *> &scripts) {
    for (demo_script *script : scripts) free_script(script);
    scripts.clear();
    // A large timeline's pages go back to the system, not only to the heap.
    malloc_trim(0);
}

void run(timeline_loader &loader) {
    std::unique_lock<std::mutex> lock(loader.mutex);
    for (;;) {
        loader.wake.wait(
            lock, [&] { return loader.stopping || loader.asked || !loader.to_free.empty(); });
        if (loader.stopping) return;
        // Requests go before freeing. The list is emptied under the lock but freed outside it, so
        // callers are not held up.
        if (!loader.asked) {
            std::vector<demo_script *> scripts = std::move(loader.to_free);
            lock.unlock();
            free_scripts(scripts);
            lock.lock();
            continue;
        }
        const bool read_script_too = loader.asked_read;
        const std::vector<event_readers> programs = std::move(loader.asked_programs);
        loader.asked = false;
        loader.asked_read = false;
        loader.serving = true;
        loader.serving_read = read_script_too;
        // Cleared in the same locked section that sets serving: an old flag cannot cancel this
        // request, and a newer request sets it again.
        loader.superseded = false;
        lock.unlock();

        char *text = nullptr;
        std::size_t size = 0;
        FILE *messages = open_memstream(&text, &size);
        timeline_read read;
        if (messages) {
            read = serve(loader, read_script_too, programs, messages);
            std::fclose(messages);
            read.messages.assign(text, size);
        } else {
            read.loaded_script = read_script_too;
            read.messages = std::string("failed to allocate memory: ") + std::strerror(errno);
        }
        std::free(text);

        lock.lock();
        loader.serving = false;
        // Tested under the lock that ask_for_timeline() holds to set it, so an outdated result is
        // never published. A stop also comes this way, and the next wait then returns at once.
        if (loader.superseded) {
            // A newer request is waiting, and reads again when this one had to.
            if (read.script) loader.to_free.push_back(read.script);
            continue;
        }
        loader.result = std::move(read);
        loader.ready = true;
        lock.unlock();
        malloc_trim(0);  // what the slip finder used
        lock.lock();
    }
}

}  // namespace

timeline_loader *start_timeline_loader(const std::string &path, const char *const *read_names) {
    auto *loader = new timeline_loader();
    loader->path = path;
    loader->read_names = read_names;
    try {
        loader->thread = std::thread(run, std::ref(*loader));
    } catch (const std::system_error &error) {
        std::fprintf(stderr, "riv-live: cannot start reading timelines: %s\n", error.what());
        delete loader;
        return nullptr;
    }
    return loader;
}

// Replaces the waiting request but keeps its wish for a script. If a request with true is being
// served and one with false arrives, serving_read makes asked_read true, so the script is still
// read.
void ask_for_timeline(timeline_loader &loader, bool read_script_too,
                      const std::vector<event_readers> &programs) {
    std::lock_guard<std::mutex> lock(loader.mutex);
    // What was asked for before and is not handed out yet is asked for again.
    bool read = read_script_too || loader.asked_read || (loader.serving && loader.serving_read);
    if (loader.ready) {
        read = read || loader.result.loaded_script;
        if (loader.result.script) loader.to_free.push_back(loader.result.script);
        loader.result = timeline_read();
        loader.ready = false;
    }
    if (loader.serving) loader.superseded = true;
    loader.asked = true;
    loader.asked_read = read;
    loader.asked_programs = programs;
    loader.wake.notify_one();
}

// Returns false and leaves `read` alone when nothing is ready. Otherwise the caller owns
// read.script and gives it back through discard_timeline(); the result is reset so that it no
// longer refers to that script.
bool take_timeline(timeline_loader &loader, timeline_read &read) {
    std::lock_guard<std::mutex> lock(loader.mutex);
    if (!loader.ready) return false;
    read = std::move(loader.result);
    loader.result = timeline_read();
    loader.ready = false;
    return true;
}

void discard_timeline(timeline_loader &loader, demo_script *script) {
    if (!script) return;
    std::lock_guard<std::mutex> lock(loader.mutex);
    loader.to_free.push_back(script);
    loader.wake.notify_one();
}

// Setting superseded makes a read in progress fail at its next piece, which shortens the join.
// After the join the fields need no lock. Scripts taken and not given back are not freed here, so
// they must be discarded before this call.
void stop_timeline_loader(timeline_loader *loader) {
    if (!loader) return;
    {
        std::lock_guard<std::mutex> lock(loader->mutex);
        loader->stopping = true;
        loader->superseded = true;
        loader->wake.notify_one();
    }
    loader->thread.join();
    free_script(loader->result.script);
    for (demo_script *script : loader->to_free) free_script(script);
    delete loader;
}
