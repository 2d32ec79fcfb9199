// timeline_load: reads riv-live's timeline and finds its slips on a thread of its own, so that
// the frames go on, drawn with the timeline in use, while a large file is read and checked.
// The frame's thread asks for a read and takes the result when a later frame finds it ready.
//
// USE
//   timeline_loader *loader = start_timeline_loader("demoscript", timeline_event_names);
//   on a save:           ask_for_timeline(*loader, true, programs);    // read and check it
//   on a shader rebuilt: ask_for_timeline(*loader, false, programs);   // check it only
//   each frame:          timeline_read read;
//                        if (take_timeline(*loader, read)) { use read.script, show read.slips }
//   a timeline let go:   discard_timeline(*loader, old_script);   // freed on the loader's thread
//   at the end:          stop_timeline_loader(loader);
//
// RULES
//   A request made while another is being served supersedes it: the read under way is given
//   up at its next piece of the file (its result is never handed out) and the file is read
//   afresh, as it is now. A request to check only, made while a read is asked for or under
//   way, still reads. take_timeline() hands out the result of the latest request once it is
//   finished, and only once. Timelines given back are freed when no request waits, and their
//   memory returned to the system. The slips kept are the first slips_kept_per_kind of each
//   kind; `found` counts them all.
//
// FAILURE AND OWNERSHIP
//   A timeline that does not load gives a read with no script and what the reader printed in
//   `messages`; nothing reaches stderr from the loader's thread. A file whose slips cannot be
//   found (it went away between the two passes, say) gives no slips and `checked` false.
//   start_timeline_loader() gives null, after "riv-live: cannot start reading timelines:
//   <reason>", when no thread can be started. The caller owns the script of a read it took
//   and gives it back with discard_timeline() or free_script(); the loader owns the rest and
//   frees what it still holds when stopped.
#ifndef RIV_TOOLS_LIVE_TIMELINE_LOAD_H
#define RIV_TOOLS_LIVE_TIMELINE_LOAD_H

#include <cstddef>
#include <string>
#include <vector>

#include "script/script_lint.h"

struct demo_script;
struct timeline_loader;

constexpr std::size_t slips_kept_per_kind = 5;

struct timeline_read {
    bool loaded_script = false;     // the request asked for the timeline, not only its slips
    demo_script *script = nullptr;  // when asked for and it loaded
    std::string messages;           // what the reader printed, when it failed
    bool checked = false;           // the slips were found
    std::vector<script_slip> slips;
    std::size_t found[script_slip_kinds] = {};
};

// `read_names`, ending with a null pointer, are the names the program itself reads.
timeline_loader *start_timeline_loader(const std::string &path, const char *const *read_names);
void ask_for_timeline(timeline_loader &loader, bool read_script,
                      const std::vector<event_readers> &programs);
bool take_timeline(timeline_loader &loader, timeline_read &read);
void discard_timeline(timeline_loader &loader, demo_script *script);
void stop_timeline_loader(timeline_loader *loader);

#endif  // RIV_TOOLS_LIVE_TIMELINE_LOAD_H
