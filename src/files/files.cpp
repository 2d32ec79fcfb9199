#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <random>

namespace {

std::string temporary_name(const std::string &target, unsigned long number) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + "." + name + "." + std::to_string(number) + ".part";
}

// O_EXCL: an existing file of that name, or a link planted there, is never opened.
int create_temporary(new_file &file, const std::string &target) {
    std::random_device seed;
    std::minstd_rand numbers(seed() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(target, numbers());
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.target = target;
            file.temporary = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void forget(new_file &file) {
    const int saved = errno;
    if (file.stream) std::fclose(file.stream);
    file.stream = nullptr;
    if (!file.temporary.empty()) unlink(file.temporary.c_str());
    file.temporary.clear();
    errno = saved;
}

}  // namespace

new_file::~new_file() { forget(*this); }

bool open_new_file(new_file &file, const std::string &target) {
    forget(file);
    const int fd = create_temporary(file, target);
    if (fd < 0) return false;
    file.stream = fdopen(fd, "wb");
    if (!file.stream) {
        const int saved = errno;
        close(fd);
        errno = saved;
        forget(file);
        return false;
    }
    return true;
}

bool reserve_new_file(new_file &file, const std::string &target) {
    forget(file);
    const int fd = create_temporary(file, target);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int commit_new_file(new_file &file) {
    int error = 0;
    if (file.stream) {
        // The first error of the writes is the one worth telling: it is still in errno for a
        // caller that checked ferror itself, and fflush or fclose repeat it.
        if (std::fflush(file.stream) != 0 || std::ferror(file.stream)) error = errno ? errno : EIO;
        if (std::fclose(file.stream) != 0 && error == 0) error = errno;
        file.stream = nullptr;
    }
    if (error == 0 && file.temporary.empty()) error = EBADF;
    if (error == 0 && rename(file.temporary.c_str(), file.target.c_str()) != 0) error = errno;
    if (error != 0) {
        forget(file);
        errno = error;
        return -1;
    }
    file.temporary.clear();
    return 0;
}

void abandon_new_file(new_file &file) { forget(file); }

void start_process_io() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one.
        const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

int close_standard_output() {
    const bool failed = std::ferror(stdout) != 0;
    const int saved = errno;
    if (std::fclose(stdout) != 0) return -1;
    if (failed) {
        errno = saved ? saved : EIO;
        return -1;
    }
    return 0;
}
