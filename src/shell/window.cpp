#include <GL/glew.h>
#include <GL/freeglut.h>

#include <cstdio>

#include "shell/shell.h"

bool open_window(const char *title) {
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutCreateWindow(title);
    if (glewInit() != GLEW_OK || !GLEW_VERSION_2_0 || !GLEW_EXT_framebuffer_object) {
        std::fprintf(stderr, "OpenGL 2.0 with EXT_framebuffer_object is required\n");
        return false;
    }
    return true;
}
