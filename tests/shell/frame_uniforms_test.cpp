// The frame hands the timeline to both programs: started by init() from a folder of its own,
// each frame drawn by draw_frame() at a script time, the values read back from OpenGL.
#include <GL/glew.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "post/post.h"
#include "script/script.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;

const char vertex_text[] = "#version 120\nvoid main() { gl_Position = ftransform(); }\n";

void write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

float uniform_value(unsigned program, const char *name) {
    GLfloat value = -1.0f;
    glGetUniformfv(program, glGetUniformLocation(program, name), &value);
    return value;
}

// Starts the demo in `folder` as riv does, from a fresh app.
class FrameUniformTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "riv_frame_uniforms_XXXXXX";
        const std::string base = testing::TempDir() + pattern;
        std::string name = base;
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
        start_ = fs::current_path();
    }
    // What init() made is released here: the next test's fresh app would otherwise drop it.
    void TearDown() override {
        if (app.current_target) destroy_render_target(app.current_target);
        free_scene(app.scene);
        free_script(app.script);
        for (unsigned program : {app.phong_prog, app.dither_prog}) {
            if (program) free_program(program);
        }
        app = app_state();
        fs::current_path(start_);
        fs::remove_all(dir_);
    }
    bool start_in(const fs::path &folder) {
        fs::current_path(folder);
        app = app_state();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool started = init();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return started;
    }
    bool frame_at(float time) {
        script_update(app.script, time);
        testing::internal::CaptureStdout();
        const bool drawn = draw_frame();
        testing::internal::GetCapturedStdout();
        return drawn;
    }

    fs::path dir_;
    fs::path start_;
};

TEST_F(FrameUniformTest, EachProgramGetsTheEventsItDeclaresAfterAFrame) {
    write(dir_ / "demoscript",
          "0 2000 fade_in\n0 4000 mball_rise\n1000 3000 flash\n1000 3000 tone\n10000 curtain\n");
    write(dir_ / "sdr/phong.v.glsl", vertex_text);
    write(
        dir_ / "sdr/phong.p.glsl",
        "#version 120\nuniform float ev_flash;\nuniform float script_time;\nuniform float "
        "ev_no_such;\nvoid main() { gl_FragColor = vec4(ev_flash, script_time, ev_no_such, 1.0); }\n");
    write(dir_ / "sdr/dither.v.glsl", vertex_text);
    write(dir_ / "sdr/dither.p.glsl",
          "#version 120\nuniform float ev_tone;\nuniform float ev_fade_in;\n"
          "void main() { gl_FragColor = vec4(ev_tone, ev_fade_in, 0.0, 1.0); }\n");
    ASSERT_TRUE(start_in(dir_));
    script_update(app.script, 0.0f);
    // tone is a ramp and fade_in is eased by the demo; flash a ramp read by the other program.
    const struct {
        float time;
        float ramp;
        float fade;
    } cases[] = {
        {0.5f, 0.0f, 0.14644662f},
        {1.5f, 0.25f, 0.85355341f},
        {5.0f, 1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        ASSERT_TRUE(frame_at(c.time));
        EXPECT_EQ(uniform_value(app.phong_prog, "ev_flash"), c.ramp);
        EXPECT_EQ(uniform_value(app.phong_prog, "script_time"), c.time);
        EXPECT_EQ(uniform_value(app.phong_prog, "ev_no_such"), 0.0f);
        EXPECT_EQ(uniform_value(app.dither_prog, "ev_tone"), c.ramp);
        EXPECT_EQ(uniform_value(app.dither_prog, "ev_fade_in"), c.fade);
    }
    EXPECT_EQ(app.phong_uniforms.declared, std::vector<std::string>({"flash", "no_such"}));
    EXPECT_EQ(app.phong_uniforms.events.size(), 1u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The demo's own shaders declare none of it, so its frame makes no call for the timeline.
TEST_F(FrameUniformTest, TheDemosOwnProgramsTakeNothingFromTheTimeline) {
    // A copy, since the demo writes riv.ppm where it runs.
    const fs::path source = RIV_SOURCE_DIR;
    fs::copy_file(source / "demoscript", dir_ / "demoscript");
    fs::copy(source / "sdr", dir_ / "sdr");
    ASSERT_TRUE(start_in(dir_));
    script_update(app.script, 0.0f);
    ASSERT_TRUE(frame_at(3.0f));
    for (const timeline_uniforms *u : {&app.phong_uniforms, &app.dither_uniforms}) {
        EXPECT_EQ(u->time_location, -1);
        EXPECT_TRUE(u->events.empty());
        EXPECT_TRUE(u->declared.empty());
    }
    EXPECT_EQ(app.phong_uniforms.program, app.phong_prog);
    EXPECT_EQ(app.dither_uniforms.program, app.dither_prog);
}

}  // namespace
