#include "post/post.h"

#include "shader/shader.h"

void begin_screen_quad() {
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);

    // Identity matrices make a quad's corners at (-1, -1) and (1, 1) the viewport's corners.
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
}

void end_screen_quad() {
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

void draw_fullscreen_quad(float red, float green, float blue, float alpha) {
    begin_screen_quad();
    // Counter-clockwise, so that back-face culling keeps it.
    glBegin(GL_QUADS);
    glColor4f(red, green, blue, alpha);
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(1, 0);
    glVertex2f(1, -1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(-1, 1);
    glEnd();
    end_screen_quad();
}

void composite_frame(const render_target &target, GLuint dither_tex, GLuint dither_prog,
                     int window_width, int window_height, float fade) {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(0, 0, window_width, window_height);
    // The quad covers every pixel and draws without depth, so only colour needs clearing.
    glClear(GL_COLOR_BUFFER_BIT);

    // A program that cannot be made current, or lacks a uniform, still gets the rest of the
    // pass: the frame must go on.
    activate_program(dither_prog);
    program_uniform_int(dither_prog, "framebuf", 0);
    program_uniform_int(dither_prog, "dither_tex", 1);
    program_uniform_int(dither_prog, "dither_levels", dither_levels);
    program_uniform_int(dither_prog, "dither_size", dither_size);
    program_uniform_float(dither_prog, "tfadein", fade);

    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, target.color_tex);
    glEnable(GL_TEXTURE_2D);
    glActiveTextureARB(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, dither_tex);
    glEnable(GL_TEXTURE_2D);

    draw_fullscreen_quad(1, 1, 1, 1);

    glActiveTextureARB(GL_TEXTURE1);
    glDisable(GL_TEXTURE_2D);
    glActiveTextureARB(GL_TEXTURE0);
    glDisable(GL_TEXTURE_2D);
    glUseProgram(0);
}
