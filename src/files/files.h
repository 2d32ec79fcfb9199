// files: how riv's programs write files and keep their standard streams, so that no failure
// leaves a half-written file where a whole one was expected.
//
// WHAT IT DOES
//   A new_file is written under a temporary name beside its target ("<dir>/.<name>.<pid>.part",
//   the writer's process id) and renamed over the target only when every byte is out and the
//   file is closed: a reader never sees half a file, a symbolic link at the target is replaced
//   rather than followed, and a failed write (full disk, file-size limit) leaves the earlier
//   file as it was. A process killed before it could commit or abandon leaves its temporary;
//   remove_abandoned_temporaries() finds those of processes that are gone and removes them.
//   start_process_io() makes a process safe to write at all: run first in main, it opens
//   /dev/null onto a closed standard descriptor (otherwise the next file or X connection takes
//   number 1 or 2, and progress lines go into it) and ignores SIGXFSZ, so that a write past the
//   file-size limit fails with EFBIG, as on a full disk, instead of killing the process.
//
// USE
//   start_process_io();                            // first thing in main
//   new_file out;
//   if (!open_new_file(out, "m.ply")) { report errno; }
//   ... write to out.stream ...
//   if (commit_new_file(out) != 0) { report errno; }    // else m.ply is the new file
//   abandon_new_file(out);                          // instead of commit: nothing is left
//   remove_abandoned_temporaries("out", [](const std::string &name) { return name == "m.ply"; });
//   if (close_standard_output() != 0) { report errno; status 1 }
//
// FAILURE
//   open_new_file() gives false and commit_new_file() -1 with errno set; neither prints.
//   Whatever fails, the temporary file is removed and the target is untouched.
//
// OWNERSHIP
//   A new_file owns its stream and its temporary file until commit or abandon; destroying it
//   without either abandons it. No state is kept here beyond the calling process's own.
#ifndef RIV_FILES_FILES_H
#define RIV_FILES_FILES_H

#include <cstdio>
#include <functional>
#include <string>

struct new_file {
    std::string target;
    std::string temporary;
    std::FILE *stream = nullptr;

    new_file() = default;
    new_file(const new_file &) = delete;
    new_file &operator=(const new_file &) = delete;
    ~new_file();
};

// Creates the temporary file beside `target` (mode 0666 less the umask, as a plain open gives).
bool open_new_file(new_file &file, const std::string &target);
// Only the temporary name, for a writer that opens the file itself (another process): the file
// exists, empty, and `stream` stays null.
bool reserve_new_file(new_file &file, const std::string &target);
// Flushes, closes and renames over the target. 0, or -1 with errno (the write's own error).
int commit_new_file(new_file &file);
void abandon_new_file(new_file &file);
// Removes from `folder` ("" for the working directory) the temporaries left by processes that
// have ended, of the targets `is_target` takes (given their names without the folder). Gives
// how many it removed; a folder that cannot be read has none.
int remove_abandoned_temporaries(const std::string &folder,
                                 const std::function<bool(const std::string &)> &is_target);

void start_process_io();
// fclose of stdout, so that a write that failed late (a full disk, a closed pipe) is seen.
// 0, or -1 with errno.
int close_standard_output();

#endif  // RIV_FILES_FILES_H
