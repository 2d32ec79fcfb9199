#include <GL/glew.h>
#include <GL/freeglut.h>

#include <cstdlib>
#include <string>

#include "audio/audio.h"
#include "post/post.h"
#include "scene/scene.h"
#include "script/script.h"
#include "shader/shader.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

script_event *eased_fade_in(demo_script *script) {
    script_event *fade = script_find_event(script, fade_event_name);
    if (fade) {
        fade->curve = event_smooth;
    }
    return fade;
}

}  // namespace

const char *const timeline_event_names[] = {fade_event_name, rise_event_name, end_event_name,
                                            nullptr};

// The pixel shader is not read when the vertex shader failed. A program that is not made
// leaves no shader behind, so a program can be built again and again.
unsigned build_program(const char *vertex_path, const char *pixel_path) {
    const GLuint vertex_shader = load_shader_file(vertex_path, GL_VERTEX_SHADER);
    if (!vertex_shader) {
        return 0;
    }
    const GLuint pixel_shader = load_shader_file(pixel_path, GL_FRAGMENT_SHADER);
    if (!pixel_shader) {
        glDeleteShader(vertex_shader);
        return 0;
    }
    const GLuint shaders[] = {vertex_shader, pixel_shader, 0};
    const std::string files = std::string(vertex_path) + ", " + pixel_path;
    const GLuint program = make_program(shaders, files.c_str());
    if (!program) {
        glDeleteShader(vertex_shader);
        glDeleteShader(pixel_shader);
    }
    return program;
}

void free_program(unsigned program) {
    GLuint shaders[2];
    GLsizei count = 0;
    glGetAttachedShaders(program, 2, &count, shaders);
    // Deleted after the program, which detaches them, so that each goes at once.
    glDeleteProgram(program);
    for (GLsizei i = 0; i < count; ++i) {
        glDeleteShader(shaders[i]);
    }
}

void use_program(unsigned app_state::*program, unsigned replacement) {
    free_program(app.*program);
    app.*program = replacement;
}

bool use_script(demo_script *script) {
    script_event *rise = eased_rise_event(script, "demoscript");
    if (!rise) {
        return false;
    }
    app.script = script;
    app.ev_fade_in = eased_fade_in(script);
    app.ev_demo_end = script_find_event(script, end_event_name);
    app.ev_mball_rise = rise;
    return true;
}

bool init() {
    app.script = load_script("demoscript");
    if (!app.script) {
        return false;
    }

    // Written before the shaders are built, so the pattern image exists even when they fail.
    const dither_pattern pattern = make_dither_pattern("riv.ppm");

    app.phong_prog = build_program("sdr/phong.v.glsl", "sdr/phong.p.glsl");
    if (!app.phong_prog) {
        return false;
    }
    app.dither_prog = build_program("sdr/dither.v.glsl", "sdr/dither.p.glsl");
    if (!app.dither_prog) {
        return false;
    }
    app.dither_tex = make_dither_texture(pattern);

    if (!use_script(app.script) || !init_scene(app.scene)) {
        return false;
    }

    glEnable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHT1);
    glEnable(GL_NORMALIZE);

    reshape(glutGet(GLUT_WINDOW_WIDTH), glutGet(GLUT_WINDOW_HEIGHT));
    return true;
}

bool start_soundtrack() {
    const char *path = find_soundtrack();
    if (!path) {
        return true;
    }
    soundtrack *track = open_soundtrack(path);
    if (!track) {
        return false;
    }
    app.music = start_music(track);
    // The player thread is stopped before the process's own teardown runs under it.
    if (app.music) {
        std::atexit([] {
            stop_music(app.music);
            app.music = nullptr;
        });
    }
    return true;
}
