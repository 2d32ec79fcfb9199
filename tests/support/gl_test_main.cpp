// Runs a test executable inside a real OpenGL context: a small GLUT window on $DISPLAY.
#include <GL/glew.h>
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "these tests need an X display (DISPLAY is not set)\n");
        return 1;
    }
    glutInitWindowSize(256, 256);
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutCreateWindow("riv test");
    if (glewInit() != GLEW_OK || !GLEW_VERSION_2_0 || !GLEW_EXT_framebuffer_object) {
        std::fprintf(stderr, "these tests need OpenGL 2.0 with EXT_framebuffer_object\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
