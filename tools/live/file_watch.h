// file_watch: tells which of a few files changed, without polling them. One inotify descriptor
// watches the folders that hold the files (and each folder's parent, for the folder itself
// coming back), so a save that writes a new file and renames it over the old one is seen as
// well as one that rewrites the file in place.
//
// USE
//   file_watch *watch = watch_files({"demoscript", "sdr/phong.v.glsl"});  // null: no inotify
//   once a frame:  std::vector<bool> changed = poll_watch(*watch, seconds);  // never blocks
//                  if (changed[1]) rebuild what reads sdr/phong.v.glsl
//
// WHAT COUNTS AS A CHANGE
//   A file closed after writing or renamed onto the name; anything that is not a regular file
//   (a folder, a FIFO, a link) made under the name; the folder holding the file made again
//   (then all its files count as changed); and every file when the kernel's event queue
//   overflowed. A regular file that is created counts when it is closed, so a half-written file
//   is never taken for a finished one. A file removed or renamed away (or whose folder went)
//   counts once it has stayed away for removal_grace_seconds: editors that move the old file
//   aside and then write a new one would otherwise be seen in between, as a file that is gone.
//   The caller reads the file again and finds out for itself what is there now.
//
// FAILURE AND OWNERSHIP
//   watch_files() prints "riv-live: cannot watch files: <reason>" or "riv-live: cannot watch
//   <folder>: <reason>" and returns null when inotify cannot be set up, or when neither a
//   folder nor its parent can be watched; a folder missing at the start is watched from its
//   parent and picked up when it appears. The caller owns the watch and releases it with
//   close_watch().
#ifndef RIV_TOOLS_LIVE_FILE_WATCH_H
#define RIV_TOOLS_LIVE_FILE_WATCH_H

#include <string>
#include <vector>

struct file_watch;

constexpr double removal_grace_seconds = 0.25;

// Paths are relative to the working directory, or absolute.
file_watch *watch_files(const std::vector<std::string> &paths);
// One entry per path given to watch_files(), true for each that changed since the last poll.
// `seconds` is a steady clock's time, which the grace of a removal is measured in.
std::vector<bool> poll_watch(file_watch &watch, double seconds);
void close_watch(file_watch *watch);

#endif  // RIV_TOOLS_LIVE_FILE_WATCH_H
