#include "files/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <csignal>

namespace {

// The writer's process id, and a count after it for a second one of the same target in the
// same process: a later run can then tell the temporaries of a process that is gone.
std::string temporary_name(const std::string &target, int attempt) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string number = std::to_string(getpid());
    if (attempt > 0) number += "-" + std::to_string(attempt);
    return folder + "." + name + "." + number + ".part";
}

// O_EXCL: an existing file of that name, or a link planted there, is never opened.
int create_temporary(new_file &file, const std::string &target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(target, attempt);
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

// The process id in a temporary's name ".<target>.<pid>[-<count>].part", and the target;
// 0 for any other name.
pid_t temporary_writer(const std::string &name, std::string &target) {
    const std::string suffix = ".part";
    if (name.size() < 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string middle = name.substr(1, name.size() - 1 - suffix.size());
    const std::size_t dot = middle.rfind('.');
    if (dot == std::string::npos || dot == 0) return 0;
    const std::string number = middle.substr(dot + 1);
    const std::size_t digits = number.find_first_not_of("0123456789");
    const std::size_t pid_length = digits == std::string::npos ? number.size() : digits;
    if (pid_length == 0 || pid_length > 9) return 0;
    if (pid_length < number.size() &&
        (number[pid_length] != '-' || pid_length + 1 == number.size() ||
         number.find_first_not_of("0123456789", pid_length + 1) != std::string::npos)) {
        return 0;
    }
    target = middle.substr(0, dot);
    return static_cast<pid_t>(std::stol(number.substr(0, pid_length)));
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

int remove_abandoned_temporaries(const std::string &folder,
                                 const std::function<bool(const std::string &)> &is_target) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent *entry = readdir(dir)) {
        std::string target;
        const pid_t writer = temporary_writer(entry->d_name, target);
        if (writer <= 0 || writer == getpid() || !is_target(target)) continue;
        // Gone, not only out of reach (EPERM: another user's process that still runs).
        if (kill(writer, 0) == 0 || errno != ESRCH) continue;
        const std::string path = prefix + entry->d_name;
        struct stat info;
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}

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
