// riv-mesh: writes the metaball surface that the demo polygonizes at one script time, as a
// binary PLY or an OBJ file, and reports its size and boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh/mesh.h"
#include "script/script.h"

namespace {

const char usage_text[] =
    "usage: riv-mesh --time T [--rise R] OUT.ply|OUT.obj\n"
    "Writes the metaball surface that the demo polygonizes at script time T (seconds) as an\n"
    "indexed mesh with normals, in field space (-1..1): binary little-endian PLY, or OBJ.\n"
    "  --time T   script time, seconds\n"
    "  --rise R   the blobs' rise, 0 (in the floor) to 1 (risen); default: the value of the\n"
    "             \"mball_rise\" event of ./demoscript at T, eased as the demo eases it\n"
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

// The value the demo's "mball_rise" event has at script time t: the demo eases it whatever
// ramp the file gives.
bool script_rise(float t, float &rise) {
    demo_script *script = load_script("demoscript");
    if (!script) return false;
    script_event *event = script_find_event(script, "mball_rise");
    if (!event) {
        std::fprintf(stderr, "demoscript has no mball_rise event\n");
        free_script(script);
        return false;
    }
    event->curve = event_smooth;
    rise = event->curve(event, t);
    free_script(script);
    return true;
}

// Without blocking on a FIFO, and only onto a regular file.
std::FILE *open_output(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat info;
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    std::FILE *file = error == 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (error == 0) error = errno;
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "riv-mesh: cannot write %s: %s\n", path.c_str(),
                     error == EINVAL ? "not a regular file" : std::strerror(error));
    }
    return file;
}

}  // namespace

int main(int argc, char **argv) {
    bool have_time = false, have_rise = false;
    float time = 0.0f, rise = 0.0f;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--time" || arg == "--rise") {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            float &target = arg == "--time" ? time : rise;
            if (!parse_number(argv[++i], target)) {
                return usage_error("not a number for " + arg + ": " + argv[i]);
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

    if (!have_rise && !script_rise(time, rise)) return 1;
    std::FILE *file = open_output(output);
    if (!file) return 1;

    indexed_mesh mesh;
    if (!demo_mesh(time, rise, mesh)) {
        std::fclose(file);
        std::remove(output.c_str());
        return 1;
    }
    const int written = ply ? write_ply(mesh, file) : write_obj(mesh, file);
    const int write_errno = errno;
    if (std::fclose(file) != 0 || written != 0) {
        std::fprintf(stderr, "riv-mesh: cannot write %s: %s\n", output.c_str(),
                     std::strerror(written != 0 ? write_errno : errno));
        std::remove(output.c_str());
        return 1;
    }

    const mesh_boundary boundary = find_boundary(mesh);
    std::printf("time %.9g, rise %.9g: vertices %zu, triangles %zu, boundary edges %lld",
                static_cast<double>(time), static_cast<double>(rise), mesh.edges.size(),
                mesh.triangles.size() / 3, static_cast<long long>(boundary.edges));
    if (boundary.off_sides == 0) {
        std::printf(" (all in the sides of the sampled box)\n");
    } else {
        std::printf(" (%lld not in the sides of the sampled box)\n",
                    static_cast<long long>(boundary.off_sides));
    }
    std::printf("wrote %s\n", output.c_str());
    return 0;
}
