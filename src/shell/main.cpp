// riv: ten metaballs rise out of the floor of a low open box and writhe while the camera
// circles them, drawn at one eighth of the window size and composited through a dither shader.
#include <GL/glew.h>
#include <GL/freeglut.h>

#include <cstdio>

#include "shell/shell.h"

int main(int argc, char **argv) {
    glutInitWindowSize(1024, 768);
    glutInit(&argc, argv);
    if (!parse_args(argc, argv)) {
        return 1;
    }
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutCreateWindow("ZAT RIV compo entry by Velmora");
    glutDisplayFunc(display);
    glutIdleFunc(idle);
    glutReshapeFunc(reshape);
    glutKeyboardFunc(keyboard);
    glutMouseFunc(mouse);
    glutMotionFunc(motion);

    glewInit();
    if (!GLEW_VERSION_2_0 || !GLEW_EXT_framebuffer_object) {
        std::fprintf(stderr, "OpenGL 2.0 with EXT_framebuffer_object is required\n");
        return 1;
    }
    if (!init()) {
        return 1;
    }
    glutMainLoop();
    return 0;
}
