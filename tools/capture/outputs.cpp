#include "outputs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool fail(const char *what, const std::string &path, const char *reason) {
    std::fprintf(stderr, "riv-capture: %s %s: %s\n", what, path.c_str(), reason);
    return false;
}

std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_frame_name(const char *name) {
    const std::size_t length = std::strlen(name);
    if (length <= 4 || std::strcmp(name + length - 4, ".png") != 0) return false;
    for (std::size_t i = 0; i + 4 < length; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// The numbered frames in `folder`, by name; false when it cannot be read.
bool numbered_frames(const std::string &folder, std::vector<std::string> &names) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent *entry = readdir(dir)) {
        if (is_frame_name(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

// Whether `path`, through its links, is the file `music`, whatever the names.
bool same_file(const std::string &music, const std::string &path) {
    struct stat a, b;
    return !music.empty() && stat(music.c_str(), &a) == 0 && stat(path.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why no output may be `path`: it is the music the capture reads, or the data folder's own,
// which a run without music (or with other music) must not remove either; null for any other.
const char *music_at(const capture_outputs &outputs, const std::string &path) {
    if (same_file(outputs.soundtrack, path)) return "it is the soundtrack the capture reads";
    if (same_file(outputs.folder_soundtrack, path)) return "it is the data folder's soundtrack";
    return nullptr;
}

// The file `path` can be made or replaced: its folder can be written in, and the name holds
// nothing, or a regular file or a link (which is replaced) that is not the soundtrack's file;
// any other kind of file gets `not_regular`.
bool check_file(const capture_outputs &outputs, const std::string &path, const std::string &shown,
                const char *not_regular) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return fail("cannot write", shown, std::strerror(EISDIR));
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
            return fail("cannot write", shown, not_regular);
        }
        if (const char *music = music_at(outputs, path)) return fail("cannot write", shown, music);
    } else if (errno != ENOENT) {
        return fail("cannot write", shown, std::strerror(errno));
    }
    if (access(parent_of(path).c_str(), W_OK | X_OK) != 0) {
        return fail("cannot write", shown, std::strerror(errno));
    }
    return true;
}

bool check_folder(const capture_outputs &outputs) {
    const std::string &shown = outputs.shown_output;
    struct stat info;
    if (stat(outputs.output.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode)) return fail("cannot make folder", shown, std::strerror(ENOTDIR));
        if (!S_ISDIR(info.st_mode)) {
            return fail("cannot write", shown, "not a regular file or folder");
        }
        if (access(outputs.output.c_str(), W_OK | X_OK) != 0) {
            return fail("cannot write in folder", shown, std::strerror(errno));
        }
        std::vector<std::string> old;
        if (!numbered_frames(outputs.output, old)) {
            return fail("cannot read folder", shown, std::strerror(errno));
        }
        if (!old.empty() && !outputs.overwrite) {
            std::fprintf(stderr,
                         "riv-capture: %s already holds numbered frames (%zu); "
                         "--overwrite removes them first\n",
                         shown.c_str(), old.size());
            return false;
        }
        // An earlier capture's music, even without its frames: the new frames beside it would
        // seem to be its, and the run's own music would replace it.
        const std::string music = outputs.output + "/" + frames_soundtrack;
        if (lstat(music.c_str(), &info) == 0) {
            const std::string shown_music = shown + "/" + frames_soundtrack;
            if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
                return fail("cannot write", shown_music, "not a regular file");
            }
            // Not even --overwrite removes the music this run is to read, or the folder's own.
            if (const char *why = music_at(outputs, music)) {
                return fail("cannot write", shown_music, why);
            }
            if (!outputs.overwrite) {
                std::fprintf(stderr,
                             "riv-capture: %s already holds %s; --overwrite removes it "
                             "first\n",
                             shown.c_str(), frames_soundtrack);
                return false;
            }
        } else if (errno != ENOENT) {
            return fail("cannot read folder", shown, std::strerror(errno));
        }
        return true;
    }
    if (errno != ENOENT) return fail("cannot make folder", shown, std::strerror(errno));
    // Made like mkdir -p: the nearest folder that exists must take a new one.
    std::string ancestor = outputs.output;
    do {
        ancestor = parent_of(ancestor);
    } while (stat(ancestor.c_str(), &info) != 0 && errno == ENOENT && ancestor != "/");
    if (!S_ISDIR(info.st_mode)) return fail("cannot make folder", shown, std::strerror(ENOTDIR));
    if (access(ancestor.c_str(), W_OK | X_OK) != 0) {
        return fail("cannot make folder", shown, std::strerror(errno));
    }
    return true;
}

bool make_folders(capture_outputs &outputs) {
    std::vector<std::string> missing;
    struct stat info;
    for (std::string path = outputs.output; path != "/" && stat(path.c_str(), &info) != 0;
         path = parent_of(path)) {
        missing.insert(missing.begin(), path);
    }
    for (const std::string &path : missing) {
        if (mkdir(path.c_str(), 0777) != 0) {
            return fail("cannot make folder", outputs.shown_output, std::strerror(errno));
        }
        outputs.made_folders.push_back(path);
    }
    return true;
}

}  // namespace

bool check_outputs(const capture_outputs &outputs) {
    if (!outputs.video && !check_folder(outputs)) return false;
    if (outputs.video && !check_file(outputs, outputs.output, outputs.shown_output,
                                     "not a regular file or folder")) {
        return false;
    }
    return outputs.sheet.empty() ||
           check_file(outputs, outputs.sheet, outputs.shown_sheet, "not a regular file");
}

bool make_outputs(capture_outputs &outputs, long long frame_count) {
    // What a run killed before its end (SIGKILL) left: its temporaries, never renamed.
    const auto same_name = [](const std::string &path) {
        return [name = path.substr(path.rfind('/') + 1)](const std::string &target) {
            return target == name;
        };
    };
    if (outputs.video) {
        remove_abandoned_temporaries(parent_of(outputs.output), same_name(outputs.output));
    } else {
        remove_abandoned_temporaries(outputs.output, [](const std::string &target) {
            return is_frame_name(target.c_str()) || target == frames_soundtrack;
        });
    }
    if (!outputs.sheet.empty()) {
        remove_abandoned_temporaries(parent_of(outputs.sheet), same_name(outputs.sheet));
    }
    outputs.digits = 5;
    for (long long n = 100000; n <= frame_count - 1; n *= 10) ++outputs.digits;
    if (outputs.video) {
        if (!reserve_new_file(outputs.video_file, outputs.output)) {
            return fail("cannot write", outputs.shown_output, std::strerror(errno));
        }
        return true;
    }
    if (!make_folders(outputs)) return false;
    std::vector<std::string> old;
    if (outputs.overwrite && numbered_frames(outputs.output, old)) {
        // The earlier frames' music goes with them: it would not be the new frames'.
        old.push_back(frames_soundtrack);
        for (const std::string &name : old) {
            if (unlink((outputs.output + "/" + name).c_str()) != 0 && errno != ENOENT) {
                return fail("cannot remove", outputs.shown_output + "/" + name,
                            std::strerror(errno));
            }
        }
    }
    return true;
}

std::string frame_name(const capture_outputs &outputs, long long n) {
    std::string number = std::to_string(n);
    if (number.size() < static_cast<std::size_t>(outputs.digits)) {
        number.insert(0, static_cast<std::size_t>(outputs.digits) - number.size(), '0');
    }
    return number + ".png";
}

bool write_frame(capture_outputs &outputs, long long n, const rgb_image &frame) {
    const std::string name = frame_name(outputs, n);
    if (!write_png(outputs.output + "/" + name, frame, outputs.shown_output + "/" + name)) {
        return false;
    }
    outputs.frames_written = n + 1;
    return true;
}

bool keep_outputs(capture_outputs &outputs, const std::vector<rgb_image> &thumbnails) {
    // The sheet first: it is the likelier to fail, and the video is still only a temporary file.
    if (!outputs.sheet.empty() && !thumbnails.empty() &&
        !write_png(outputs.sheet, contact_sheet(thumbnails), outputs.shown_sheet)) {
        return false;
    }
    if (outputs.video && commit_new_file(outputs.video_file) != 0) {
        return fail("cannot write", outputs.shown_output, std::strerror(errno));
    }
    outputs.kept = true;
    return true;
}

std::string partial_video_name(const std::string &video) {
    const std::size_t suffix = video.size() - 4;  // ".mp4", in any case
    return video.substr(0, suffix) + ".partial" + video.substr(suffix);
}

void keep_as_partial(capture_outputs &outputs) {
    outputs.video_file.target = partial_video_name(outputs.output);
    outputs.shown_output = partial_video_name(outputs.shown_output);
}

void discard_outputs(capture_outputs &outputs) {
    if (outputs.kept) return;
    abandon_new_file(outputs.video_file);
    for (long long n = 0; n < outputs.frames_written; ++n) {
        unlink((outputs.output + "/" + frame_name(outputs, n)).c_str());
    }
    outputs.frames_written = 0;
    for (auto folder = outputs.made_folders.rbegin(); folder != outputs.made_folders.rend();
         ++folder) {
        rmdir(folder->c_str());
    }
    outputs.made_folders.clear();
}
