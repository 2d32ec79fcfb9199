// script_lint: what a timeline file says that the reader accepts, as the demo always has, but
// that is most likely a slip of the person who wrote it. Nothing is refused or changed: the
// file still loads exactly as load_script() reads it; this only says where it may surprise.
//
// WHAT IT FINDS (one slip per finding, in line order)
//   - an event name that neither the program reads (the names it does read are listed) nor a
//     program declares as a uniform (`ev_<name>`), except a one-timestamp event at the very
//     end, which only holds the timeline's end open;
//   - an event name that cannot make a uniform (event_uniform_fault(), script.h): no shader
//     can read it;
//   - a uniform `ev_<name>` that a program declares when no event has that name: it stays 0
//     (these come first, as line 0, since no line of the file is at fault);
//   - an event whose end timestamp comes before its start;
//   - a negative timestamp, which reads as an unsigned count: -1000 is some 49 days;
//   - a timestamp with characters after its digits: "1.5e3" reads as 1 ms;
//   - a line of more than 511 characters, which is read in pieces, each a line of its own;
//   - a NUL byte in a line, where the reader takes the line to end;
//   - a second event of a name already used: lookups find only the one that starts first.
//
// USE
//   const char *const read_names[] = {"fade_in", "mball_rise", nullptr};
//   std::vector<event_readers> programs = {{"phong", {"flash"}}};   // it declares ev_flash
//   std::vector<script_slip> slips;
//   if (find_script_slips("demoscript", read_names, programs, slips) == 0)
//       for (const script_slip &slip : slips) fprintf(stderr, "%s\n", slip.text.c_str());
//
// FAILURE AND OWNERSHIP
//   find_script_slips() returns -1 after the reader's own open message ("failed to open
//   demoscript: ...") when the file cannot be opened or is not a regular file; both return -1
//   after "failed to read demoscript: ..." when a read fails. Lines that the reader would
//   refuse are passed over, and otherwise nothing is printed. The caller owns the
//   slips; nothing is kept here. Memory: 16 bytes an event and each distinct name once, and
//   the slips kept.
#ifndef RIV_SCRIPT_SCRIPT_LINT_H
#define RIV_SCRIPT_SCRIPT_LINT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum script_slip_kind {
    slip_unread_event,
    slip_missing_event,  // a uniform no event feeds
    slip_backwards_event,
    slip_negative_timestamp,
    slip_trailing_characters,
    slip_long_line,
    slip_nul_byte,
    slip_second_event,
    script_slip_kinds
};

struct script_slip {
    int line;  // as the reader counts lines: reads of at most 511 characters; 0 for none
    script_slip_kind kind;
    std::string text;  // "<file> line: <n>, warning: <what>", or "<file>: warning: <what>"
                       // for line 0, without a line feed
};

// The events one program reads: `events` holds the names its `ev_` float uniforms stand for;
// `program` names it in the slips ("phong").
struct event_readers {
    std::string program;
    std::vector<std::string> events;
};

// For a timeline of many slips: only the first `kept_per_kind` of each kind are made into
// slips, in line order; `found` is set to the number of every kind there is, kept or not.
// The failures' messages go to `messages`.
struct slip_options {
    std::size_t kept_per_kind = SIZE_MAX;
    FILE *messages = stderr;
    std::size_t found[script_slip_kinds] = {};
};

// `read_names` ends with a null pointer. find_script_slips() opens the file as load_script()
// does; list_script_slips() reads an open one to its end, naming it `file_name`. Without
// options every slip is kept and failures are told on stderr.
int find_script_slips(const char *path, const char *const *read_names,
                      const std::vector<event_readers> &programs, std::vector<script_slip> &slips,
                      slip_options *options = nullptr);
int list_script_slips(FILE *file, const char *file_name, const char *const *read_names,
                      const std::vector<event_readers> &programs, std::vector<script_slip> &slips,
                      slip_options *options = nullptr);

#endif  // RIV_SCRIPT_SCRIPT_LINT_H
