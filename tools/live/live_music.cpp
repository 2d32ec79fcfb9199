#include "live_music.h"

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
    soundtrack *track = open_soundtrack(path.c_str());
    if (!track) return false;
    use_track(sound, path, track, open_soundtrack(path.c_str()));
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
    printed = copy_stderr_of(copy, [&] {
        track = open_soundtrack(path.c_str());
        if (track) for_wave = open_soundtrack(path.c_str());
    });
    if (!track) return false;
    use_track(sound, path, track, for_wave);
    return true;
}
