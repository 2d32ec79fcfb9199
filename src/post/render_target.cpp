#include "post/post.h"

#include <cstdio>
#include <new>

render_target *create_render_target(int width, int height) {
    render_target *target = new (std::nothrow) render_target{0, 0, 0};
    if (!target) {
        return nullptr;
    }
    glGenFramebuffersEXT(1, &target->fbo);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, target->fbo);

    // Nearest filtering keeps a small target's pixels hard-edged when it is stretched over the
    // window; there are no mipmaps, so the default minifying filter would leave it incomplete.
    glGenTextures(1, &target->color_tex);
    glBindTexture(GL_TEXTURE_2D, target->color_tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                              target->color_tex, 0);

    glGenRenderbuffersEXT(1, &target->depth_rb);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, target->depth_rb);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, width, height);
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT,
                                 target->depth_rb);

    const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
    if (status != GL_FRAMEBUFFER_COMPLETE_EXT) {
        std::fprintf(stderr, "incomplete fbo\n");
        // Deleting the bound framebuffer would also unbind it; rebinding 0 first makes the
        // window's framebuffer current explicitly, whatever the driver does on deletion.
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        destroy_render_target(target);
        return nullptr;
    }
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    return target;
}

void destroy_render_target(render_target *target) {
    if (!target) {
        return;
    }
    glDeleteFramebuffersEXT(1, &target->fbo);
    glDeleteTextures(1, &target->color_tex);
    glDeleteRenderbuffersEXT(1, &target->depth_rb);
    delete target;
}
