#include "shader/shader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Closes the descriptor on every way out of load_shader_file.
struct file_descriptor {
    int fd;
    ~file_descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::unique_ptr<char[]> allocate_text(std::size_t size) {
    // Zero-filled, so the text is terminated whatever the driver or the file leaves in it.
    return std::unique_ptr<char[]>(new (std::nothrow) char[size + 1]());
}

// How a compile or a link went: its status, and the driver's log. A log of length 0, or one we
// cannot allocate, is no log: the status alone decides.
struct build_outcome {
    bool ok;
    std::unique_ptr<char[]> log;
};

// Of a shader (GL_COMPILE_STATUS, glGetShaderiv, glGetShaderInfoLog) or a program
// (GL_LINK_STATUS, glGetProgramiv, glGetProgramInfoLog).
build_outcome outcome(GLuint object, GLenum status_name, PFNGLGETSHADERIVPROC get_value,
                      PFNGLGETSHADERINFOLOGPROC get_log) {
    GLint status = GL_FALSE;
    get_value(object, status_name, &status);
    build_outcome result = {status == GL_TRUE, nullptr};
    GLint length = 0;
    get_value(object, GL_INFO_LOG_LENGTH, &length);
    if (length > 0) {
        result.log = allocate_text(static_cast<std::size_t>(length));
    }
    if (result.log) {
        get_log(object, length, nullptr, result.log.get());
    }
    return result;
}

// Ends a progress line: "<what>", or "<what>: <log>" when the driver had something to say.
void report(const char *what, const char *log) {
    if (log) {
        std::fprintf(stderr, "%s: %s\n", what, log);
    } else {
        std::fprintf(stderr, "%s\n", what);
    }
}

// A linker may say the same thing once per stage or per use; each line is worth reading once.
// The final line feeds go too, since the report ends the line itself.
std::string distinct_lines(const char *log) {
    std::vector<std::string> seen;
    std::string text;
    for (const char *line = log; *line;) {
        const char *end = std::strchr(line, '\n');
        const std::size_t length = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
        std::string piece(line, length);
        if (std::find(seen.begin(), seen.end(), piece) == seen.end()) {
            text += (text.empty() ? "" : "\n") + piece;
            seen.push_back(std::move(piece));
        }
        line += length + (end ? 1 : 0);
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

}  // namespace

GLuint load_shader_file(const char *path, GLenum type) {
    // Non-blocking, so that a FIFO or a device named by mistake cannot hang start-up; it is
    // refused right after by the regular-file check.
    file_descriptor file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        std::fprintf(stderr, "failed to open shader %s: %s\n", path, std::strerror(errno));
        return 0;
    }
    struct stat info;
    if (fstat(file.fd, &info) != 0) {
        std::fprintf(stderr, "failed to open shader %s: %s\n", path, std::strerror(errno));
        return 0;
    }
    if (S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "failed to open shader %s: %s\n", path, std::strerror(EISDIR));
        return 0;
    }
    if (!S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "failed to open shader %s: %s\n", path, "not a regular file");
        return 0;
    }

    if (info.st_size > max_shader_file_size) {
        std::fprintf(stderr, "failed to read shader %s: %lld bytes, more than %lld\n", path,
                     static_cast<long long>(info.st_size), max_shader_file_size);
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    std::unique_ptr<char[]> text = allocate_text(size);
    if (!text) {
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(file.fd, text.get() + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "failed to read shader %s: %s\n", path, std::strerror(errno));
            return 0;
        }
        if (got == 0) {
            // The file shrank between fstat and read: what we have is not the whole shader.
            std::fprintf(stderr, "failed to read shader %s: %s\n", path, "short read");
            return 0;
        }
        done += static_cast<std::size_t>(got);
    }
    close(file.fd);
    file.fd = -1;

    std::fprintf(stderr, "compiling %s shader: %s... ", shader_kind_name(type), path);
    return compile_shader_text(type, text.get());
}

GLuint compile_shader_text(GLenum type, const char *text) {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    // Whatever an earlier call left pending must not be taken for this compile's error.
    glGetError();
    glCompileShader(shader);
    const build_outcome built =
        outcome(shader, GL_COMPILE_STATUS, glGetShaderiv, glGetShaderInfoLog);
    if (built.ok) {
        report("done", built.log.get());
        return shader;
    }
    report("failed", built.log.get());
    glDeleteShader(shader);
    return 0;
}

GLuint make_program(const GLuint *shaders, const char *files) {
    const GLuint program = glCreateProgram();
    if (!program) {
        return 0;
    }
    // The first entry is attached even when it is 0, so an empty list fails here, silently.
    std::size_t i = 0;
    do {
        glAttachShader(program, shaders[i]);
        if (glGetError() != GL_NO_ERROR) {
            glDeleteProgram(program);
            return 0;
        }
        ++i;
    } while (shaders[i] != 0);
    if (link_and_report(program, files) != 0) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

int link_and_report(GLuint program, const char *files) {
    glLinkProgram(program);
    const build_outcome linked =
        outcome(program, GL_LINK_STATUS, glGetProgramiv, glGetProgramInfoLog);
    if (linked.ok) {
        report("linking done", linked.log.get());
        return 0;
    }
    const std::string what =
        files ? std::string("linking failed (") + files + ")" : "linking failed";
    report(what.c_str(), linked.log ? distinct_lines(linked.log.get()).c_str() : nullptr);
    return -1;
}

const char *shader_kind_name(GLenum type) {
    switch (type) {
    case GL_VERTEX_SHADER:
        return "vertex";
    case GL_FRAGMENT_SHADER:
        return "pixel";
    case GL_GEOMETRY_SHADER:
        return "geometry";
    case GL_TESS_CONTROL_SHADER:
        return "tessellation control";
    case GL_TESS_EVALUATION_SHADER:
        return "tessellation evaluation";
    default:
        return "<unknown>";
    }
}

int activate_program(GLuint program, bool *relinked) {
    if (relinked) {
        *relinked = false;
    }
    glUseProgram(program);
    if (program == 0) {
        return 0;
    }
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) {
        return 0;
    }
    if (error != GL_INVALID_OPERATION) {
        return -1;
    }
    // OpenGL refuses a program that is not (or no longer) linked: link it again and retry once.
    if (link_and_report(program) != 0) {
        return -1;
    }
    if (relinked) {
        *relinked = true;
    }
    glUseProgram(program);
    return glGetError() == GL_NO_ERROR ? 0 : -1;
}

namespace {

// Runs `set` on the location of `name` in `program` with `program` current, then puts back the
// program that was current before. Returns 0 when the name was found.
template <typename Set> int set_uniform(GLuint program, const char *name, Set set) {
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    const GLuint previous = static_cast<GLuint>(current);
    const bool switched = previous != program;
    if (switched && activate_program(program) != 0) {
        return -1;
    }
    const GLint location = glGetUniformLocation(program, name);
    if (location != -1) {
        set(location);
    }
    if (switched) {
        activate_program(previous);
    }
    return location != -1 ? 0 : -1;
}

}  // namespace

int program_uniform_int(GLuint program, const char *name, GLint value) {
    return set_uniform(program, name, [value](GLint location) { glUniform1i(location, value); });
}

int program_uniform_float(GLuint program, const char *name, GLfloat value) {
    return set_uniform(program, name, [value](GLint location) { glUniform1f(location, value); });
}
