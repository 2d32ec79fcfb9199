// progress: how far riv-mesh's long phases have come, on stderr. On a terminal a bar is drawn
// and redrawn in place once a phase has run for a second; elsewhere a phase that took more
// than a second says so in one plain line when it ends. Short phases print nothing.
//
// USE
//   progress meter(isatty(2));
//   meter.start("sampling and extracting", planes);
//   ... meter.add(1) from any thread ...
//   meter.finish();
//
// add() may be called from several threads at once; start() and finish() from one thread,
// between the phases. Nothing here fails: a message that stderr cannot take is lost (and the
// list of finished phases, which --stats prints, stops growing if memory runs out).
#ifndef RIV_TOOLS_MESH_PROGRESS_H
#define RIV_TOOLS_MESH_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

class progress {
public:
    explicit progress(bool terminal) : terminal_(terminal) {}

    void start(const char *phase, int64_t total);
    void add(int64_t done);
    void finish();
    // The seconds since start().
    double seconds() const;
    // The phases finished so far, with the seconds each took.
    struct timing {
        const char *name;
        double seconds;
    };
    const std::vector<timing> &finished() const { return finished_; }

private:
    using clock = std::chrono::steady_clock;
    void draw(int64_t done);

    bool terminal_;
    const char *phase_ = "";
    int64_t total_ = 1;
    clock::time_point start_;
    std::atomic<int64_t> done_{0};
    std::atomic<int64_t> next_draw_ns_{0};  // since start_
    std::atomic<bool> drawing_{false};
    std::atomic<bool> drawn_{false};
    std::vector<timing> finished_;
};

#endif  // RIV_TOOLS_MESH_PROGRESS_H
