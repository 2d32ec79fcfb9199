// app_state: the demo's process-wide state, in one place: the switches, the camera, the window,
// the timeline, the OpenGL objects, the one scene and the music. The libraries (polygonizer, timeline,
// scene, shader utilities, post-processing) keep none and take their objects as arguments.
#ifndef RIV_SHELL_APP_STATE_H
#define RIV_SHELL_APP_STATE_H

#include "scene/scene.h"
#include "shader/timeline_uniforms.h"

struct demo_script;
struct music;
struct script_event;
struct render_target;

constexpr int mouse_button_count = 16;

// Where the camera starts: yaw and pitch in degrees, distance in scene units.
constexpr float start_cam_theta = 0.0f;
constexpr float start_cam_phi = 25.0f;
constexpr float start_cam_dist = 11.0f;

struct app_state {
    // Switches: command line, then the 'b' and 'r' keys. "-nodither" clears opt_dither.
    bool opt_blocky = true;
    bool opt_dither = true;

    // Camera: degrees, degrees, scene units.
    bool auto_rotate = true;
    float cam_theta = start_cam_theta;
    float cam_phi = start_cam_phi;
    float cam_dist = start_cam_dist;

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
    script_event *ev_demo_end = nullptr;    // the demo ends at its start; null: it runs on
    script_event *ev_mball_rise = nullptr;  // eased_rise_event(): lifts the blobs

    // OpenGL objects.
    unsigned phong_prog = 0;
    unsigned dither_prog = 0;
    // Where each program takes the timeline's values, looked up by the frame (timeline_uniforms.h).
    timeline_uniforms phong_uniforms;
    timeline_uniforms dither_uniforms;
    unsigned dither_tex = 0;
    render_target *current_target = nullptr;

    // The metaballs, their surface and its drawing (init_scene()).
    ::scene scene;

    // The soundtrack playing, whose clock is then the timeline's real time (start_soundtrack());
    // null without one or without a device.
    ::music *music = nullptr;
};

inline app_state app;

#endif  // RIV_SHELL_APP_STATE_H
