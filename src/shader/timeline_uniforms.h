// timeline_uniforms: the timeline handed to a program. Each event's current value goes to the
// program as `uniform float ev_<name>` where the program declares one, and the script time as
// `uniform float script_time`; a program that declares neither gets nothing, and its frame is
// what it was without them.
//
// USE
//   timeline_uniforms phong;                  // empty; looked up when first used
//   each frame, in place of activate_program(program):
//     activate_timeline_program(phong, program, *script);  // current, with the values set
//   phong.declared: the event names of its ev_ uniforms, found in the timeline or not
//
// WHEN THE LOCATIONS ARE LOOKED UP
//   From the program's active uniforms, when the record was last filled for another program
//   or another script, or when OpenGL refused the program and it was linked again; every other
//   frame costs two comparisons and one glUniform1f per uniform the program declares, nothing
//   per event it does not. A program is told from another by its name and a script by its
//   address: make the new one before deleting the old, or clear the record, so that neither
//   comes back under the old one's name.
//
// RULES
//   Only a uniform of type float, not an array, counts; an ev_ name whose event name cannot
//   make a uniform (event_uniform_fault(), script.h) is passed over. Of two events of one name
//   the one that starts first is read, as script_find_event() finds it. An ev_ uniform with no
//   event of its name keeps the value it has, 0 after a link.
//
// FAILURE AND OWNERSHIP
//   activate_timeline_program() returns activate_program()'s result and sets nothing when it
//   is -1. The record belongs to the caller and points into the script it was filled for: it
//   must not be used with that script gone unless it is filled again. Needs the current
//   OpenGL context.
#ifndef RIV_SHADER_TIMELINE_UNIFORMS_H
#define RIV_SHADER_TIMELINE_UNIFORMS_H

#include <GL/glew.h>

#include <string>
#include <vector>

struct demo_script;
struct script_event;

struct event_uniform {
    GLint location;
    const script_event *event;
};

struct timeline_uniforms {
    GLuint program = 0;  // the program and script the record was filled for
    const demo_script *script = nullptr;
    GLint time_location = -1;           // of "script_time"; -1 when not declared
    std::vector<event_uniform> events;  // the declared uniforms that an event feeds
    std::vector<std::string> declared;  // the event names of every ev_ float uniform
};

timeline_uniforms find_timeline_uniforms(GLuint program, const demo_script &script);
int activate_timeline_program(timeline_uniforms &uniforms, GLuint program,
                              const demo_script &script);

#endif  // RIV_SHADER_TIMELINE_UNIFORMS_H
