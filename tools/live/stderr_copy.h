// stderr_copy: runs a piece of work and keeps a copy of what it printed on stderr, which still
// reaches stderr as it always does. The shader and timeline libraries report on stderr only;
// riv-live shows the same lines on screen as well.
//
// USE
//   stderr_copy *copy = open_stderr_copy();          // null: no copy can be kept
//   std::string printed = copy_stderr_of(copy, [] { load_shader_file(...); });
//
// FAILURE AND OWNERSHIP
//   open_stderr_copy() prints "riv-live: cannot copy stderr: <reason>" and returns null when it
//   has no memory file; copy_stderr_of() with a null copy just runs the work and returns "".
//   What the work prints reaches stderr when it is done, in one piece and in its order. The
//   caller owns the copy and releases it with close_stderr_copy().
#ifndef RIV_TOOLS_LIVE_STDERR_COPY_H
#define RIV_TOOLS_LIVE_STDERR_COPY_H

#include <functional>
#include <string>

struct stderr_copy;

stderr_copy *open_stderr_copy();
std::string copy_stderr_of(stderr_copy *copy, const std::function<void()> &work);
void close_stderr_copy(stderr_copy *copy);

#endif  // RIV_TOOLS_LIVE_STDERR_COPY_H
