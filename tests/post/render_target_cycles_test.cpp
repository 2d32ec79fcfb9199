// The render target is dropped and made again at every window resize and every 'b' press, for
// as long as the demo runs: a thousand rounds, some of them failing, leave no OpenGL object
// behind and no name of a dropped target alive.
#include "post/post.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

struct live_objects {
    int framebuffers;
    int textures;
    int renderbuffers;
};

// Names are small integers counted up from 1 by each kind; everything alive below `limit`.
constexpr GLuint limit = 1u << 14;

live_objects count_live() {
    live_objects live{0, 0, 0};
    for (GLuint name = 1; name < limit; ++name) {
        live.framebuffers += glIsFramebufferEXT(name) ? 1 : 0;
        live.textures += glIsTexture(name) ? 1 : 0;
        live.renderbuffers += glIsRenderbufferEXT(name) ? 1 : 0;
    }
    return live;
}

TEST(RenderTargetCycles, AThousandRoundsLeaveNoObjectBehind) {
    // One object of each kind that stays, so that the count does not start from nothing.
    render_target *kept = create_render_target(8, 8);
    ASSERT_NE(kept, nullptr);
    const live_objects before = count_live();

    testing::internal::CaptureStderr();
    GLuint highest = 0;
    int refused = 0;
    for (int round = 0; round < 1000; ++round) {
        // Every 25th round asks for a target wider than llvmpipe's largest texture, which cannot
        // be complete: the failing path must release what it made too.
        const bool too_wide = round % 25 == 24;
        const int width = too_wide ? 16385 : 1 + round % 320;
        const int height = 1 + (round * 7) % 240;
        render_target *target = create_render_target(width, height);
        if (too_wide) {
            EXPECT_EQ(target, nullptr) << "round " << round;
            if (target) {
                destroy_render_target(target);
                break;
            }
            ++refused;
            while (glGetError() != GL_NO_ERROR) {
            }
            continue;
        }
        EXPECT_NE(target, nullptr) << "round " << round << ": " << width << "x" << height;
        if (!target) break;
        const render_target names = *target;
        EXPECT_TRUE(glIsFramebufferEXT(names.fbo) && glIsTexture(names.color_tex) &&
                    glIsRenderbufferEXT(names.depth_rb))
            << "round " << round;
        destroy_render_target(target);
        EXPECT_FALSE(glIsFramebufferEXT(names.fbo) || glIsTexture(names.color_tex) ||
                     glIsRenderbufferEXT(names.depth_rb))
            << "round " << round << ": a dropped target's object is still alive";
        highest = std::max({highest, names.fbo, names.color_tex, names.depth_rb});
        // One round's failure says it all; the capture below must still end.
        if (HasFailure()) break;
    }
    std::string messages;
    for (int i = 0; i < refused; ++i) messages += "incomplete fbo\n";
    const std::string printed = testing::internal::GetCapturedStderr();
    if (!HasFailure()) {
        EXPECT_EQ(printed, messages);
    }

    ASSERT_LT(highest, limit) << "names beyond the counted range";
    const live_objects after = count_live();
    EXPECT_EQ(after.framebuffers, before.framebuffers);
    EXPECT_EQ(after.textures, before.textures);
    EXPECT_EQ(after.renderbuffers, before.renderbuffers);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    destroy_render_target(kept);
}

}  // namespace
