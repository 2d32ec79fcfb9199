/*
 * Replays a recorded vertex list as triangles, then sets a ground plate and four thin walls around
 * it, each wall under a nested matrix of its own.
 */
#include <GL/freeglut.h>

#include "reference/literal_frame.h"

void literal_draw_scene(const frame_record &record) {
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glScalef(4.0f, 4.0f, 4.0f);

    const float surface_colour[4] = {0.4f, 0.45f, 1.0f, 1.0f};
    const float surface_specular[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, surface_colour);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, surface_specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 80.0f);

    glBegin(GL_TRIANGLES);
    for (const emitted_vertex &v : record.vertices) {
        // glVertex3f() takes whichever normal is current at that moment, so the normal has to go
        // first.
        glNormal3f(v.normal.x, v.normal.y, v.normal.z);
        glVertex3f(v.position[0], v.position[1], v.position[2]);
    }
    glEnd();

    glBegin(GL_QUADS);
    // One normal serves all four corners; the plate's y of -1 becomes -4 under the scale.
    glNormal3f(0.0f, 1.0f, 0.0f);
    glVertex3f(-5.0f, -1.0f, 5.0f);
    glVertex3f(5.0f, -1.0f, 5.0f);
    glVertex3f(5.0f, -1.0f, -5.0f);
    glVertex3f(-5.0f, -1.0f, -5.0f);
    glEnd();

    const float wall_colour[4] = {0.6f, 0.2f, 0.1f, 1.0f};
    const float wall_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, wall_colour);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, wall_specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 80.0f);

    // Each slab is a centre, then half-extents, because a cube of side 2 reaches 1 each way: the
    // first spans y -2.7 to -0.7 and z 0.95 to 1.05.
    const float slabs[4][2][3] = {
        {{0.0f, -1.7f, 1.0f}, {1.05f, 1.0f, 0.05f}},
        {{0.0f, -1.7f, -1.0f}, {1.05f, 1.0f, 0.05f}},
        {{1.0f, -1.7f, 0.0f}, {0.05f, 1.0f, 1.0f}},
        {{-1.0f, -1.7f, 0.0f}, {0.05f, 1.0f, 1.0f}},
    };
    for (const auto &slab : slabs) {
        glPushMatrix();
        glTranslatef(slab[0][0], slab[0][1], slab[0][2]);
        glScalef(slab[1][0], slab[1][1], slab[1][2]);
        glutSolidCube(2.0);
        glPopMatrix();
    }

    glPopMatrix();
}
