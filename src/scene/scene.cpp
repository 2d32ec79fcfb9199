#include "scene/scene.h"

#include <GL/freeglut.h>

#include <cstddef>
#include <cstdio>

#include "polygonizer/vexl.h"
#include "scene/field.h"
#include "script/script.h"
#include "shell/app_state.h"

namespace {

constexpr int blob_count = 10;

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

}  // namespace

bool init_scene() {
    app.surf = vexl_create();
    if (!app.surf) return false;
    vexl_surface &surf = *app.surf;
    surf.threshold = 10.0f;
    for (int axis = 0; axis < 3; ++axis) {
        // 50 samples on -1..1 put the walk's corners on the field grid's own lattice.
        surf.resolution[axis] = field_samples;
        surf.box_min[axis] = -1.0f;
        surf.box_max[axis] = 1.0f;
    }
    // The walk reads the sampled grid; emit_vertex takes its normals from the exact field.
    surf.eval_func = field_lookup;
    surf.vertex_func = emit_vertex;
    make_lattice_table(app.lattice, surf.box_min, surf.box_max, surf.resolution);

    app.blobs = make_blobs(blob_count);
    app.field_path = best_simd_path();
    reset_normal_cache(app.normals);

    script_event *rise = app.script ? script_find_event(app.script, "mball_rise") : nullptr;
    if (!rise) {
        std::fprintf(stderr, "demoscript has no mball_rise event\n");
        return false;
    }
    // Whatever ramp the file gives, the blobs ease in and out of the floor.
    rise->curve = event_smooth;
    app.ev_mball_rise = rise;
    return true;
}

void update_blobs(float script_time) {
    move_blobs(app.blobs, script_time, app.ev_mball_rise->value);
    fill_field_grid(app.grid, app.blobs, app.field_path);
    reset_normal_cache(app.normals);
}

// 941,192 calls a frame, nearly all at the walk's lattice coordinates: the table answers those.
float field_lookup(float x, float y, float z) {
    return lookup_field_grid(app.grid, app.lattice, x, y, z);
}

// The walk goes on between the vertices it emits, so the vertices wait for the end of the
// walk: their normals are then computed together, each distinct position once and several in
// vector lanes, and sent with them in the order the walk emitted them.
void emit_vertex(float x, float y, float z) { app.surface_vertices.push_back({x, y, z}); }

void compute_surface_normals() {
    app.surface_normals.resize(app.surface_vertices.size());
    cached_field_normals(app.normals, app.blobs, app.surface_vertices.data(),
                         app.surface_vertices.size(), app.surface_normals.data(), app.field_path);
}

void send_surface() {
    compute_surface_normals();
    for (std::size_t i = 0; i < app.surface_vertices.size(); ++i) {
        const field_vector &n = app.surface_normals[i];
        const field_vector &v = app.surface_vertices[i];
        glNormal3f(n.x, n.y, n.z);
        glVertex3f(v.x, v.y, v.z);
    }
    app.surface_vertices.clear();
}

void draw_scene(float script_time) {
    static constexpr float surface_colour[4] = {0.4f, 0.45f, 1.0f, 1.0f};
    static constexpr float surface_specular[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    static constexpr float wall_colour[4] = {0.6f, 0.2f, 0.1f, 1.0f};
    static constexpr float wall_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};

    update_blobs(script_time);

    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glScalef(4.0f, 4.0f, 4.0f);  // field space -1..1 becomes the scene's -4..4

    set_material(surface_colour, surface_specular, 80.0f);
    glBegin(GL_TRIANGLES);
    vexl_polygonize(app.surf);
    send_surface();
    glEnd();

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
}
