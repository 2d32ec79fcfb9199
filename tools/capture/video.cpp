/*
 * Runs ffmpeg as a child process with two pipes: raw frames go into its standard input, and its
 * error output comes back to be copied to our stderr. start_video() forks it and fills the
 * video_encoder, whose process id and descriptors the other calls share. write_video_frame() feeds
 * one frame and then drains waiting messages. A started video ends with a single finish_video() or
 * cancel_video(), as both close the input and reap the child through wait_for_ffmpeg().
 */
#include "video.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int video_scale(bool lossless) { return lossless ? 1 : 2; }

namespace {

// Forwards what ffmpeg has said so far to our stderr, and remembers that it said something: at
// its error log level, anything it says is a failure, even when it exits 0 (a write that fails
// only in the file's trailer does).
void pass_on_messages(video_encoder &video, bool until_end) {
    if (video.messages_fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(video.messages_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Between frames an empty pipe means there is nothing to say yet, so the capture goes
            // on. At the end poll() sleeps until more text or the end of the pipe, since the
            // descriptor itself never blocks.
            if (!until_end) return;
            pollfd p = {video.messages_fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) break;
        video.said_something = true;
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stderr);
    }
    close(video.messages_fd);
    video.messages_fd = -1;
}

// The order matters: closing the input tells ffmpeg that the frames are over, and reading its
// messages to their end comes before waitpid(), because an ffmpeg stuck on a full message pipe
// would never exit.
int wait_for_ffmpeg(video_encoder &video) {
    close(video.fd);
    video.fd = -1;
    pass_on_messages(video, true);
    int status = 0;
    while (waitpid(video.pid, &status, 0) < 0 && errno == EINTR) {
    }
    video.pid = -1;
    return status;
}

}  // namespace

bool start_video(video_encoder &video, const video_settings &settings) {
    int input[2], messages[2];
    if (pipe(input) != 0) {
        std::fprintf(stderr, "riv-capture: cannot start ffmpeg: %s\n", std::strerror(errno));
        return false;
    }
    if (pipe(messages) != 0) {
        std::fprintf(stderr, "riv-capture: cannot start ffmpeg: %s\n", std::strerror(errno));
        close(input[0]);
        close(input[1]);
        return false;
    }
    const std::string size = std::to_string(settings.width) + "x" + std::to_string(settings.height);
    const std::string rate = std::to_string(settings.fps);
    // Raw frames carry no header, so their format, size and rate must stand before "-i". The list
    // holds bare pointers into `size`, `rate` and `settings`, which therefore have to live until
    // the exec.
    std::vector<const char *> args = {"ffmpeg",        "-hide_banner", "-loglevel",   "error",
                                      "-nostdin",      "-y",           "-f",          "rawvideo",
                                      "-pixel_format", "rgb24",        "-video_size", size.c_str(),
                                      "-framerate",    rate.c_str(),   "-i",          "pipe:0"};
    if (settings.soundtrack.empty()) {
        args.push_back("-an");
    } else {
        // The sound ends with the picture: a capture that stops early keeps as much of it as of
        // the frames.
        for (const char *a :
             {"-i", settings.soundtrack.c_str(), "-map", "0:v", "-map", "1:a", "-shortest"}) {
            args.push_back(a);
        }
        // FLAC in MP4 is still marked experimental by this ffmpeg, though players take it.
        const std::vector<const char *> codec =
            settings.lossless ? std::vector<const char *>{"-c:a", "flac", "-strict", "-2"}
                              : std::vector<const char *>{"-c:a", "aac", "-b:a", "192k"};
        args.insert(args.end(), codec.begin(), codec.end());
    }
    if (settings.lossless) {
        for (const char *a :
             {"-c:v", "libx264rgb", "-preset", "veryfast", "-qp", "0", "-pix_fmt", "rgb24"}) {
            args.push_back(a);
        }
    } else {
        // Doubles each side, so 320x240 becomes 640x480; video_scale() must give the same factor.
        for (const char *a : {"-vf", "scale=iw*2:ih*2:flags=neighbor", "-c:v", "libx264", "-preset",
                              "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"}) {
            args.push_back(a);
        }
    }
    for (const char *a : {"-movflags", "+faststart", "-f", "mp4", settings.path.c_str()}) {
        args.push_back(a);
    }
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "riv-capture: cannot start ffmpeg: %s\n", std::strerror(errno));
        for (const int fd : {input[0], input[1], messages[0], messages[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(input[0], STDIN_FILENO);
        dup2(messages[1], STDERR_FILENO);
        // The child must not keep the write end of its own input, or it would never see that input
        // end.
        for (const int fd : {input[0], input[1], messages[0], messages[1]}) close(fd);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        execvp("ffmpeg", const_cast<char *const *>(args.data()));
        // _exit() keeps the child from running the exit handlers it inherited from the capture.
        // finish_video() takes the 127 as a failure.
        _exit(127);
    }
    // Also from here, so that the group exists before any signal can be sent to it.
    setpgid(pid, pid);
    // With our copies of ffmpeg's ends closed, its exit shows here as a failing write and as the
    // end of the messages.
    close(input[0]);
    close(messages[1]);
    // Programs started later must not inherit these ends: a stray copy of the input's write end
    // would keep ffmpeg waiting for more frames.
    fcntl(input[1], F_SETFD, FD_CLOEXEC);
    fcntl(messages[0], F_SETFD, FD_CLOEXEC);
    fcntl(messages[0], F_SETFL, fcntl(messages[0], F_GETFL) | O_NONBLOCK);
    video.pid = pid;
    video.fd = input[1];
    video.messages_fd = messages[0];
    video.said_something = false;
    return true;
}

bool write_video_frame(video_encoder &video, const std::vector<unsigned char> &pixels) {
    const unsigned char *data = pixels.data();
    std::size_t size = pixels.size();
    // A signal can cut a write short, so the loop goes on from the first byte not yet taken.
    while (size > 0) {
        const ssize_t n = write(video.fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    pass_on_messages(video, false);
    return true;
}

// Needs a started video that has not ended: with the process id at -1, kill() would address every
// process it may signal.
void cancel_video(video_encoder &video) {
    kill(video.pid, SIGKILL);
    wait_for_ffmpeg(video);
}

bool finish_video(video_encoder &video) {
    const int status = wait_for_ffmpeg(video);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || video.said_something) {
        std::fprintf(stderr, "riv-capture: ffmpeg failed to make the video\n");
        return false;
    }
    return true;
}
