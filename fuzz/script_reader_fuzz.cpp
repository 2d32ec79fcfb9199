// The timeline reader on arbitrary bytes. Whatever the input, read_script either loads a list
// that keeps every invariant of a loaded script and prints nothing, or fails with exactly one
// of its line errors, naming a line that exists. Nothing else may happen: no crash, no
// sanitizer report, no leak once the script is freed.
#include "fuzz_support.h"

#include <cstring>
#include <regex>

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void check_event(const script_event *event) {
    const char *name = event->name;
    FUZZ_CHECK(name && name[0] != '\0', "an event without a name");
    for (const char *p = name; *p; ++p)
        FUZZ_CHECK(!is_separator(*p) && *p != '#', "name \"%s\" holds a separator", name);
    // Unsigned 32-bit millisecond counts in seconds.
    for (const float t : {event->t0, event->t1})
        FUZZ_CHECK(t >= 0.0f && t <= 4294967.5f, "time %.9g outside the millisecond range",
                   static_cast<double>(t));
    FUZZ_CHECK(event->curve == event_step || event->curve == event_linear,
               "event \"%s\" has a curve the reader does not assign", name);
    FUZZ_CHECK(event->value == 0.0f && !event->observers, "event \"%s\" not as loading leaves it",
               name);
}

// One message, one line, one of the three line errors.
void check_failure_message(const std::string &message, std::size_t size) {
    static const std::regex line_error(
        "demoscript line: ([0-9]+), error: (expected timestamp t0|expected second timestamp "
        "or event name|expected event name)\n");
    std::smatch match;
    FUZZ_CHECK(std::regex_match(message, match, line_error), "unexpected message \"%s\"",
               message.c_str());
    // Every read takes at least one byte, so the line must lie within the input.
    const unsigned long line = std::stoul(match[1].str());
    FUZZ_CHECK(line >= 1 && line <= size, "line %lu of a %zu-byte input", line, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    demo_script *script = new demo_script();
    stderr_capture capture;
    const int result = read_script_bytes(script, data, size);
    const std::string &message = capture.finish();

    if (result == 0) {
        FUZZ_CHECK(message.empty(), "a successful load printed \"%s\"", message.c_str());
        check_loaded_list(script);
        for (const script_event *event = script->events; event; event = event->next)
            check_event(event);
        FUZZ_CHECK(script->time == 0.0f && script->real_time == -1.0f &&
                       script->start_time == -1.0f && script->running == 0 && !script->active,
                   "playback fields changed by loading");
    } else {
        FUZZ_CHECK(result == -1, "read_script returned %d", result);
        check_failure_message(message, size);
    }
    free_script(script);
    return 0;
}
