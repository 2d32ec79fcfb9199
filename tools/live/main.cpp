// riv-live: the demo as riv runs it, in the same window with the same frame, switches and
// keys, that also follows its files: a shader or the timeline saved while it runs is built or
// read again at once, and what fails to build leaves the last good one on screen under a
// banner with the error. Keys move through the script time (seek, frame steps, a loop, the
// playback speed), and a heads-up display shows the time, the frame times and the timeline.
//
// The script time follows a clock of its own (live_clock.h) that drives the timeline the way
// riv-capture does, so the frame shown at a time is the one riv-capture renders at that time.
// The files are looked at once per frame through a non-blocking inotify descriptor, and a
// shader is rebuilt in the frame that sees the change. The timeline is read and checked on a
// thread of its own (timeline_load.h), however large it is: the frames go on with the one in
// use, and the new one takes over in the first frame after it is ready. With a soundtrack
// (live_music.h) the music plays in step with the clock, whose time is then the music's as
// heard; its player and its waveform have threads of their own.
#include <GL/glew.h>
#include <GL/freeglut.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tool.h"
#include "file_watch.h"
#include "files/files.h"
#include "hud.h"
#include "live_clock.h"
#include "live_music.h"
#include "script/script.h"
#include "script/script_lint.h"
#include "shader/timeline_uniforms.h"
#include "shell/app_state.h"
#include "shell/shell.h"
#include "stderr_copy.h"
#include "timeline_load.h"
#include "waveform.h"

namespace {

const char usage_text[] =
    "usage: riv-live [--data DIR] [--soundtrack FILE] [--bpm N [--beat-offset SECONDS]]\n"
    "                [-blocky|-noblocky] [-nodither]\n"
    "Runs the demo and builds its shaders and timeline again whenever they are saved.\n"
    "  --data DIR    the folder with demoscript and sdr/ (default: the working directory)\n"
    "  --soundtrack FILE  the music, played in step with the time and read again when saved\n"
    "                (default: the data folder's soundtrack.ogg, .flac or .wav, if any)\n"
    "  --bpm N       a beat grid on the timeline at N beats a minute, a bar every 4 beats\n"
    "  --beat-offset SECONDS  the time of the grid's first beat (default 0)\n"
    "  -blocky, -noblocky, -nodither   the demo's switches\n"
    "Keys: h or F1 in the window.\n";

constexpr int frame_history = 120;   // frames in the HUD's graph
constexpr int fps_frames = 30;       // frames averaged for the rate
constexpr int banner_log_lines = 6;  // per failed build
constexpr float shortest_view = 0.25f;
constexpr float default_view = 10.0f;

// What riv-live watches: the timeline first, then each program's two files.
enum watched_file { timeline_file, phong_vertex, phong_pixel, dither_vertex, dither_pixel };
const std::vector<std::string> watched_paths = {
    "demoscript", "sdr/phong.v.glsl", "sdr/phong.p.glsl", "sdr/dither.v.glsl", "sdr/dither.p.glsl"};

struct program_source {
    const char *name;
    watched_file vertex;
    watched_file pixel;
    unsigned app_state::*program;
};

const program_source program_sources[] = {
    {"phong", phong_vertex, phong_pixel, &app_state::phong_prog},
    {"dither", dither_vertex, dither_pixel, &app_state::dither_prog},
};
constexpr int program_count = 2;

// riv-live's own process state, beside the demo's `app`: GLUT's callbacks take no argument.
struct live_state {
    live_clock clock;
    live_music sound;
    beat_grid grid;
    file_watch *watch = nullptr;
    stderr_copy *copy = nullptr;
    timeline_loader *loader = nullptr;

    bool show_panel = true;
    bool show_help = false;
    // The banner's lines for each source whose latest build failed; empty when it is good.
    std::vector<std::string> timeline_error;
    std::vector<std::string> program_error[program_count];
    std::vector<std::string> soundtrack_error;
    std::string slip_line;

    std::vector<float> frame_ms;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_frame = started;
    bool first_frame = true;
    unsigned long long frames = 0;

    float view_start = 0.0f;
    float view_length = default_view;
    bool seeking = false;     // a drag over the timeline's bars
    bool whole_view = false;  // the bars show the whole timeline ('z')

    // A word on a good reload, shown for a second.
    std::string note;
    std::chrono::steady_clock::time_point note_until;

    bool debug = false;
    GLuint highest_name = 0;  // of every OpenGL program and shader seen, for the debug count
};

live_state live;

float duration() { return app.script->duration; }

// The lines a failed build shows: what did not build, then the first lines of what it printed,
// without the progress of the steps that went well.
std::vector<std::string> banner_lines(const std::string &title, const std::string &printed) {
    std::vector<std::string> lines = {title};
    std::size_t start = 0;
    int kept = 0;
    while (start < printed.size() && kept < banner_log_lines) {
        std::size_t end = printed.find('\n', start);
        if (end == std::string::npos) end = printed.size();
        const std::string line = printed.substr(start, end - start);
        const bool went_well = (line.size() >= 4 && line.compare(line.size() - 4, 4, "done") == 0);
        if (!line.empty() && !went_well) {
            lines.push_back("  " + line);
            ++kept;
        }
        start = end + 1;
    }
    return lines;
}

void note_names(GLuint program) {
    GLuint shaders[2];
    GLsizei count = 0;
    glGetAttachedShaders(program, 2, &count, shaders);
    live.highest_name = std::max(live.highest_name, program);
    for (GLsizei i = 0; i < count; ++i) live.highest_name = std::max(live.highest_name, shaders[i]);
}

bool rebuild_program(int index) {
    const program_source &source = program_sources[index];
    GLuint program = 0;
    const std::string printed = copy_stderr_of(live.copy, [&] {
        program = build_program(watched_paths[source.vertex].c_str(),
                                watched_paths[source.pixel].c_str());
    });
    if (!program) {
        live.program_error[index] = banner_lines(
            std::string("the ") + source.name + " program did not build; the last good one stays",
            printed);
        return false;
    }
    // The frame sets every uniform of both programs as it binds them, the timeline's too, so
    // the new program has them from its first frame.
    note_names(program);
    use_program(source.program, program);
    live.program_error[index].clear();
    return true;
}

// The timeline read again, or only its slips found again, on the loader's thread, with the
// events each program declares a uniform for.
void ask_for_timeline(bool read_script) {
    std::vector<event_readers> programs;
    for (const program_source &source : program_sources) {
        programs.push_back(
            {source.name, find_timeline_uniforms(app.*source.program, *app.script).declared});
    }
    ask_for_timeline(*live.loader, read_script, programs);
}

// What each kind of slip is called where only its count is told.
const char *const slip_kind_names[script_slip_kinds] = {
    "events never read",
    "uniforms no event feeds",
    "events ending before they start",
    "negative timestamps",
    "timestamps with characters after their digits",
    "lines of more than 511 characters",
    "lines with a NUL byte",
    "second events of a name",
};

// On stderr the first slips of each kind, and a count of the others by kind; on the display
// the count and the first.
void show_slips(const timeline_read &read) {
    for (const script_slip &slip : read.slips) std::fprintf(stderr, "%s\n", slip.text.c_str());
    std::size_t total = 0;
    std::string untold;
    for (int kind = 0; kind < script_slip_kinds; ++kind) {
        total += read.found[kind];
        if (read.found[kind] > slips_kept_per_kind) {
            untold += std::string(untold.empty() ? "" : ", ") + slip_kind_names[kind] + ": " +
                      std::to_string(read.found[kind] - slips_kept_per_kind);
        }
    }
    const std::size_t untold_count = total - read.slips.size();
    if (untold_count > 0) {
        std::fprintf(stderr, "%s: %zu more slip%s not shown (%s)\n",
                     watched_paths[timeline_file].c_str(), untold_count,
                     untold_count == 1 ? "" : "s", untold.c_str());
    }
    // The count first: a long first slip is cut off at the window's edge.
    live.slip_line.clear();
    if (total == 1) {
        live.slip_line = "1 slip: " + read.slips.front().text;
    } else if (total > 1) {
        live.slip_line =
            std::to_string(total) +
            (untold_count == 0 ? " slips (all on stderr): "
                               : " slips (the first " + std::to_string(slips_kept_per_kind) +
                                     " of each kind on stderr): ") +
            read.slips.front().text;
    }
}

// A timeline read takes over at the script time it was at; one that failed leaves the last
// good one.
bool take_timeline(timeline_read &read) {
    if (!read.script) {
        std::fputs(read.messages.c_str(), stderr);
        live.timeline_error =
            banner_lines("demoscript did not load; the last good timeline stays", read.messages);
        return false;
    }
    demo_script *old = app.script;
    bool used = false;
    const std::string printed = copy_stderr_of(live.copy, [&] { used = use_script(read.script); });
    if (!used) {
        discard_timeline(*live.loader, read.script);
        live.timeline_error =
            banner_lines("demoscript did not load; the last good timeline stays", printed);
        return false;
    }
    discard_timeline(*live.loader, old);
    live.timeline_error.clear();
    live.note = "demoscript: " + std::to_string(app.script->num_events) + " events";
    live.note_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::fprintf(stderr, "%s\n", live.note.c_str());
    // The values follow the new timing at the time it was at, or at its new end.
    seek_clock(live.clock, live.clock.time, duration());
    follow_clock(app.script, live.clock.time);
    return true;
}

std::string debug_state() {
    // The wall time the clock last moved by, so that time and wall time compare exactly.
    const double wall = std::chrono::duration<double>(live.last_frame - live.started).count();
    char text[256];
    std::snprintf(text, sizeof text,
                  "time %.9g speed %g paused %d looping %d loop %.9g %.9g view %.9g %.9g "
                  "frame %llu wall %.6f",
                  static_cast<double>(live.clock.time), clock_speed(live.clock),
                  live.clock.paused ? 1 : 0, live.clock.looping ? 1 : 0,
                  static_cast<double>(live.clock.loop_start),
                  static_cast<double>(live.clock.loop_end), static_cast<double>(live.view_start),
                  static_cast<double>(live.view_length), live.frames, wall);
    return text;
}

void debug_line(const std::string &event) {
    if (live.debug) std::fprintf(stderr, "live: %s: %s\n", event.c_str(), debug_state().c_str());
}

// The banner's lines: each failed source's, the timeline's first.
std::vector<std::string> banner_text() {
    std::vector<std::string> lines;
    for (const std::vector<std::string> *error : {&live.timeline_error, &live.program_error[0],
                                                  &live.program_error[1], &live.soundtrack_error}) {
        lines.insert(lines.end(), error->begin(), error->end());
    }
    return lines;
}

// The overlays' text as it stands, then every program and shader object alive: the names in
// use are all at most the highest one seen or made since, wherever the driver hands out new
// ones.
void debug_objects(const std::string &event) {
    if (!live.debug) return;
    for (const std::string &line : banner_text()) {
        std::fprintf(stderr, "live: banner: %s\n", line.c_str());
    }
    if (!live.slip_line.empty()) std::fprintf(stderr, "live: hud: %s\n", live.slip_line.c_str());
    const GLuint probe = glCreateShader(GL_VERTEX_SHADER);
    glDeleteShader(probe);
    const GLuint last = std::max(live.highest_name, probe) + 64;
    int programs = 0, shaders = 0;
    for (GLuint name = 1; name <= last; ++name) {
        if (glIsProgram(name)) ++programs;
        if (glIsShader(name)) ++shaders;
    }
    glGetError();  // nothing of the scan may reach the frame's error checks
    // The bytes the C heap hands out, which unlike the resident set do not count free space.
    const std::size_t heap = mallinfo2().uordblks;
    std::fprintf(stderr, "live: %s: programs %d shaders %d errors %d heap %zu\n", event.c_str(),
                 programs, shaders,
                 (live.timeline_error.empty() ? 0 : 1) + (live.program_error[0].empty() ? 0 : 1) +
                     (live.program_error[1].empty() ? 0 : 1) +
                     (live.soundtrack_error.empty() ? 0 : 1),
                 heap);
}

// A soundtrack saved: the new music at the same time, or the last good one on under a banner.
void reload_soundtrack() {
    const bool had = has_music(live.sound);
    std::string printed;
    if (reload_music(live.sound, live.copy, printed)) {
        live.soundtrack_error.clear();
    } else {
        live.soundtrack_error =
            banner_lines(had ? "the soundtrack did not load; the last good one plays on"
                             : "the soundtrack did not load",
                         printed);
    }
    debug_line("reload soundtrack");
    debug_objects("reload soundtrack");
}

void take_read() {
    timeline_read read;
    if (!take_timeline(*live.loader, read)) return;
    const bool taken = !read.loaded_script || take_timeline(read);
    if (taken && read.checked) show_slips(read);
    debug_objects(read.loaded_script ? "reload demoscript" : "slips");
}

void take_changes() {
    take_read();
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - live.started).count();
    if (soundtrack_saved(live.sound, now)) reload_soundtrack();
    if (!live.watch) return;
    const std::vector<bool> changed = poll_watch(*live.watch, now);
    if (changed[timeline_file]) ask_for_timeline(true);
    for (int i = 0; i < program_count; ++i) {
        if (changed[program_sources[i].vertex] || changed[program_sources[i].pixel]) {
            // What the program declares changes which events are read.
            if (rebuild_program(i)) ask_for_timeline(false);
            debug_objects(std::string("reload ") + program_sources[i].name);
        }
    }
}

// The programs whose uniforms the frame sets from the event: "p" phong, "d" dither.
std::string readers_of(const script_event *event) {
    std::string readers;
    const timeline_uniforms *const tables[] = {&app.phong_uniforms, &app.dither_uniforms};
    const char marks[] = {'p', 'd'};
    for (int i = 0; i < 2; ++i) {
        for (const event_uniform &u : tables[i]->events) {
            if (u.event == event) {
                readers += marks[i];
                break;
            }
        }
    }
    return readers;
}

hud_view current_view() {
    hud_view view;
    view.width = app.win_width;
    view.height = app.win_height;
    view.show_panel = live.show_panel;
    view.show_help = live.show_help;
    view.time = live.clock.time;
    view.duration = duration();
    view.speed = clock_speed(live.clock);
    view.paused = live.clock.paused;
    view.looping = live.clock.looping;
    view.loop_start = live.clock.loop_start;
    view.loop_end = live.clock.loop_end;
    view.frame_ms = live.frame_ms;
    const std::size_t n = std::min<std::size_t>(live.frame_ms.size(), fps_frames);
    double sum = 0.0;
    for (std::size_t i = live.frame_ms.size() - n; i < live.frame_ms.size(); ++i) {
        sum += live.frame_ms[i];
    }
    view.fps = sum > 0.0 ? 1000.0 * n / sum : 0.0;
    for (const script_event *e = app.script->events;
         e && view.events.size() < static_cast<std::size_t>(hud_rows); e = e->next) {
        view.events.push_back({e->name, e->t0, e->t1, e->value, readers_of(e)});
    }
    view.event_count = static_cast<std::size_t>(app.script->num_events);
    view.view_start = live.view_start;
    view.view_length = live.view_length;
    view.slip_line = live.slip_line;
    view.end_time = app.ev_demo_end ? app.ev_demo_end->t0 : -1.0f;
    view.banner = banner_text();
    view.music = has_music(live.sound);
    view.grid = live.grid;
    if (view.music && live.sound.wave) {
        view.wave = waveform_envelope(*live.sound.wave, live.view_start, live.view_length,
                                      timeline_area(view).width);
    }
    if (std::chrono::steady_clock::now() < live.note_until) view.note = live.note;
    return view;
}

// The bars show a page of the timeline that holds the play head; it stays put during a drag.
void place_view() {
    if (live.whole_view) {
        live.view_start = 0.0f;
        live.view_length = std::max(duration(), shortest_view);
        return;
    }
    live.view_length = std::min(live.view_length, std::max(duration(), shortest_view));
    if (live.seeking) return;
    const float t = live.clock.time;
    if (t < live.view_start || t >= live.view_start + live.view_length) {
        live.view_start = static_cast<float>(std::floor(t / live.view_length) * live.view_length);
    }
}

void record_frame_time() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds =
        live.first_frame ? 0.0 : std::chrono::duration<double>(now - live.last_frame).count();
    live.first_frame = false;
    live.last_frame = now;
    if (live.frames > 0) {
        live.frame_ms.push_back(static_cast<float>(seconds * 1000.0));
        if (live.frame_ms.size() > frame_history) live.frame_ms.erase(live.frame_ms.begin());
    }
    const float before = live.clock.time;
    // The keys' moves since the last frame reach the music before it is heard.
    steer_music(live.sound, live.clock, duration());
    double heard = 0.0;
    if (heard_time(live.sound, heard)) {
        play_clock_to(live.clock, heard, duration());
    } else {
        advance_clock(live.clock, seconds, duration());
    }
    // Where riv would quit, riv-live stops or loops.
    if (app.ev_demo_end) meet_end(live.clock, before, app.ev_demo_end->t0);
    steer_music(live.sound, live.clock, duration());
}

void live_display() {
    take_changes();
    record_frame_time();
    follow_clock(app.script, live.clock.time);
    place_view();
    if (!draw_frame()) std::exit(1);
    draw_overlays(current_view());
    glutSwapBuffers();
    ++live.frames;
    debug_line("frame");
}

void live_keyboard(unsigned char key, int x, int y) {
    live_clock &clock = live.clock;
    switch (key) {
    case '\t':
        live.show_panel = !live.show_panel;
        break;
    case 'h':
        live.show_help = !live.show_help;
        break;
    case ' ':
        clock.paused = !clock.paused;
        break;
    case ',':
    case '.':
        if (clock.paused) step_clock(clock, key == '.' ? 1 : -1, duration());
        break;
    case '[':
        clock.loop_start = clock.time;
        break;
    case ']':
        clock.loop_end = clock.time;
        break;
    case 'l':
        clock.looping = !clock.looping;
        break;
    case '-':
        change_speed(clock, -1);
        break;
    case '=':
        change_speed(clock, 1);
        break;
    case '0':
        clock.speed_step = 0;
        break;
    case 'c':
        reset_camera();
        break;
    case 'z':
        live.whole_view = !live.whole_view;
        if (!live.whole_view) live.view_length = default_view;
        place_view();
        break;
    default:
        keyboard(key, x, y);  // the demo's own keys
        break;
    }
    debug_line(std::string("key ") + static_cast<char>(key));
}

void live_special(int key, int, int) {
    live_clock &clock = live.clock;
    const bool shift = (glutGetModifiers() & GLUT_ACTIVE_SHIFT) != 0;
    const double step = shift ? 10.0 : 1.0;
    switch (key) {
    case GLUT_KEY_LEFT:
        seek_clock(clock, clock.time - step, duration());
        break;
    case GLUT_KEY_RIGHT:
        seek_clock(clock, clock.time + step, duration());
        break;
    case GLUT_KEY_HOME:
        seek_clock(clock, 0.0, duration());
        break;
    case GLUT_KEY_END:
        seek_clock(clock, duration(), duration());
        break;
    case GLUT_KEY_UP:
    case GLUT_KEY_DOWN:
        seek_clock(clock,
                   beat_boundary(live.grid, clock.time, key == GLUT_KEY_DOWN ? 1 : -1,
                                 shift ? live.grid.beats_per_bar : 1),
                   duration());
        break;
    case GLUT_KEY_PAGE_UP:
    case GLUT_KEY_PAGE_DOWN:
        seek_clock(clock,
                   event_boundary(*app.script, clock.time, key == GLUT_KEY_PAGE_DOWN ? 1 : -1),
                   duration());
        break;
    case GLUT_KEY_F1:
        live.show_help = !live.show_help;
        break;
    default:
        return;  // freeglut reports Shift and the other modifiers as keys of their own too
    }
    debug_line("special " + std::to_string(key));
}

constexpr int wheel_up = 3;
constexpr int wheel_down = 4;

void live_mouse(int button, int state, int x, int y) {
    const hud_view view = current_view();
    const bool on_bars = inside(timeline_area(view), x, y);
    if (button == GLUT_LEFT_BUTTON && state == GLUT_DOWN && on_bars) {
        live.seeking = true;
        seek_clock(live.clock, time_at(view, x), duration());
        debug_line("seek");
        return;
    }
    if (button == GLUT_LEFT_BUTTON && state == GLUT_UP && live.seeking) {
        live.seeking = false;
        return;
    }
    if ((button == wheel_up || button == wheel_down) && on_bars) {
        if (state == GLUT_DOWN) {
            const float length = button == wheel_up ? live.view_length / 2 : live.view_length * 2;
            live.view_length = std::max(length, shortest_view);
            live.view_start = -live.view_length;  // placed afresh around the play head
            live.whole_view = false;
        }
        return;
    }
    mouse(button, state, x, y);
}

void live_motion(int x, int y) {
    if (live.seeking) {
        seek_clock(live.clock, time_at(current_view(), x), duration());
        debug_line("seek");
        return;
    }
    motion(x, y);
}

constexpr const char *tool = "riv-live";

constexpr double fastest_bpm = 1000.0;
constexpr double furthest_beat_offset = 3600.0;

struct live_options {
    std::string data;
    std::string soundtrack;
    beat_grid grid;
    bool offset_given = false;
};

// The demo's switches, --data, --soundtrack and the beat grid's: 0, or usage_status after the
// usage error.
int parse_live_args(int argc, char **argv, live_options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data" || arg == "--soundtrack" || arg == "--bpm" || arg == "--beat-offset") {
            if (i + 1 >= argc) return usage_error(tool, arg + " needs a value");
            const char *value = argv[++i];
            double number = 0.0;
            if (arg == "--data") {
                options.data = value;
                if (options.data.empty()) return usage_error(tool, "--data needs a folder");
            } else if (arg == "--soundtrack") {
                options.soundtrack = value;
                if (options.soundtrack.empty()) {
                    return usage_error(tool, "--soundtrack needs a file");
                }
            } else if (arg == "--bpm") {
                if (!parse_decimal(value, number) || !(number > 0.0) || number > fastest_bpm) {
                    return usage_error(tool, std::string("--bpm needs beats a minute, more than 0 "
                                                         "and at most 1000: ") +
                                                 value);
                }
                options.grid.bpm = number;
            } else {
                if (!parse_decimal(value, number) || std::fabs(number) > furthest_beat_offset) {
                    return usage_error(tool, std::string("--beat-offset needs seconds, from -3600 "
                                                         "to 3600: ") +
                                                 value);
                }
                options.grid.offset = number;
                options.offset_given = true;
            }
        } else if (!apply_demo_switch(argv[i])) {
            return usage_error(tool, (arg.size() > 1 && arg[0] == '-' ? "unknown option: "
                                                                      : "unexpected argument: ") +
                                         arg);
        }
    }
    if (options.offset_given && options.grid.bpm == 0.0) {
        return usage_error(tool, "--beat-offset needs --bpm");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    start_process_io();
    // Asked for before GLUT looks for a display: the usage needs none.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            return close_output(tool);
        }
    }
    if (!start_glut(&argc, argv, 1024, 768)) return 1;
    live_options options;
    if (const int status = parse_live_args(argc, argv, options)) return status;
    // A soundtrack named relative to where riv-live started is found from the data folder too.
    if (!options.data.empty()) options.soundtrack = absolute_path(options.soundtrack);
    live.grid = options.grid;
    if (!enter_data_folder(tool, options.data, data_with_shaders)) return 1;
    if (!open_window("ZAT RIV compo entry by Velmora - live")) return 1;
    glutDisplayFunc(live_display);
    glutIdleFunc(idle);
    glutReshapeFunc(reshape);
    glutKeyboardFunc(live_keyboard);
    glutSpecialFunc(live_special);
    glutMouseFunc(live_mouse);
    glutMotionFunc(live_motion);
    // Watching begins before the files are first read, so no save can fall in between.
    live.watch = watch_files(watched_paths);
    if (!live.watch) return 1;
    if (!init()) return 1;
    if (!start_live_music(live.sound, options.soundtrack)) return 1;
    // The player and the waveform's worker stop before the process's own teardown runs.
    std::atexit([] { stop_live_music(live.sound); });

    const char *debug = std::getenv("RIV_LIVE_DEBUG");
    live.debug = debug && std::strcmp(debug, "1") == 0;
    note_names(app.phong_prog);
    note_names(app.dither_prog);
    live.copy = open_stderr_copy();
    live.loader = start_timeline_loader(watched_paths[timeline_file], timeline_event_names);
    if (!live.loader) return 1;
    // The demo ends through exit(): the reader stops first, and with it what it was reading.
    std::atexit([] {
        stop_timeline_loader(live.loader);
        live.loader = nullptr;
    });
    ask_for_timeline(false);
    debug_objects("start");
    glutMainLoop();
    return 0;
}
