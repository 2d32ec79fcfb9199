// riv-live's overlays in a real OpenGL context: they draw, they leave every piece of state as
// they found it, and with nothing to show they leave the frame alone.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hud.h"
#include "post/post.h"

namespace {

// Both the width and the height of the window. The pixel buffer's size and the row offsets below
// are computed from it, so it has to change together with the size the test's main opens.
constexpr int window_size = 256;  // riv_gl_test_main's window

// A snapshot of the OpenGL state, filled by read_state() once before and once after the overlays
// are drawn. The comparison is exact even for floats, because an untouched value reads back the
// same both times.
struct gl_state {
    GLint framebuffer, program, active_unit, matrix_mode, blend_src, blend_dst;
    GLint textures[2];
    std::array<GLint, 4> viewport;
    std::array<GLfloat, 16> modelview, projection;
    std::array<GLfloat, 4> colour;
    GLfloat line_width;
    // Told apart by position alone: seven global capabilities in the order read_state() lists
    // them, then GL_TEXTURE_2D of unit 0 and of unit 1, nine in all.
    std::vector<GLboolean> enables;

    // A field added to the struct must be added here too, or a change in it goes unnoticed.
    bool operator==(const gl_state &o) const {
        return framebuffer == o.framebuffer && program == o.program &&
               active_unit == o.active_unit && matrix_mode == o.matrix_mode &&
               blend_src == o.blend_src && blend_dst == o.blend_dst &&
               textures[0] == o.textures[0] && textures[1] == o.textures[1] &&
               viewport == o.viewport && modelview == o.modelview && projection == o.projection &&
               colour == o.colour && line_width == o.line_width && enables == o.enables;
    }
};

gl_state read_state() {
    gl_state s{};
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &s.framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active_unit);
    glGetIntegerv(GL_MATRIX_MODE, &s.matrix_mode);
    glGetIntegerv(GL_BLEND_SRC, &s.blend_src);
    glGetIntegerv(GL_BLEND_DST, &s.blend_dst);
    glGetIntegerv(GL_VIEWPORT, s.viewport.data());
    glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview.data());
    glGetFloatv(GL_PROJECTION_MATRIX, s.projection.data());
    glGetFloatv(GL_CURRENT_COLOR, s.colour.data());
    glGetFloatv(GL_LINE_WIDTH, &s.line_width);
    for (GLenum cap :
         {GL_LIGHTING, GL_DEPTH_TEST, GL_CULL_FACE, GL_BLEND, GL_NORMALIZE, GL_LIGHT0, GL_LIGHT1}) {
        s.enables.push_back(glIsEnabled(cap));
    }
    // The texture binding and the GL_TEXTURE_2D switch belong to the active unit, so each unit is
    // selected in turn. The unit found here is selected again afterwards, otherwise reading the
    // state would itself change it.
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    for (int unit = 0; unit < 2; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        s.enables.push_back(glIsEnabled(GL_TEXTURE_2D));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.textures[unit]);
    }
    glActiveTexture(static_cast<GLenum>(active));
    return s;
}

// A view with every kind of content set at once: help, loop, frame times, events, slip line,
// banner and soundtrack. Tests start from it and switch parts off.
hud_view full_view() {
    hud_view v;
    v.width = window_size;
    v.height = window_size;
    v.show_help = true;
    v.time = 3.0f;
    v.duration = 20.0f;
    v.looping = true;
    v.loop_start = 1.0f;
    v.loop_end = 5.0f;
    v.frame_ms = {16.0f, 17.0f, 40.0f, 15.0f};
    v.fps = 60.0;
    // Name, start, end and value. Three of them are awkward on purpose: "back" ends before it
    // starts, "flash" has no length, and "far" begins at 30, past the duration of 20.
    v.events = {{"fade_in", 0.0f, 3.0f, 1.0f},
                {"mball_rise", 2.5f, 8.5f, 0.1f},
                {"back", 6.0f, 4.0f, 0.5f},
                {"flash", 7.0f, 7.0f, 0.0f},
                {"far", 30.0f, 40.0f, 0.0f}};
    v.slip_line = "1 slip: demoscript line: 3, warning: ...";
    v.banner = {"the phong program did not build; the last good one stays", "  failed: 0:1(1)"};
    // A soundtrack's lane with an envelope of a span beside the one shown, and a beat grid.
    v.music = true;
    v.wave.start = 2.0;
    v.wave.length = 10.0;
    // Read in pairs with the line below. The third pair is inverted, its low at the largest 16-bit
    // value and its high at the smallest, and the fourth spans the whole 16-bit range.
    v.wave.low = {-3000, -20000, INT16_MAX, -32768};
    v.wave.high = {3000, 20000, INT16_MIN, 32767};
    v.grid.bpm = 120.0;
    v.grid.offset = 0.25;
    return v;
}

// Returns the window as RGBA bytes with the bottom row first, so pixel (x, y) counted from the
// bottom starts at 4 * (y * window_size + x). It leaves framebuffer 0 bound.
std::vector<unsigned char> window_pixels() {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    std::vector<unsigned char> pixels(window_size * window_size * 4);
    // The drawing has not been swapped to the front, so it is read from the back buffer. The read
    // buffer is a setting of the bound framebuffer, which is why the window is bound first.
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, window_size, window_size, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// The clear colour, roughly 77, 128, 179 in bytes, matches none of the colours the tests below
// count, so background pixels are never mistaken for a bar, a mark or the play head.
void clear_window() {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(0, 0, window_size, window_size);
    glClearColor(0.3f, 0.5f, 0.7f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// The states the frame can leave: after the composite pass, and straight into the window
// with the dither pass off (a target bound here too, to be sure it is put back).
TEST(LiveHud, LeavesTheOpenGLStateAsItFoundIt) {
    render_target *target = create_render_target(32, 24);
    ASSERT_NE(target, nullptr);
    for (bool into_target : {false, true}) {
        clear_window();
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, into_target ? target->fbo : 0);
        // Smaller than the window, so a viewport widened for the overlays and not put back shows
        // up in the comparison.
        glViewport(0, 0, 32, 24);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0.0f, 0.8f, -11.0f);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-1, 1, -1, 1, 0.5, 500);
        // This and most of what follows differs from OpenGL's defaults, so an overlay that reset
        // the state to its defaults instead of restoring it would fail the comparison.
        glEnable(GL_LIGHTING);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glEnable(GL_NORMALIZE);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, target->color_tex);
        glEnable(GL_TEXTURE_2D);
        glColor4f(0.2f, 0.3f, 0.4f, 0.5f);
        glLineWidth(2.0f);
        glBlendFunc(GL_ONE, GL_ZERO);
        // glGetError() hands out one recorded error per call. Emptying it here means an error
        // found after the drawing does not stem from the setup above.
        while (glGetError() != GL_NO_ERROR) {
        }

        const gl_state before = read_state();
        draw_overlays(full_view());
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_TRUE(read_state() == before) << "into a target: " << into_target;

        // The tests share one context, so the settings are undone by hand. Unit 1 has to be
        // selected before its texturing is disabled, since the switch is per unit.
        glActiveTexture(GL_TEXTURE1);
        glDisable(GL_TEXTURE_2D);
        glActiveTexture(GL_TEXTURE0);
        glDisable(GL_LIGHTING);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_NORMALIZE);
        glLineWidth(1.0f);
        glMatrixMode(GL_MODELVIEW);
    }
    destroy_render_target(target);
}

TEST(LiveHud, DrawsOverTheWindowOnlyWhenThereIsSomethingToShow) {
    clear_window();
    const std::vector<unsigned char> empty = window_pixels();
    // Only the panel, the help and the banner are turned off. The events, the slip line and the
    // soundtrack stay in the view and still must not reach the window.
    hud_view nothing = full_view();
    nothing.show_panel = false;
    nothing.show_help = false;
    nothing.banner.clear();
    draw_overlays(nothing);
    EXPECT_TRUE(window_pixels() == empty);

    for (const auto &[label, view] :
         {std::pair<const char *, hud_view>{"full", full_view()}, {"banner alone", nothing}}) {
        hud_view shown = view;
        // The full view keeps its own banner. The other one was emptied above, so it gets a single
        // line here and proves that a banner shows even without panel or help.
        if (shown.banner.empty()) shown.banner = {"demoscript did not load"};
        clear_window();
        draw_overlays(shown);
        EXPECT_FALSE(window_pixels() == empty) << label;
    }
}

// One event over the whole span shown: its bar is filled as far as its value, and the play
// head is a line of one pixel column at the time.
TEST(LiveHud, ABarIsFilledAsFarAsItsValueAndThePlayHeadStandsAtTheTime) {
    struct bar_case {
        float value;
        float time;
    };
    // The play head stands at a tenth, half and eight tenths of the span, while the bar is empty,
    // half full and full.
    for (const bar_case c : {bar_case{0.0f, 1.0f}, {0.5f, 5.0f}, {1.0f, 8.0f}}) {
        hud_view v;
        v.width = window_size;
        v.height = window_size;
        v.time = c.time;
        v.duration = 10.0f;
        v.events = {{"mball_rise", 0.0f, 10.0f, c.value}};
        v.view_start = 0.0f;
        v.view_length = 10.0f;
        clear_window();
        draw_overlays(v);
        const std::vector<unsigned char> pixels = window_pixels();

        const hud_area bars = timeline_area(v);
        // The area's y counts down from the top of the window but the pixels start at the bottom,
        // so the row is flipped. With bars.y at 200, for example, the row is 255 - 207 = 48.
        const int row = window_size - 1 - (bars.y + 7);  // the middle of the first bar's fill
        const int head = bars.x + static_cast<int>(c.time / 10.0f * bars.width);
        int filled = 0;
        std::vector<int> head_columns;
        for (int x = bars.x; x < bars.x + bars.width; ++x) {
            const unsigned char *p = &pixels[4 * (row * window_size + x)];
            // One step of leeway per channel allows for the rounding of a colour to 8 bits. Only a
            // channel at its full 255 is compared exactly.
            if (std::abs(p[0] - 115) <= 1 && std::abs(p[1] - 191) <= 1 && p[2] == 255) ++filled;
            if (p[0] == 255 && std::abs(p[1] - 77) <= 1 && std::abs(p[2] - 77) <= 1) {
                head_columns.push_back(x);
            }
        }
        // The play head may cover a column of the fill, as it does for the full bar with the head
        // at 8, and the fill's edge may round either way, hence the tolerance of two columns.
        EXPECT_NEAR(filled, c.value * bars.width, 2.0) << c.value;
        // Comparing the whole list checks the position and the width together: a head two columns
        // wide fails as surely as a misplaced one.
        EXPECT_EQ(head_columns, std::vector<int>({head})) << c.time;
    }
}

// The demo's own end is a mark three columns wide across the bars, at its time.
TEST(LiveHud, TheDemosEndIsMarkedAtItsTime) {
    // Before the span shown, inside it and after it. The span is 0 to 10, so only the end at 4 may
    // leave a mark, though 12 still lies within the duration of 20.
    for (const float end : {-1.0f, 4.0f, 12.0f}) {
        hud_view v;
        v.width = window_size;
        v.height = window_size;
        // Keeps the play head at 9, well clear of the mark expected at 4.
        v.time = 9.0f;
        v.duration = 20.0f;
        v.events = {{"mball_rise", 0.0f, 1.0f, 1.0f}, {"demo_end", end, end, 0.0f}};
        v.view_start = 0.0f;
        v.view_length = 10.0f;
        v.end_time = end;
        clear_window();
        draw_overlays(v);
        const std::vector<unsigned char> pixels = window_pixels();
        const hud_area bars = timeline_area(v);
        const int row = window_size - 1 - (bars.y + 7);  // in the first row, away from its bar
        std::vector<int> marked;
        for (int x = bars.x; x < bars.x + bars.width; ++x) {
            const unsigned char *p = &pixels[4 * (row * window_size + x)];
            if (p[0] == 255 && std::abs(p[1] - 217) <= 1 && std::abs(p[2] - 77) <= 1) {
                marked.push_back(x);
            }
        }
        // With bars 100 pixels wide, an end at 4 gives x = bars.x + 40 and marks at 39, 40 and 41.
        // For the other two ends x is not used.
        const int x = bars.x + static_cast<int>(end / 10.0f * bars.width);
        EXPECT_EQ(marked, end == 4.0f ? std::vector<int>({x - 1, x, x + 1}) : std::vector<int>())
            << end;
    }
}

// A banner line wider than the window goes on in the next row, broken at a space where one is
// near the edge, with its indent; the banner keeps to the top half of the window.
TEST(LiveHud, BannerLinesWrapAtTheWindowsEdge) {
    hud_view v;
    v.width = 2 * 8 + 20 * 8;  // the margins and 20 columns
    v.height = 480;
    const std::string long_word(45, 'x');
    // The first line is exactly 20 characters and stays whole. "the phong program" takes 17, and "
    // did" would make 21, so the break falls before it. A word of 45 has no space to break at and
    // is cut into 20, 20 and 5.
    const struct {
        std::string line;
        std::vector<std::string> rows;
    } cases[] = {
        {"fits in twenty chars", {"fits in twenty chars"}},
        {"the phong program did not build", {"the phong program", "did not build"}},
        {"  0:5(13): error: syntax error", {"  0:5(13): error:", "  syntax error"}},
        {long_word, {long_word.substr(0, 20), long_word.substr(20, 20), long_word.substr(40)}},
        {"", {""}},
    };
    for (const auto &c : cases) {
        v.banner = {c.line};
        EXPECT_EQ(banner_rows(v), c.rows) << c.line;
    }
    // More lines than fit. The last of the five rows is given up to the notice, so four lines of
    // the banner remain.
    v.banner = std::vector<std::string>(40, "a line");
    v.height = 200;  // room for (100 - 12) / 15 = 5 rows
    const std::vector<std::string> rows = banner_rows(v);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3], "a line");
    EXPECT_EQ(rows[4], "  ... the rest is on stderr");
}

// The programs that read an event are marked at the end of its name's columns; the word of a
// good reload shows with the panel, over the picture's top.
TEST(LiveHud, MarksTheReadersAndShowsANoteWithThePanel) {
    // Counts the pixels of exactly the readers' colour in the whole window. The check for zero
    // without readers shows that nothing else in this view uses that colour, which gives the later
    // count its meaning.
    const auto reader_pixels = [](const hud_view &v) {
        clear_window();
        draw_overlays(v);
        const std::vector<unsigned char> pixels = window_pixels();
        int count = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            count += pixels[i] == 128 && pixels[i + 1] == 255 && pixels[i + 2] == 204 ? 1 : 0;
        }
        return count;
    };
    hud_view v;
    v.width = window_size;
    v.height = window_size;
    v.duration = 10.0f;
    v.events = {{"flash", 1.0f, 2.0f, 0.0f}};
    EXPECT_EQ(reader_pixels(v), 0);
    v.events[0].readers = "pd";
    EXPECT_GT(reader_pixels(v), 10);

    // With the panel hidden the note must not appear, although the event and its readers are still
    // in the view.
    v.show_panel = false;
    v.note = "demoscript: 3 events";
    clear_window();
    const std::vector<unsigned char> empty = window_pixels();
    draw_overlays(v);
    EXPECT_TRUE(window_pixels() == empty);
    v.show_panel = true;
    // The two drawings compared below differ in the note alone, so unequal pixels can only come
    // from it.
    v.events.clear();
    clear_window();
    draw_overlays(v);
    const std::vector<unsigned char> noted = window_pixels();
    v.note.clear();
    clear_window();
    draw_overlays(v);
    EXPECT_FALSE(window_pixels() == noted);
}

// The span runs from 10 to 14. The two edges map to its ends exactly, and a pixel 50 beyond either
// edge is held to the nearer end.
TEST(LiveHud, TheBarsMapPixelsToTheSpanShown) {
    hud_view v = full_view();
    v.view_start = 10.0f;
    v.view_length = 4.0f;
    const hud_area bars = timeline_area(v);
    ASSERT_GT(bars.width, 0);
    ASSERT_GT(bars.height, 0);
    EXPECT_LE(bars.y + bars.height, v.height);
    EXPECT_EQ(time_at(v, bars.x), 10.0f);
    EXPECT_EQ(time_at(v, bars.x + bars.width), 14.0f);
    EXPECT_EQ(time_at(v, bars.x - 50), 10.0f);
    EXPECT_EQ(time_at(v, bars.x + bars.width + 50), 14.0f);
    EXPECT_TRUE(inside(bars, bars.x, bars.y));
    // The right edge counts as outside although time_at() accepts it as the end of the span: the
    // area covers x from bars.x up to, but not including, bars.x + bars.width.
    EXPECT_FALSE(inside(bars, bars.x + bars.width, bars.y));
    // Once the panel is hidden, a point that was on the bars no longer hits the area.
    v.show_panel = false;
    EXPECT_FALSE(inside(timeline_area(v), bars.x, bars.y));
}

// Every input riv-live answers has a line of the help that starts with it and says what it
// does; the help calls only itself "this".
TEST(LiveHud, TheHelpNamesEveryKeyAndDrag) {
    // The name must open a line of the help, and the second text must occur somewhere in that same
    // line. The space closing "z ", "l " and "c " keeps a single letter from matching a longer
    // word, as "l" would match "left drag".
    struct input {
        const char *name;
        const char *says;
    };
    // clang-format off
    const input inputs[] = {
        {"Left / Right", "back / forward"}, {", / .", "one frame"}, {"Home / End", "time 0"},
        {"Page Up / Page Down", "start or end of an event"}, {"z ", "whole timeline"},
        {"space", "pause"}, {"[ / ]", "loop start / end"}, {"l ", "looping"},
        {"- / = / 0", "speed"}, {"c ", "camera"}, {"Tab", "heads-up display"},
        {"h or F1", "this help"}, {"a b f r", "auto-rotation"}, {"Escape", "quit"},
        {"left drag", "orbit"}, {"right drag", "zoom"}, {"on the bars", "seek"},
        {"Up / Down", "beat"},
    };
    // clang-format on
    const std::vector<std::string> help = help_text();
    for (const input &in : inputs) {
        const auto line = std::find_if(help.begin(), help.end(), [&](const std::string &l) {
            return l.compare(0, std::strlen(in.name), in.name) == 0;
        });
        // Has to stop the test here, since the checks below dereference the line found.
        ASSERT_NE(line, help.end()) << in.name;
        EXPECT_NE(line->find(in.says), std::string::npos) << *line;
        // Works both ways: the help's own line must contain "this" and the line of each other
        // input must not. The name is made a std::string so that the text is compared and not the
        // pointer.
        EXPECT_EQ(line->find("this") != std::string::npos, std::string(in.name) == "h or F1")
            << *line;
    }
}

}  // namespace
