/*
 * Draws the overlays of the live window over a finished frame: a timeline panel at the bottom, a
 * banner at the top, a short note and a help box. All of it is worked out afresh from the hud_view
 * handed in, with no state kept between frames. draw_overlays() saves the GL state, sets up a
 * projection of one unit per pixel, draws back to front and puts the state back. The panel's
 * layout comes from a few height functions that timeline_area() shares, so what is drawn and what
 * time_at() reads from the mouse agree. A change to the lines or rows in draw_panel() therefore
 * has to be made in those functions too.
 */
#include "hud.h"

#include <GL/glew.h>
#include <GL/freeglut.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// char_width has to match this fixed-pitch font, since the right-aligned labels, the note, the
// help box and the banner's wrapping all count characters instead of measuring text.
void *const font = GLUT_BITMAP_8_BY_13;
constexpr int char_width = 8;
constexpr int line_height = 15;
constexpr int font_ascent = 11;  // from the top of a line to the font's baseline
constexpr int margin = 8;
constexpr int padding = 6;
constexpr int name_columns = 14;
// A bar starts 2 pixels down and is 4 shorter than the row, which leaves it 10 high with a gap to
// the next.
constexpr int row_height = 14;
constexpr int wave_height = 28;   // the soundtrack's lane under the rows
constexpr int grid_spacing = 4;   // pixels at least between two lines of the beat grid
constexpr int graph_width = 120;  // one column per frame
// The least time the graph's full height stands for, so that quick frames stay low instead of
// being stretched to fill it.
constexpr float graph_floor_ms = 33.3f;

const char *const help_lines[] = {
    "riv-live keys and mouse",
    "",
    "Left / Right         1 s back / forward; with Shift 10 s",
    ", / .                one frame back / forward, while paused",
    "Home / End           time 0 / the end of the last event",
    "Page Up / Page Down  the previous / next start or end of an event",
    "Up / Down            the previous / next beat of --bpm's grid; with Shift, bar",
    "z                    the whole timeline in the bars / back to a page of 10 s",
    "space                pause / resume",
    "[ / ]                loop start / end at the current time",
    "l                    looping on / off",
    "- / = / 0            speed halved / doubled / back to 1x",
    "c                    the camera back to where it starts",
    "Tab                  the heads-up display (time, frames, timeline) on / off",
    "h or F1              this help on / off",
    "a b f r              as in riv: auto-rotation, blocky, full screen, dither",
    "Escape               quit",
    "left drag            orbit the camera (its turn shows with auto-rotation off)",
    "right drag           zoom: down moves the camera away, up brings it closer",
    "on the bars          click or drag to seek; the wheel zooms the span shown",
    "p d beside a name    the phong / dither program reads the event (ev_<name>)",
};
const char banner_cut[] = "  ... the rest is on stderr";
// Taken from the table, so a line added there reaches both the help box and help_text().
constexpr int help_line_count = sizeof help_lines / sizeof help_lines[0];

struct colour {
    float r, g, b, a;
};

const colour panel_ground = {0.0f, 0.0f, 0.0f, 0.65f};
const colour banner_ground = {0.5f, 0.0f, 0.0f, 0.88f};
const colour text_colour = {1.0f, 1.0f, 1.0f, 1.0f};
const colour dim_text = {0.65f, 0.65f, 0.65f, 1.0f};
const colour slip_text = {1.0f, 0.85f, 0.3f, 1.0f};
const colour bar_ground = {0.25f, 0.25f, 0.3f, 1.0f};
const colour bar_fill = {0.45f, 0.75f, 1.0f, 1.0f};
const colour backwards_fill = {1.0f, 0.6f, 0.2f, 1.0f};
const colour loop_shade = {0.3f, 0.6f, 0.3f, 0.35f};
const colour play_head = {1.0f, 0.3f, 0.3f, 1.0f};
const colour end_mark = {1.0f, 0.85f, 0.3f, 1.0f};
const colour reader_text = {0.5f, 1.0f, 0.8f, 1.0f};
const colour note_ground = {0.0f, 0.3f, 0.15f, 0.88f};
const colour graph_colour = {0.4f, 0.9f, 0.4f, 1.0f};
const colour wave_ground = {0.12f, 0.12f, 0.16f, 1.0f};
const colour wave_colour = {0.5f, 0.8f, 0.65f, 1.0f};
const colour beat_line = {1.0f, 1.0f, 1.0f, 0.12f};
const colour bar_line = {1.0f, 1.0f, 1.0f, 0.3f};

// Drawing in pixels with y from the top of the window.
struct canvas {
    // The height of the window, which turns y from the top into OpenGL's y from the bottom.
    int height;

    void set(const colour &c) const { glColor4f(c.r, c.g, c.b, c.a); }

    void rect(float x, float y, float w, float h, const colour &c) const {
        // An empty or negative size draws nothing, and callers lean on this: a loop range or a
        // filled part clamped to nothing needs no test of its own.
        if (w <= 0 || h <= 0) return;
        set(c);
        const float bottom = height - y - h, top = height - y;
        glBegin(GL_QUADS);
        glVertex2f(x, bottom);
        glVertex2f(x + w, bottom);
        glVertex2f(x + w, top);
        glVertex2f(x, top);
        glEnd();
    }

    void text(int x, int y, const std::string &s, const colour &c) const {
        set(c);  // the raster colour is taken when the position is set
        // The raster position is the baseline of the text, so y, the top of the line, is moved
        // down by the ascent.
        glRasterPos2i(x, height - y - font_ascent);
        glutBitmapString(font, reinterpret_cast<const unsigned char *>(s.c_str()));
    }
};

// The pattern may use up to three doubles; printf ignores those it does not name. The result is
// cut at 159 characters.
std::string format(const char *pattern, double a, double b = 0.0, double c = 0.0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string speed_text(double speed) {
    // Slow speeds read as fractions: 0.25 gives "1/4x" and 2 gives "2x". The speed has to be above
    // zero.
    return speed >= 1.0 ? format("%gx", speed) : format("1/%gx", 1.0 / speed);
}

int shown_rows(const hud_view &view) {
    return std::min(static_cast<int>(view.events.size()), hud_rows);
}

// The panel's lines: time, frames, slips if any; then the bars and a line of axis labels.
int text_lines(const hud_view &view) { return view.slip_line.empty() ? 2 : 3; }

int lane_height(const hud_view &view) { return view.music ? wave_height : 0; }

// The sum of what draw_panel() lays out from top to bottom. With five rows, no slip line, no music
// and no line for further events it is 12 + 30 + 6 + 70 + 15 = 133, so in a window 600 high the
// panel starts at 467.
int panel_height(const hud_view &view) {
    const int more_line = view.event_count > static_cast<std::size_t>(hud_rows) ? line_height : 0;
    return 2 * padding + text_lines(view) * line_height + padding +
           std::max(1, shown_rows(view)) * row_height + lane_height(view) + more_line + line_height;
}

int panel_top(const hud_view &view) { return view.height - panel_height(view); }

// Times outside the span are clamped to its ends, so a caller that must not draw them there has to
// test first. With bars at 128, 664 wide, and a span of 10 s from 10, the time 12.5 gives 0.25 and
// x = 294.
float x_of(const hud_area &bars, const hud_view &view, double time) {
    const double r = (time - view.view_start) / view.view_length;
    return static_cast<float>(bars.x + std::min(std::max(r, 0.0), 1.0) * bars.width);
}

// Each column of the envelope where its time falls on the bars, so that one made for an
// earlier span still stands where its sound is.
void draw_wave(const canvas &c, const hud_view &view, const hud_area &bars) {
    // The lane is the lowest wave_height pixels of the bars' area, drawn 2 pixels shorter to leave
    // a gap above and below.
    const float top = static_cast<float>(bars.y + bars.height - wave_height + 1);
    const float middle = top + (wave_height - 2) / 2.0f, half = (wave_height - 4) / 2.0f;
    c.rect(static_cast<float>(bars.x), top, static_cast<float>(bars.width), wave_height - 2.0f,
           wave_ground);
    const wave_envelope &wave = view.wave;
    const std::size_t columns = wave.low.size();
    const double view_end = static_cast<double>(view.view_start) + view.view_length;
    for (std::size_t i = 0; i < columns; ++i) {
        // A column whose low is above its high holds no samples.
        if (wave.low[i] > wave.high[i]) continue;
        // The middle of the column's share of time: with 100 columns over 10 s from 0, the first
        // stands at 0.05 s.
        const double t = wave.start + (static_cast<double>(i) + 0.5) * wave.length / columns;
        if (t < view.view_start || t > view_end) continue;
        const float x = std::floor(x_of(bars, view, t));
        // A full-scale sample reaches 12 pixels from the middle, and 16384 reaches 6. The high
        // value gives the upper edge because y grows downwards.
        const float y0 = middle - half * static_cast<float>(wave.high[i]) / 32768.0f;
        const float y1 = middle - half * static_cast<float>(wave.low[i]) / 32768.0f;
        // At least one pixel high, so that silence still shows as a line.
        c.rect(x, std::floor(y0), 1.0f, std::max(1.0f, std::ceil(y1) - std::floor(y0)),
               wave_colour);
    }
}

// The beat grid's lines over the span shown, beats where they stand far enough apart, bar lines
// where those do.
void draw_grid(const canvas &c, const hud_view &view, const hud_area &bars) {
    const beat_grid &grid = view.grid;
    // Written as a negation so that a tempo that is not a number is refused along with zero and
    // negative ones.
    if (!(grid.bpm > 0.0)) return;
    const double beat = 60.0 / grid.bpm;
    const double pixels = beat * bars.width / view.view_length;
    const int bar = std::max(1, grid.beats_per_bar);
    // At 120 bpm on bars 664 wide, a span of 10 s gives 33.2 pixels a beat and every beat is
    // drawn. At 200 s a beat has 1.66 but a bar of four 6.64, so only bar lines are drawn; at 400
    // s a bar has 3.32 and the grid is left out.
    const int every = pixels >= grid_spacing ? 1 : pixels * bar >= grid_spacing ? bar : 0;
    if (every == 0) return;
    const double view_end = static_cast<double>(view.view_start) + view.view_length;
    long long first = static_cast<long long>(std::floor((view.view_start - grid.offset) / beat));
    // Rounds down to a multiple of the step, so that steps of a bar land on bar starts. The
    // remainder of a negative number is negative in C++, hence the second one: with a step of 4,
    // -3 goes to -4. The line found may lie before the span, which the loop skips.
    first -= ((first % every) + every) % every;
    for (long long n = first; beat_time(grid, n) <= view_end; n += every) {
        const float t = beat_time(grid, n);
        if (t < view.view_start) continue;
        const bool bar_start = ((n % bar) + bar) % bar == 0;
        c.rect(std::floor(x_of(bars, view, t)), static_cast<float>(bars.y), 1.0f,
               static_cast<float>(bars.height), bar_start ? bar_line : beat_line);
    }
}

void draw_panel(const canvas &c, const hud_view &view) {
    const int top = panel_top(view);
    c.rect(0, static_cast<float>(top), static_cast<float>(view.width),
           static_cast<float>(panel_height(view)), panel_ground);

    int y = top + padding;
    std::string status = format("time %.3f s of %.3f", view.time, view.duration) + "   " +
                         (view.paused ? "paused" : "playing") + "   speed " +
                         speed_text(view.speed) + "   loop ";
    // An end at or before the start means that no loop range is set.
    status += view.loop_end > view.loop_start
                  ? format("%.3f - %.3f", view.loop_start, view.loop_end)
                  : std::string("not set");
    status += view.looping ? " (on)" : " (off)";
    c.text(margin, y, status, text_colour);
    y += line_height;
    const float last_ms = view.frame_ms.empty() ? 0.0f : view.frame_ms.back();
    std::string frames = format("frame %.1f ms   %.0f fps", last_ms, view.fps);
    if (view.grid.bpm > 0.0) {
        // Bars and beats counted from 1 at the grid's beat 0, as a sequencer shows them.
        const long long beat = beat_at(view.grid, view.time);
        const long long per_bar = std::max(1, view.grid.beats_per_bar);
        // Division rounding down, also before beat 0. With four beats a bar, beat 5 shows as bar 2
        // beat 2, and beat -1 as bar 0 beat 4.
        const long long bar = beat >= 0 ? beat / per_bar : -((-beat + per_bar - 1) / per_bar);
        frames += "   bar " + std::to_string(bar + 1) + " beat " +
                  std::to_string(beat - bar * per_bar + 1);
    }
    c.text(margin, y, frames, text_colour);

    // The rolling graph of frame times, right-aligned over the two lines.
    const float graph_height = 2 * line_height - 3;
    const float graph_left = static_cast<float>(view.width - margin - graph_width);
    const float graph_bottom = static_cast<float>(top + padding + 2 * line_height - 2);
    float scale_ms = graph_floor_ms;
    // The slowest frame held sets the scale, so a single long frame lowers the whole graph for as
    // long as it stays in the list.
    for (float ms : view.frame_ms) scale_ms = std::max(scale_ms, ms);
    const std::size_t count = std::min<std::size_t>(view.frame_ms.size(), graph_width);
    for (std::size_t i = 0; i < count; ++i) {
        // Takes the last count entries, oldest first. With only 30 frames the first goes to column
        // 90, so the newest is at the right edge either way.
        const float ms = view.frame_ms[view.frame_ms.size() - count + i];
        const float h = std::max(1.0f, graph_height * ms / scale_ms);
        c.rect(graph_left + static_cast<float>(graph_width - count + i), graph_bottom - h, 1.0f, h,
               graph_colour);
    }
    y += line_height;
    if (!view.slip_line.empty()) {
        c.text(margin, y, view.slip_line, slip_text);
        y += line_height;
    }

    // The same area that the mouse is tested against. From here on, later drawing covers earlier:
    // wave, loop, rows, grid, end mark and play head.
    const hud_area bars = timeline_area(view);
    if (view.music) {
        draw_wave(c, view, bars);
        c.text(margin, bars.y + bars.height - wave_height + (wave_height - line_height) / 2 + 2,
               "soundtrack", dim_text);
    }
    if (view.looping || view.loop_end > view.loop_start) {
        const float x0 = x_of(bars, view, view.loop_start), x1 = x_of(bars, view, view.loop_end);
        c.rect(x0, static_cast<float>(bars.y), x1 - x0, static_cast<float>(bars.height),
               loop_shade);
    }
    const int rows = shown_rows(view);
    for (int i = 0; i < rows; ++i) {
        const hud_event &e = view.events[static_cast<std::size_t>(i)];
        const int row_y = bars.y + i * row_height;
        // The programs that read it take the end of the name's columns.
        const int readers = static_cast<int>(e.readers.size());
        // With two readers the name gets 11 columns, the twelfth stays blank, and the readers take
        // the last two.
        const int name_room = readers > 0 ? name_columns - 1 - readers : name_columns;
        c.text(margin, row_y, e.name.substr(0, static_cast<std::size_t>(name_room)), text_colour);
        if (readers > 0) {
            c.text(margin + (name_columns - readers) * char_width, row_y, e.readers, reader_text);
        }
        const float bar_y = static_cast<float>(row_y + 2), bar_h = row_height - 4.0f;
        const double view_end = static_cast<double>(view.view_start) + view.view_length;
        // The name stays, but the bar of an event wholly outside the span is left out; x_of()
        // would otherwise squeeze it against an edge. The ends are compared by min and max because
        // an event may run backwards.
        if (std::max(e.t0, e.t1) < view.view_start || std::min(e.t0, e.t1) > view_end) continue;
        if (e.t0 == e.t1) {
            // A step: a mark at its time, filled once it has happened.
            const float x = x_of(bars, view, e.t0);
            c.rect(x - 3, bar_y, 7, bar_h, bar_ground);
            if (e.value >= 1.0f) c.rect(x - 2, bar_y + 1, 5, bar_h - 2, bar_fill);
        } else {
            const bool backwards = e.t1 < e.t0;
            const float x0 = x_of(bars, view, std::min(e.t0, e.t1));
            const float x1 = x_of(bars, view, std::max(e.t0, e.t1));
            // At least one pixel wide, so that a short event does not vanish when the span is
            // long.
            c.rect(x0, bar_y, std::max(1.0f, x1 - x0), bar_h, bar_ground);
            const double from = e.t0, span = static_cast<double>(e.t1) - e.t0;
            // The fill grows from t0 towards t1 by the event's value, whichever way that is. From
            // 8 to 4 with the value 0.25 it ends at 7, so the part from 7 to 8 is filled. The ends
            // are put in order below because rect() drops negative widths.
            const float filled_end =
                x_of(bars, view, from + std::min(std::max(e.value, 0.0f), 1.0f) * span);
            const float left = std::min(x_of(bars, view, from), filled_end);
            const float right = std::max(x_of(bars, view, from), filled_end);
            c.rect(left, bar_y + 1, right - left, bar_h - 2, backwards ? backwards_fill : bar_fill);
        }
    }
    // After the rows, so that the translucent lines also show across the bars.
    draw_grid(c, view, bars);
    y = bars.y + bars.height;
    if (view.event_count > static_cast<std::size_t>(hud_rows)) {
        c.text(margin, y, format("and %.0f more", static_cast<double>(view.event_count - rows)),
               dim_text);
        y += line_height;
    }
    c.text(bars.x, y, format("%.3f s", view.view_start), dim_text);
    const std::string end_label = format("%.3f s", view.view_start + view.view_length);
    // Right-aligned to the end of the bars by its count of characters.
    c.text(bars.x + bars.width - static_cast<int>(end_label.size()) * char_width, y, end_label,
           dim_text);

    // Where the demo ends itself: a bar across the rows, under the play head.
    const double view_end = static_cast<double>(view.view_start) + view.view_length;
    // Tested here because x_of() would put a time outside the span on the edge, as if the demo
    // ended there.
    if (view.end_time >= view.view_start && view.end_time <= view_end) {
        const float x = std::floor(x_of(bars, view, view.end_time));
        c.rect(x - 1, static_cast<float>(bars.y - 2), 3, static_cast<float>(bars.height + 4),
               end_mark);
    }

    // Half a pixel in, so that the line runs through the centre of one column of pixels instead of
    // along the border between two.
    const float head = std::floor(x_of(bars, view, view.time)) + 0.5f;
    if (view.time >= view.view_start && view.time <= view.view_start + view.view_length) {
        c.set(play_head);
        glBegin(GL_LINES);
        glVertex2f(head, static_cast<float>(c.height - bars.y + 2));
        glVertex2f(head, static_cast<float>(c.height - bars.y - bars.height - 2));
        glEnd();
    }
}

// Zero without rows, so that the note placed below the banner moves up to the top margin.
int banner_height(const std::vector<std::string> &rows) {
    return rows.empty() ? 0 : 2 * padding + static_cast<int>(rows.size()) * line_height;
}

void draw_banner(const canvas &c, const hud_view &view, const std::vector<std::string> &rows) {
    c.rect(0, 0, static_cast<float>(view.width), static_cast<float>(banner_height(rows)),
           banner_ground);
    int y = padding;
    for (const std::string &line : rows) {
        c.text(margin, y, line, text_colour);
        y += line_height;
    }
}

void draw_note(const canvas &c, const hud_view &view, int top) {
    const int w = static_cast<int>(view.note.size()) * char_width + 2 * padding;
    c.rect(static_cast<float>(margin), static_cast<float>(top), static_cast<float>(w),
           static_cast<float>(line_height + 2 * padding), note_ground);
    c.text(margin + padding, top + padding, view.note, text_colour);
}

void draw_help(const canvas &c, const hud_view &view) {
    const int lines = help_line_count;
    int columns = 0;
    for (const char *line : help_lines) {
        columns = std::max(columns, static_cast<int>(std::string(line).size()));
    }
    const int w = columns * char_width + 2 * padding, h = lines * line_height + 2 * padding;
    // Centred, but held at the top left corner when the window is too small, so that the start of
    // the text is what stays visible.
    const int x = std::max(0, (view.width - w) / 2), y = std::max(0, (view.height - h) / 2);
    c.rect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
           static_cast<float>(h), {0.0f, 0.0f, 0.1f, 0.85f});
    for (int i = 0; i < lines; ++i) {
        c.text(x + padding, y + padding + i * line_height, help_lines[i], text_colour);
    }
}

}  // namespace

std::vector<std::string> help_text() {
    return std::vector<std::string>(help_lines, help_lines + help_line_count);
}

std::vector<std::string> banner_rows(const hud_view &view) {
    // A window 800 wide holds 98 characters between its margins. At least one is assumed, so that
    // each cut in the loop below takes something off.
    const std::size_t columns =
        static_cast<std::size_t>(std::max(1, (view.width - 2 * margin) / char_width));
    std::vector<std::string> rows;
    for (const std::string &line : view.banner) {
        // A line of blanks has no first other character, and the search then gives npos; the
        // minimum makes the whole line its indent.
        const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
        // The continuation keeps the indent, unless that leaves too little room.
        const std::string lead(indent < columns / 2 ? indent : 0, ' ');
        std::string rest = line;
        while (rest.size() > columns) {
            // The search may find a space at index columns itself, since the row before it is then
            // exactly full.
            std::size_t cut = rest.rfind(' ', columns);
            // A word is split at the full width when there is no space, or when the space would
            // leave less than a third of the row. A cut inside the indent is refused as well: the
            // indent is put back in front of the rest, so the loop would never get shorter.
            if (cut == std::string::npos || cut < columns / 3 || cut <= lead.size()) cut = columns;
            rows.push_back(rest.substr(0, cut));
            // The blanks at the cut are dropped, so that the continuation begins with text right
            // after its indent.
            const std::size_t next = rest.find_first_not_of(' ', cut);
            rest = next == std::string::npos ? std::string() : lead + rest.substr(next);
        }
        // An empty line in the banner stays as a blank row, but nothing is added when a wrapped
        // line leaves no rest.
        if (!rest.empty() || line.empty()) rows.push_back(rest);
    }
    // At most the top half of the window, so that the picture under it still shows.
    const std::size_t most =
        static_cast<std::size_t>(std::max(1, (view.height / 2 - 2 * padding) / line_height));
    if (rows.size() > most) {
        // The notice takes the place of the last row that fits instead of adding one. In a window
        // 600 high that is row 19, from (300 - 12) / 15.
        rows.resize(most);
        rows.back() = banner_cut;
    }
    return rows;
}

hud_area timeline_area(const hud_view &view) {
    if (!view.show_panel) return {};
    hud_area area;
    area.x = margin + (name_columns + 1) * char_width;
    area.width = std::max(1, view.width - area.x - margin);
    // Steps over the same padding and text lines as draw_panel(). In the example at panel_height()
    // this is 467 + 6 + 30 + 6 = 509, and 70 pixels of rows then end at 579, where the axis labels
    // begin.
    area.y = panel_top(view) + padding + text_lines(view) * line_height + padding;
    area.height = std::max(1, shown_rows(view)) * row_height + lane_height(view);
    return area;
}

// The inverse of x_of(): on bars at 128, 664 wide, x = 294 gives a quarter of the span. A drag
// past either end stays at that end, and without any width the start of the span is given.
float time_at(const hud_view &view, int x) {
    const hud_area bars = timeline_area(view);
    const double r = bars.width > 0 ? static_cast<double>(x - bars.x) / bars.width : 0.0;
    return static_cast<float>(view.view_start + std::min(std::max(r, 0.0), 1.0) * view.view_length);
}

// The right and bottom edges are outside, so areas that touch do not share a pixel.
bool inside(const hud_area &area, int x, int y) {
    return x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
}

void draw_overlays(const hud_view &view) {
    // A note alone does not get past this, as it is shown only together with the panel.
    if (!view.show_panel && !view.show_help && view.banner.empty()) return;
    const std::vector<std::string> banner = banner_rows(view);

    // Read by hand because the attribute groups pushed below do not cover them: the framebuffer
    // and the program belong to none, and the active texture unit is in the texture group, which
    // is not pushed.
    GLint framebuffer = 0, program = 0, active_unit = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active_unit);
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_VIEWPORT_BIT |
                 GL_LINE_BIT | GL_TRANSFORM_BIT);
    // Binds the window itself, and only after the push, so that the draw buffer saved is the one
    // of the caller's framebuffer.
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glUseProgram(0);
    glViewport(0, 0, view.width, view.height);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // One unit per pixel with the origin at the bottom left, which canvas relies on when it turns
    // y over.
    glOrtho(0.0, view.width, 0.0, view.height, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    // Without a program the fixed pipeline would texture the rectangles and the text from any unit
    // left on. The enable group pushed above brings these switches back.
    for (GLenum unit : {GL_TEXTURE1, GL_TEXTURE0}) {
        glActiveTexture(unit);
        glDisable(GL_TEXTURE_2D);
    }
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glLineWidth(1.0f);

    const canvas c{view.height};
    // Drawn from back to front: the help box comes last and covers whatever it overlaps.
    if (view.show_panel) draw_panel(c, view);
    if (!banner.empty()) draw_banner(c, view, banner);
    if (view.show_panel && !view.note.empty()) {
        draw_note(c, view, banner_height(banner) + margin);
    }
    if (view.show_help) draw_help(c, view);

    // Each pop has to name its matrix stack first. The matrix mode that this changes is put back
    // by the attribute pop afterwards.
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    // The framebuffer first: the draw buffer that the pop puts back belongs to it.
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(framebuffer));
    glPopAttrib();
    glActiveTexture(static_cast<GLenum>(active_unit));
    glUseProgram(static_cast<GLuint>(program));
}
