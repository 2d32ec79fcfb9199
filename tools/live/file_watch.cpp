/*
 * Turns inotify's events about folders into one changed flag per file, in the order the paths were
 * given. Setup splits each path into folder and name, keeps each folder once, and watches it and
 * its parent. A poll drains the queue without blocking, and each event goes through handle() to
 * the files it concerns, either as a change that counts now or as a removal that is timed.
 * Removals whose grace has run out are then turned into changes, and the flags are handed over and
 * cleared. The files, changed and gone_since vectors share one index, so they have to stay the
 * same length.
 */
#include "file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Includes IN_CREATE and IN_MOVED_TO, which a parent's watch needs as well: when a folder is both
// watched for its files and the parent of another, setting this mask on it leaves the parent's
// part working.
constexpr uint32_t file_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

struct watched_file {
    std::string folder;
    std::string name;
};

struct watched_folder {
    std::string path;
    std::string parent;  // "" when the parent is not watched for it
    std::string name;    // its name in the parent
    // -1 while the folder is not watched; events that reach the comparison in handle() carry a
    // real descriptor, so -1 matches none.
    int descriptor = -1;
    int parent_descriptor = -1;
};

// "sdr/a" gives "sdr", "/a" gives "/", and a bare "a" gives ".", so the result can always be
// handed to inotify.
std::string folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct file_watch {
    int fd = -1;
    std::vector<watched_file> files;
    std::vector<watched_folder> folders;
    std::vector<bool> changed;
    // A time from the poll's clock, so that clock must not go below zero: a negative stamp would
    // read as a file that is there.
    std::vector<double> gone_since;  // when each file went away; negative while it is there
    double now = 0.0;                // the time of the poll at hand

    // A file that went away is held back for the grace; one that is there again counts now.
    void mark(std::size_t i, bool gone) {
        if (!gone) {
            changed[i] = true;
            gone_since[i] = -1.0;
        } else if (gone_since[i] < 0.0) {
            // Only the first report sets the time; a later one for the same absence does not
            // extend the grace.
            gone_since[i] = now;
        }
    }

    void mark_folder(const std::string &folder, bool gone) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].folder == folder) mark(i, gone);
        }
    }

    void mark_file(const std::string &folder, const char *name, bool gone) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].folder == folder && files[i].name == name) mark(i, gone);
        }
    }

    // A folder that is missing now is watched again when its parent reports it.
    void watch_folder(watched_folder &folder) {
        folder.descriptor =
            inotify_add_watch(fd, folder.path.c_str(), file_events | IN_ONLYDIR | IN_EXCL_UNLINK);
    }

    void handle(const inotify_event &event) {
        // Events were lost, so any file may have changed. This comes first because the overflow
        // event carries the descriptor -1, which would match every folder that is not watched.
        if (event.mask & IN_Q_OVERFLOW) {
            for (std::size_t i = 0; i < files.size(); ++i) mark(i, false);
            return;
        }
        // The loop goes on after a match, since inotify gives one descriptor per folder and that
        // can serve several entries. With "demoscript" and "sdr/x" watched, "." is the folder of
        // the first and the parent of "sdr".
        for (watched_folder &folder : folders) {
            if (event.wd == folder.descriptor) {
                // A moved folder keeps its watch under its new name, so that watch is removed by
                // hand. Once the descriptor is -1, the IN_IGNORED that follows finds no match
                // here.
                if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    // Gone or moved away: its files are no longer where they were.
                    if (event.mask & IN_MOVE_SELF) inotify_rm_watch(fd, folder.descriptor);
                    folder.descriptor = -1;
                    mark_folder(folder.path, true);
                } else if (event.len > 0) {
                    file_event(folder, event);
                }
            }
            if (event.wd == folder.parent_descriptor && event.len > 0 &&
                folder.name == event.name && (event.mask & IN_ISDIR) &&
                (event.mask & (IN_CREATE | IN_MOVED_TO))) {
                if (folder.descriptor >= 0) inotify_rm_watch(fd, folder.descriptor);
                watch_folder(folder);
                // Files may have been made in the folder before its watch was in place, and those
                // give no event, so all its files count as changed.
                mark_folder(folder.path, false);
            }
        }
    }

    void file_event(const watched_folder &folder, const inotify_event &event) {
        if (event.mask & IN_CREATE) {
            // A regular file counts once it is closed; anything else is all there is to see.
            struct stat info;
            const std::string path = folder.path + "/" + event.name;
            if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return;
        }
        mark_file(folder.path, event.name, (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0);
    }
};

file_watch *watch_files(const std::vector<std::string> &paths) {
    auto *watch = new file_watch();
    watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->fd < 0) {
        std::fprintf(stderr, "riv-live: cannot watch files: %s\n", std::strerror(errno));
        delete watch;
        return nullptr;
    }
    for (const std::string &path : paths) {
        watch->files.push_back({folder_of(path), name_of(path)});
        const std::string folder = folder_of(path);
        const bool known = std::any_of(watch->folders.begin(), watch->folders.end(),
                                       [&](const watched_folder &f) { return f.path == folder; });
        if (!known) {
            watched_folder entry;
            entry.path = folder;
            if (folder != "." && folder != "/") {
                entry.parent = folder_of(folder);
                entry.name = name_of(folder);
            }
            watch->folders.push_back(entry);
        }
    }
    watch->changed.assign(paths.size(), false);
    watch->gone_since.assign(paths.size(), -1.0);
    for (watched_folder &folder : watch->folders) {
        watch->watch_folder(folder);
        // Kept because adding the parent's watch may overwrite errno, and the message below is
        // about the folder itself.
        const int folder_errno = errno;
        if (!folder.parent.empty()) {
            // Added to what the parent may already be watched for as a folder of its own.
            folder.parent_descriptor =
                inotify_add_watch(watch->fd, folder.parent.c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD);
        }
        if (folder.descriptor < 0 && folder.parent_descriptor < 0) {
            std::fprintf(stderr, "riv-live: cannot watch %s: %s\n", folder.path.c_str(),
                         std::strerror(folder_errno));
            close_watch(watch);
            return nullptr;
        }
    }
    return watch;
}

std::vector<bool> poll_watch(file_watch &watch, double seconds) {
    watch.now = seconds;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of
        // a wait.
        const ssize_t got = read(watch.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            watch.handle(*event);
            // Events vary in size: len counts the name with its padding, and is 0 when the event
            // is about the watched folder itself.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    for (std::size_t i = 0; i < watch.files.size(); ++i) {
        // A removal first seen at 10.00 is still held at 10.20 and counts from 10.25 on. mark()
        // then resets the stamp, so one absence is reported once.
        if (watch.gone_since[i] >= 0.0 && seconds - watch.gone_since[i] >= removal_grace_seconds) {
            watch.mark(i, false);
        }
    }
    std::vector<bool> changed = watch.changed;
    std::fill(watch.changed.begin(), watch.changed.end(), false);
    return changed;
}

void close_watch(file_watch *watch) {
    if (!watch) return;
    if (watch->fd >= 0) close(watch->fd);
    delete watch;
}
