// hud: riv-live's overlays, drawn over a finished frame in the window's own pixels: the
// heads-up display (script time, loop, speed, frame times, the timeline as bars with a play
// head, the soundtrack's waveform and a beat grid, the timeline's slips), the error banner of a
// failed rebuild, and the key help.
//
// USE
//   hud_view view;  fill it from the live state, then after the frame and before the swap:
//   draw_overlays(view);
//   on a click:  if (inside(timeline_area(view), x, y)) seek to time_at(view, x);
//
// STATE
//   draw_overlays() draws into the window's framebuffer over the whole window and leaves every
//   piece of OpenGL state as it found it: framebuffer, viewport, both matrices and the matrix
//   mode, the enables of every texture unit, the active unit, blending, colour, line width and
//   the current program. With nothing to show (panel and help hidden, no banner) it makes no
//   OpenGL call at all, so the frame stays the demo's, bit for bit.
//
// FAILURE AND OWNERSHIP
//   Nothing can fail; text that does not fit is cut off at the window's edge. The view is the
//   caller's; nothing is kept here. Needs the current OpenGL context and GLUT's bitmap fonts.
#ifndef RIV_TOOLS_LIVE_HUD_H
#define RIV_TOOLS_LIVE_HUD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "live_clock.h"

// The soundtrack's waveform over a span of time: the lowest and highest sample of each column
// (waveform.h); a column with its low above its high holds no sound.
struct wave_envelope {
    double start = 0.0;  // seconds
    double length = 0.0;
    std::vector<int16_t> low;
    std::vector<int16_t> high;
};

struct hud_event {
    std::string name;
    float t0;
    float t1;
    float value;
    std::string readers = "";  // "p" and "d" for the phong and dither programs that read it
};

struct hud_view {
    int width = 0;  // the window, pixels
    int height = 0;
    bool show_panel = true;
    bool show_help = false;

    float time = 0.0f;
    float duration = 0.0f;
    double speed = 1.0;
    bool paused = false;
    bool looping = false;
    float loop_start = 0.0f;
    float loop_end = 0.0f;

    std::vector<float> frame_ms;  // the latest frame times, oldest first
    double fps = 0.0;

    // The events on the bars' rows, at most hud_rows of them, in the timeline's order, and how
    // many the timeline has in all: the cost of a frame does not grow with the timeline.
    std::vector<hud_event> events;
    std::size_t event_count = 0;
    float view_start = 0.0f;  // the span of script time the bars show
    float view_length = 10.0f;
    std::string slip_line;   // the timeline's slips in one line; "" for none
    float end_time = -1.0f;  // where the demo ends itself (demo_end); negative: never

    bool music = false;  // a soundtrack: its waveform in a lane under the bars
    wave_envelope wave;  // placed by its own span, which may lag the bars' for a frame or two
    beat_grid grid;      // with a tempo: drawn over the bars, and the time's bar and beat

    std::vector<std::string> banner;  // error lines; none when every build is good
    std::string note;  // a passing word under the banner, with the panel; "" for none
};

constexpr int hud_rows = 8;

// A rectangle in window pixels, y counted from the top as GLUT reports the pointer.
struct hud_area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

void draw_overlays(const hud_view &view);

// The banner's lines as drawn: each wrapped at the window's edge, at a space where one falls in
// the last two thirds of the width, with the indent of the line it continues; at most the top
// half of the window, the last row then saying "  ... the rest is on stderr".
std::vector<std::string> banner_rows(const hud_view &view);
// The key help's lines as the overlay shows them.
std::vector<std::string> help_text();

// Where the bars are drawn, with the waveform's lane under them when there is a soundtrack
// (empty while the panel is hidden), and the script time at a pixel column over them, clamped
// to the span shown.
hud_area timeline_area(const hud_view &view);
float time_at(const hud_view &view, int x);
bool inside(const hud_area &area, int x, int y);

#endif  // RIV_TOOLS_LIVE_HUD_H
