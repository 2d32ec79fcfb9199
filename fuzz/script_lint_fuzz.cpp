// The slip finder on arbitrary bytes. It never refuses a file it can read and prints nothing;
// its slips come in line order, each on a line the input has; and wherever the reader loads
// the same bytes, the two agree on what they both count: every event whose end the loaded
// list holds before its start is reported, and there is one "second event" slip for each
// event beyond the first of its name.
#include "fuzz_support.h"

#include "script/script_lint.h"

#include <cstring>
#include <set>

namespace {

const char *const read_names[] = {"fade_in", "mball_rise", nullptr};

int count_slips(const std::vector<script_slip> &slips, const char *what) {
    int count = 0;
    for (const script_slip &slip : slips)
        count += slip.text.find(what) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static char empty[1];
    FILE *file = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fmemopen(empty, 0, "r");
    if (!file) {
        std::perror("fmemopen");
        std::abort();
    }
    std::vector<script_slip> slips;
    stderr_capture capture;
    const int result = list_script_slips(file, "demoscript", read_names, {}, slips);
    const std::string &message = capture.finish();
    std::fclose(file);
    FUZZ_CHECK(result == 0, "list_script_slips returned %d", result);
    FUZZ_CHECK(message.empty(), "it printed \"%s\"", message.c_str());

    int previous = 1;
    for (const script_slip &slip : slips) {
        FUZZ_CHECK(slip.line >= previous, "slip on line %d after line %d", slip.line, previous);
        // Every read takes at least one byte.
        FUZZ_CHECK(slip.line >= 1 && static_cast<std::size_t>(slip.line) <= size,
                   "slip on line %d of a %zu-byte input", slip.line, size);
        const std::string prefix = "demoscript line: " + std::to_string(slip.line) + ", warning: ";
        FUZZ_CHECK(slip.text.compare(0, prefix.size(), prefix) == 0, "slip text \"%s\"",
                   slip.text.c_str());
        previous = slip.line;
    }

    demo_script *script = new demo_script();
    const int loaded = [&] {
        stderr_capture quiet;
        return read_script_bytes(script, data, size);
    }();
    if (loaded == 0) {
        int backwards = 0, ramps_not_forwards = 0, events = 0;
        std::set<std::string> names;
        for (const script_event *e = script->events; e; e = e->next) {
            backwards += e->t1 < e->t0 ? 1 : 0;
            // Distinct counts can round to one float: those are ramps the finder sees too.
            ramps_not_forwards += e->curve == event_linear && e->t1 <= e->t0 ? 1 : 0;
            names.insert(e->name);
            ++events;
        }
        const int ends_before = count_slips(slips, " ms, before it starts at ");
        FUZZ_CHECK(backwards <= ends_before && ends_before <= ramps_not_forwards,
                   "%d events end before they start (%d ramps not forwards), %d slips say so",
                   backwards, ramps_not_forwards, ends_before);
        const int seconds = count_slips(slips, "warning: a second event \"");
        FUZZ_CHECK(seconds == events - static_cast<int>(names.size()),
                   "%d events of %zu names, %d second-event slips", events, names.size(), seconds);
    }
    free_script(script);
    return 0;
}
