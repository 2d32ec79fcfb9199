#include "xserver.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The private server, if one runs. Read by the exit handler.
volatile pid_t xvfb_pid = 0;

void stop_xvfb() {
    const pid_t pid = xvfb_pid;
    if (pid <= 0) return;
    xvfb_pid = 0;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Waits at most `timeout_ms` for the server to write its display number and a newline.
std::string read_display_number(int fd, int timeout_ms) {
    std::string number;
    const int step_ms = 100;
    for (int waited = 0; waited < timeout_ms; waited += step_ms) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, step_ms);
        if (ready < 0 && errno != EINTR) return "";
        if (ready <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        number.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = number.find('\n');
        if (end != std::string::npos) return number.substr(0, end);
    }
    return "";
}

}  // namespace

std::string find_on_path(const char *name) {
    const char *path = std::getenv("PATH");
    if (!path) return "";
    const std::string folders = path;
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool display_answers() {
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    // Held open to the end: closing the only client of a server started without -noreset would
    // reset it just as the window's own connection is being made.
    static Display *held = XOpenDisplay(name);
    return held != nullptr;
}

bool start_private_display(int width, int height) {
    const std::string xvfb = find_on_path("Xvfb");
    if (xvfb.empty()) {
        std::fprintf(stderr,
                     "riv-capture: no display answers and Xvfb is not installed "
                     "(Debian package xvfb)\n");
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        std::fprintf(stderr, "riv-capture: cannot start Xvfb: %s\n", std::strerror(errno));
        return false;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // Never smaller than the window, and not so small that the server refuses the screen.
    const std::string screen =
        std::to_string(std::max(width, 320)) + "x" + std::to_string(std::max(height, 240)) + "x24";
    const std::string fd_text = std::to_string(fds[1]);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "riv-capture: cannot start Xvfb: %s\n", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The server goes with this process, however it ends; and only with it: in a group of
        // its own, it does not take the terminal's SIGINT or SIGHUP meant for the capture,
        // which goes on to its next frame boundary before it stops.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        execl(xvfb.c_str(), "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
              "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    xvfb_pid = pid;
    std::atexit(stop_xvfb);
    std::at_quick_exit(stop_xvfb);  // the end when the X connection is lost

    const std::string number = read_display_number(fds[0], 20000);
    close(fds[0]);
    if (number.empty()) {
        stop_xvfb();
        std::fprintf(stderr, "riv-capture: Xvfb did not start\n");
        return false;
    }
    const std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}
