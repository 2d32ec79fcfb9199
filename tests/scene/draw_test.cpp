// The scene's drawing against the literal frame's, in the real OpenGL context of
// riv_gl_test_main: the same frame drawn both ways, through the demo's own phong program and
// lights, gives the same pixels, bit for bit.
#include <GL/glew.h>
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "post/post.h"
#include "reference/literal_frame.h"
#include "heap_scene.h"
#include "field/demo_settings.h"
#include "scene/scene.h"
#include "shader/shader.h"

namespace {

constexpr int width = 160;
constexpr int height = 120;

GLuint phong_program() {
    const std::string sdr = RIV_SDR_DIR;
    const GLuint vertex = load_shader_file((sdr + "/phong.v.glsl").c_str(), GL_VERTEX_SHADER);
    const GLuint pixel = load_shader_file((sdr + "/phong.p.glsl").c_str(), GL_FRAGMENT_SHADER);
    const GLuint shaders[] = {vertex, pixel, 0};
    return vertex && pixel ? make_program(shaders) : 0;
}

// The demo's view at script time t: its projection, its camera turned by the auto-rotation,
// its two lights, the phong program bound; the target cleared.
void begin_view(float t) {
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, static_cast<double>(width) / height, 0.5, 500.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.0f, 0.8f, -11.0f);
    glRotatef(25.0f, 1.0f, 0.0f, 0.0f);
    glRotatef(static_cast<float>(t * 10.0), 0.0f, 1.0f, 0.0f);
    const float light0_position[] = {-1.0f, 1.0f, 2.0f, 0.0f};
    const float light0_diffuse[] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float light1_position[] = {0.0f, 0.35f, -0.9f, 0.0f};
    const float light1_diffuse[] = {0.35f, 0.3f, 0.15f, 1.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, light0_position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, light0_diffuse);
    glLightfv(GL_LIGHT1, GL_POSITION, light1_position);
    glLightfv(GL_LIGHT1, GL_DIFFUSE, light1_diffuse);
}

std::vector<unsigned char> read_pixels() {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

size_t colour_count(const std::vector<unsigned char> &pixels) {
    std::set<uint32_t> colours;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        uint32_t c;
        std::memcpy(&c, &pixels[i], sizeof c);
        colours.insert(c);
    }
    return colours.size();
}

// draw_scene() sends the surface as arrays; the literal frame sends its own walk's vertices and
// normals one call each. At three script times, the blobs risen and half risen.
TEST(SceneDrawing, ArraysGiveTheLiteralFramesPixels) {
    heap_scene scene_at;
    ASSERT_TRUE(scene_at.start());
    scene &s = scene_at.s;

    const GLuint program = phong_program();
    ASSERT_NE(program, 0u);
    render_target *target = create_render_target(width, height);
    ASSERT_NE(target, nullptr);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, target->fbo);
    glViewport(0, 0, width, height);
    for (GLenum cap :
         {GL_CULL_FACE, GL_DEPTH_TEST, GL_LIGHTING, GL_LIGHT0, GL_LIGHT1, GL_NORMALIZE}) {
        glEnable(cap);
    }

    auto frame = std::make_unique<literal_frame>();
    frame_record record;
    struct draw_case {
        float t, rise;
    };
    for (const draw_case c :
         {draw_case{0.0f, 1.0f}, draw_case{2.5f, 0.5f}, draw_case{7.25f, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << "t " << c.t << ", rise " << c.rise);
        frame->blobs = make_blobs(demo_blob_count);
        move_blobs(frame->blobs, c.t, c.rise);
        literal::fill_field_grid(frame->grid, frame->blobs);
        literal_walk(*frame, record);

        begin_view(c.t);
        activate_program(program);
        draw_scene(s, c.t, c.rise);
        glUseProgram(0);
        const std::vector<unsigned char> arrays = read_pixels();

        begin_view(c.t);
        activate_program(program);
        literal_draw_scene(record);
        glUseProgram(0);
        const std::vector<unsigned char> literal = read_pixels();

        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        ASSERT_EQ(s.vertices.size(), record.vertices.size());
        // A lit surface, plate and walls, not a blank target.
        EXPECT_GT(colour_count(literal), 100u);
        EXPECT_EQ(arrays, literal);
    }

    for (GLenum cap :
         {GL_CULL_FACE, GL_DEPTH_TEST, GL_LIGHTING, GL_LIGHT0, GL_LIGHT1, GL_NORMALIZE}) {
        glDisable(cap);
    }
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    destroy_render_target(target);
    glDeleteProgram(program);
}

}  // namespace
