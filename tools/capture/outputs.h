// outputs: what a capture writes, made only once it can succeed, and nothing of it left behind
// when it fails.
//
// Everything that can be checked is checked before the demo starts (check_outputs): the
// folder or file can be made and written, a frames folder holds no numbered frames and no
// soundtrack.wav of an earlier capture (unless they are to be replaced), the name is not taken
// by a FIFO or device, and no output is the file the soundtrack is read from (through a link
// or under another name, even with --overwrite).
// make_outputs() then makes the folders and removes the old frames asked to be replaced, and
// gives the video a temporary name beside the output (ffmpeg writes there). Frames are written
// each under a temporary name and renamed, so none is ever half there; the video and the
// contact sheet are renamed over their names once they are whole (keep_outputs), and an
// earlier file of the same name stays as it was until then. An interrupted capture keeps its
// video under a name of its own, "clip.partial.mp4" for "clip.mp4" (keep_as_partial), so that
// an earlier whole video is never replaced by part of one. discard_outputs() removes what
// this run made and has not kept: the frames it wrote, the folders it made, the temporary
// video; it is safe to call from an exit handler. make_outputs() first removes the
// temporaries that runs killed before their end left for the same outputs (files/files.h).
//
// Messages name the paths as the user gave them (`shown_*`); the work uses the absolute ones,
// since the capture changes into the data folder.
#ifndef RIV_TOOLS_OUTPUTS_H
#define RIV_TOOLS_OUTPUTS_H

#include <string>
#include <vector>

#include "files/files.h"
#include "image.h"

// The music of PNG frames, beside them in their folder.
constexpr const char frames_soundtrack[] = "soundtrack.wav";

struct capture_outputs {
    std::string output, shown_output;  // a frames folder, or the video file
    std::string sheet, shown_sheet;    // "" without a contact sheet
    bool video = false;
    bool overwrite = false;  // numbered frames and their music in the folder are removed first
    std::string soundtrack;  // the file the music is read from, "" without music
    // The data folder's own soundtrack, read or not (--no-audio, --soundtrack): "" without one.
    std::string folder_soundtrack;

    // Filled by make_outputs() and the capture.
    int digits = 5;                         // of the frame numbers
    std::vector<std::string> made_folders;  // outermost first
    new_file video_file;                    // the temporary name ffmpeg writes
    long long frames_written = 0;
    bool kept = false;
};

// Prints "riv-capture: ..." and gives false for the first problem found. Makes nothing.
bool check_outputs(const capture_outputs &outputs);
// `frame_count` sets the width of the frame numbers. Prints and gives false on failure.
bool make_outputs(capture_outputs &outputs, long long frame_count);
std::string frame_name(const capture_outputs &outputs, long long n);
// Writes frame n of a frames capture and counts it.
bool write_frame(capture_outputs &outputs, long long n, const rgb_image &frame);
// Renames the finished video over its name and writes the sheet (when one was asked for and
// `thumbnails` is not empty); from then on nothing is discarded. Prints and gives false on
// failure.
bool keep_outputs(capture_outputs &outputs, const std::vector<rgb_image> &thumbnails);
// "clip.mp4" gives "clip.partial.mp4"; `video` ends in ".mp4" in any case.
std::string partial_video_name(const std::string &video);
// From here on the video is kept, and shown, under its partial name.
void keep_as_partial(capture_outputs &outputs);
void discard_outputs(capture_outputs &outputs);

#endif  // RIV_TOOLS_OUTPUTS_H
