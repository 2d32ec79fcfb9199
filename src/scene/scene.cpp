#include "scene/scene.h"

#include <GL/freeglut.h>

#include <cstddef>
#include <cstdio>

#include "scene/demo_settings.h"
#include "script/script.h"

namespace {

struct wall_slab {
    float offset[3];
    float scale[3];
};

// Thin slabs standing around the polygonized box, their tops a little above the floor sheet.
constexpr wall_slab wall_slabs[] = {
    {{0.0f, -1.7f, 1.0f}, {1.05f, 1.0f, 0.05f}},
    {{0.0f, -1.7f, -1.0f}, {1.05f, 1.0f, 0.05f}},
    {{1.0f, -1.7f, 0.0f}, {0.05f, 1.0f, 1.0f}},
    {{-1.0f, -1.7f, 0.0f}, {0.05f, 1.0f, 1.0f}},
};

void set_material(const float (&ambient_diffuse)[4], const float (&specular)[4],
                  float shininess) {
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, ambient_diffuse);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, shininess);
}

// The scene being extracted: the polygonizer's callbacks carry no user pointer.
scene *extracting = nullptr;

float field_lookup(float x, float y, float z) {
    return lookup_field_grid(extracting->grid, extracting->lattice, x, y, z);
}

void emit_vertex(float x, float y, float z) { extracting->vertices.push_back({x, y, z}); }

}  // namespace

bool init_scene(scene &s, demo_script *script) {
    script_event *rise = script ? script_find_event(script, "mball_rise") : nullptr;
    if (!rise) {
        std::fprintf(stderr, "demoscript has no mball_rise event\n");
        return false;
    }
    s.surface = vexl_create();
    if (!s.surface) return false;
    vexl_surface &surf = *s.surface;
    surf.threshold = demo_threshold;
    for (int axis = 0; axis < 3; ++axis) {
        surf.resolution[axis] = demo_resolution;
        surf.box_min[axis] = demo_box_min;
        surf.box_max[axis] = demo_box_max;
    }
    surf.eval_func = field_lookup;
    surf.vertex_func = emit_vertex;
    make_lattice_table(s.lattice, surf.box_min, surf.box_max, surf.resolution);

    s.blobs = make_blobs(demo_blob_count);
    s.field_path = best_simd_path();
    reset_normal_cache(s.cache);
    // Whatever ramp the file gives, the blobs ease in and out of the floor.
    rise->curve = event_smooth;
    s.rise = rise;
    return true;
}

void free_scene(scene &s) {
    vexl_free(s.surface);
    s.surface = nullptr;
    s.rise = nullptr;
    s.blobs.clear();
    s.vertices.clear();
    s.normals.clear();
}

void update_blobs(scene &s, float script_time) {
    move_blobs(s.blobs, script_time, s.rise->value);
    fill_field_grid(s.grid, s.blobs, s.field_path);
    reset_normal_cache(s.cache);
}

void extract_surface(scene &s) {
    s.vertices.clear();
    extracting = &s;
    vexl_polygonize(s.surface);
    extracting = nullptr;
}

// Each distinct position once, several in vector lanes.
void compute_surface_normals(scene &s) {
    s.normals.resize(s.vertices.size());
    cached_field_normals(s.cache, s.blobs, s.vertices.data(), s.vertices.size(),
                         s.normals.data(), s.field_path);
}

void update_surface(scene &s, float script_time) {
    update_blobs(s, script_time);
    extract_surface(s);
    compute_surface_normals(s);
}

void draw_scene(scene &s, float script_time) {
    static constexpr float surface_colour[4] = {0.4f, 0.45f, 1.0f, 1.0f};
    static constexpr float surface_specular[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    static constexpr float wall_colour[4] = {0.6f, 0.2f, 0.1f, 1.0f};
    static constexpr float wall_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};

    update_surface(s, script_time);

    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glScalef(4.0f, 4.0f, 4.0f);  // field space -1..1 becomes the scene's -4..4

    set_material(surface_colour, surface_specular, 80.0f);
    // One call for the whole surface: the same vertices and normals in the same order as one
    // glNormal3f() and glVertex3f() each, without tens of thousands of calls into the driver.
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glVertexPointer(3, GL_FLOAT, sizeof(field_vector), s.vertices.data());
    glNormalPointer(GL_FLOAT, sizeof(field_vector), s.normals.data());
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(s.vertices.size()));
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);

    // The ground plate shares the surface material; wound counter-clockwise from above.
    glBegin(GL_QUADS);
    glNormal3f(0.0f, 1.0f, 0.0f);
    glVertex3f(-5.0f, -1.0f, 5.0f);
    glVertex3f(5.0f, -1.0f, 5.0f);
    glVertex3f(5.0f, -1.0f, -5.0f);
    glVertex3f(-5.0f, -1.0f, -5.0f);
    glEnd();

    set_material(wall_colour, wall_specular, 80.0f);
    for (const wall_slab &slab : wall_slabs) {
        glPushMatrix();
        glTranslatef(slab.offset[0], slab.offset[1], slab.offset[2]);
        glScalef(slab.scale[0], slab.scale[1], slab.scale[2]);
        glutSolidCube(2.0);  // edge 2, so the scale is the slab's half-extent
        glPopMatrix();
    }

    glPopMatrix();
    // Nothing is left pointing into the scene's arrays, nor into GLUT's.
    glVertexPointer(3, GL_FLOAT, 0, nullptr);
    glNormalPointer(GL_FLOAT, 0, nullptr);
}
