// riv-live's pieces without a window: the clock, the file watch on real folders, and the copy
// of what a piece of work prints on stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "file_watch.h"
#include "live_clock.h"
#include "script/script.h"
#include "stderr_copy.h"
#include "waveform.h"

namespace {

// --- the clock -------------------------------------------------------------------------------

float f32(double x) { return static_cast<float>(x); }

struct advance_case {
    const char *label;
    live_clock before;
    double wall;
    float duration;
    float time;  // after
};

// The clock's fields in order: time, paused, speed step, looping, loop start, loop end.
// clang-format off
const advance_case advance_cases[] = {
    {"plays at 1x", {1.0f}, 0.5, 10.0f, 1.5f},
    {"plays at 8x", {1.0f, false, 3}, 0.5, 10.0f, 5.0f},
    {"plays at 1/8x", {1.0f, false, -3}, 0.5, 10.0f, f32(1.0 + 0.0625)},
    {"paused stands still", {1.0f, true}, 0.5, 10.0f, 1.0f},
    {"stops at the end", {9.8f}, 0.5, 10.0f, 10.0f},
    {"wraps past the loop end", {2.9f, false, 0, true, 2.0f, 3.0f}, 0.3, 10.0f,
     f32(2.0 + std::fmod(static_cast<double>(2.9f) + 0.3 - 2.0, 1.0))},
    {"wraps by whole loops", {2.5f, false, 0, true, 2.0f, 3.0f}, 2.75, 10.0f, 2.25f},
    {"no wrap with looping off", {2.9f, false, 0, false, 2.0f, 3.0f}, 0.3, 10.0f,
     f32(static_cast<double>(2.9f) + 0.3)},
    {"wraps from its own end", {3.0f, false, 0, true, 2.0f, 3.0f}, 0.25, 10.0f, 2.25f},
    {"wraps from beyond the loop", {3.5f, false, 0, true, 2.0f, 3.0f}, 0.25, 10.0f, 2.75f},
    {"no wrap while paused", {3.5f, true, 0, true, 2.0f, 3.0f}, 0.25, 10.0f, 3.5f},
    {"no wrap when the end is not after the start", {2.9f, false, 0, true, 3.0f, 3.0f}, 0.25,
     10.0f, f32(static_cast<double>(2.9f) + 0.25)},
};
// clang-format on

class ClockAdvance : public testing::TestWithParam<advance_case> {};

TEST_P(ClockAdvance, MovesAsTheRulesSay) {
    live_clock c = GetParam().before;
    advance_clock(c, GetParam().wall, GetParam().duration);
    EXPECT_EQ(c.time, GetParam().time);
}

INSTANTIATE_TEST_SUITE_P(Live, ClockAdvance, testing::ValuesIn(advance_cases),
                         [](const testing::TestParamInfo<advance_case> &param) {
                             std::string name = param.param.label;
                             for (char &ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(LiveClock, SeeksStepsAndSpeedsStayInRange) {
    live_clock c;
    seek_clock(c, -3.0, 10.0f);
    EXPECT_EQ(c.time, 0.0f);
    seek_clock(c, 12.0, 10.0f);
    EXPECT_EQ(c.time, 10.0f);
    seek_clock(c, 0.0, 10.0f);
    step_clock(c, 1, 10.0f);
    EXPECT_EQ(c.time, f32(1.0 / 60.0));
    step_clock(c, 1, 10.0f);
    EXPECT_EQ(c.time, f32(2.0 / 60.0));
    step_clock(c, -5, 10.0f);
    EXPECT_EQ(c.time, 0.0f);
    seek_clock(c, 10.0, 10.0f);
    step_clock(c, 1, 10.0f);
    EXPECT_EQ(c.time, 10.0f);
    for (int i = 0; i < 5; ++i) change_speed(c, 1);
    EXPECT_EQ(clock_speed(c), 8.0);
    for (int i = 0; i < 9; ++i) change_speed(c, -1);
    EXPECT_EQ(clock_speed(c), 0.125);
}

// n steps from a time land on riv-capture's frame n from there, however many steps it takes
// and whichever way they go; a seek in between starts from the time it went to.
TEST(LiveClock, FrameStepsLandOnTheCapturesFrames) {
    for (const float origin : {0.0f, 2.0f, 0.1f, 1234.567f}) {
        live_clock c;
        seek_clock(c, origin, 3600.0f);
        long long at = 0;
        for (const int step : {1, 1, 28, -3, 1000, -1, 1, -1025}) {
            for (int i = 0; i < std::abs(step); ++i) step_clock(c, step > 0 ? 1 : -1, 3600.0f);
            at += step;
            EXPECT_EQ(c.time, frame_time(origin, at, 60)) << origin << " after " << at;
        }
    }
    live_clock c;
    seek_clock(c, 2.0, 10.0f);
    for (int i = 0; i < 30; ++i) step_clock(c, 1, 10.0f);
    EXPECT_EQ(c.time, 2.5f);
    seek_clock(c, 0.1, 10.0f);
    step_clock(c, 3, 10.0f);
    EXPECT_EQ(c.time, frame_time(0.1f, 3, 60));
}

struct script_deleter {
    void operator()(demo_script *s) const { free_script(s); }
};

demo_script *script_of(const std::string &text) {
    char path[] = "/tmp/riv_live_script_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    demo_script *s = load_script(path);
    unlink(path);
    return s;
}

// Whatever way the clock got to a time, the timeline shows what riv-capture shows there: a
// fresh script updated at 0 and then at that time.
TEST(LiveClock, FollowClockGivesTheCapturesValuesForwardAndBack) {
    const std::string text = "0 3000 fade_in\n2500 8500 mball_rise\n9000 flash\n";
    std::unique_ptr<demo_script, script_deleter> live(script_of(text));
    ASSERT_TRUE(live);
    const float path[] = {0.0f, 1.0f, 9.5f, 0.25f, 4.0f, 4.0f, 8.9f, 2.0f, 12.0f, 6.0f};
    for (float t : path) {
        follow_clock(live.get(), t);
        std::unique_ptr<demo_script, script_deleter> capture(script_of(text));
        script_update(capture.get(), 0.0f);
        script_update(capture.get(), t);
        EXPECT_EQ(live->time, capture->time) << t;
        const script_event *a = live->events, *b = capture->events;
        for (; a && b; a = a->next, b = b->next) EXPECT_EQ(a->value, b->value) << t << a->name;
    }
}

// Playing into the demo's end stops there, or loops back; anything else passes it.
TEST(LiveClock, TheDemosEndPausesOrLoopsWherePlayingMeetsIt) {
    // clang-format off
    const struct {
        const char *label;
        live_clock before;
        float from;
        float end;
        float time;
        bool paused;
    } cases[] = {
        {"played past it", {2.25f, false, 0, false, 0.0f, 0.0f}, 1.75f, 2.0f, 2.0f, true},
        {"played onto it", {2.0f, false, 0, false, 0.0f, 0.0f}, 1.75f, 2.0f, 2.0f, true},
        {"not there yet", {1.9f, false, 0, false, 0.0f, 0.0f}, 1.75f, 2.0f, 1.9f, false},
        {"resumed from it", {2.25f, false, 0, false, 0.0f, 0.0f}, 2.0f, 2.0f, 2.25f, false},
        {"looping, no loop set", {2.25f, false, 0, true, 0.0f, 0.0f}, 1.75f, 2.0f, 0.25f, false},
        {"looping to the loop's start", {2.25f, false, 0, true, 1.0f, 5.0f}, 1.75f, 2.0f, 1.25f,
         false},
        {"looping, the loop starts after it", {2.25f, false, 0, true, 3.0f, 5.0f}, 1.75f, 2.0f,
         0.25f, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        live_clock clock = c.before;
        meet_end(clock, c.from, c.end);
        EXPECT_EQ(clock.time, c.time) << c.label;
        EXPECT_EQ(clock.paused, c.paused) << c.label;
    }
}

TEST(LiveClock, EventBoundariesAreStartsAndEndsInOrder) {
    std::unique_ptr<demo_script, script_deleter> s(
        script_of("0 3000 fade_in\n2500 8500 mball_rise\n2500 flash\n9000 7000 back\n"));
    ASSERT_TRUE(s);
    // The timeline ends at 8.5 s, the largest end: the start at 9 s is past it.
    const float forward[] = {2.5f, 3.0f, 7.0f, 8.5f, 8.5f};
    float t = 0.0f;
    for (const float expected : forward) {
        t = event_boundary(*s, t, 1);
        EXPECT_EQ(t, expected);
    }
    const float backward[] = {7.0f, 3.0f, 2.5f, 0.0f, 0.0f};
    for (const float expected : backward) {
        t = event_boundary(*s, t, -1);
        EXPECT_EQ(t, expected);
    }
    EXPECT_EQ(event_boundary(*s, 2.75f, -1), 2.5f);
}

// Tempos whose beats are not whole in float, and far out on the timeline: a step lands on the
// line beat_time() gives, each line in turn, whatever time it starts from between two of them;
// the beat a time is in is the last line at or before it.
TEST(LiveClock, BeatStepsLandOnEachLineOfTheGrid) {
    for (const beat_grid grid :
         {beat_grid{120.0, 0.25}, beat_grid{174.0, -0.1}, beat_grid{97.3, 12.5, 3}}) {
        for (const long long from : {-3LL, 0LL, 7LL, 100003LL}) {
            for (const int every : {1, grid.beats_per_bar}) {
                SCOPED_TRACE(testing::Message()
                             << grid.bpm << " bpm from beat " << from << " every " << every);
                long long line = from - ((from % every) + every) % every;
                float t = beat_time(grid, line);
                for (int i = 0; i < 5; ++i) {
                    const float next = beat_time(grid, line + every);
                    EXPECT_EQ(beat_boundary(grid, t, 1, every), next);
                    EXPECT_EQ(beat_boundary(grid, std::nextafter(next, t), 1, every), next);
                    EXPECT_EQ(beat_boundary(grid, next, -1, every), t);
                    EXPECT_EQ(beat_boundary(grid, std::nextafter(t, next), -1, every), t);
                    if (every == 1) {
                        EXPECT_EQ(beat_at(grid, t), line);
                        EXPECT_EQ(beat_at(grid, std::nextafter(next, t)), line);
                    }
                    line += every;
                    t = next;
                }
            }
        }
    }
    EXPECT_EQ(beat_boundary(beat_grid{}, 3.0f, 1, 1), 3.0f);  // no tempo, no grid
}
// --- the file watch --------------------------------------------------------------------------

class folder {
public:
    folder() {
        char pattern[] = "/tmp/riv_live_watch_XXXXXX";
        path_ = mkdtemp(pattern);
        mkdir((path_ + "/sdr").c_str(), 0777);
        write("demoscript", "0 1 mball_rise\n");
        write("sdr/a.glsl", "a");
    }
    ~folder() { nftw(path_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS); }
    std::string operator()(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const {
        FILE *f = std::fopen((*this)(name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
        std::remove(p);
        return 0;
    }
    std::string path_;
};

struct watch_deleter {
    void operator()(file_watch *w) const { close_watch(w); }
};

// Polls at a time of its own, which each poll first moves on by `later` seconds.
struct poller {
    file_watch &watch;
    double time = 0.0;
    std::vector<bool> operator()(double later = 0.0) {
        time += later;
        return poll_watch(watch, time);
    }
};

constexpr double half_grace = removal_grace_seconds / 2;

TEST(FileWatch, SeesEachWayAFileChangesAndNothingElse) {
    folder dir;
    std::unique_ptr<file_watch, watch_deleter> watch(
        watch_files({dir("demoscript"), dir("sdr/a.glsl"), dir("sdr/b.glsl")}));
    ASSERT_TRUE(watch);
    poller poll{*watch};
    using changes = std::vector<bool>;
    const changes none = {false, false, false}, script = {true, false, false},
                  a = {false, true, false}, b = {false, false, true};
    EXPECT_EQ(poll(), none);

    dir.write("sdr/a.glsl", "rewritten in place");
    EXPECT_EQ(poll(), a);
    EXPECT_EQ(poll(), none);

    dir.write("sdr/b.glsl.new", "renamed over");
    ASSERT_EQ(rename(dir("sdr/b.glsl.new").c_str(), dir("sdr/b.glsl").c_str()), 0);
    EXPECT_EQ(poll(), b);

    // Removed: a change once it has stayed away for the grace, and only then.
    ASSERT_EQ(unlink(dir("sdr/a.glsl").c_str()), 0);
    EXPECT_EQ(poll(), none);
    EXPECT_EQ(poll(half_grace), none);
    EXPECT_EQ(poll(half_grace), a);
    EXPECT_EQ(poll(removal_grace_seconds), none);

    // Moved aside and written anew, as some editors save: one change, when the new file is
    // closed, since a regular file still open for writing is not finished yet.
    ASSERT_EQ(rename(dir("demoscript").c_str(), dir("demoscript~").c_str()), 0);
    EXPECT_EQ(poll(), none);
    const int fd = open(dir("demoscript").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0 1 mball_rise\n", 15), 15);
    EXPECT_EQ(poll(half_grace), none);
    close(fd);
    EXPECT_EQ(poll(), script);
    EXPECT_EQ(poll(removal_grace_seconds), none);

    // What is not a regular file counts at once, and ends the wait of a removal before it.
    ASSERT_EQ(mkfifo(dir("sdr/a.glsl").c_str(), 0666), 0);
    EXPECT_EQ(poll(), a);
    ASSERT_EQ(unlink(dir("sdr/a.glsl").c_str()), 0);
    ASSERT_EQ(mkdir(dir("sdr/a.glsl").c_str(), 0777), 0);
    EXPECT_EQ(poll(), a);
    EXPECT_EQ(poll(removal_grace_seconds), none);
    ASSERT_EQ(symlink("elsewhere", dir("demoscript.link").c_str()), 0);
    dir.write("unwatched", "x");
    EXPECT_EQ(poll(), none);
}

TEST(FileWatch, FollowsAFolderThatGoesAndComesBack) {
    folder dir;
    std::unique_ptr<file_watch, watch_deleter> watch(
        watch_files({dir("demoscript"), dir("sdr/a.glsl")}));
    ASSERT_TRUE(watch);
    poller poll{*watch};
    using changes = std::vector<bool>;
    ASSERT_EQ(rename(dir("sdr").c_str(), dir("away").c_str()), 0);
    EXPECT_EQ(poll(), changes({false, false}));
    EXPECT_EQ(poll(removal_grace_seconds), changes({false, true}));
    // Changes in the folder that moved away are not the watched file's.
    dir.write("away/a.glsl", "elsewhere");
    EXPECT_EQ(poll(), changes({false, false}));
    ASSERT_EQ(rename(dir("away").c_str(), dir("sdr").c_str()), 0);
    EXPECT_EQ(poll(), changes({false, true}));
    dir.write("sdr/a.glsl", "back");
    EXPECT_EQ(poll(), changes({false, true}));
}

TEST(FileWatch, AMissingFolderIsPickedUpWhenItAppears) {
    folder dir;
    std::unique_ptr<file_watch, watch_deleter> watch(watch_files({dir("later/x.glsl")}));
    ASSERT_TRUE(watch);
    poller poll{*watch};
    ASSERT_EQ(mkdir(dir("later").c_str(), 0777), 0);
    EXPECT_EQ(poll(), std::vector<bool>({true}));
    dir.write("later/x.glsl", "x");
    EXPECT_EQ(poll(), std::vector<bool>({true}));
}

TEST(FileWatch, AFolderThatCannotBeWatchedIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(watch_files({"/proc/self/nonexistent/dir/x"}), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("riv-live: cannot watch ", 0), 0u) << err;
}

// --- the copy of stderr ----------------------------------------------------------------------

TEST(StderrCopy, KeepsWhatTheWorkPrintedAndStillPrintsIt) {
    stderr_copy *copy = open_stderr_copy();
    ASSERT_NE(copy, nullptr);
    const std::string big(200000, 'x');  // more than a pipe would hold
    testing::internal::CaptureStderr();
    const std::string first = copy_stderr_of(copy, [] { std::fprintf(stderr, "one\ntwo\n"); });
    const std::string second = copy_stderr_of(copy, [&] { std::fputs(big.c_str(), stderr); });
    const std::string none = copy_stderr_of(nullptr, [] { std::fprintf(stderr, "three\n"); });
    const std::string printed = testing::internal::GetCapturedStderr();
    close_stderr_copy(copy);
    EXPECT_EQ(first, "one\ntwo\n");
    EXPECT_EQ(second, big);
    EXPECT_EQ(none, "");
    EXPECT_EQ(printed, "one\ntwo\n" + big + "three\n");
}

// --- the waveform ----------------------------------------------------------------------------

// A WAV file of `frames` stereo frames of noise whose loudness swells and falls, so that every
// column's envelope is its own; its samples beside it.
struct noise_file {
    std::string path;
    std::vector<int16_t> samples;

    explicit noise_file(int64_t frames) {
        char pattern[] = "/tmp/riv_live_wave_XXXXXX";
        const int fd = mkstemp(pattern);
        path = pattern;
        uint32_t state = 12345;
        for (int64_t i = 0; i < 2 * frames; ++i) {
            state = state * 1664525u + 1013904223u;
            const double loudness = 0.5 + 0.5 * std::sin(static_cast<double>(i) * 1e-5);
            samples.push_back(static_cast<int16_t>(static_cast<int32_t>(state >> 16) * loudness -
                                                   32768 * loudness));
        }
        const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
        auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
        auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
        const std::string header = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) +
                                   u16(2) + u32(48000) + u32(48000 * 4) + u16(4) + u16(16) +
                                   "data" + u32(bytes);
        EXPECT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        EXPECT_EQ(write(fd, samples.data(), bytes), static_cast<ssize_t>(bytes));
        close(fd);
    }
    ~noise_file() { unlink(path.c_str()); }

    int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

// The envelope of frames [from, to) of the file, clipped to it; empty (low above high) outside.
std::pair<int16_t, int16_t> envelope_of(const noise_file &file, int64_t from, int64_t to) {
    int16_t low = INT16_MAX, high = INT16_MIN;
    for (int64_t f = std::max<int64_t>(from, 0); f < std::min(to, file.frames()); ++f) {
        for (int c = 0; c < 2; ++c) {
            low = std::min(low, file.samples[static_cast<std::size_t>(2 * f + c)]);
            high = std::max(high, file.samples[static_cast<std::size_t>(2 * f + c)]);
        }
    }
    return {low, high};
}

const wave_envelope &finished(waveform &wave, double start, double length, int columns) {
    for (int i = 0; i < 20000; ++i) {
        const wave_envelope &e = waveform_envelope(wave, start, length, columns);
        // Each column with frames in the file has them once the envelope is whole.
        const double end_time = std::min(start + length, 30.0);
        const int last = static_cast<int>((end_time - start) / length * columns) - 1;
        if (e.start == start && e.length == length && static_cast<int>(e.low.size()) == columns &&
            last >= 0) {
            const std::size_t c = static_cast<std::size_t>(last);
            if (e.low[c] <= e.high[c]) return e;
        }
        usleep(1000);
    }
    ADD_FAILURE() << "no envelope of " << start << " s over " << length << " s";
    return waveform_envelope(wave, start, length, columns);
}

// Spans zoomed in, where each column is decoded frame by frame, and zoomed out, where the
// columns come from the summary's blocks, and back: each as the header's rule says.
TEST(Waveform, EachColumnHoldsTheEnvelopeOfItsFrames) {
    const noise_file file(30 * 48000);
    waveform *wave = start_waveform();
    ASSERT_NE(wave, nullptr);
    waveform_track(*wave, open_soundtrack(file.path.c_str()));
    struct span {
        double start, length;
        int columns;
    };
    for (const span s : {span{-0.5, 10.0, 999}, span{0.0, 3600.0, 400}, span{1.25, 0.01, 640},
                         span{0.0, 40.0, 60}, span{29.0, 10.0, 333}}) {
        SCOPED_TRACE(testing::Message() << s.start << " s over " << s.length << " s");
        const wave_envelope &e = finished(*wave, s.start, s.length, s.columns);
        const double per_column = s.length * 48000 / s.columns;
        const int64_t block = per_column >= summary_columns_from ? summary_block_frames : 1;
        int64_t from = static_cast<int64_t>(std::floor(s.start * 48000));
        int mismatches = 0;
        for (int i = 0; i < s.columns; ++i) {
            int64_t to = static_cast<int64_t>(
                std::floor((s.start + (i + 1) * (s.length / s.columns)) * 48000));
            to = std::max(to, from + 1);
            const int64_t a = std::max<int64_t>(from, 0) / block * block;
            const int64_t b = to <= 0 ? to : (to - 1) / block * block + block;
            const std::pair<int16_t, int16_t> expected = envelope_of(file, a, b);
            const std::size_t c = static_cast<std::size_t>(i);
            if (e.low[c] != expected.first || e.high[c] != expected.second) ++mismatches;
            from = to;
        }
        EXPECT_EQ(mismatches, 0);
    }
    stop_waveform(wave);
}

}  // namespace
