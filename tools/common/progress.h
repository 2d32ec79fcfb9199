// progress: how far a tool's long work has come, on stderr. On a terminal a bar is drawn and
// redrawn in place, ten times a second, once a phase has run for a second; elsewhere a phase
// that took more than a second says so in one plain line when it ends. A phase started with a
// unit ("frames") also shows how many of them are done, the rate and the time left, and off a
// terminal says so at every tenth. Short phases print nothing.
//
// USE
//   progress meter("riv-mesh", isatty(2));
//   meter.start("sampling and extracting", planes);     // or ("rendering", n, "frames")
//   ... meter.add(1) from any thread ...
//   meter.finish();
//
// The lines, <tool> and <phase> as given:
//   terminal   "\r<tool>: <phase, 24 wide> [<30 of # and .>] <percent>%" then, with a unit,
//              "  <done>/<total> <unit>  <rate> <unit>/s  <m>:<ss> left", and at the end
//              " <seconds> s" and a line feed
//   elsewhere  "<tool>: <phase>: <seconds> s"; with a unit, at every tenth,
//              "<tool>: <phase>: <done>/<total> <unit>, <rate> <unit>/s, <seconds> s left"
//
// add() may be called from several threads at once; start(), finish() and break_line() from
// one thread, between the phases. Nothing here fails: a message that stderr cannot take is
// lost (and the list of finished phases stops growing if memory runs out).
#ifndef RIV_TOOLS_COMMON_PROGRESS_H
#define RIV_TOOLS_COMMON_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

class progress {
public:
    progress(const char *tool, bool terminal) : tool_(tool), terminal_(terminal) {}

    void start(const char *phase, int64_t total, const char *unit = nullptr);
    void add(int64_t done);
    // The phase is complete: its bar is drawn full and its line ended.
    void finish();
    // The phase stops short: a bar drawn so far gets its line feed, so that a message can
    // follow on a line of its own.
    void break_line();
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
    void report_tenth(int64_t before, int64_t now);
    // Waits for a draw that another thread may still be making, and keeps others from starting.
    void hold_drawing();

    const char *tool_;
    bool terminal_;
    const char *phase_ = "";
    const char *unit_ = nullptr;
    int64_t total_ = 1;
    clock::time_point start_;
    std::atomic<int64_t> done_{0};
    std::atomic<int64_t> next_draw_ns_{0};  // since start_
    std::atomic<bool> drawing_{false};
    std::atomic<bool> drawn_{false};
    std::vector<timing> finished_;
};

#endif  // RIV_TOOLS_COMMON_PROGRESS_H
