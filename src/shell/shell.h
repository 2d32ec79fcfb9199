// shell: the demo program around the libraries. Start-up, the frame, and the window, key and
// mouse callbacks, all working on `app` (app_state.h).
//
// USE
//   start_process_io();                          // files/files.h: first in every program
//   if (!start_glut(&argc, argv, 1024, 768)) return 1;   // takes GLUT's own options out
//   if (!parse_args(argc, argv)) return 1;
//   if (!open_window("ZAT RIV ...") || !init() || !start_soundtrack()) return 1;
//   ... register the callbacks below, glutMainLoop() ...
//
// parse_args() accepts exactly "-noblocky", "-blocky" and "-nodither" (the later one wins);
// anything else prints "invalid argument: <arg>" on stderr and gives false.
// apply_demo_switch() is that table for programs with switches of their own: true when `arg`
// is one of the three, which it then applies to `app`.
// start_glut() sets the window size and runs glutInit(), which takes GLUT's options out of the
// arguments; a "-geometry" without a full size keeps `width` x `height` (and any position it
// gives), and one whose size is under 1 or over max_window_extent either way gives false with
// "invalid -geometry <value>: a window is 1x1 to 16384x16384 pixels" on stderr, before any
// window opens. Without a display glutInit() itself ends the process with freeglut's message.
// open_window() opens the demo's kind of window (RGB, double-buffered, with depth) at the size
// set before glutInit(), makes its context current and loads the OpenGL entry points; it gives
// false with "OpenGL 2.0 with EXT_framebuffer_object is required" on stderr when the context
// lacks either. init() builds everything the first frame needs and gives false after the
// failing step printed its message. start_soundtrack() opens the data folder's soundtrack
// (audio/audio.h) when there is one and has it start with the first frame, its clock the
// timeline's real time from then on; it gives false after the file's message when the file
// cannot be played, and true, the demo running silent on the elapsed time, without one or
// without a sound device. Programs that draw script times of their own do not call it.
//
// For programs that change the demo while it runs: build_program() compiles and links a
// vertex and a pixel shader file as init() does (printing the same progress), and leaves no
// object behind when it gives 0; free_program() deletes a program and its shaders.
// use_script() makes another loaded timeline the demo's, with the same eased "fade_in" and
// "mball_rise" and the same "demo_end" as at start-up; it gives false, changing nothing, after
// "demoscript has no mball_rise event". The caller keeps the script it replaced.
// timeline_event_names lists the events the demo reads, ending with a null pointer.
// use_program() makes a built program the demo's phong or dither program
// (`&app_state::phong_prog` or `&app_state::dither_prog`) and
// frees the one it replaces. use_blocky() renders the next frames at an eighth of the window's
// size (true) or at its size, as the 'b' key switches them; the render target is made again
// when that changes. reset_camera() puts the camera back where it starts.
//
// display() advances the timeline to the music's clock, or else the elapsed time, draws one
// frame with draw_frame() and swaps; once the script time reaches the start of a "demo_end"
// event it ends the program with status 0 instead, drawing nothing more. A
// render target that cannot be made ends the program there with status 1, after
// create_render_target()'s message. draw_frame() draws the frame of the script's current time
// into the back buffer, so offline tools can render any script time; it returns false, having
// drawn nothing, when the render target cannot be made. The frame sets up the projection,
// viewport and matrices it needs from the window size that reshape() recorded, and leaves the
// modelview matrix at the camera, no program current and the window's framebuffer bound. Each
// program gets the timeline's values as it is bound (shader/timeline_uniforms.h), through
// app.phong_uniforms and app.dither_uniforms.
//
// frame_steps are draw_frame()'s steps in their order, each a function of `app` that gives
// false when the frame cannot go on; running them in turn is draw_frame(). They are there to
// be measured one by one: cpu_surface touches no OpenGL, the others leave the state the next
// one expects.
//
// The others are GLUT callbacks: reshape() records the window size (and drops the render target
// when it changed), touching no OpenGL; mouse() and motion() only move the camera fields of
// `app`.
#ifndef RIV_SHELL_SHELL_H
#define RIV_SHELL_SHELL_H

struct app_state;
struct demo_script;

// The largest window, either way, that a full-size render target is made for.
constexpr int max_window_extent = 16384;

bool start_glut(int *argc, char **argv, int width, int height);
bool parse_args(int argc, char **argv);
bool apply_demo_switch(const char *arg);
bool open_window(const char *title);
bool init();
bool start_soundtrack();

unsigned build_program(const char *vertex_path, const char *pixel_path);
void free_program(unsigned program);
bool use_script(demo_script *script);
extern const char *const timeline_event_names[];
void use_program(unsigned app_state::*program, unsigned replacement);
void use_blocky(bool blocky);
void reset_camera();

void idle();
void display();
bool draw_frame();

struct frame_step {
    const char *name;
    bool (*run)();
};
constexpr int frame_step_count = 6;
extern const frame_step frame_steps[frame_step_count];
void draw_background();

void reshape(int width, int height);
void keyboard(unsigned char key, int x, int y);
void mouse(int button, int state, int x, int y);
void motion(int x, int y);

#endif  // RIV_SHELL_SHELL_H
