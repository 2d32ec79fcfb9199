// Runs a test executable inside a real OpenGL context: a small window of the demo's kind on
// $DISPLAY.
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "these tests need an X display (DISPLAY is not set)\n");
        return 1;
    }
    if (!start_glut(&argc, argv, 256, 256) || !open_window("riv test")) return 1;
    return RUN_ALL_TESTS();
}
