// Preloaded into the demo (LD_PRELOAD), it writes down the script time of every frame with the
// sample the tests' paced sound device (tests/support/paced_sink.cpp, in RIV_PACED_SINK) is
// playing around it, so that a test can hold the demo's clock to what is heard.
//
// The script time is the value the frame gives the `script_time` uniform of a program that
// declares it: the probe stands between the program and the OpenGL functions GLEW asks
// glXGetProcAddress for (glUseProgram, glGetUniformLocation, glUniform1f). The frame reads
// its clock after the previous frame's swap and before it sets the uniform, so the sample heard
// when the clock was read lies between the sample heard at that swap and the one heard at the
// uniform. Each frame adds the line "<script time> <heard at the swap> <heard at the uniform>
// <period>" to the file RIV_SCRIPT_TIME_LOG, the samples counted in frames from the device's
// opening, -1 before it is open.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using proc = void (*)();
using get_proc_address = proc (*)(const unsigned char *);
using use_program_fn = void (*)(unsigned);
using get_uniform_location_fn = int (*)(unsigned, const char *);
using uniform1f_fn = void (*)(int, float);
using swap_buffers_fn = void (*)(void *, unsigned long);
using sink_fn = int64_t (*)();

use_program_fn real_use_program = nullptr;
get_uniform_location_fn real_get_uniform_location = nullptr;
uniform1f_fn real_uniform1f = nullptr;

unsigned current_program = 0;
unsigned time_program = 0;
int time_location = -1;
int64_t heard_at_swap = -1;

// The paced device's function `name`, once ALSA has loaded it.
int64_t ask_sink(const char *name) {
    const char *path = std::getenv("RIV_PACED_SINK");
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    const auto function = library ? reinterpret_cast<sink_fn>(dlsym(library, name)) : nullptr;
    const int64_t value = function ? function() : -1;
    if (library) dlclose(library);
    return value;
}

void note_frame(float script_time) {
    static int log = -2;
    if (log == -2) {
        const char *path = std::getenv("RIV_SCRIPT_TIME_LOG");
        log = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (log < 0) return;
    char line[128];
    const int length =
        std::snprintf(line, sizeof line, "%.9g %lld %lld %lld\n", static_cast<double>(script_time),
                      static_cast<long long>(heard_at_swap),
                      static_cast<long long>(ask_sink("riv_paced_sink_heard")),
                      static_cast<long long>(ask_sink("riv_paced_sink_period")));
    if (length > 0 && write(log, line, static_cast<size_t>(length)) < 0) {
        // A test that cannot read the log fails on its own.
    }
}

void probe_use_program(unsigned program) {
    current_program = program;
    real_use_program(program);
}

int probe_get_uniform_location(unsigned program, const char *name) {
    const int location = real_get_uniform_location(program, name);
    if (std::strcmp(name, "script_time") == 0) {
        time_program = program;
        time_location = location;
    }
    return location;
}

void probe_uniform1f(int location, float value) {
    if (location != -1 && location == time_location && current_program == time_program) {
        note_frame(value);
    }
    real_uniform1f(location, value);
}

// The probe's stand-in for `name`, keeping the real function; the real one for the others.
proc stand_in(const char *name, proc real) {
    if (!real) return real;
    if (std::strcmp(name, "glUseProgram") == 0) {
        real_use_program = reinterpret_cast<use_program_fn>(real);
        return reinterpret_cast<proc>(probe_use_program);
    }
    if (std::strcmp(name, "glGetUniformLocation") == 0) {
        real_get_uniform_location = reinterpret_cast<get_uniform_location_fn>(real);
        return reinterpret_cast<proc>(probe_get_uniform_location);
    }
    if (std::strcmp(name, "glUniform1f") == 0) {
        real_uniform1f = reinterpret_cast<uniform1f_fn>(real);
        return reinterpret_cast<proc>(probe_uniform1f);
    }
    return real;
}

proc look_up(const char *symbol, const unsigned char *name) {
    const auto real = reinterpret_cast<get_proc_address>(dlsym(RTLD_NEXT, symbol));
    return stand_in(reinterpret_cast<const char *>(name), real ? real(name) : nullptr);
}

}  // namespace

extern "C" {

proc glXGetProcAddressARB(const unsigned char *name) {
    return look_up("glXGetProcAddressARB", name);
}

proc glXGetProcAddress(const unsigned char *name) { return look_up("glXGetProcAddress", name); }

void glXSwapBuffers(void *display, unsigned long drawable) {
    static const auto real = reinterpret_cast<swap_buffers_fn>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
    real(display, drawable);
    heard_at_swap = ask_sink("riv_paced_sink_heard");
}

}  // extern "C"
