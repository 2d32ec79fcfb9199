#include <GL/glew.h>
#include <GL/freeglut.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

// freeglut copies the size of "-geometry" into the window even when the value gives none
// ("+10+10", "800", "100x", "garbage"): Xlib's parser leaves the size untouched, freeglut's
// variables for it are uninitialised, and the window gets whatever was on the stack; a random
// size, an X error or a stack smash in the driver, which is then asked for a framebuffer
// millions of pixels wide, follow. The value is read here first with the same parser: a full
// size is checked, anything else becomes the size asked for, with the position it gave.
bool settle_geometry(int argc, char **argv, int width, int height,
                     std::vector<std::string> &replacements) {
    replacements.reserve(static_cast<std::size_t>(argc));
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-geometry") != 0) {
            continue;
        }
        char *value = argv[++i];
        int x = 0, y = 0;
        unsigned int w = 0, h = 0;
        const int mask = XParseGeometry(value, &x, &y, &w, &h);
        if ((mask & WidthValue) && (mask & HeightValue)) {
            if (w < 1 || h < 1 || w > max_window_extent || h > max_window_extent) {
                std::fprintf(stderr, "invalid -geometry %s: a window is 1x1 to %dx%d pixels\n",
                             value, max_window_extent, max_window_extent);
                return false;
            }
            continue;
        }
        std::string settled = std::to_string(width) + "x" + std::to_string(height);
        if ((mask & XValue) && (mask & YValue)) {
            settled += ((mask & XNegative) ? "-" : "+") + std::to_string(std::abs(x));
            settled += ((mask & YNegative) ? "-" : "+") + std::to_string(std::abs(y));
        }
        replacements.push_back(settled);
        argv[i] = replacements.back().data();
    }
    return true;
}

}  // namespace

bool start_glut(int *argc, char **argv, int width, int height) {
    std::vector<std::string> replacements;
    if (!settle_geometry(*argc, argv, width, height, replacements)) {
        return false;
    }
    glutInitWindowSize(width, height);
    glutInit(argc, argv);
    return true;
}

bool open_window(const char *title) {
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutCreateWindow(title);
    if (glewInit() != GLEW_OK || !GLEW_VERSION_2_0 || !GLEW_EXT_framebuffer_object) {
        std::fprintf(stderr, "OpenGL 2.0 with EXT_framebuffer_object is required\n");
        return false;
    }
    return true;
}
