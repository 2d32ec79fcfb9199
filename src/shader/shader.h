// shader: GLSL shader files into compiled shaders, shaders into linked programs, programs made
// current with a relink when OpenGL refuses them, and single uniforms set on any program.
//
// USE
//   GLuint vs = load_shader_file("sdr/phong.v.glsl", GL_VERTEX_SHADER);
//   GLuint fs = vs ? load_shader_file("sdr/phong.p.glsl", GL_FRAGMENT_SHADER) : 0;
//   const GLuint shaders[] = {vs, fs, 0};
//   GLuint prog = fs ? make_program(shaders, "sdr/phong.v.glsl, sdr/phong.p.glsl") : 0;
//   activate_program(prog);
//   program_uniform_float(prog, "tfadein", 0.5f);   // leaves the current program current
//
// PROGRESS AND FAILURE
//   Everything is reported on stderr. A shader file prints "compiling <kind> shader: <path>... "
//   and its compile result completes that line ("done", "done: <log>", "failed", "failed: <log>");
//   a link prints "linking done[: <log>]" or "linking failed[ (<files>)][: <log>]", where
//   <files> is the caller's text naming the program's shaders and each distinct line of the
//   driver's log appears once. A path that cannot be opened or is not a regular file prints
//   "failed to open shader <path>: <reason>" and never blocks; a file larger than
//   max_shader_file_size prints "failed to read shader <path>: <size> bytes, more than <max>"
//   before anything is read. Creating functions return 0 on failure, acting ones -1; a failed step leaves the
//   objects made before it alive.
//
// OWNERSHIP
//   The caller owns every shader and program name returned. No state is kept here; all calls
//   need the current OpenGL context with the 2.0 entry points loaded (GLEW).
#ifndef RIV_SHADER_SHADER_H
#define RIV_SHADER_SHADER_H

#include <GL/glew.h>

// Far above any real shader (the demo's are under 2 KB), far below what would exhaust memory.
constexpr long long max_shader_file_size = 1 << 20;

GLuint load_shader_file(const char *path, GLenum type);
GLuint compile_shader_text(GLenum type, const char *text);
// `shaders` ends with 0; its first entry is attached whatever it is. `files`, when given, names
// the shaders in a link failure.
GLuint make_program(const GLuint *shaders, const char *files = nullptr);
int link_and_report(GLuint program, const char *files = nullptr);
const char *shader_kind_name(GLenum type);

// `relinked`, when given, tells whether OpenGL refused the program and it was linked again,
// which moves its uniforms and sets them back to 0.
int activate_program(GLuint program, bool *relinked = nullptr);
int program_uniform_int(GLuint program, const char *name, GLint value);
int program_uniform_float(GLuint program, const char *name, GLfloat value);

#endif  // RIV_SHADER_SHADER_H
