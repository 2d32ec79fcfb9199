// shell: the demo program around the libraries. Start-up, the frame, and the window, key and
// mouse callbacks, all working on `app` (app_state.h).
//
// parse_args() accepts exactly "-noblocky", "-blocky" and "-nodither" (the later one wins);
// anything else prints "invalid argument: <arg>" on stderr and gives false. init() builds
// everything the first frame needs and gives false after the failing step printed its message.
// display() advances the timeline to the wall-clock time, draws one frame with draw_frame() and
// swaps; draw_frame() draws the frame of the script's current time into the back buffer, so
// offline tools can render any script time. The others are GLUT callbacks. mouse() and motion() touch no
// OpenGL: they only move the camera fields of `app`.
#ifndef RIV_SHELL_SHELL_H
#define RIV_SHELL_SHELL_H

bool parse_args(int argc, char **argv);
bool init();

void idle();
void display();
void draw_frame();
void draw_background();

void reshape(int width, int height);
void keyboard(unsigned char key, int x, int y);
void mouse(int button, int state, int x, int y);
void motion(int x, int y);

#endif  // RIV_SHELL_SHELL_H
