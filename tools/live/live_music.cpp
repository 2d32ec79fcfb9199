#include "live_music.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/audio.h"
#include "file_watch.h"
#include "stderr_copy.h"
#include "waveform.h"

namespace {

std::vector<std::string> watched_names(const std::string &given) {
    if (!given.empty()) return {given};
    std::vector<std::string> names;
    for (const char *const *name = soundtrack_names; *name; ++name) names.emplace_back(*name);
    return names;
}

// The file to play now: the one named, or the data folder's, or the last one when none is
// there (so that its going away is reported).
std::string current_file(const live_music &sound) {
    if (!sound.given.empty()) return sound.given;
    const char *found = find_soundtrack();
    return found ? found : sound.path;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The tracks of a copy of the file as it was read (`read`), in a temporary file that is gone
// once they are open: a track streams from its file, and an editor that writes the file in
// place would otherwise be heard in the music playing on. False when no copy can be made, or
// the file is no longer what was read.
bool open_copy(const std::string &path, const struct stat &read, soundtrack *&track,
               soundtrack *&for_wave) {
    const int from = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) return false;
    struct stat status {};
    const char *folder = std::getenv("TMPDIR");
    std::string name =
        std::string(folder && *folder ? folder : P_tmpdir) + "/riv-live-soundtrack-XXXXXX";
    const int to =
        fstat(from, &status) == 0 && same_file(status, read) ? mkostemp(&name[0], O_CLOEXEC) : -1;
    bool copied = to >= 0;
    for (off_t left = status.st_size; copied && left > 0;) {
        const ssize_t n = sendfile(to, from, nullptr, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        copied = n > 0;
        left -= n;
    }
    close(from);
    if (to < 0) return false;
    if (copied) {
        track = open_soundtrack(name.c_str());
        for_wave = track ? open_soundtrack(name.c_str()) : nullptr;
    }
    unlink(name.c_str());
    close(to);
    return track != nullptr;
}

// The tracks of the file, the player's and the waveform's, or null after the reader's message.
soundtrack *open_tracks(const std::string &path, soundtrack *&for_wave) {
    struct stat read {};
    const bool known = stat(path.c_str(), &read) == 0;
    soundtrack *track = open_soundtrack(path.c_str());
    if (!track) return nullptr;
    soundtrack *copy = nullptr;
    if (known && open_copy(path, read, copy, for_wave)) {
        close_soundtrack(track);
        return copy;
    }
    for_wave = open_soundtrack(path.c_str());
    return track;
}

// The music of a track that opened, in place of the one before; the player is told the
// clock's time at the next steer_music().
void use_track(live_music &sound, const std::string &path, soundtrack *track,
               soundtrack *for_wave) {
    stop_music(sound.player);
    sound.player = nullptr;
    sound.path = path;
    if (sound.silent) {
        close_soundtrack(track);
    } else {
        sound.player = start_music(track);
        sound.silent = !sound.player;
    }
    if (!sound.wave) sound.wave = start_waveform();
    if (sound.wave) {
        waveform_track(*sound.wave, for_wave);
    } else {
        close_soundtrack(for_wave);
    }
    sound.told = false;
    sound.running = false;
}

}  // namespace

bool start_live_music(live_music &sound, const std::string &given) {
    sound.given = given;
    // Watching begins before the file is first read, so that no save falls in between.
    sound.watch = watch_files(watched_names(given));
    if (!sound.watch) return false;
    const std::string path = current_file(sound);
    if (path.empty()) return true;
    soundtrack *for_wave = nullptr;
    soundtrack *track = open_tracks(path, for_wave);
    if (!track) return false;
    use_track(sound, path, track, for_wave);
    return true;
}

void stop_live_music(live_music &sound) {
    stop_music(sound.player);
    sound.player = nullptr;
    stop_waveform(sound.wave);
    sound.wave = nullptr;
    close_watch(sound.watch);
    sound.watch = nullptr;
}

bool has_music(const live_music &sound) { return !sound.path.empty(); }

void steer_music(live_music &sound, const live_clock &clock, float duration) {
    if (!sound.player) return;
    const bool run = !clock.paused && clock.speed_step == 0 && clock.time < duration;
    if (sound.told && run == sound.running && clock.time == sound.at) return;
    if (run) {
        music_play(sound.player, clock.time);
    } else {
        music_pause(sound.player, clock.time);
    }
    sound.running = run;
    sound.at = clock.time;
    sound.told = true;
}

bool heard_time(live_music &sound, double &seconds) {
    if (!sound.player || !sound.running) return false;
    seconds = music_seconds(sound.player);
    sound.at = static_cast<float>(seconds);
    return true;
}

bool soundtrack_saved(live_music &sound, double seconds) {
    if (!sound.watch) return false;
    for (const bool changed : poll_watch(*sound.watch, seconds)) {
        if (changed) return true;
    }
    return false;
}

bool reload_music(live_music &sound, stderr_copy *copy, std::string &printed) {
    const std::string path = current_file(sound);
    printed.clear();
    if (path.empty()) return true;  // none came
    soundtrack *track = nullptr, *for_wave = nullptr;
    printed = copy_stderr_of(copy, [&] { track = open_tracks(path, for_wave); });
    if (!track) return false;
    use_track(sound, path, track, for_wave);
    return true;
}
