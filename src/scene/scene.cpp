#include "scene/scene.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstddef>

#include "field/demo_settings.h"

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

void set_material(const float (&ambient_diffuse)[4], const float (&specular)[4], float shininess) {
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, ambient_diffuse);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, shininess);
}

// The polygonizer writes three floats per vertex.
static_assert(sizeof(field_vector) == 3 * sizeof(float), "field_vector is x, y, z and no more");

float *coordinates(std::vector<field_vector> &vertices) {
    return reinterpret_cast<float *>(vertices.data());
}

// Each lattice row is a row of the grid read through the z indices.
void gather_lattice_values(scene &s) {
    const std::vector<int32_t> &xs = s.lattice_samples[0];
    const std::vector<int32_t> &ys = s.lattice_samples[1];
    const std::vector<int32_t> &zs = s.lattice_samples[2];
    float *out = s.lattice_values.data();
    for (const int32_t i : xs) {
        for (const int32_t j : ys) {
            const float *row = s.grid.samples[i][j];
            for (const int32_t k : zs) *out++ = row[k];
        }
    }
}

}  // namespace

std::vector<int32_t> walk_sample_indices(float box_min, float box_max, int32_t resolution) {
    vexl_surface axis = {};
    axis.box_min[0] = box_min;
    axis.box_max[0] = box_max;
    axis.resolution[0] = resolution;
    std::vector<float> coordinates(static_cast<std::size_t>(std::max(resolution, 0)));
    vexl_lattice_axis(&axis, 0, coordinates.data());
    std::vector<int32_t> indices;
    for (const float c : coordinates) indices.push_back(field_sample_index(c));
    return indices;
}

bool init_scene(scene &s) {
    s.surface = vexl_create();
    if (!s.surface) return false;
    vexl_surface &surf = *s.surface;
    surf.threshold = demo_threshold;
    for (int axis = 0; axis < 3; ++axis) {
        surf.resolution[axis] = demo_resolution;
        surf.box_min[axis] = demo_box_min;
        surf.box_max[axis] = demo_box_max;
    }
    std::size_t lattice_points = 1;
    for (int axis = 0; axis < 3; ++axis) {
        s.lattice_samples[axis] =
            walk_sample_indices(surf.box_min[axis], surf.box_max[axis], surf.resolution[axis]);
        lattice_points *= s.lattice_samples[axis].size();
    }
    // On the demo's settings each lattice coordinate reads its own grid sample: the lattice is
    // the grid, in the same order, and the frame copies nothing.
    s.lattice_is_grid = true;
    for (const std::vector<int32_t> &axis : s.lattice_samples) {
        const bool whole_axis = axis.size() == static_cast<std::size_t>(field_samples);
        s.lattice_is_grid = s.lattice_is_grid && whole_axis;
        for (std::size_t n = 0; n < axis.size(); ++n) {
            s.lattice_is_grid = s.lattice_is_grid && axis[n] == static_cast<int32_t>(n);
        }
    }
    s.lattice_values.assign(s.lattice_is_grid ? 0 : lattice_points, 0.0f);

    s.blobs = make_blobs(demo_blob_count);
    s.field_path = best_simd_path();
    reset_normal_cache(s.cache);
    return true;
}

void free_scene(scene &s) {
    vexl_free(s.surface);
    s.surface = nullptr;
    s.blobs.clear();
    for (std::vector<int32_t> &axis : s.lattice_samples) axis.clear();
    s.lattice_is_grid = false;
    s.lattice_values.clear();
    s.vertices.clear();
    s.normals.clear();
}

const float *scene_lattice_values(const scene &s) {
    return s.lattice_is_grid ? &s.grid.samples[0][0][0] : s.lattice_values.data();
}

void update_blobs(scene &s, float script_time, float rise) {
    move_blobs(s.blobs, script_time, rise);
    fill_field_grid(s.grid, s.blobs, s.field_path);
    if (!s.lattice_is_grid) gather_lattice_values(s);
    reset_normal_cache(s.cache);
}

// Into the room the last frames left; a larger surface grows it and is extracted again.
void extract_surface(scene &s) {
    s.vertices.resize(s.vertices.capacity());
    const auto room = static_cast<int64_t>(s.vertices.size());
    int64_t count =
        vexl_polygonize_samples(s.surface, scene_lattice_values(s), coordinates(s.vertices), room);
    if (count > room) {
        s.vertices.resize(static_cast<std::size_t>(count));
        count = vexl_polygonize_samples(s.surface, scene_lattice_values(s), coordinates(s.vertices),
                                        count);
    }
    // -1 would mean values it was not given: a lattice without points has no surface either.
    s.vertices.resize(static_cast<std::size_t>(std::max<int64_t>(count, 0)));
}

// Each distinct position once, several in vector lanes.
void compute_surface_normals(scene &s) {
    s.normals.resize(s.vertices.size());
    cached_field_normals(s.cache, s.blobs, s.vertices.data(), s.vertices.size(), s.normals.data(),
                         s.field_path);
}

void update_surface(scene &s, float script_time, float rise) {
    update_blobs(s, script_time, rise);
    extract_surface(s);
    compute_surface_normals(s);
}

void draw_scene(scene &s, float script_time, float rise) {
    update_surface(s, script_time, rise);
    draw_surface(s);
    draw_plate_and_walls();
}

namespace {

constexpr float surface_colour[4] = {0.4f, 0.45f, 1.0f, 1.0f};
constexpr float surface_specular[4] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr float wall_colour[4] = {0.6f, 0.2f, 0.1f, 1.0f};
constexpr float wall_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};

// Field space -1..1 becomes the scene's -4..4.
void begin_scene_scale() {
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glScalef(4.0f, 4.0f, 4.0f);
}

}  // namespace

void draw_surface(const scene &s) {
    begin_scene_scale();
    set_material(surface_colour, surface_specular, 80.0f);
    // One call for the whole surface, each distinct vertex (position and normal) once, the
    // triangles by index: the same vertices and normals in the same order as one glNormal3f()
    // and glVertex3f() each, without tens of thousands of calls into the driver, and a vertex
    // that several triangles share is shaded once where the driver keeps its results.
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glVertexPointer(3, GL_FLOAT, sizeof(field_vector), s.cache.positions.data());
    glNormalPointer(GL_FLOAT, sizeof(field_vector), s.cache.normals.data());
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(s.vertices.size()), GL_UNSIGNED_INT,
                   s.cache.entries.data());
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    // Nothing is left pointing into the scene's arrays.
    glVertexPointer(3, GL_FLOAT, 0, nullptr);
    glNormalPointer(GL_FLOAT, 0, nullptr);
    glPopMatrix();
}

void draw_plate_and_walls() {
    begin_scene_scale();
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
    // Nothing is left pointing into GLUT's arrays.
    glVertexPointer(3, GL_FLOAT, 0, nullptr);
    glNormalPointer(GL_FLOAT, 0, nullptr);
}
