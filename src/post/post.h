// post: the retro post-processing. An off-screen render target (framebuffer object with a
// colour texture and a depth renderbuffer), the 16-level 8 x 8 clustered-dot dither pattern
// with its threshold texture, and the composite pass that draws the target to the window
// through the dither program.
//
// USE
//   dither_pattern pattern = make_dither_pattern("riv.ppm");  // also writes the pattern image
//   GLuint dither_tex = make_dither_texture(pattern);
//   render_target *target = create_render_target(128, 96);    // NULL: "incomplete fbo"
//   glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, target->fbo);  ... draw the scene ...
//   composite_frame(*target, dither_tex, dither_prog, window_width, window_height, fade);
//   destroy_render_target(target);
//
// STATE AFTER EACH CALL
//   create_render_target(): the window's framebuffer bound, the colour texture bound to
//   GL_TEXTURE_2D of the active unit, the depth renderbuffer bound. make_dither_texture(): the
//   new texture bound to the active unit. composite_frame(): the window's framebuffer bound,
//   the viewport over the window, unit 0 active, 2D texturing off on units 0 and 1 (their
//   textures stay bound), no program current, matrix mode GL_MODELVIEW.
//
// FAILURE AND OWNERSHIP
//   create_render_target() prints "incomplete fbo" on stderr, releases what it made and
//   returns NULL when the framebuffer is not complete. make_dither_pattern() cannot fail: the
//   image is written under a temporary name beside it and renamed over it, so it is whole or
//   absent and a symbolic link of its name is replaced, not followed; where it cannot be
//   written, or its name is taken by a directory, FIFO, device or read-only file, it is skipped
//   silently and an earlier image stays as it was. The caller owns the target (release
//   it with destroy_render_target()) and the texture. No state is kept here.
#ifndef RIV_POST_POST_H
#define RIV_POST_POST_H

#include <GL/glew.h>

#include <array>

constexpr int dither_levels = 16;
constexpr int dither_size = 8;

struct render_target {
    GLuint fbo;
    GLuint color_tex;
    GLuint depth_rb;
};

// Byte i*64 + k*8 + j is level i, matrix column k, matrix row j: 0 or 255.
using dither_pattern = std::array<unsigned char, dither_levels * dither_size * dither_size>;

render_target *create_render_target(int width, int height);
void destroy_render_target(render_target *target);

dither_pattern make_dither_pattern(const char *image_path);
GLuint make_dither_texture(const dither_pattern &pattern);

// Between these two, a quad from (-1, -1) to (1, 1) covers the viewport exactly, with no depth
// test and no lighting; end_screen_quad() restores both matrices and the enables, and leaves
// GL_MODELVIEW current.
void begin_screen_quad();
void end_screen_quad();
void draw_fullscreen_quad(float red, float green, float blue, float alpha);
void composite_frame(const render_target &target, GLuint dither_tex, GLuint dither_prog,
                     int window_width, int window_height, float fade);

#endif  // RIV_POST_POST_H
