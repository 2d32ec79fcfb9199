// riv-capture: renders the demo offline, frame by frame at fixed script times, with the demo's
// own start-up and frame code, and saves every frame: numbered PNG files in a folder, or one
// H.264 video through ffmpeg; a contact sheet of twelve frames on request.
//
// The timeline is driven with the frame times as its real time: the first update at 0 starts
// it, so every later update at t puts it at script time t (clamped to its end), and the frame
// drawn then is the one the demo shows at t with the same window size and switches.
//
// A failed capture leaves nothing that looks like a result (outputs.h). SIGINT, SIGTERM and
// SIGHUP stop it at the next frame boundary: the frames so far are kept (the video finished so
// that it plays, under its partial name), and it exits with the signal's conventional status,
// 128 + its number.
#include <GL/glew.h>
#include <GL/freeglut.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/progress.h"
#include "common/tool.h"
#include "audio/audio.h"
#include "files/files.h"
#include "frame_pipeline.h"
#include "image.h"
#include "outputs.h"
#include "script/script.h"
#include "shell/app_state.h"
#include "shell/shell.h"
#include "video.h"
#include "xserver.h"

namespace {

constexpr double default_span = 60.0;       // seconds of script time when no end is given
constexpr int max_extent = 8192;            // pixels, each way
constexpr int max_video_extent = 4096;      // the default video is twice as large
constexpr long long max_frames = 10000000;  // one capture, whatever the range

const char usage_text[] =
    "usage: riv-capture [--start S] [--end S] [--fps N] [--size WxH] [--sheet FILE.png]\n"
    "                   [--data DIR] [--overwrite] [--lossless] [--soundtrack FILE]\n"
    "                   [--no-audio] [-blocky|-noblocky] [-nodither] OUTPUT\n"
    "Renders the demo at fixed script times, frame by frame, and saves every frame.\n"
    "  OUTPUT        a folder for numbered PNG frames (00000.png, ...), made if missing; or a\n"
    "                file ending in .mp4: one H.264 video through ffmpeg, which must be on PATH\n"
    "  --start S     script time of the first frame, seconds (default 0)\n"
    "  --end S       frames are taken up to, not including, script time S; S equal to the start\n"
    "                gives one frame (default: the start of a demo_end event, else the end of\n"
    "                the timeline, at most 60 seconds after the start)\n"
    "  --fps N       frames per second of script time, 1 to 1000 (default 60)\n"
    "  --size WxH    window size in pixels, 1 to 8192 each way (default 1024x768); even\n"
    "                numbers up to 4096 for .mp4\n"
    "  --sheet FILE  also write a contact sheet of 12 evenly spaced frames (PNG)\n"
    "  --data DIR    the folder with demoscript and sdr/ (default: the working directory)\n"
    "  --overwrite   remove the numbered frames (and soundtrack.wav) an OUTPUT folder already\n"
    "                holds\n"
    "  --lossless    an .mp4 whose decoded frames are the PNG frames exactly (H.264 4:4:4,\n"
    "                which not every player takes); the default video is twice the size,\n"
    "                for a picture that keeps its dither in any player; its sound is FLAC\n"
    "  --soundtrack FILE  the music from the first frame's time to the end: in the .mp4 (AAC\n"
    "                at 192 kb/s), or soundtrack.wav beside the PNG frames (default: the data\n"
    "                folder's soundtrack.ogg, .flac or .wav, when there is one)\n"
    "  --no-audio    no soundtrack, even where the data folder has one\n"
    "  -blocky, -noblocky, -nodither   the demo's switches\n"
    "Without a display that answers, it renders on a private Xvfb.\n";

struct options {
    double start = 0.0;
    bool have_end = false;
    double end = 0.0;
    int fps = 60;
    int width = 1024;
    int height = 768;
    std::string output;
    std::string sheet;
    std::string data;
    bool video = false;
    bool overwrite = false;
    bool lossless = false;
    std::string soundtrack;
    bool no_audio = false;
};

constexpr const char *tool = "riv-capture";

// Without regard to case: "clip.MP4" is a video too.
bool has_suffix(const std::string &s, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// Script times are plain decimals from 0: "1.5", "2", ".5".
bool parse_time(const char *text, double &value) {
    return *text != '-' && parse_decimal(text, value);
}

bool parse_size(const std::string &text, int &width, int &height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) return false;
    return parse_whole(text.substr(0, x).c_str(), 1, max_extent, width) &&
           parse_whole(text.substr(x + 1).c_str(), 1, max_extent, height);
}

// 0: go on; usage_status: a usage error was printed; -1: the usage was asked for. The demo's switches go
// to `app`, as the demo's own command line does.
int parse_args(int argc, char **argv, options &opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return -1;
        if (apply_demo_switch(argv[i])) continue;
        if (arg == "--overwrite") {
            opt.overwrite = true;
        } else if (arg == "--lossless") {
            opt.lossless = true;
        } else if (arg == "--no-audio") {
            opt.no_audio = true;
        } else if (arg == "--start" || arg == "--end" || arg == "--fps" || arg == "--size" ||
                   arg == "--sheet" || arg == "--data" || arg == "--soundtrack") {
            if (i + 1 >= argc) return usage_error(tool, arg + " needs a value");
            const char *value = argv[++i];
            bool ok = true;
            if (arg == "--start") {
                ok = parse_time(value, opt.start);
            } else if (arg == "--end") {
                ok = parse_time(value, opt.end);
                opt.have_end = true;
            } else if (arg == "--fps") {
                ok = parse_whole(value, 1, 1000, opt.fps);
            } else if (arg == "--size") {
                ok = parse_size(value, opt.width, opt.height);
            } else if (arg == "--sheet") {
                opt.sheet = value;
                ok = has_suffix(opt.sheet, ".png");
            } else if (arg == "--soundtrack") {
                opt.soundtrack = value;
                ok = !opt.soundtrack.empty();
            } else {
                opt.data = value;
                ok = !opt.data.empty();
            }
            if (!ok) return usage_error(tool, "bad value for " + arg + ": " + value);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(tool, "unknown option: " + arg);
        } else if (!opt.output.empty()) {
            return usage_error(tool, "more than one output: " + arg);
        } else {
            opt.output = arg;
        }
    }
    if (opt.output.empty()) return usage_error(tool, "no output folder or .mp4 file");
    if (opt.have_end && opt.end < opt.start) return usage_error(tool, "--end is before --start");
    if (opt.have_end && (opt.end - opt.start) * opt.fps > max_frames) {
        return usage_error(tool, "more than 10000000 frames");
    }
    opt.video = has_suffix(opt.output, ".mp4");
    if (opt.video && (opt.width % 2 != 0 || opt.height % 2 != 0)) {
        return usage_error(tool, "an .mp4 needs an even width and height");
    }
    if (opt.video && !opt.lossless &&
        (opt.width > max_video_extent || opt.height > max_video_extent)) {
        return usage_error(tool,
                           "an .mp4 is at most 4096x4096 (its video is twice the size); "
                           "--lossless takes up to 8192");
    }
    return 0;
}

// The signal that asks the capture to stop, 0 until one comes.
volatile std::sig_atomic_t stop_signal = 0;

void note_stop_signal(int sig) {
    if (stop_signal == 0) stop_signal = sig;
}

// Restarting: the X and OpenGL calls under way carry on, and the loop looks at the flag
// between frames.
void catch_stop_signals() {
    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Kept where the exit handlers find them: the process can end in the middle of a frame (the X
// server gone), and the frame being saved then must not be written after the outputs are
// discarded.
capture_outputs outputs;
frame_pipeline *running_pipeline = nullptr;
// The soundtrack's slice: read by ffmpeg from its temporary name, or soundtrack.wav among the
// frames, renamed there once they are kept. Inside the frames folder, it goes before the folder.
new_file sound_slice;

void discard_at_exit() {
    if (running_pipeline) running_pipeline->abandon();
    abandon_new_file(sound_slice);
    discard_outputs(outputs);
}

using soundtrack_file = std::unique_ptr<soundtrack, decltype(&close_soundtrack)>;

// The music of `frames` video frames from --start, as a WAV file under `target`'s temporary
// name; the stream stays open and flushed.
bool write_sound_slice(soundtrack *track, const options &opt, long long frames,
                       const std::string &target) {
    const double rate = soundtrack_rate(track);
    const auto from = static_cast<int64_t>(std::llround(opt.start * rate));
    const auto count = static_cast<int64_t>(std::llround(frames * rate / opt.fps));
    if (!open_new_file(sound_slice, target) ||
        write_wav_slice(track, from, count, sound_slice.stream) != 0 ||
        std::fflush(sound_slice.stream) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", tool, target.c_str(),
                     std::strerror(errno));
        abandon_new_file(sound_slice);
        return false;
    }
    return true;
}

// Xlib's own answer to a lost connection is exit() from inside the request under way: the
// static destructors and the OpenGL driver's teardown then run while the driver's threads are
// still at work and its hold on the display is dead, and the process can crash instead of
// ending with status 1. The capture ends there itself: quick_exit() runs what this run must undo
// (its outputs, a private Xvfb) and nothing else.
int end_at_lost_x_connection(Display *display) {
    std::fprintf(stderr, "riv-capture: lost the connection to the X server %s\n",
                 DisplayString(display));
    std::quick_exit(1);
}

void no_display() {}

// The demo's own start-up in a window of the capture's size.
bool open_demo(const options &opt) {
    int glut_argc = 1;
    char name[] = "riv-capture";
    char *glut_argv[] = {name, nullptr};
    if (!start_glut(&glut_argc, glut_argv, opt.width, opt.height)) return false;
    if (!open_window("riv-capture")) return false;
    glutDisplayFunc(no_display);
    glutReshapeFunc(reshape);
    if (!init()) return false;
    // Let the server map the window and report its size before the first frame.
    for (int i = 0; i < 10; ++i) glutMainLoopEvent();
    if (app.win_width != opt.width || app.win_height != opt.height) {
        std::fprintf(stderr, "riv-capture: the window is %dx%d, not %dx%d\n", app.win_width,
                     app.win_height, opt.width, opt.height);
        return false;
    }
    return true;
}

std::string format_seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", s);
    return text;
}

int capture(options &opt) {
    outputs.shown_output = opt.output;
    outputs.shown_sheet = opt.sheet;
    outputs.video = opt.video;
    outputs.overwrite = opt.overwrite;
    // Made absolute for the change to the data folder, which comes before anything is made.
    outputs.output = absolute_path(opt.output);
    outputs.sheet = absolute_path(opt.sheet);
    // --soundtrack is opened where it was named; the data folder's is looked for there. No
    // output may be the file (check_outputs).
    soundtrack_file track(nullptr, close_soundtrack);
    const bool named_music = !opt.no_audio && !opt.soundtrack.empty();
    if (named_music) {
        track.reset(open_soundtrack(opt.soundtrack.c_str()));
        if (!track) return 1;
        outputs.soundtrack = absolute_path(opt.soundtrack);
    }
    if (!enter_data_folder(tool, opt.data, data_with_shaders)) return 1;
    const char *folder_music = find_soundtrack();
    if (folder_music) outputs.folder_soundtrack = folder_music;
    const char *own_music = opt.no_audio || named_music ? nullptr : folder_music;
    if (own_music) outputs.soundtrack = own_music;
    if (opt.video && find_on_path("ffmpeg").empty()) {
        std::fprintf(stderr,
                     "riv-capture: ffmpeg is not on PATH: it makes %s (Debian package "
                     "ffmpeg); give a folder for PNG frames instead\n",
                     opt.output.c_str());
        return 1;
    }
    if (!check_outputs(outputs)) return 1;
    if (own_music) {
        track.reset(open_soundtrack(own_music));
        if (!track) return 1;
    }
    if (!display_answers()) {
        if (!start_private_display(opt.width, opt.height)) return 1;
        std::fprintf(stderr, "riv-capture: no display answers; rendering on a private Xvfb (%s)\n",
                     std::getenv("DISPLAY"));
    }
    if (!open_demo(opt)) return 1;
    XSetIOErrorHandler(end_at_lost_x_connection);

    script_update(app.script, 0.0f);
    const double duration = app.script->duration;
    // Where the demo ends itself, riv quits: the capture ends there too.
    const double own_end =
        app.ev_demo_end ? app.ev_demo_end->t0 : std::min(duration, opt.start + default_span);
    const double end = opt.have_end ? opt.end : std::max(opt.start, own_end);
    const double span = (end - opt.start) * opt.fps;
    if (span > max_frames) {
        std::fprintf(stderr,
                     "riv-capture: the demo ends at %.9g s, more than 10000000 frames "
                     "after --start: give --end\n",
                     end);
        return 1;
    }
    const long long frames = std::max(1LL, static_cast<long long>(std::ceil(span - 1e-9)));
    if (opt.start > duration) {
        std::fprintf(stderr,
                     "riv-capture: the timeline ends at %s s, before --start %s: every "
                     "frame shows its last picture\n",
                     format_seconds(duration).c_str(), format_seconds(opt.start).c_str());
    }

    std::atexit(discard_at_exit);
    std::at_quick_exit(discard_at_exit);
    if (!make_outputs(outputs, frames)) return 1;
    if (track && opt.video &&
        !write_sound_slice(track.get(), opt, frames, outputs.video_file.target + ".wav")) {
        return 1;
    }
    video_encoder video;
    if (opt.video &&
        !start_video(video, {outputs.video_file.temporary, opt.width, opt.height, opt.fps,
                             opt.lossless, track ? sound_slice.temporary : std::string()})) {
        return 1;
    }

    int thumb_width = 0, thumb_height = 0;
    thumbnail_size(opt.width, opt.height, thumb_width, thumb_height);
    std::vector<rgb_image> thumbnails(sheet_frames);

    // Saving a frame overlaps drawing the next; the thumbnails and the progress, which counts
    // the frames saved, are the pipeline's until finish().
    progress bar(tool, isatty(STDERR_FILENO) == 1);
    bar.start("rendering", frames, "frames");
    frame_pipeline pipeline(opt.width, opt.height, [&](long long n, const rgb_image &frame) {
        const bool saved =
            opt.video ? write_video_frame(video, frame.pixels) : write_frame(outputs, n, frame);
        if (!saved) return false;
        if (!opt.sheet.empty()) {
            for (int slot = 0; slot < sheet_frames; ++slot) {
                if (sheet_frame(slot, static_cast<int>(frames)) == n) {
                    thumbnails[static_cast<std::size_t>(slot)] =
                        shrink(frame, thumb_width, thumb_height);
                }
            }
        }
        bar.add(1);
        return true;
    });
    running_pipeline = &pipeline;
    bool drawn = true;
    long long done = 0;
    for (; done < frames && stop_signal == 0; ++done) {
        script_update(app.script, frame_time(opt.start, done, opt.fps));
        // A target that cannot be made has printed its message: nothing to add.
        if (!draw_frame()) {
            drawn = false;
            break;
        }
        if (!pipeline.read_back(done)) break;
        glutSwapBuffers();
        glutMainLoopEvent();
    }
    bool ok = pipeline.finish() && drawn;
    running_pipeline = nullptr;
    // A complete run ends its bar; one that stops short leaves the line to its message.
    if (ok && stop_signal == 0) {
        bar.finish();
    } else {
        bar.break_line();
    }
    if (stop_signal != 0) {
        // Part of a video never takes the name of a whole one, which may hold an earlier run's.
        const bool partial_video = opt.video && done > 0;
        if (partial_video) keep_as_partial(outputs);
        std::fprintf(stderr, "riv-capture: interrupted after %lld of %lld frames%s%s\n", done,
                     frames, partial_video ? ": the video so far is " : "",
                     partial_video ? outputs.shown_output.c_str() : "");
        // Nothing to keep: no video without a frame.
        if (done == 0) {
            if (opt.video) cancel_video(video);
            return 128 + stop_signal;
        }
        // Only a whole sheet is a contact sheet; the frames so far are kept.
        thumbnails.clear();
    }
    // ffmpeg is waited for in every case, so that the frames it has make a finished file.
    if (opt.video && !finish_video(video)) ok = false;
    abandon_new_file(sound_slice);
    if (!ok) return 1;
    // Beside the frames, the music of the frames there are.
    if (track && !opt.video &&
        !write_sound_slice(track.get(), opt, done, outputs.output + "/" + frames_soundtrack)) {
        return 1;
    }
    if (!keep_outputs(outputs, thumbnails)) return 1;
    if (sound_slice.stream && commit_new_file(sound_slice) != 0) {
        std::fprintf(stderr, "%s: cannot write %s/%s: %s\n", tool, opt.output.c_str(),
                     frames_soundtrack, std::strerror(errno));
        return 1;
    }

    const double last = frame_time(opt.start, done - 1, opt.fps);
    std::printf("wrote %lld frame%s of %dx%d, script time %s to %s s at %d fps: %s\n", done,
                done == 1 ? "" : "s", opt.width, opt.height, format_seconds(opt.start).c_str(),
                format_seconds(last).c_str(), opt.fps, outputs.shown_output.c_str());
    if (!outputs.sheet.empty() && !thumbnails.empty()) {
        std::printf("wrote the contact sheet %s\n", outputs.shown_sheet.c_str());
    }
    const int stream_status = close_output(tool);
    return stop_signal != 0 ? 128 + stop_signal : stream_status;
}

}  // namespace

int main(int argc, char **argv) {
    start_process_io();
    catch_stop_signals();
    // A reader that has gone away is a failed write, not a reason to die unheard.
    std::signal(SIGPIPE, SIG_IGN);
    options opt;
    const int parsed = parse_args(argc, argv, opt);
    if (parsed == usage_status) return usage_status;
    if (parsed < 0) {
        std::fputs(usage_text, stdout);
        return close_output(tool);
    }
    return capture(opt);
}
