// Which event names can reach a shader as a uniform.
#include <cstring>

#include "script/script.h"

namespace {

bool glsl_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const char *event_uniform_fault(const char *name) {
    const std::size_t length = std::strlen(name);
    if (length > static_cast<std::size_t>(longest_event_name)) {
        return "it is longer than 256 characters";
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (!glsl_name_character(name[i])) {
            return "a GLSL name holds only ASCII letters, digits and _";
        }
    }
    // The prefix ends in "_", so a name that starts with one makes "__" too.
    if (name[0] == '_' || std::strstr(name, "__")) {
        return "GLSL reserves names with two _ in a row";
    }
    return nullptr;
}
