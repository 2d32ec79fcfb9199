/*
 * Checks what the command line gives a tool before its real work starts, and prints usage, folder
 * and output failures on stderr under the tool's name. The parsers measure the whole text with
 * digits_at() before they convert it, so the looser forms that strtod() and strtol() accept do not
 * get through. Entering a data folder runs the check first and changes the working directory only
 * when that passes. A relative path has to go through absolute_path() before that change, or it
 * would name a file under the new folder.
 */
#include "common/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/files.h"
#include "polygonizer/vexl.h"

namespace {

// The number of decimal digits at the start of `text`.
std::size_t digits_at(const char *text) { return std::strspn(text, "0123456789"); }

// True when `path` names nothing at all; anything else there is the reader's to judge.
bool missing(const std::string &path) {
    struct stat info;
    // lstat() does not follow links, so a dangling link counts as there, and so does a name that
    // fails for another reason, such as permissions.
    return lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Gives false in every case, so that a caller can report and fail in one return statement.
bool cannot_use(const char *tool, const std::string &folder, int error) {
    std::fprintf(stderr, "%s: cannot use data folder %s: %s\n", tool, folder.c_str(),
                 std::strerror(error));
    return false;
}

}  // namespace

int usage_error(const char *tool, const std::string &problem) {
    std::fprintf(stderr, "%s: %s (%s --help gives the usage)\n", tool, problem.c_str(), tool);
    return usage_status;
}

bool parse_decimal(const char *text, double &value) {
    const char *p = text + (*text == '-' ? 1 : 0);
    const std::size_t whole = digits_at(p);
    std::size_t fraction = 0;
    if (p[whole] == '.') fraction = digits_at(p + whole + 1);
    // For "3." whole is 1 and fraction 0, so length is 2 and ends on the terminator. A lone "."
    // also reaches its end but has no digit, which the next line refuses.
    const std::size_t length = whole + (p[whole] == '.' ? 1 + fraction : 0);
    if (whole + fraction == 0 || p[length] != '\0') return false;
    // strtod() sets errno only on a range error, so a value left by an earlier call has to be
    // cleared first.
    errno = 0;
    const double d = std::strtod(text, nullptr);
    if (errno == ERANGE || !std::isfinite(d)) return false;
    value = d;
    return true;
}

bool parse_whole(const char *text, long low, long high, int &value) {
    const std::size_t n = digits_at(text);
    // Nine digits hold every count a tool takes, and cannot overflow a long.
    if (n == 0 || n > 9 || text[n] != '\0') return false;
    const long v = std::strtol(text, nullptr, 10);
    if (v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

bool check_data_folder(const char *tool, const std::string &folder, data_needs needs) {
    if (!folder.empty()) {
        struct stat info;
        // stat() follows links, so a link to a folder will do; a plain file is reported as
        // ENOTDIR.
        const int error = stat(folder.c_str(), &info) != 0 ? errno
                          : S_ISDIR(info.st_mode)          ? 0
                                                           : ENOTDIR;
        if (error != 0) return cannot_use(tool, folder, error);
    }
    if (needs == data_folder) return true;
    const std::string prefix = folder.empty() ? "" : folder + "/";
    const char *absent = missing(prefix + "demoscript")                          ? "demoscript"
                         : needs == data_with_shaders && missing(prefix + "sdr") ? "sdr/"
                                                                                 : nullptr;
    if (!absent) return true;
    std::fprintf(stderr,
                 "%s: no %s in %s: run %s in the folder that holds demoscript%s, or name it "
                 "with --data DIR\n",
                 tool, absent, folder.empty() ? "the working directory" : folder.c_str(), tool,
                 needs == data_with_shaders ? " and sdr/" : "");
    return false;
}

bool enter_data_folder(const char *tool, const std::string &folder, data_needs needs) {
    if (!check_data_folder(tool, folder, needs)) return false;
    if (!folder.empty() && chdir(folder.c_str()) != 0) return cannot_use(tool, folder, errno);
    return true;
}

std::string absolute_path(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    // With a null buffer getcwd() allocates the result itself, hence the free() below.
    char *here = getcwd(nullptr, 0);
    if (!here) return path;
    std::string whole = std::string(here) + "/" + path;
    std::free(here);
    return whole;
}

int default_threads() { return vexl_cpus_allowed(); }

int close_output(const char *tool) {
    if (close_standard_output() == 0) return 0;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", tool, std::strerror(errno));
    return 1;
}
