// riv-mesh: writes the metaball surface that the demo polygonizes at one script time, as a
// binary PLY, OBJ or binary STL file, and reports its size and boundary.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "common/progress.h"
#include "common/tool.h"
#include "field/demo_settings.h"
#include "files/files.h"
#include "mesh/decimal.h"
#include "mesh/mesh.h"
#include "script/script.h"

namespace {

const char usage_text[] =
    "usage: riv-mesh --time T [--rise R] [--data DIR] [--resolution N] [--threads T] [--closed]\n"
    "                [--largest-shell] [--scale MM] [--up z|y] [--stats] OUT.ply|OUT.obj|OUT.stl\n"
    "Writes the metaball surface that the demo polygonizes at script time T (seconds) as an\n"
    "indexed mesh with normals, in field space (-1..1): binary little-endian PLY, OBJ, or\n"
    "binary STL.\n"
    "  --time T        script time, seconds, 0 or more\n"
    "  --rise R        the blobs' rise, 0 (in the floor) to 1 (risen); default: the value of the\n"
    "                  \"mball_rise\" event of the demoscript at T, eased as the demo eases it\n"
    "  --data DIR      the folder with the demoscript (default: the working directory)\n"
    "  --resolution N  the exact field sampled on N x N x N points over the same box, N from 2\n"
    "                  to 8192 (default: the demo's own 50-point grid, as the demo draws it)\n"
    "  --threads T     threads to sample and extract on, 1 to 1024 (default: one per CPU it may\n"
    "                  run on)\n"
    "  --closed        a closed solid: the surface capped where it meets the sides of the box\n"
    "  --largest-shell only the connected piece of the largest area\n"
    "  --scale MM      positions in millimetres, the box MM wide, MM from 0.01 to 100000\n"
    "  --up z|y        the axis the blobs rise along (default: y, as in the demo)\n"
    "  --stats         also count the shells, and print each phase's time and the peak memory\n"
    "Prints the counts of vertices, triangles and boundary edges.\n";

constexpr const char *tool = "riv-mesh";

// A plain decimal that a float holds: 1e99 is not one, even where a double would be.
bool parse_number(const char *text, float &value) {
    double d = 0.0;
    if (!parse_decimal(text, d)) return false;
    // "-0" is 0, not a negative zero that would print as "-0".
    value = d == 0.0 ? 0.0f : static_cast<float>(d);
    return std::isfinite(value);
}

// The strict comparison refuses a name that is nothing but the suffix: ".ply" has 4 characters and
// 4 > 4 fails, while "a.ply" has its last 4 compared. Upper-case endings do not match.
bool ends_with(const std::string &s, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The value the demo's rise event has at script time t, eased as the demo eases it.
bool script_rise(const std::string &path, float t, float &rise) {
    // The event is evaluated while the script is still held; after free_script() only its pointer
    // is compared with null. A script that does not load and one that yields no event both give
    // false, with `rise` left as it was.
    demo_script *script = load_script(path.c_str());
    if (!script) return false;
    const script_event *event = eased_rise_event(script, path.c_str());
    if (event) rise = event->curve(event, t);
    free_script(script);
    return event != nullptr;
}

// The name may take the new file: it holds nothing, a regular file, or a link (replaced).
bool may_write(const std::string &path) {
    // lstat() looks at the name itself, so a link is judged as a link, even one that points to
    // nothing or to a folder. ENOENT is the one failure let through, since a free name is what a
    // new file needs. A pipe or a device such as /dev/null is refused before the rename could put
    // a file in its place.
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

// Seconds from an arbitrary origin, so only differences mean anything; the monotonic clock does
// not jump when the time of day is set.
double phase_clock() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

int cannot_write(const std::string &path, int error) {
    std::fprintf(stderr, "riv-mesh: cannot write %s: %s\n", path.c_str(), std::strerror(error));
    return 1;
}

// The last line of a run that made no mesh, after the polygonizer's own (which names the
// cause) or for an allocation of riv-mesh's that failed.
int no_mesh(const mesh_settings &settings, const char *cause) {
    std::fprintf(stderr,
                 "riv-mesh: no mesh at resolution %d%s; nothing was written (a lower "
                 "--resolution needs less memory)\n",
                 settings.resolution != 0 ? settings.resolution : demo_resolution, cause);
    return 1;
}

}  // namespace

// Works in stages so that a failure comes early: the arguments, the folder, the rise and the
// output name are checked before the long work, the mesh is made and measured wholly in memory,
// and only then is a file opened. The report goes to stdout after the file has its final name, so
// a run that prints counts has written its mesh.
int main(int argc, char **argv) {
    start_process_io();
    bool have_time = false, have_rise = false, stats = false, largest_shell = false;
    float time = 0.0f, rise = 0.0f;
    std::string output, data;
    mesh_settings settings;
    settings.threads = default_threads();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return close_output(tool);
        }
        if (arg == "--closed" || arg == "--stats" || arg == "--largest-shell") {
            (arg == "--closed" ? settings.closed : arg == "--stats" ? stats : largest_shell) = true;
            continue;
        }
        if (arg == "--up") {
            if (i + 1 >= argc) return usage_error(tool, arg + " needs a value");
            const std::string value = argv[++i];
            if (value != "z" && value != "y")
                return usage_error(tool, "--up must be z or y: " + value);
            settings.z_up = value == "z";
            continue;
        }
        if (arg == "--resolution" || arg == "--threads") {
            if (i + 1 >= argc) return usage_error(tool, arg + " needs a value");
            const char *value = argv[++i];
            const bool resolution = arg == "--resolution";
            // The least resolution taken is 2, so one given by the user is never 0, which
            // no_mesh() and the report read as the demo's own grid.
            if (!parse_whole(value, resolution ? 2 : 1, resolution ? 8192 : 1024,
                             resolution ? settings.resolution : settings.threads)) {
                return usage_error(tool,
                                   arg +
                                       (resolution ? " must be a whole number from 2 to 8192: "
                                                   : " must be a whole number from 1 to 1024: ") +
                                       value);
            }
            continue;
        }
        if (arg == "--time" || arg == "--rise" || arg == "--scale" || arg == "--data") {
            if (i + 1 >= argc) return usage_error(tool, arg + " needs a value");
            const char *value = argv[++i];
            if (arg == "--data") {
                data = value;
                if (data.empty()) return usage_error(tool, "--data needs a folder");
                continue;
            }
            // A reference to where the number belongs, so one parse serves three options. The
            // value is stored before its range is checked, and a failed check ends the run.
            float &target = arg == "--time"   ? time
                            : arg == "--rise" ? rise
                                              : settings.box_millimetres;
            if (!parse_number(value, target)) {
                return usage_error(tool, "not a number for " + arg + ": " + value);
            }
            if (arg == "--time" && time < 0.0f) {
                return usage_error(tool, "--time must be 0 or more: " + std::string(value));
            }
            // Written as a negated range so that a NaN, for which both comparisons are false,
            // would be refused as well; the check of --scale has the same form.
            if (arg == "--rise" && !(rise >= 0.0f && rise <= 1.0f)) {
                return usage_error(tool, "--rise must be from 0 to 1: " + std::string(value));
            }
            if (arg == "--scale") {
                const float mm = settings.box_millimetres;
                if (!(mm >= 0.01f && mm <= 100000.0f)) {
                    return usage_error(
                        tool, "--scale must be from 0.01 to 100000: " + std::string(value));
                }
                // Leaves before the line that marks --time or --rise as given; falling through
                // would set have_rise, and the demoscript's rise would not be looked up.
                continue;
            }
            (arg == "--time" ? have_time : have_rise) = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here: it is taken as the output name and refused later for
            // its ending.
            return usage_error(tool, "unknown option: " + arg);
        } else if (!output.empty()) {
            return usage_error(tool, "more than one output: " + arg);
        } else {
            output = arg;
        }
    }
    if (!have_time) return usage_error(tool, "--time is required");
    if (output.empty()) return usage_error(tool, "no output file");
    const bool ply = ends_with(output, ".ply"), stl = ends_with(output, ".stl");
    if (!ply && !stl && !ends_with(output, ".obj")) {
        return usage_error(tool, "the output must end in .ply, .obj or .stl: " + output);
    }

    // With --rise given the demoscript is not loaded, so the folder is checked as data_folder and
    // not as data_timeline.
    if (!check_data_folder(tool, data, have_rise ? data_folder : data_timeline)) return 1;
    // An empty folder gets the bare name, since adding "/demoscript" to it would name a file in
    // the root folder. The event is evaluated at `time`, so this has to wait until all the
    // arguments are read.
    if (!have_rise &&
        !script_rise(data.empty() ? "demoscript" : data + "/demoscript", time, rise)) {
        return 1;
    }
    // Comes before the mesh so that an output name that cannot be taken is reported at once, not
    // after the sampling.
    if (!may_write(output)) return 1;

    settings.script_time = time;
    settings.rise = rise;
    progress meter(tool, isatty(STDERR_FILENO) == 1);
    const double start = phase_clock();
    indexed_mesh mesh;
    mesh_boundary boundary;
    double extracted = start, checked = start;
    int64_t shells = 0;
    try {
        if (!demo_mesh(settings, mesh, meter)) return no_mesh(settings, "");
        // keep_largest_shell() gives the count too, so count_shells() runs only when --stats is
        // given without --largest-shell. With neither option `shells` stays 0 and is not printed.
        if (largest_shell) {
            shells = keep_largest_shell(mesh);
        } else if (stats) {
            shells = count_shells(mesh);
        }
        extracted = phase_clock();
        // Follows the choice of shell, so the edges counted are those of the mesh that is written.
        boundary = find_boundary(mesh, settings.threads);
        checked = phase_clock();
    } catch (const std::bad_alloc &) {
        // No output file has been opened yet at this point, so the message that nothing was
        // written holds.
        return no_mesh(settings, ": out of memory");
    }
    // Written whole under a temporary name, then renamed: a failed write (a full disk, a
    // file-size limit) leaves no partial file and an earlier one as it was.
    new_file file;
    if (!open_new_file(file, output)) return cannot_write(output, errno);
    // Binary STL has no table of vertices, each triangle carrying its own corners, so only
    // triangles count as steps: a mesh of 100 vertices and 196 triangles is 296 steps as PLY or
    // OBJ and 196 as STL.
    meter.start("writing", (stl ? 0 : mesh.vertices()) + mesh.triangles());
    const int written = ply   ? write_ply(mesh, file.stream, meter)
                        : stl ? write_stl(mesh, file.stream, meter)
                              : write_obj(mesh, file.stream, meter);
    meter.finish();
    if (written != 0) {
        const int error = errno;
        abandon_new_file(file);
        return cannot_write(output, error);
    }
    if (commit_new_file(file) != 0) return cannot_write(output, errno);
    // Taken after the commit, so the time "in all" covers meshing, measuring, writing and the
    // rename, but not the arguments or the script, which were read before `start`.
    const double done = phase_clock();

    std::printf("time %s, rise %s", shortest_decimal(time).c_str(), shortest_decimal(rise).c_str());
    if (settings.resolution) std::printf(", resolution %d", settings.resolution);
    if (settings.closed) std::printf(", closed");
    if (settings.box_millimetres > 0.0f) {
        std::printf(", the box %s mm", shortest_decimal(settings.box_millimetres).c_str());
    }
    if (settings.z_up) std::printf(", z up");
    std::printf(": vertices %lld, triangles %lld, boundary edges %lld",
                static_cast<long long>(mesh.vertices()), static_cast<long long>(mesh.triangles()),
                static_cast<long long>(boundary.edges));
    if (settings.closed) {
        std::printf(", signed volume %.6g", signed_volume(mesh));
    } else if (boundary.off_sides == 0) {
        std::printf(" (all in the sides of the sampled box)");
    } else {
        std::printf(" (%lld not in the sides of the sampled box)",
                    static_cast<long long>(boundary.off_sides));
    }
    if (largest_shell || stats) std::printf(", shells %lld", static_cast<long long>(shells));
    std::printf(largest_shell ? ", the largest kept\n" : "\n");
    std::printf("wrote %s\n", output.c_str());
    if (stats) {
        rusage usage = {};
        // Linux gives ru_maxrss in KiB, so dividing by 1024 makes MiB: 524288 prints as 512.0.
        getrusage(RUSAGE_SELF, &usage);
        std::printf("stats: %d thread%s;", settings.threads, settings.threads == 1 ? "" : "s");
        for (const progress::timing &p : meter.finished())
            std::printf(" %s %.3f s,", p.name, p.seconds);
        std::printf(" boundary %.3f s; in all %.3f s; peak resident set %.1f MiB\n",
                    checked - extracted, done - start,
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    // The mesh already has its final name here, so a failure from now on concerns the report on
    // stdout and leaves the file in place; close_output() gives the exit status.
    return close_output(tool);
}
