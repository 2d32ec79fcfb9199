#include <GL/glew.h>
#include <GL/freeglut.h>

#include <string>

#include "post/post.h"
#include "scene/scene.h"
#include "script/script.h"
#include "shader/shader.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

// The pixel shader is not read when the vertex shader failed.
GLuint build_program(const char *vertex_path, const char *pixel_path) {
    const GLuint vertex_shader = load_shader_file(vertex_path, GL_VERTEX_SHADER);
    if (!vertex_shader) {
        return 0;
    }
    const GLuint pixel_shader = load_shader_file(pixel_path, GL_FRAGMENT_SHADER);
    if (!pixel_shader) {
        return 0;
    }
    const GLuint shaders[] = {vertex_shader, pixel_shader, 0};
    const std::string files = std::string(vertex_path) + ", " + pixel_path;
    return make_program(shaders, files.c_str());
}

}  // namespace

bool init() {
    app.script = load_script("demoscript");
    if (!app.script) {
        return false;
    }
    app.ev_fade_in = script_find_event(app.script, "fade_in");
    if (app.ev_fade_in) {
        app.ev_fade_in->curve = event_smooth;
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

    if (!init_scene(app.scene, app.script)) {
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
