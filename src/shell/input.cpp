/*
 * Turns GLUT's window, key and mouse events into changes of app, which the next frame reads;
 * nothing here draws. A change of window size or of blocky mode drops the render target, and the
 * frame makes a new one when it finds the pointer null. Mouse presses and drags share the last
 * pointer position.
 */
#include <GL/glew.h>
#include <GL/freeglut.h>

#include <cmath>
#include <cstdlib>

#include "audio/audio.h"
#include "post/post.h"
#include "script/script.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

void drop_render_target() {
    destroy_render_target(app.current_target);
    app.current_target = nullptr;
}

}  // namespace

void use_blocky(bool blocky) {
    if (blocky != app.opt_blocky) {
        app.opt_blocky = blocky;
        drop_render_target();
    }
}

void reset_camera() {
    app.cam_theta = start_cam_theta;
    app.cam_phi = start_cam_phi;
    app.cam_dist = start_cam_dist;
}

// The frame derives its viewport and projection from the size recorded here.
void reshape(int width, int height) {
    if (width != app.win_width || height != app.win_height) {
        drop_render_target();
        app.win_width = width;
        app.win_height = height;
    }
}

void keyboard(unsigned char key, int, int) {
    switch (key) {
    case 27:
        std::exit(0);
    case ' ':
        // The music stands and goes on at the timeline's real time, so no pause is counted.
        if (app.script->running) {
            script_stop(app.script);
            music_pause(app.music, app.script->real_time);
        } else {
            script_start(app.script);
            music_play(app.music, app.script->real_time);
        }
        break;
    case 'a':
        app.auto_rotate = !app.auto_rotate;
        break;
    case 'b':
        use_blocky(!app.opt_blocky);
        break;
    case 'f':
        app.fullscreen = !app.fullscreen;
        if (app.fullscreen) {
            // Saved before the switch, because reshape() then overwrites the window size with the
            // full-screen one.
            app.saved_width = app.win_width;
            app.saved_height = app.win_height;
            glutFullScreen();
        } else {
            glutReshapeWindow(app.saved_width, app.saved_height);
        }
        break;
    case 'r':
        // The render target's size does not depend on this switch, so the target is kept.
        app.opt_dither = !app.opt_dither;
        break;
    default:
        break;
    }
}

void mouse(int button, int state, int x, int y) {
    if (button >= 0 && button < mouse_button_count) {
        app.mouse_buttons[button] = (state == GLUT_DOWN);
    }
    // GLUT reports motion here only while a button is down, so the press must set the starting
    // point; otherwise a drag would begin with a jump.
    app.prev_x = x;
    app.prev_y = y;
}

void motion(int x, int y) {
    const int dx = x - app.prev_x;
    const int dy = y - app.prev_y;
    app.prev_x = x;
    app.prev_y = y;

    if (app.mouse_buttons[GLUT_LEFT_BUTTON]) {
        // Half a degree per pixel, wrapped: 350 plus a 30 pixel drag makes 365, stored as 5. The
        // frame uses this yaw only while auto_rotate is off.
        app.cam_theta = static_cast<float>(std::fmod(app.cam_theta + dx * 0.5, 360.0));
        app.cam_phi = static_cast<float>(app.cam_phi + dy * 0.5);
        if (app.cam_phi < -90.0f) {
            app.cam_phi = -90.0f;
        } else if (app.cam_phi > 90.0f) {
            app.cam_phi = 90.0f;
        }
    }
    if (app.mouse_buttons[GLUT_RIGHT_BUTTON]) {
        app.cam_dist = static_cast<float>(app.cam_dist + dy * 0.1);
        if (app.cam_dist < 0.0f) {
            app.cam_dist = 0.0f;
        }
    }
}
