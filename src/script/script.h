// script: the demo's timeline, read from a plain-text file and played back against real time.
//
// WHAT IT DOES
//   A timeline file lists named events, one per line: a start timestamp, an optional end
//   timestamp (both integer milliseconds) and a name; "#" starts a comment. load_script()
//   reads it into a demo_script, a doubly linked list of script_event records sorted by start
//   time (lines with equal starts keep their file order). script_update() turns real time into
//   script time and every started event's time into its `value` through the event's `curve`.
//
// USE
//   demo_script *s = load_script("demoscript");     // prints its own message on failure
//   if (!s) return 1;
//   script_event *fade = script_find_event(s, "fade_in");
//   if (fade) fade->curve = event_smooth;
//   script_event *rise = eased_rise_event(s, "demoscript");   // the demo's own rule
//   each frame:  script_update(s, seconds_since_start);  use s->time and fade->value
//   pause/resume: s->running ? script_stop(s) : script_start(s);
//   to play it again from the start: script_rewind(s); then updates as after loading
//
// EVENTS IN SHADERS
//   A shader reads an event through a `uniform float` named event_uniform_prefix and the
//   event's name ("ev_flash" for "flash"). event_uniform_fault() says why a name cannot make
//   such a uniform, or gives null when it can: GLSL names are ASCII letters, digits and "_",
//   two "_" in a row are reserved, and riv takes names of at most longest_event_name
//   characters. The prefix keeps names that start with a digit, GLSL's keywords and its
//   reserved "gl_" out of the way: "ev_3d", "ev_if" and "ev_gl_x" are fine.
//
// THE END
//   An event named end_event_name ends the demo at its start time: riv quits there with
//   status 0, riv-live stops or loops there, riv-capture ends there unless told otherwise.
//
// FILE FORMAT
//   Each read takes at most 511 characters; a longer line is read as several lines, and line
//   numbers in messages count these reads. Timestamps are parsed as strtol does (saturating at
//   the 32-bit range, trailing characters of the token ignored), then taken as an unsigned
//   millisecond count: -1000 stands for 4294966296 ms. Equal timestamps give a step event,
//   different ones a linear ramp.
//
// FAILURE
//   load_script() returns NULL after printing one line on stderr, or on the `messages` stream
//   it is given: the file cannot be opened or is not a regular file, a read fails, a line is
//   malformed ("<file> line: N, error: ..."), or memory runs out. Reading keeps no state, so
//   timelines may be read on several threads at once. Playback cannot fail and allocates
//   nothing.
//
// OWNERSHIP
//   The caller owns the demo_script and releases it with free_script(); the script owns its
//   events and each event its name. Observers are the caller's: link an event_observer into
//   an event's `observers` list and it is called once each time that event's value changes.
//   No state is kept outside the records.
#ifndef RIV_SCRIPT_H
#define RIV_SCRIPT_H

#include <cstdint>
#include <cstdio>

struct script_event;

using event_curve = float (*)(const script_event *event, float script_time);

struct event_observer {
    void (*callback)(script_event *event, void *user);
    void *user;
    event_observer *next;
};

struct script_event {
    char *name;   // owned, zero-terminated
    float t0;     // start, seconds
    float t1;     // end, seconds; equal to t0 for a one-timestamp line
    float value;  // current output of `curve`; 0 after loading
    event_curve curve;
    event_observer *observers;
    script_event *next;
    script_event *prev;
};

struct demo_script {
    float time = 0.0f;         // script time, seconds, within [0, duration]
    float real_time = -1.0f;   // real time of the latest update
    float start_time = -1.0f;  // real time of the first start; -1 while never started
    float stop_time = 0.0f;    // real time of the latest stop
    float duration = 0.0f;     // largest t1 of all events, 0 without events
    float pause_time = 0.0f;   // real time spent stopped
    script_event *events = nullptr;
    int32_t num_events = 0;
    script_event *active = nullptr;  // first event not yet retired
    int32_t running = 0;
};

// Reading. `file_name` names the file in messages, which go to `messages`.
demo_script *load_script(const char *path = "demoscript", FILE *messages = stderr);
int read_script(demo_script *script, FILE *file, const char *file_name, FILE *messages = stderr);
// Opens a timeline file as load_script() does, never blocking: null after "failed to open
// demoscript: <path>: <reason>" when it cannot be opened or is not a regular file.
FILE *open_script_file(const char *path, FILE *messages = stderr);
// Sorts the list of `count` events from `first` by start, keeping equal starts in list order,
// and returns its new head. n log n, and linear for a list in order. A long list out of order
// is sorted through a temporary array of 16 bytes an event, taken with malloc(); without the
// memory, and for a short list, nothing is allocated.
script_event *sort_events(script_event *first, int32_t count);
void free_script(demo_script *script);

// Playback.
void script_update(demo_script *script, float now);
void script_start(demo_script *script);
void script_stop(demo_script *script);
// Back to the playback state of a freshly loaded script: never started, time 0, every value 0.
// Observers are not called. The events, their curves and the duration stay.
void script_rewind(demo_script *script);
script_event *script_find_event(const demo_script *script, const char *name);
// The script time of frame `frame` of a run from `start` at `fps` frames per second, the one
// frame grid of every tool that renders or steps by frames: counted from the start, so that
// frame n is the same time however many frames came before it.
float frame_time(double start, long long frame, int fps);

// Shaders and the end.
constexpr char event_uniform_prefix[] = "ev_";
constexpr int longest_event_name = 256;
constexpr char end_event_name[] = "demo_end";
const char *event_uniform_fault(const char *name);

// Curves: each maps script time to a value in [0, 1].
float event_step(const script_event *event, float script_time);
float event_linear(const script_event *event, float script_time);
float event_smooth(const script_event *event, float script_time);

// The demo's events: the fade of its picture from black, and the rise, whose value lifts the
// blobs out of the floor, 0 in it, 1 risen.
constexpr char fade_event_name[] = "fade_in";
constexpr char rise_event_name[] = "mball_rise";
// The script's first "mball_rise" event, its curve made event_smooth whatever ramp the file
// gives it, so that the blobs ease in and out of the floor: the demo reads its value after
// each update, riv-mesh its curve at any script time. Null when the script (or null) has no
// such event, after "<file_name> has no mball_rise event" on stderr; nothing is changed then.
script_event *eased_rise_event(demo_script *script, const char *file_name);

#endif  // RIV_SCRIPT_H
