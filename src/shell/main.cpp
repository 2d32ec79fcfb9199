// riv: ten metaballs rise out of the floor of a low open box and writhe while the camera
// circles them, drawn at one eighth of the window size and composited through a dither shader.
#include <GL/freeglut.h>

#include "files/files.h"
#include "shell/shell.h"

int main(int argc, char **argv) {
    start_process_io();
    if (!start_glut(&argc, argv, 1024, 768)) {
        return 1;
    }
    if (!parse_args(argc, argv)) {
        return 1;
    }
    if (!open_window("ZAT RIV compo entry by Velmora")) {
        return 1;
    }
    glutDisplayFunc(display);
    glutIdleFunc(idle);
    glutReshapeFunc(reshape);
    glutKeyboardFunc(keyboard);
    glutMouseFunc(mouse);
    glutMotionFunc(motion);

    if (!init() || !start_soundtrack()) {
        return 1;
    }
    glutMainLoop();
    return 0;
}
