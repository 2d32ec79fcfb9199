// riv-mesh: writes the metaball surface that the demo polygonizes at one script time, as a
// binary PLY or an OBJ file, and reports its size and boundary.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"
#include "mesh/mesh.h"
#include "script/script.h"

namespace {

const char usage_text[] =
    "usage: riv-mesh --time T [--rise R] [--data DIR] OUT.ply|OUT.obj\n"
    "Writes the metaball surface that the demo polygonizes at script time T (seconds) as an\n"
    "indexed mesh with normals, in field space (-1..1): binary little-endian PLY, or OBJ.\n"
    "  --time T   script time, seconds, 0 or more\n"
    "  --rise R   the blobs' rise, 0 (in the floor) to 1 (risen); default: the value of the\n"
    "             \"mball_rise\" event of the demoscript at T, eased as the demo eases it\n"
    "  --data DIR the folder with the demoscript (default: the working directory)\n"
    "Prints the counts of vertices, triangles and boundary edges.\n";

int usage_error(const std::string &problem) {
    std::fprintf(stderr, "riv-mesh: %s\n%s", problem.c_str(), usage_text);
    return 2;
}

bool parse_number(const char *text, float &value) {
    char *end = nullptr;
    errno = 0;
    const double d = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(d)) return false;
    value = static_cast<float>(d);
    return std::isfinite(value);
}

bool ends_with(const std::string &s, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The shortest decimal that reads back as `value`: 0.7, not 0.699999988.
std::string shortest(float value) {
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return text;
}

// The value the demo's "mball_rise" event has at script time t: the demo eases it whatever
// ramp the file gives.
bool script_rise(const std::string &path, float t, float &rise) {
    demo_script *script = load_script(path.c_str());
    if (!script) return false;
    script_event *event = script_find_event(script, "mball_rise");
    if (!event) {
        std::fprintf(stderr, "%s has no mball_rise event\n", path.c_str());
        free_script(script);
        return false;
    }
    event->curve = event_smooth;
    rise = event->curve(event, t);
    free_script(script);
    return true;
}

// The name may take the new file: it holds nothing, a regular file, or a link (replaced).
bool may_write(const std::string &path) {
    struct stat info;
    const char *reason = nullptr;
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            reason = std::strerror(EISDIR);
        } else if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
            reason = "not a regular file";
        }
    } else if (errno != ENOENT) {
        reason = std::strerror(errno);
    }
    if (reason) std::fprintf(stderr, "riv-mesh: cannot write %s: %s\n", path.c_str(), reason);
    return !reason;
}

int cannot_write(const std::string &path, int error) {
    std::fprintf(stderr, "riv-mesh: cannot write %s: %s\n", path.c_str(), std::strerror(error));
    return 1;
}

// A summary that standard output cannot take is a failure, like any other write.
int close_output_stream() {
    if (close_standard_output() == 0) return 0;
    std::fprintf(stderr, "riv-mesh: cannot write to standard output: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    start_process_io();
    bool have_time = false, have_rise = false;
    float time = 0.0f, rise = 0.0f;
    std::string output, data;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return close_output_stream();
        }
        if (arg == "--time" || arg == "--rise" || arg == "--data") {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            const char *value = argv[++i];
            if (arg == "--data") {
                data = value;
                if (data.empty()) return usage_error("--data needs a folder");
                continue;
            }
            float &target = arg == "--time" ? time : rise;
            if (!parse_number(value, target)) {
                return usage_error("not a number for " + arg + ": " + value);
            }
            if (arg == "--time" && time < 0.0f) {
                return usage_error("--time must be 0 or more: " + std::string(value));
            }
            if (arg == "--rise" && !(rise >= 0.0f && rise <= 1.0f)) {
                return usage_error("--rise must be from 0 to 1: " + std::string(value));
            }
            (arg == "--time" ? have_time : have_rise) = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option: " + arg);
        } else if (!output.empty()) {
            return usage_error("more than one output: " + arg);
        } else {
            output = arg;
        }
    }
    if (!have_time) return usage_error("--time is required");
    if (output.empty()) return usage_error("no output file");
    const bool ply = ends_with(output, ".ply");
    if (!ply && !ends_with(output, ".obj")) {
        return usage_error("the output must end in .ply or .obj: " + output);
    }

    if (!data.empty()) {
        struct stat folder;
        const int error = stat(data.c_str(), &folder) != 0 ? errno
                          : S_ISDIR(folder.st_mode)       ? 0
                                                          : ENOTDIR;
        if (error != 0) {
            std::fprintf(stderr, "riv-mesh: cannot use data folder %s: %s\n", data.c_str(),
                         std::strerror(error));
            return 1;
        }
    }
    if (!have_rise && !script_rise(data.empty() ? "demoscript" : data + "/demoscript", time, rise)) {
        return 1;
    }
    if (!may_write(output)) return 1;

    indexed_mesh mesh;
    if (!demo_mesh(time, rise, mesh)) return 1;
    // Written whole under a temporary name, then renamed: a failed write (a full disk, a
    // file-size limit) leaves no partial file and an earlier one as it was.
    new_file file;
    if (!open_new_file(file, output)) return cannot_write(output, errno);
    const int written = ply ? write_ply(mesh, file.stream) : write_obj(mesh, file.stream);
    if (written != 0) {
        const int error = errno;
        abandon_new_file(file);
        return cannot_write(output, error);
    }
    if (commit_new_file(file) != 0) return cannot_write(output, errno);

    const mesh_boundary boundary = find_boundary(mesh);
    std::printf("time %s, rise %s: vertices %zu, triangles %zu, boundary edges %lld",
                shortest(time).c_str(), shortest(rise).c_str(), mesh.edges.size(),
                mesh.triangles.size() / 3, static_cast<long long>(boundary.edges));
    if (boundary.off_sides == 0) {
        std::printf(" (all in the sides of the sampled box)\n");
    } else {
        std::printf(" (%lld not in the sides of the sampled box)\n",
                    static_cast<long long>(boundary.off_sides));
    }
    std::printf("wrote %s\n", output.c_str());
    return close_output_stream();
}
