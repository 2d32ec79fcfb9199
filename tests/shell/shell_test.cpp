// The shell's command line, render size switch and camera arithmetic; none touches OpenGL.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "post/post.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

class ShellTest : public testing::Test {
protected:
    void SetUp() override { app = app_state(); }
};

// A case is named by what its PrintTo() prints, with '_' for each character a name cannot hold.
template <typename Case> std::string printed_name(const testing::TestParamInfo<Case> &info) {
    std::string name = testing::PrintToString(info.param);
    for (char &ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

struct args_case {
    std::vector<std::string> args;
    bool accepted;
    bool blocky;
    bool dither;
    std::string message;
};

void PrintTo(const args_case &c, std::ostream *out) {
    *out << "riv";
    for (const std::string &arg : c.args) *out << ' ' << arg;
}

class ParseArgs : public ShellTest, public testing::WithParamInterface<args_case> {};

TEST_P(ParseArgs, AppliesSwitchesInOrderAndRejectsTheFirstUnknown) {
    const args_case &c = GetParam();
    std::vector<std::string> storage = {"riv"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());

    testing::internal::CaptureStderr();
    const bool accepted = parse_args(static_cast<int>(argv.size()), argv.data());
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(printed, c.message);
    if (c.accepted) {
        EXPECT_EQ(app.opt_blocky, c.blocky);
        EXPECT_EQ(app.opt_dither, c.dither);
    }
}

// The same table serves the programs with switches of their own: one switch at a time, and
// nothing touched for anything else.
TEST_F(ShellTest, DemoSwitchesApplyOneAtATime) {
    EXPECT_TRUE(apply_demo_switch("-nodither"));
    EXPECT_FALSE(app.opt_dither);
    EXPECT_TRUE(app.opt_blocky);
    EXPECT_TRUE(apply_demo_switch("-noblocky"));
    EXPECT_FALSE(app.opt_blocky);
    EXPECT_TRUE(apply_demo_switch("-blocky"));
    EXPECT_TRUE(app.opt_blocky);
    for (const char *other : {"--start", "-dither", "-nodither ", "out.mp4", ""}) {
        EXPECT_FALSE(apply_demo_switch(other)) << other;
    }
    EXPECT_TRUE(app.opt_blocky);
    EXPECT_FALSE(app.opt_dither);
}

// reshape() only records the size: the frame derives viewport and projection from it. A new
// size drops the render target (none here, so nothing to release); the same size keeps it.
TEST_F(ShellTest, ReshapeRecordsTheWindowSize) {
    reshape(640, 480);
    EXPECT_EQ(app.win_width, 640);
    EXPECT_EQ(app.win_height, 480);
    render_target kept = {};
    app.current_target = &kept;
    reshape(640, 480);
    EXPECT_EQ(app.current_target, &kept);
    app.current_target = nullptr;
    reshape(0, 0);
    EXPECT_EQ(app.win_width, 0);
    EXPECT_EQ(app.win_height, 0);
}

// use_blocky() switches as the 'b' key does: a change drops the render target (none here), the
// same size keeps it.
TEST_F(ShellTest, UseBlockyKeepsTheTargetOfTheSameSize) {
    render_target kept = {};
    app.current_target = &kept;
    use_blocky(true);
    EXPECT_TRUE(app.opt_blocky);
    EXPECT_EQ(app.current_target, &kept);
    app.current_target = nullptr;
    use_blocky(false);
    EXPECT_FALSE(app.opt_blocky);
    keyboard('b', 0, 0);
    EXPECT_TRUE(app.opt_blocky);
}

TEST_F(ShellTest, ResetCameraGoesBackToTheStart) {
    mouse(0, 0, 10, 10);
    mouse(2, 0, 10, 10);
    motion(14, 20);
    reset_camera();
    EXPECT_EQ(app.cam_theta, start_cam_theta);
    EXPECT_EQ(app.cam_phi, start_cam_phi);
    EXPECT_EQ(app.cam_dist, start_cam_dist);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Shell, ParseArgs,
    testing::Values(
        args_case{{}, true, true, true, ""},
        args_case{{"-noblocky"}, true, false, true, ""},
        args_case{{"-nodither"}, true, true, false, ""},
        args_case{{"-noblocky", "-blocky"}, true, true, true, ""},
        args_case{{"-blocky", "-noblocky"}, true, false, true, ""},
        args_case{{"-nodither", "-nodither"}, true, true, false, ""},
        args_case{{"-NoBlocky"}, false, true, true, "invalid argument: -NoBlocky\n"},
        args_case{{"--nodither"}, false, true, true, "invalid argument: --nodither\n"},
        args_case{{"blocky"}, false, true, true, "invalid argument: blocky\n"},
        args_case{{"-nodither=1"}, false, true, true, "invalid argument: -nodither=1\n"},
        args_case{{""}, false, true, true, "invalid argument: \n"},
        args_case{{"-nodither", "-x", "-y"}, false, true, true, "invalid argument: -x\n"}),
    printed_name<args_case>);
// clang-format on

struct drag_case {
    int button;
    float start;
    int dx, dy;
    float theta, phi, dist;
};

void PrintTo(const drag_case &c, std::ostream *out) {
    *out << "button " << c.button << " from " << c.start << " by " << c.dx << ',' << c.dy;
}

class Drag : public ShellTest, public testing::WithParamInterface<drag_case> {};

TEST_P(Drag, MovesTheCameraByTheButtonsHeld) {
    const drag_case &c = GetParam();
    app.cam_theta = c.start;
    mouse(c.button, 0 /* down */, 100, 100);
    motion(100 + c.dx, 100 + c.dy);
    EXPECT_EQ(app.cam_theta, c.theta);
    EXPECT_EQ(app.cam_phi, c.phi);
    EXPECT_EQ(app.cam_dist, c.dist);
    EXPECT_EQ(app.prev_x, 100 + c.dx);
    EXPECT_EQ(app.prev_y, 100 + c.dy);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, Drag,
    testing::Values(
        // Yaw wraps by remainder, keeping the sign of the sum.
        drag_case{0, 350.0f, 40, 0, 10.0f, 25.0f, 11.0f},
        drag_case{0, 0.0f, -40, 0, -20.0f, 25.0f, 11.0f},
        drag_case{0, -350.0f, -40, 0, -10.0f, 25.0f, 11.0f},
        // Pitch stops at exactly 90 and -90.
        drag_case{0, 0.0f, 0, 200, 0.0f, 90.0f, 11.0f},
        drag_case{0, 0.0f, 0, -300, 0.0f, -90.0f, 11.0f},
        drag_case{0, 0.0f, 0, 10, 0.0f, 30.0f, 11.0f},
        // Right drag zooms: 0.1 per pixel, never below 0, no upper bound.
        drag_case{2, 0.0f, 5, 30, 0.0f, 25.0f, 14.0f},
        drag_case{2, 0.0f, 0, -500, 0.0f, 25.0f, 0.0f},
        drag_case{2, 0.0f, 0, 100000, 0.0f, 25.0f, 10011.0f},
        // The middle button is recorded but moves nothing; so are buttons 16 and up.
        drag_case{1, 0.0f, 30, 30, 0.0f, 25.0f, 11.0f},
        drag_case{16, 0.0f, 30, 30, 0.0f, 25.0f, 11.0f},
        drag_case{-1, 0.0f, 30, 30, 0.0f, 25.0f, 11.0f}),
    printed_name<drag_case>);

TEST_F(ShellTest, BothButtonsOrbitAndZoomInOneEvent) {
    mouse(0, 0, 10, 10);
    mouse(2, 0, 10, 10);
    motion(14, 20);
    EXPECT_EQ(app.cam_theta, 2.0f);
    EXPECT_EQ(app.cam_phi, 30.0f);
    EXPECT_EQ(app.cam_dist, 12.0f);
}

TEST_F(ShellTest, ReleasedButtonStopsMovingAndLargeButtonsAreNotRecorded) {
    mouse(0, 0, 10, 10);
    mouse(0, 1 /* up */, 12, 12);
    EXPECT_FALSE(app.mouse_buttons[0]);
    motion(40, 40);
    EXPECT_EQ(app.cam_theta, 0.0f);
    EXPECT_EQ(app.cam_phi, 25.0f);

    mouse(16, 0, 5, 6);
    for (bool pressed : app.mouse_buttons) EXPECT_FALSE(pressed);
    EXPECT_EQ(app.prev_x, 5);
    EXPECT_EQ(app.prev_y, 6);
}

TEST_F(ShellTest, YawIsRoundedFromDouble) {
    app.cam_theta = 0.1f;
    mouse(0, 0, 0, 0);
    motion(1, 0);
    EXPECT_EQ(app.cam_theta, static_cast<float>(0.1f + 0.5));
}

}  // namespace
