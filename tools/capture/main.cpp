// riv-capture: renders the demo offline, frame by frame at fixed script times, with the demo's
// own start-up and frame code, and saves every frame: numbered PNG files in a folder, or one
// H.264 video through ffmpeg; a contact sheet of twelve frames on request.
//
// The timeline is driven with the frame times as its real time: the first update at 0 starts
// it, so every later update at t puts it at script time t (clamped to its end), and the frame
// drawn then is the one the demo shows at t with the same window size and switches.
#include <GL/glew.h>
#include <GL/freeglut.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "script/script.h"
#include "shell/app_state.h"
#include "shell/shell.h"
#include "xserver.h"

namespace {

constexpr double default_span = 60.0;      // seconds of script time when no end is given
constexpr int max_extent = 8192;            // pixels, each way
constexpr long long max_frames = 10000000;  // one capture, whatever the range

const char usage_text[] =
    "usage: riv-capture [--start S] [--end S] [--fps N] [--size WxH] [--sheet FILE.png]\n"
    "                   [--data DIR] [-blocky|-noblocky] [-nodither] OUTPUT\n"
    "Renders the demo at fixed script times, frame by frame, and saves every frame.\n"
    "  OUTPUT        a folder for numbered PNG frames (00000.png, ...), made if missing; or a\n"
    "                file ending in .mp4: one H.264 video through ffmpeg, which must be on PATH\n"
    "  --start S     script time of the first frame, seconds (default 0)\n"
    "  --end S       frames are taken up to, not including, script time S; S equal to the start\n"
    "                gives one frame (default: the end of the timeline, at most 60 seconds\n"
    "                after the start)\n"
    "  --fps N       frames per second of script time, 1 to 1000 (default 60)\n"
    "  --size WxH    window size in pixels, 1 to 8192 each way (default 1024x768); even\n"
    "                numbers for .mp4\n"
    "  --sheet FILE  also write a contact sheet of 12 evenly spaced frames (PNG)\n"
    "  --data DIR    the folder with demoscript and sdr/ (default: the working directory)\n"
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
};

int usage_error(const std::string &problem) {
    std::fprintf(stderr, "riv-capture: %s\n%s", problem.c_str(), usage_text);
    return 2;
}

bool ends_with(const std::string &s, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

bool parse_time(const char *text, double &value) {
    char *end = nullptr;
    errno = 0;
    const double d = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(d) || d < 0.0) {
        return false;
    }
    value = d;
    return true;
}

bool parse_int(const char *text, int low, int high, int &value) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

bool parse_size(const std::string &text, int &width, int &height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) return false;
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    return !w.empty() && !h.empty() && std::isdigit(static_cast<unsigned char>(w[0])) &&
           std::isdigit(static_cast<unsigned char>(h[0])) &&
           parse_int(w.c_str(), 1, max_extent, width) &&
           parse_int(h.c_str(), 1, max_extent, height);
}

// 0: go on; 2: a usage error was printed; -1: the usage was asked for and printed. The demo's
// switches go to `app`, as the demo's own command line does.
int parse_args(int argc, char **argv, options &opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return -1;
        }
        if (apply_demo_switch(argv[i])) {
            continue;
        }
        if (arg == "--start" || arg == "--end" || arg == "--fps" || arg == "--size" ||
                   arg == "--sheet" || arg == "--data") {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            const char *value = argv[++i];
            bool ok = true;
            if (arg == "--start") {
                ok = parse_time(value, opt.start);
            } else if (arg == "--end") {
                ok = parse_time(value, opt.end);
                opt.have_end = true;
            } else if (arg == "--fps") {
                ok = parse_int(value, 1, 1000, opt.fps);
            } else if (arg == "--size") {
                ok = parse_size(value, opt.width, opt.height);
            } else if (arg == "--sheet") {
                opt.sheet = value;
                ok = ends_with(opt.sheet, ".png");
            } else {
                opt.data = value;
                ok = !opt.data.empty();
            }
            if (!ok) return usage_error("bad value for " + arg + ": " + value);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option: " + arg);
        } else if (!opt.output.empty()) {
            return usage_error("more than one output: " + arg);
        } else {
            opt.output = arg;
        }
    }
    if (opt.output.empty()) return usage_error("no output folder or .mp4 file");
    if (opt.have_end && opt.end < opt.start) return usage_error("--end is before --start");
    if (opt.have_end && (opt.end - opt.start) * opt.fps > max_frames) {
        return usage_error("more than 10000000 frames");
    }
    opt.video = ends_with(opt.output, ".mp4");
    if (opt.video && (opt.width % 2 != 0 || opt.height % 2 != 0)) {
        return usage_error("an .mp4 needs an even width and height");
    }
    return 0;
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return path;
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data()) + "/" + path;
}

// Like mkdir -p.
bool make_folder(const std::string &path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat info;
        if (stat(part.c_str(), &info) != 0) {
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) break;
        } else if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            break;
        }
        if (slash == std::string::npos) return true;
    }
    std::fprintf(stderr, "riv-capture: cannot make folder %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
}

// The file can be written: it is, or can be made, a regular file. It is left empty if made.
bool check_writable_file(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat info;
    const char *reason = nullptr;
    if (fd < 0) {
        reason = std::strerror(errno);
    } else if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
    }
    if (fd >= 0) close(fd);
    if (reason) std::fprintf(stderr, "riv-capture: cannot write %s: %s\n", path.c_str(), reason);
    return !reason;
}

// Everything is checked before a window opens: a capture never renders for nothing.
bool prepare_outputs(const options &opt) {
    if (opt.video) {
        if (find_on_path("ffmpeg").empty()) {
            std::fprintf(stderr, "riv-capture: ffmpeg is not on PATH: it makes %s (Debian package "
                                 "ffmpeg); give a folder for PNG frames instead\n",
                         opt.output.c_str());
            return false;
        }
        if (!check_writable_file(opt.output)) return false;
    } else {
        if (!make_folder(opt.output)) return false;
        if (access(opt.output.c_str(), W_OK | X_OK) != 0) {
            std::fprintf(stderr, "riv-capture: cannot write in folder %s: %s\n",
                         opt.output.c_str(), std::strerror(errno));
            return false;
        }
    }
    return opt.sheet.empty() || check_writable_file(opt.sheet);
}

// ffmpeg, reading raw RGB frames on its standard input.
struct video_pipe {
    pid_t pid = -1;
    int fd = -1;
};

bool start_video(const options &opt, video_pipe &video) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::fprintf(stderr, "riv-capture: cannot start ffmpeg: %s\n", std::strerror(errno));
        return false;
    }
    const std::string size = std::to_string(opt.width) + "x" + std::to_string(opt.height);
    const std::string rate = std::to_string(opt.fps);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "riv-capture: cannot start ffmpeg: %s\n", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        close(fds[1]);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
               "-pixel_format", "rgb24", "-video_size", size.c_str(), "-framerate", rate.c_str(),
               "-i", "pipe:0", "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
               "-pix_fmt", "yuv420p", "-movflags", "+faststart", opt.output.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    video.pid = pid;
    video.fd = fds[1];
    return true;
}

bool write_all(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool finish_video(video_pipe &video, bool complete) {
    close(video.fd);
    int status = 0;
    while (waitpid(video.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "riv-capture: ffmpeg failed to make the video\n");
        return false;
    }
    return true;
}

// A bar on a terminal; elsewhere a plain line at every tenth of the frames.
class progress {
public:
    explicit progress(long long total)
        : total_(total), terminal_(isatty(STDERR_FILENO) == 1),
          begin_(std::chrono::steady_clock::now()), last_draw_(begin_) {}

    void frame_done(long long done) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - begin_).count();
        const double rate = seconds > 0.0 ? done / seconds : 0.0;
        const double left = rate > 0.0 ? (total_ - done) / rate : 0.0;
        if (terminal_) {
            if (done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
            last_draw_ = now;
            const int width = 30;
            const int filled = static_cast<int>(width * done / total_);
            std::fprintf(stderr, "\r[%s%s] %lld/%lld frames  %.1f fps  %d:%02d left\033[K",
                         std::string(static_cast<std::size_t>(filled), '#').c_str(),
                         std::string(static_cast<std::size_t>(width - filled), '.').c_str(),
                         done, total_, rate, static_cast<int>(left) / 60,
                         static_cast<int>(left) % 60);
            if (done == total_) std::fputc('\n', stderr);
        } else {
            if (done * 10 / total_ == (done - 1) * 10 / total_ && done != total_) return;
            std::fprintf(stderr, "frame %lld/%lld, %.1f fps, %.0f s left\n", done, total_, rate,
                         left);
        }
        std::fflush(stderr);
    }

private:
    long long total_;
    bool terminal_;
    std::chrono::steady_clock::time_point begin_;
    std::chrono::steady_clock::time_point last_draw_;
};

void no_display() {}

// The demo's own start-up in a window of the capture's size.
bool open_demo(const options &opt) {
    int glut_argc = 1;
    char name[] = "riv-capture";
    char *glut_argv[] = {name, nullptr};
    glutInitWindowSize(opt.width, opt.height);
    glutInit(&glut_argc, glut_argv);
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

void read_frame(rgb_image &frame, std::vector<unsigned char> &rows) {
    const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 3;
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, frame.width, frame.height, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
    // OpenGL counts rows from the bottom; pictures go top to bottom.
    for (int y = 0; y < frame.height; ++y) {
        std::memcpy(&frame.pixels[static_cast<std::size_t>(y) * row_bytes],
                    &rows[static_cast<std::size_t>(frame.height - 1 - y) * row_bytes], row_bytes);
    }
}

std::string frame_path(const std::string &folder, long long n, int digits) {
    std::string number = std::to_string(n);
    if (number.size() < static_cast<std::size_t>(digits)) {
        number.insert(0, static_cast<std::size_t>(digits) - number.size(), '0');
    }
    return folder + "/" + number + ".png";
}

std::string format_seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", s);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    const int parsed = parse_args(argc, argv, opt);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;
    // Checked under the names given, then made absolute for the change to the data folder.
    if (!prepare_outputs(opt)) return 1;
    const std::string shown_output = opt.output, shown_sheet = opt.sheet;
    opt.output = absolute(opt.output);
    opt.sheet = absolute(opt.sheet);
    if (!opt.data.empty() && chdir(opt.data.c_str()) != 0) {
        std::fprintf(stderr, "riv-capture: cannot use data folder %s: %s\n", opt.data.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!display_answers()) {
        if (!start_private_display(opt.width, opt.height)) return 1;
        std::fprintf(stderr, "riv-capture: no display answers; rendering on a private Xvfb (%s)\n",
                     std::getenv("DISPLAY"));
    }
    if (!open_demo(opt)) return 1;

    script_update(app.script, 0.0f);
    const double duration = app.script->duration;
    const double end =
        opt.have_end ? opt.end : std::max(opt.start, std::min(duration, opt.start + default_span));
    const double span = (end - opt.start) * opt.fps;
    const long long frames = std::max(1LL, static_cast<long long>(std::ceil(span - 1e-9)));
    int digits = 5;
    for (long long n = 100000; n <= frames - 1; n *= 10) ++digits;

    std::signal(SIGPIPE, SIG_IGN);
    video_pipe video;
    if (opt.video && !start_video(opt, video)) return 1;

    rgb_image frame;
    frame.width = opt.width;
    frame.height = opt.height;
    frame.pixels.resize(static_cast<std::size_t>(opt.width) * opt.height * 3);
    std::vector<unsigned char> rows(frame.pixels.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    int thumb_width = 0, thumb_height = 0;
    thumbnail_size(opt.width, opt.height, thumb_width, thumb_height);
    std::vector<rgb_image> thumbnails(sheet_frames);

    progress bar(frames);
    bool ok = true;
    bool rendered = true;  // false once a frame could not be drawn: the demo's message is out
    for (long long n = 0; n < frames && ok; ++n) {
        const auto t = static_cast<float>(opt.start + static_cast<double>(n) / opt.fps);
        script_update(app.script, t);
        if (!draw_frame()) {
            rendered = false;
            break;
        }
        read_frame(frame, rows);
        glutSwapBuffers();
        glutMainLoopEvent();

        if (opt.video) {
            if (!write_all(video.fd, frame.pixels.data(), frame.pixels.size())) ok = false;
        } else {
            ok = write_png(frame_path(opt.output, n, digits), frame);
        }
        if (!opt.sheet.empty()) {
            for (int slot = 0; slot < sheet_frames; ++slot) {
                if (sheet_frame(slot, static_cast<int>(frames)) == n) {
                    thumbnails[static_cast<std::size_t>(slot)] =
                        shrink(frame, thumb_width, thumb_height);
                }
            }
        }
        bar.frame_done(n + 1);
    }
    // ffmpeg is waited for in every case, so that the frames it has make a finished file.
    if (opt.video && !finish_video(video, ok)) return 1;
    if (!ok || !rendered) return 1;
    if (!opt.sheet.empty() && !write_png(opt.sheet, contact_sheet(thumbnails))) return 1;

    const double last = opt.start + static_cast<double>(frames - 1) / opt.fps;
    std::printf("wrote %lld frames of %dx%d, script time %s to %s s at %d fps: %s\n", frames,
                opt.width, opt.height, format_seconds(opt.start).c_str(),
                format_seconds(last).c_str(), opt.fps, shown_output.c_str());
    if (!opt.sheet.empty()) std::printf("wrote the contact sheet %s\n", shown_sheet.c_str());
    return 0;
}
