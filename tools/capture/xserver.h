// xserver: a display to render on. The one in $DISPLAY when it answers; otherwise a private
// Xvfb on a free display number, started here in a process group of its own (signals meant
// for the capture's group do not reach it) and stopped when the process exits; it ends by
// itself should this process die first.
#ifndef RIV_TOOLS_XSERVER_H
#define RIV_TOOLS_XSERVER_H

#include <string>

// The full path of `name` in one of $PATH's folders, or "" when it is not there.
std::string find_on_path(const char *name);

// True when $DISPLAY is set and an X server answers on it. The test connection stays open to
// the end of the process: an X server whose last client leaves resets, and refuses the
// connection GLUT makes next while it does.
bool display_answers();

// Starts Xvfb with one screen of width x height x 24, exports DISPLAY for it and arranges its
// stop at exit. Prints one line on stderr and returns false when Xvfb is missing or does not start.
bool start_private_display(int width, int height);

#endif  // RIV_TOOLS_XSERVER_H
