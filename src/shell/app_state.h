// app_state: the demo's process-wide state, in one place. Every field the shell, the scene
// and the frame share lives here; the libraries (polygonizer, timeline, shader utilities,
// post-processing) keep none and take what they need as arguments.
#ifndef RIV_SHELL_APP_STATE_H
#define RIV_SHELL_APP_STATE_H

#include <vector>

#include "scene/field.h"

struct demo_script;
struct script_event;
struct render_target;
struct vexl_surface;

constexpr int mouse_button_count = 16;

struct app_state {
    // Switches: command line, then the 'b' and 'r' keys.
    int opt_blocky = 1;
    int opt_nodither = 0;

    // Camera: degrees, degrees, scene units.
    bool auto_rotate = true;
    float cam_theta = 0.0f;
    float cam_phi = 25.0f;
    float cam_dist = 11.0f;

    // Window, as last seen by reshape().
    int win_width = 0;
    int win_height = 0;
    bool fullscreen = false;
    int saved_width = 0;
    int saved_height = 0;

    // Pointer.
    bool mouse_buttons[mouse_button_count] = {};
    int prev_x = 0;
    int prev_y = 0;

    // Timeline.
    demo_script *script = nullptr;
    script_event *ev_fade_in = nullptr;
    script_event *ev_mball_rise = nullptr;

    // OpenGL objects.
    unsigned phong_prog = 0;
    unsigned dither_prog = 0;
    unsigned dither_tex = 0;
    render_target *current_target = nullptr;

    // Scene.
    vexl_surface *surf = nullptr;
    blob_list blobs;
    field_grid grid = {};
    // The vector unit of the field's loops (init_scene() picks the widest), and the normals of
    // the current frame's vertices, forgotten whenever the blobs move.
    simd_path field_path = simd_path::scalar;
    normal_cache normals;
    // The surface's vertices as the walk emits them, and their normals, until they are sent.
    std::vector<field_vector> surface_vertices;
    std::vector<field_vector> surface_normals;
    // The polygonizer's corner coordinates, for field_lookup() (set up by init_scene()).
    lattice_table lattice;
};

inline app_state app;

#endif  // RIV_SHELL_APP_STATE_H
