// audio: the soundtrack, decoded from a file and played through ALSA, with a clock that follows
// what the device has played.
//
// WHAT IT DOES
//   open_soundtrack() opens an Ogg Vorbis (libvorbisfile), FLAC (libFLAC) or WAV file, told
//   apart by their first bytes, not by the name, and decodes it as a stream: a read or a seek
//   touches only the part of the file it needs, so a two-hour file opens as fast as a short
//   one and costs a fixed few hundred kilobytes. Whatever the file holds comes out as
//   interleaved signed 16-bit stereo frames at the file's own rate:
//     - stereo 16-bit samples as they are, bit for bit;
//     - mono: the one channel on both sides;
//     - 8-bit samples widened exactly (x 256); 24- and 32-bit ones cut to their upper 16 bits;
//     - any rate from 8,000 to 192,000 Hz is kept (the device converts it where it must).
//   More than two channels, floating-point WAV and rates outside that range are refused.
//   write_wav_slice() writes a stretch of it, from any frame, as a 16-bit stereo WAV file.
//
//   start_music() opens ALSA's "default" device at the soundtrack's rate and plays it from a
//   thread of its own. The frame's thread steers it with music_play(), music_pause() and
//   music_seek() and reads its clock with music_seconds(): the position of the sample being
//   heard now, that is the frames handed to the device less the delay the device reports,
//   carried forward by the monotonic clock from when the thread first saw the device there. Past the last frame
//   the clock runs on with the monotonic clock, so a timeline longer than its music goes on.
//   Paused, the clock stands; after a seek to frame n the first frame heard is frame n. The
//   clock is the sample being heard to within one device period, as far as the device tells
//   its delay: a device that reports none (ALSA's null) makes it the frames handed over.
//
// THE FILE
//   A data folder's soundtrack is the first of "soundtrack.ogg", "soundtrack.flac" and
//   "soundtrack.wav" that is there, whatever its kind (find_soundtrack(), in the working
//   directory): one that is there and cannot be played is an error, not silence.
//
// USE
//   soundtrack *track = open_soundtrack("soundtrack.ogg");  // prints "<path>: <reason>"
//   if (!track) return false;
//   music *m = start_music(track);       // the player owns the track from here, even when it
//   if (m) music_play(m, 0);             // gives null: no device, after one line on stderr
//   each frame:  double t = music_seconds(m);
//   music_pause(m, t);  music_play(m, t);  music_seek(m, t);
//   stop_music(m);                       // joins the thread, closes device and file
//
// FAILURE
//   open_soundtrack() gives null after one line on stderr naming the file: it cannot be opened
//   or is not a regular file ("<path>: not a regular file"), it is empty, it is not one of the
//   three formats ("<path>: not an Ogg Vorbis, FLAC or WAV file"), the decoder refuses it, or
//   its layout is refused ("<path>: 6 channels (a soundtrack is mono or stereo)"). Files are
//   opened without blocking, so a FIFO or a device never hangs the caller. A read error in the
//   middle of a file ends the stream there.
//   start_music() gives null after one line ("no sound: the audio device cannot be used
//   (<ALSA's reason>); playing silent") when the device cannot be opened or set up, having
//   closed the track; the caller then runs on its own clock. The device is opened without
//   waiting, so one that another program holds is refused at once ("Device or resource busy").
//   libasound's own diagnostics are silenced. A device that fails while playing ends the music
//   there; the clock then runs on as past the end.
//
// THREADS AND OWNERSHIP
//   A soundtrack is used by one thread at a time. A music's functions are called from one
//   thread (the frame's); its player thread shares only atomics with it, takes no lock and
//   allocates nothing of its own after start_music() (the decoders reuse the buffers they made
//   when the file was opened). Every step the thread takes is bounded (device waits time out
//   after 50 ms), so stop_music() returns promptly. The functions take a null music and do
//   nothing (music_seconds() gives -1), so a silent program needs no tests of its own.
#ifndef RIV_AUDIO_AUDIO_H
#define RIV_AUDIO_AUDIO_H

#include <cstdint>
#include <cstdio>

struct soundtrack;
struct music;

// The data folder's soundtrack in the working directory, or null when there is none.
const char *find_soundtrack();
extern const char *const soundtrack_names[];

// Read side. Frames are stereo pairs of int16_t.
soundtrack *open_soundtrack(const char *path);
void close_soundtrack(soundtrack *track);
int soundtrack_rate(const soundtrack *track);
// The number of frames, or -1 where the file does not say (a stream cut short is read to its
// end all the same).
int64_t soundtrack_frames(const soundtrack *track);
// Reads up to `count` frames into `out` (2 * count int16_t); gives the number read, 0 at the
// end or after a read error.
int64_t read_soundtrack(soundtrack *track, int16_t *out, int64_t count);
// Moves the next read to `frame` (clamped to 0 and the end). 0, or -1 when the decoder cannot
// get there; the position is then the end.
int seek_soundtrack(soundtrack *track, int64_t frame);
// Writes frames [from, from + count) as a stereo 16-bit PCM WAV file at the track's rate, the
// samples read gives, silence where the track has ended. 0, or -1 with errno set: a write
// failed, or the slice is beyond what a WAV file holds (EFBIG). Leaves the read position
// anywhere.
int write_wav_slice(soundtrack *track, int64_t from, int64_t count, std::FILE *out);

// Play side.
music *start_music(soundtrack *track);
void stop_music(music *m);
void music_play(music *m, double seconds);
void music_pause(music *m, double seconds);
void music_seek(music *m, double seconds);
double music_seconds(music *m);
// The frame of a time: round(seconds x rate).
int64_t music_frame(const music *m, double seconds);

#endif  // RIV_AUDIO_AUDIO_H
