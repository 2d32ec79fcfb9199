/*
 * Reads rendered frames back from OpenGL and hands them, flipped upright, to an output function on
 * a second thread. Two raw buffers circulate: read_back() takes one from free_, fills it and
 * queues it, and run() takes it from the front of queued_, so frames come out in the order they
 * were read. One mutex guards both lists and the flags, and one condition variable announces every
 * change to them. finish() lets the queue drain, while abandon() discards it.
 */
#include "frame_pipeline.h"

#include <GL/glew.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <utility>

namespace {

// One frame is read into while the pipeline's thread turns the other.
constexpr int raw_frame_count = 2;

// Threads inherit the signal mask of the thread that starts them.
class signals_blocked {
public:
    signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t saved_;
};

}  // namespace

frame_pipeline::frame_pipeline(int width, int height, output_function output)
    : width_(width), height_(height), output_(std::move(output)) {
    for (int i = 0; i < raw_frame_count; ++i) {
        free_.emplace_back();
        free_.back().rows.resize(static_cast<std::size_t>(width) * height * 3);
    }
    // Must stay in scope until the thread has started, so that it inherits the full mask; the
    // caller's own mask returns when the constructor ends.
    const signals_blocked blocked;
    thread_ = std::thread(&frame_pipeline::run, this);
}

frame_pipeline::~frame_pipeline() { finish(); }

bool frame_pipeline::read_back(long long n) {
    raw_frame frame;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Blocks while both buffers are in use, which holds the renderer to the output's pace. A
        // failure also ends the wait.
        changed_.wait(lock, [this] { return failed_ || !free_.empty(); });
        if (failed_) return false;
        frame = std::move(free_.back());
        free_.pop_back();
    }
    GLint read_buffer = GL_BACK, alignment = 4;
    glGetIntegerv(GL_READ_BUFFER, &read_buffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glReadBuffer(GL_BACK);
    // Rows must be packed as run() expects: at width 3 a row is 9 bytes, but an alignment of 4
    // would pad it to 12 and overrun the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, frame.rows.data());
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glReadBuffer(static_cast<GLenum>(read_buffer));
    frame.n = n;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(std::move(frame));
    }
    changed_.notify_all();
    return true;
}

bool frame_pipeline::finish() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Read without the lock, as the thread that could still set it has been joined.
    return !failed_;
}

void frame_pipeline::abandon() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        queued_.clear();
    }
    finish();
}

void frame_pipeline::run() {
    rgb_image frame;
    frame.width = width_;
    frame.height = height_;
    frame.pixels.resize(static_cast<std::size_t>(width_) * height_ * 3);
    const std::size_t row_bytes = static_cast<std::size_t>(width_) * 3;
    for (;;) {
        raw_frame raw;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
            // Closing alone doesn't end the loop: frames still queued go out first.
            if (queued_.empty()) return;
            raw = std::move(queued_.front());
            queued_.pop_front();
        }
        // OpenGL counts rows from the bottom; pictures go top to bottom.
        for (int y = 0; y < height_; ++y) {
            std::memcpy(&frame.pixels[static_cast<std::size_t>(y) * row_bytes],
                        &raw.rows[static_cast<std::size_t>(height_ - 1 - y) * row_bytes],
                        row_bytes);
        }
        const long long n = raw.n;
        bool wanted = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The pixels are already copied, so the buffer goes back before the slow output and
            // the next read can overlap it.
            free_.push_back(std::move(raw));
            wanted = !failed_;
        }
        changed_.notify_all();
        if (wanted && !output_(n, frame)) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                failed_ = true;
            }
            changed_.notify_all();
        }
    }
}
