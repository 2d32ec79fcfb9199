/*
 * Feeds the timeline's current values to a program's float uniforms. One function scans the
 * program's active uniforms and pairs their locations with events; the other makes the program
 * current, refreshes that pairing when it no longer fits, then uploads the values. The caller's
 * record carries the pairing from frame to frame.
 */
#include "shader/timeline_uniforms.h"

#include <cstring>

#include "script/script.h"
#include "shader/shader.h"

timeline_uniforms find_timeline_uniforms(GLuint program, const demo_script &script) {
    timeline_uniforms found;
    found.program = program;
    found.script = &script;
    if (program == 0) {
        return found;
    }
    GLint count = 0, longest = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
    // The reported length counts the terminator but is 0 without active uniforms; the extra byte
    // keeps the buffer non-empty.
    std::vector<char> name(static_cast<std::size_t>(longest) + 1, '\0');
    const std::size_t prefix = std::strlen(event_uniform_prefix);
    for (GLint i = 0; i < count; ++i) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, static_cast<GLuint>(i), longest + 1, &length, &size, &type,
                           name.data());
        if (type != GL_FLOAT || size != 1) {
            continue;
        }
        const char *uniform = name.data();
        if (std::strcmp(uniform, "script_time") == 0) {
            found.time_location = glGetUniformLocation(program, uniform);
            continue;
        }
        const char *event_name = uniform + prefix;
        // The prefix test runs first, so event_name is read only when the prefix is there:
        // "ev_fade_in" gives "fade_in".
        if (std::strncmp(uniform, event_uniform_prefix, prefix) != 0 ||
            event_uniform_fault(event_name)) {
            continue;
        }
        // Recorded before the lookup, so a name without an event is still listed.
        found.declared.emplace_back(event_name);
        if (const script_event *event = script_find_event(&script, event_name)) {
            found.events.push_back({glGetUniformLocation(program, uniform), event});
        }
    }
    return found;
}

int activate_timeline_program(timeline_uniforms &uniforms, GLuint program,
                              const demo_script &script) {
    bool relinked = false;
    if (activate_program(program, &relinked) != 0) {
        return -1;
    }
    // A relink keeps the program's name, so the comparisons alone would leave stale locations in
    // use.
    if (relinked || uniforms.program != program || uniforms.script != &script) {
        uniforms = find_timeline_uniforms(program, script);
    }
    if (uniforms.time_location != -1) {
        glUniform1f(uniforms.time_location, script.time);
    }
    for (const event_uniform &u : uniforms.events) {
        glUniform1f(u.location, u.event->value);
    }
    return 0;
}
