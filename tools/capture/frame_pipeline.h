// frame_pipeline: riv-capture's frames on their way from the window to their output. The
// rendering thread reads each finished frame back and hands it over; a thread of the
// pipeline's own turns it top side up and gives it to the output, so that saving one frame
// (PNG encoding, or the write into ffmpeg's pipe) overlaps drawing the next. The output gets
// the very frames, in the same order, that reading back and saving one frame at a time gives.
//
//   frame_pipeline pipeline(width, height, [&](long long n, const rgb_image &frame) {
//       return write_png(frame_path(n), frame);
//   });
//   for (long long n = 0; n < frames; ++n) {
//       draw_frame();
//       if (!pipeline.read_back(n)) break;  // an earlier frame could not be saved
//       glutSwapBuffers();
//   }
//   bool saved = pipeline.finish();  // every frame read back has been saved
//
// The output runs on the pipeline's thread, one frame at a time in the order read_back() was
// called; it must not call OpenGL, and prints its own message when it fails. Once it returns
// false no later frame reaches it: read_back() returns false without reading, and finish()
// returns false. read_back() runs on the thread that holds the OpenGL context, reads the back
// buffer of the window's width x height, and leaves the read buffer and pack alignment as it
// found them; it waits while two frames wait for the output, so that at most three frames are
// held at a time (one in the output). The
// pipeline's thread blocks every signal: signals reach the threads of the program. abandon()
// is for an exit handler, when the process ends in the middle of a capture: the output under
// way is let finish, the frames waiting are dropped, and the output is not called again. The
// pipeline owns its thread and frame buffers; the destructor finishes it when neither finish()
// nor abandon() was called.
#ifndef RIV_TOOLS_FRAME_PIPELINE_H
#define RIV_TOOLS_FRAME_PIPELINE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "image.h"

class frame_pipeline {
public:
    using output_function = std::function<bool(long long n, const rgb_image &frame)>;

    frame_pipeline(int width, int height, output_function output);
    ~frame_pipeline();
    frame_pipeline(const frame_pipeline &) = delete;
    frame_pipeline &operator=(const frame_pipeline &) = delete;

    bool read_back(long long n);
    bool finish();
    void abandon();

private:
    // A frame as OpenGL reads it, bottom row first.
    struct raw_frame {
        long long n = 0;
        std::vector<unsigned char> rows;
    };

    void run();

    int width_;
    int height_;
    output_function output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<raw_frame> free_;   // buffers ready to be read into
    std::deque<raw_frame> queued_;  // read back, oldest first, waiting for the output
    bool failed_ = false;
    bool closing_ = false;
    std::thread thread_;
};

#endif  // RIV_TOOLS_FRAME_PIPELINE_H
