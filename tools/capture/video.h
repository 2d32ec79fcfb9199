// video: one H.264 video made by ffmpeg from raw RGB frames written into a pipe.
//
// The default form keeps the demo's look in every player: each frame is doubled in size by
// nearest-neighbour scaling before 4:2:0 encoding, so every picture pixel owns a full chroma
// sample and a one-pixel dither pattern survives (measured: every pixel within 16 levels of the
// frame, where plain 4:2:0 leaves half of them further off). The lossless form (libx264rgb,
// RGB, quantiser 0) decodes to the frames exactly, at the picture's own size, for players that
// take H.264's 4:4:4 profile.
//
// With a soundtrack (a WAV file that ffmpeg reads as it goes) the video carries it from its
// first frame: AAC at 192 kb/s, or FLAC, decoded sample for sample as the file, with the
// lossless form.
//
// ffmpeg runs in a process group of its own, so that a terminal's SIGINT or SIGHUP, sent to
// the capture's group, reaches the capture alone: the capture decides when the input ends, and
// ffmpeg always gets to finish the file.
//
// USE
//   video_encoder video;
//   if (!start_video(video, {path, width, height, fps, lossless})) ...   // message printed
//   write_video_frame(video, pixels)   for each frame (rows top to bottom, width*height*3)
//   if (!finish_video(video)) ...      // message printed; the file is not a video
#ifndef RIV_TOOLS_VIDEO_H
#define RIV_TOOLS_VIDEO_H

#include <sys/types.h>

#include <string>
#include <vector>

struct video_settings {
    std::string path;  // written as MP4 whatever its name ends in
    int width;
    int height;
    int fps;
    bool lossless;
    std::string soundtrack;  // "" for a silent video
};

struct video_encoder {
    pid_t pid = -1;
    int fd = -1;           // ffmpeg's input
    int messages_fd = -1;  // ffmpeg's stderr
    bool said_something = false;
};

// How many times the frames' width and height the video's picture is.
int video_scale(bool lossless);

bool start_video(video_encoder &video, const video_settings &settings);
// False when ffmpeg no longer reads (it has failed; finish_video() says so).
bool write_video_frame(video_encoder &video, const std::vector<unsigned char> &pixels);
// Ends the input and waits for ffmpeg; true when it made the file.
bool finish_video(video_encoder &video);
// Stops ffmpeg without a word; what it wrote is not a video.
void cancel_video(video_encoder &video);

#endif  // RIV_TOOLS_VIDEO_H
