// live_clock: the script time of riv-live, moved by the wall clock while it plays and by the
// keys at any time: seeks, frame steps, a loop range and a playback speed from 1/8x to 8x.
// follow_clock() puts a timeline at that time exactly as riv-capture does, so the frame drawn
// then is the one riv-capture renders at that time.
//
// USE
//   live_clock clock;                             // time 0, playing, 1x, no loop
//   each frame:  advance_clock(clock, wall_seconds_since_last_frame, script->duration);
//                follow_clock(script, clock.time);   // then draw the frame
//   keys:        seek_clock(clock, clock.time + 1.0, script->duration);
//                step_clock(clock, 1, script->duration);  change_speed(clock, 1);
//
// RULES
//   The time stays within [0, duration]; at the end it stands still, as the demo's timeline
//   stops there. With looping on and a loop end after its start, a time at or past the end
//   while playing wraps to the start by the amount it is past it, whether it got there by
//   playing, a seek or the loop's end put at the play head. Frame steps are riv-capture's
//   frames at 60 fps from the time the first of them started at: n steps from a time t land on
//   frame_time(t, n, 60) exactly, however many there are; any other move of the time starts
//   the steps afresh from where it is then.
//   Every time is a float; sums are made in double and rounded once.
//   The demo's own end (the start of a "demo_end" event, where riv quits) is met by
//   meet_end() after each advance: playing from before it to at or past it stops the time
//   there, paused, or with looping on goes back to the loop's start (0 without a loop range
//   that starts before it) by the amount it went past. Seeks and a resume go past it freely.
//   event_boundary() is the nearest start or end of any event after a time (direction 1) or
//   before it (-1), within [0, duration]; the time itself when there is none that way.
//   play_clock_to() is the move of playing, to a time given rather than by a wall time: with a
//   soundtrack the time the music is heard at, wrapped by the loop and clamped as above.
//
// THE BEAT GRID
//   With a tempo (`bpm` > 0) beat n is at offset + n x 60 / bpm seconds, n any whole number,
//   rounded once to a float (beat_time()), and every beats_per_bar-th beat from beat 0 begins
//   a bar. beat_boundary() is the nearest beat (every 1) or bar line (every beats_per_bar)
//   strictly after a time (direction 1) or before it (-1), exactly as beat_time() gives it, so
//   that a step lands on the line drawn; without a tempo it is the time itself. The caller's
//   seek_clock() keeps it within [0, duration]. beat_at() is the last beat at or before a time,
//   by the same floats (0 without a tempo).
//
// FAILURE AND OWNERSHIP
//   Nothing can fail. The clock is a plain record owned by the caller; follow_clock() changes
//   only the playback fields and event values of the script it is given.
#ifndef RIV_TOOLS_LIVE_LIVE_CLOCK_H
#define RIV_TOOLS_LIVE_LIVE_CLOCK_H

struct demo_script;

constexpr int slowest_speed_step = -3;  // 1/8x
constexpr int fastest_speed_step = 3;   // 8x
constexpr int frame_step_rate = 60;     // frames per second, as riv-capture's default

struct live_clock {
    float time = 0.0f;  // script time, seconds
    bool paused = false;
    int speed_step = 0;  // playback speed is 2 to this power
    bool looping = false;
    float loop_start = 0.0f;
    float loop_end = 0.0f;
    float step_origin = 0.0f;  // frame steps are frame `steps` of a run from here
    long long steps = 0;
};

struct beat_grid {
    double bpm = 0.0;     // beats per minute; 0: no grid
    double offset = 0.0;  // seconds, the time of beat 0
    int beats_per_bar = 4;
};

double clock_speed(const live_clock &clock);
void advance_clock(live_clock &clock, double wall_seconds, float duration);
void play_clock_to(live_clock &clock, double time, float duration);
void seek_clock(live_clock &clock, double time, float duration);
void step_clock(live_clock &clock, int frames, float duration);
void change_speed(live_clock &clock, int steps);
void meet_end(live_clock &clock, float before, float end);
float event_boundary(const demo_script &script, float time, int direction);
float beat_time(const beat_grid &grid, long long beat);
float beat_boundary(const beat_grid &grid, float time, int direction, int every);
long long beat_at(const beat_grid &grid, float time);

void follow_clock(demo_script *script, float time);

#endif  // RIV_TOOLS_LIVE_LIVE_CLOCK_H
