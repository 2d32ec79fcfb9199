// live_music: riv-live's soundtrack, played in step with its clock (live_clock.h), read again
// when its file is saved, with the waveform the display draws (waveform.h).
//
// USE
//   live_music sound;
//   if (!start_live_music(sound, given)) return 1;  // given "": the data folder's, if any
//   each frame:  steer_music(sound, clock, duration);        // the keys' moves first
//                double heard;
//                if (heard_time(sound, heard)) play_clock_to(clock, heard, duration);
//                else advance_clock(clock, wall_seconds, duration);
//                steer_music(sound, clock, duration);        // a wrap, an end met
//   on a save:   if (soundtrack_saved(sound, seconds)) reload_music(sound, copy, printed);
//   stop_live_music(sound);
//
// RULES
//   The music plays while the clock plays at 1x short of the timeline's end; otherwise it
//   stands (muted) at the clock's time. steer_music() tells the player the clock's time and
//   state whenever either is not what the music was last told or last heard at: any move of the
//   time (a seek, a frame step, a wrap, a reload) moves the music there, so the first sample
//   heard after a move to t is sample round(t x rate), and the music goes on in step when the
//   speed comes back to 1x. While the music plays, the time heard (music_seconds()) is the
//   clock's; past the music's end it runs on by the monotonic clock.
//   The file is `given`, or else the first of soundtrack_names in the working directory; what
//   is watched is `given`, or else all of those names, so that a soundtrack saved into a folder
//   that had none is picked up.
//   reload_music() opens the file again: when it can be played, it replaces the music at the
//   same time; when not, the last good music plays on and `printed` holds the reader's message.
//   The music and the waveform stream from a copy of the file made as it is read (a temporary
//   file in $TMPDIR, unlinked at once), so that a save written over the file in place is never
//   heard in the music playing on; where no copy can be made, they read the file itself.
//
// FAILURE AND OWNERSHIP
//   start_live_music() gives false after the reader's message ("<path>: <reason>") when the
//   file is there and cannot be played, or after the file watch's message. No sound device:
//   start_music()'s one line, then no music, the clock on its own, and no device is looked for
//   again; the waveform is drawn all the same. The record owns the player, the waveform worker
//   and the watch; stop_live_music() releases them, joining both threads.
#ifndef RIV_TOOLS_LIVE_LIVE_MUSIC_H
#define RIV_TOOLS_LIVE_LIVE_MUSIC_H

#include <string>

#include "live_clock.h"

struct music;
struct waveform;
struct file_watch;
struct stderr_copy;

struct live_music {
    std::string given;  // --soundtrack's file; "" for the data folder's
    std::string path;   // the file the music is of; "" without one
    music *player = nullptr;
    waveform *wave = nullptr;
    file_watch *watch = nullptr;
    bool silent = false;   // the device could not be used: not looked for again
    bool running = false;  // the player was told to play
    bool told = false;     // the player has been told the clock's state since it started
    float at = 0.0f;       // the time the music was last told or heard at
};

bool start_live_music(live_music &sound, const std::string &given);
void stop_live_music(live_music &sound);

bool has_music(const live_music &sound);
void steer_music(live_music &sound, const live_clock &clock, float duration);
bool heard_time(live_music &sound, double &seconds);

bool soundtrack_saved(live_music &sound, double seconds);
bool reload_music(live_music &sound, stderr_copy *copy, std::string &printed);

#endif  // RIV_TOOLS_LIVE_LIVE_MUSIC_H
