/*
 * Points file descriptor 2 at an in-memory file while a callback runs, then restores it, passes
 * the gathered text on and returns it. The descriptor belongs to the whole process, so what other
 * threads print meanwhile is gathered too, and two calls must not overlap.
 */
#include "stderr_copy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

struct stderr_copy {
    // A file in memory rather than a pipe: a long compiler log cannot fill it and block.
    int memory_fd = -1;
};

namespace {

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

stderr_copy *open_stderr_copy() {
    const int fd = memfd_create("riv-live-stderr", MFD_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "riv-live: cannot copy stderr: %s\n", std::strerror(errno));
        return nullptr;
    }
    return new stderr_copy{fd};
}

std::string copy_stderr_of(stderr_copy *copy, const std::function<void()> &work) {
    std::fflush(stderr);
    const int saved = copy ? dup(STDERR_FILENO) : -1;
    // The offset goes back to 0 along with the size: after an earlier run of 300 bytes, writing on
    // at 300 would leave 300 zero bytes in front.
    if (saved < 0 || ftruncate(copy->memory_fd, 0) != 0 ||
        lseek(copy->memory_fd, 0, SEEK_SET) != 0 || dup2(copy->memory_fd, STDERR_FILENO) < 0) {
        if (saved >= 0) close(saved);
        work();
        return "";
    }
    work();
    // Text still buffered must reach the memory file before descriptor 2 is switched back.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string printed;
    char buffer[4096];
    ssize_t got;
    while ((got = pread(copy->memory_fd, buffer, sizeof buffer,
                        static_cast<off_t>(printed.size()))) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        printed.append(buffer, static_cast<std::size_t>(got));
    }
    write_all(STDERR_FILENO, printed.data(), printed.size());
    return printed;
}

void close_stderr_copy(stderr_copy *copy) {
    if (!copy) return;
    close(copy->memory_fd);
    delete copy;
}
