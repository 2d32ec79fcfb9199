#include <GL/glew.h>
#include <GL/freeglut.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "audio/audio.h"
#include "post/post.h"
#include "scene/scene.h"
#include "script/script.h"
#include "shader/shader.h"
#include "shader/timeline_uniforms.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

const GLfloat light0_position[] = {-1.0f, 1.0f, 2.0f, 0.0f};
const GLfloat light0_diffuse[] = {1.0f, 1.0f, 1.0f, 1.0f};
const GLfloat light1_position[] = {0.0f, 0.35f, -0.9f, 0.0f};
const GLfloat light1_diffuse[] = {0.35f, 0.3f, 0.15f, 1.0f};

float elapsed_seconds() {
    // GLUT counts milliseconds in an int; past 2^31 ms the count is still meant as positive.
    const auto ms = static_cast<uint32_t>(glutGet(GLUT_ELAPSED_TIME));
    return static_cast<float>(ms / 1000.0);
}

// At least one pixel each way: a window under 8 pixels in blocky mode, or a minimised one,
// would otherwise ask for a framebuffer that cannot be complete.
int render_extent(int window_extent) {
    return std::max(1, app.opt_blocky ? window_extent / 8 : window_extent);
}

// The music starts with the timeline, so that script time is the music's time.
float real_time() {
    if (!app.music) {
        return elapsed_seconds();
    }
    if (app.script->start_time < 0.0f) {
        music_play(app.music, 0.0);
    }
    return static_cast<float>(music_seconds(app.music));
}

bool demo_ended() { return app.ev_demo_end && app.script->time >= app.ev_demo_end->t0; }

}  // namespace

void idle() { glutPostRedisplay(); }

void draw_background() {
    begin_screen_quad();
    glBegin(GL_QUADS);
    glColor3f(0.0f, 0.0f, 0.0f);
    glVertex2f(-1.0f, -1.0f);
    glVertex2f(1.0f, -1.0f);
    glColor3f(1.0f, 1.0f, 1.0f);
    glVertex2f(1.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
    end_screen_quad();
}

void display() {
    script_update(app.script, real_time());
    if (demo_ended()) {
        std::exit(0);
    }
    if (!draw_frame()) {
        std::exit(1);
    }
    glutSwapBuffers();
}

// The steps take what they need from app: the render size from the window size, the script
// time and the rise from the timeline.
namespace {

bool target_cleared() {
    const int render_width = render_extent(app.win_width);
    const int render_height = render_extent(app.win_height);
    if (!app.current_target) {
        std::printf("(re)creating render target (%dx%d)\n", render_width, render_height);
        std::fflush(stdout);
        app.current_target = create_render_target(render_width, render_height);
        if (!app.current_target) {
            return false;
        }
    }

    if (app.opt_dither) {
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, app.current_target->fbo);
    }
    glViewport(0, 0, render_width, render_height);
    // The window's shape, not the render size's: a blocky frame is the same view, coarser. A
    // minimised window can report a height of 0; the aspect then uses 1.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    const double aspect = static_cast<double>(app.win_width) /
                          static_cast<double>(app.win_height > 0 ? app.win_height : 1);
    gluPerspective(45.0, aspect, 0.5, 500.0);
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return true;
}

bool background() {
    draw_background();
    return true;
}

bool cpu_surface() {
    update_surface(app.scene, app.script->time, app.ev_mball_rise->value);
    return true;
}

bool surface() {
    const float auto_yaw = static_cast<float>(app.script->time * 10.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.0f, 0.8f, -app.cam_dist);
    glRotatef(app.cam_phi, 1.0f, 0.0f, 0.0f);
    glRotatef(app.auto_rotate ? auto_yaw : app.cam_theta, 0.0f, 1.0f, 0.0f);

    // After the camera, so the lights are fixed in the scene and turn with it.
    glLightfv(GL_LIGHT0, GL_POSITION, light0_position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, light0_diffuse);
    glLightfv(GL_LIGHT1, GL_POSITION, light1_position);
    glLightfv(GL_LIGHT1, GL_DIFFUSE, light1_diffuse);

    // The scene's drawing sets the material of each kind of geometry it draws.
    activate_timeline_program(app.phong_uniforms, app.phong_prog, *app.script);
    draw_surface(app.scene);
    glUseProgram(0);
    return true;
}

// Under the camera the surface step left, in the material it left current.
bool plate_walls() {
    activate_timeline_program(app.phong_uniforms, app.phong_prog, *app.script);
    draw_plate_and_walls();
    glUseProgram(0);
    return true;
}

bool dither_pass() {
    if (app.opt_dither) {
        const float fade = app.ev_fade_in ? app.ev_fade_in->value : 1.0f;
        // The pass binds the program again and finds it current, with the timeline's values.
        activate_timeline_program(app.dither_uniforms, app.dither_prog, *app.script);
        composite_frame(*app.current_target, app.dither_tex, app.dither_prog, app.win_width,
                        app.win_height, fade);
    }
    return true;
}

}  // namespace

// clang-format off
const frame_step frame_steps[frame_step_count] = {
    {"target_cleared", target_cleared},
    {"background", background},
    {"cpu_surface", cpu_surface},
    {"surface", surface},
    {"plate_walls", plate_walls},
    {"dither_pass", dither_pass},
};
// clang-format on

bool draw_frame() {
    for (const frame_step &step : frame_steps) {
        if (!step.run()) {
            return false;
        }
    }
    return true;
}
