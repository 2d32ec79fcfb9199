// Finding the slips of a timeline file, line by line under the reader's own rules.
#include "script/script_lint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "script/script.h"
#include "script/script_line.h"

namespace {

// A read that fills all 511 characters without ending in a line feed is how list_script_slips()
// knows that the line goes on in the next read.
constexpr std::size_t piece_length = script_line_buffer_size - 1;

// Where the first carriage return or line feed lies among the `length` characters read (a NUL
// byte would stop strcspn() short); `length` when there is none.
std::size_t line_end_start(const char *buffer, std::size_t length) {
    // Stops at the first of either character, where script_line_text() cuts as well, so in
    // "ab\rcd\n" the line end starts at 2 and the rest is not counted as text.
    std::size_t at = 0;
    while (at < length && buffer[at] != '\r' && buffer[at] != '\n') ++at;
    return at;
}

// An event as the names are checked: 16 bytes, whatever its name, which is kept once for
// every event that has it.
struct listed_event {
    uint32_t name;  // into slip_finder::names
    int line;
    uint32_t t0_ms;
    uint32_t t1_ms;
};

struct listed_name {
    // Stays valid while the map grows: an unordered_map does not move its keys on a rehash, and no
    // entry is erased here.
    const std::string *text;  // the key in slip_finder::name_ids
    int first_line;
};

// State of one pass over a file. text_line() runs for each read in file order and fills `events`,
// `name_ids` and `names`; check_names() runs once after the last read, since whether a name is
// missing or an event is the last depends on the whole file.
struct slip_finder {
    const char *file_name;
    slip_options &options;
    std::vector<script_slip> slips;
    std::vector<listed_event> events;
    std::unordered_map<std::string, uint32_t> name_ids;
    std::vector<listed_name> names;

    // Every slip is counted; its text is made only when it is kept.
    template <class text_of_slip>
    void add(script_slip_kind kind, int line, const text_of_slip &what) {
        // Compares the count before this slip: with kept_per_kind 2 the first two are kept and the
        // third only raises `found`. `what` is called before add() returns, so the callers'
        // lambdas may capture locals by reference.
        if (options.found[kind]++ >= options.kept_per_kind) return;
        const std::string where =
            line > 0 ? std::string(file_name) + " line: " + std::to_string(line) + ", "
                     : std::string(file_name) + ": ";
        slips.push_back({line, kind, where + "warning: " + what()});
    }

    // A timestamp token that reads as something else than it says. Returns false when the
    // token is not a number at all.
    bool timestamp(int line, const char *token, int32_t *value) {
        const char *rest = parse_script_timestamp(token, value);
        if (!rest) return false;
        // The reader's unsigned view of the value: -1000 becomes 4294966296.
        const uint32_t ms = static_cast<uint32_t>(*value);
        if (*rest != '\0')
            add(slip_trailing_characters, line, [&] {
                return "timestamp \"" + std::string(token) +
                       "\" has characters after its digits: it reads as " + std::to_string(ms) +
                       " ms";
            });
        if (*value < 0)
            add(slip_negative_timestamp, line, [&] {
                // `rest` bounds the copy, so "-7x" is quoted as "-7"; such a token gets the slip
                // for trailing characters too.
                return "timestamp " + std::string(token, rest) + " is negative: it reads as " +
                       std::to_string(ms) + " ms, some " + std::to_string(ms / 86400000u) + " days";
            });
        return true;
    }

    void text_line(int line, char *buffer) {
        char *cursor = script_line_text(buffer);
        if (!*cursor) return;
        const char *first = next_script_token(&cursor);
        int32_t start = 0;
        // From here the early returns match the lines read_line() refuses; they yield no event.
        if (!timestamp(line, first, &start)) return;
        const char *name = next_script_token(&cursor);
        if (!name) return;
        int32_t end = start;
        // A name that begins with a digit is taken for the end time, as in the reader: "100 3d
        // logo" is an event "logo" from 100 to 3 ms. Without a second number `end` keeps the value
        // of `start`.
        if (parse_script_timestamp(name, &end)) {
            timestamp(line, name, &end);
            name = next_script_token(&cursor);
            if (!name) return;
        }
        // Compared unsigned, so an end of -1 is 4294967295 and does not come before a start of
        // 500; only the negative slip is added.
        const uint32_t t0 = static_cast<uint32_t>(start), t1 = static_cast<uint32_t>(end);
        if (t1 < t0)
            add(slip_backwards_event, line, [&] {
                return "\"" + std::string(name) + "\" ends at " + std::to_string(t1) +
                       " ms, before it starts at " + std::to_string(t0) + " ms";
            });
        // size() is taken before the insertion, so a new name's id is the index its entry gets in
        // `names` just below. For a known name emplace() changes nothing and returns the existing
        // entry.
        const auto placed = name_ids.emplace(name, static_cast<uint32_t>(name_ids.size()));
        const auto id = placed.first;
        if (placed.second) {
            names.push_back({&id->first, line});
        } else {
            add(slip_second_event, line, [&] {
                return "a second event \"" + id->first + "\" (the first is on line " +
                       std::to_string(names[id->second].first_line) +
                       "): only the one that starts first is read";
            });
        }
        events.push_back({id->second, line, t0, t1});
    }

    void check_names(const char *const *read_names, const std::vector<event_readers> &programs) {
        // A name declared by two programs and missing from the file gives one slip for each
        // program.
        for (const event_readers &program : programs)
            for (const std::string &name : program.events)
                if (name_ids.count(name) == 0)
                    add(slip_missing_event, 0, [&] {
                        return "the " + program.program + " program declares " +
                               event_uniform_prefix + name + ", but no event is named \"" + name +
                               "\": it stays 0";
                    });

        std::string listed;
        for (const char *const *n = read_names; *n; ++n)
            listed += (listed.empty() ? "" : ", ") + std::string(*n);
        uint32_t end_ms = 0;
        for (const listed_event &e : events) end_ms = std::max(end_ms, e.t1_ms);

        // Marked by name rather than by event, so a name is looked up once however many events
        // share it.
        std::vector<bool> read(names.size(), false);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string &name = *names[i].text;
            for (const char *const *n = read_names; *n && !read[i]; ++n) read[i] = name == *n;
            for (const event_readers &program : programs)
                read[i] = read[i] || std::find(program.events.begin(), program.events.end(),
                                               name) != program.events.end();
        }
        for (const listed_event &e : events) {
            // With one event from 0 to 8000 and another at 10000 alone, end_ms is 10000 and the
            // second is exempt. Two equal timestamps count like a single one, and several events
            // at that same end are all exempt.
            const bool holds_the_end = e.t0_ms == e.t1_ms && e.t1_ms == end_ms;
            if (read[e.name] || holds_the_end) continue;
            add(slip_unread_event, e.line, [&] {
                const std::string &name = *names[e.name].text;
                const char *fault = event_uniform_fault(name.c_str());
                return "event \"" + name + "\" is never read: the demo reads " + listed +
                       (fault ? ", and it cannot reach a shader: " + std::string(fault)
                              : ", and no program declares " + std::string(event_uniform_prefix) +
                                    name);
            });
        }
    }
};

}  // namespace

int find_script_slips(const char *path, const char *const *read_names,
                      const std::vector<event_readers> &programs, std::vector<script_slip> &slips,
                      slip_options *options) {
    // When the open fails, `slips` and the counts in `options` are left as they were.
    FILE *file = open_script_file(path, options ? options->messages : stderr);
    if (!file) return -1;
    const int result = list_script_slips(file, path, read_names, programs, slips, options);
    std::fclose(file);
    return result;
}

int list_script_slips(FILE *file, const char *file_name, const char *const *read_names,
                      const std::vector<event_readers> &programs, std::vector<script_slip> &slips,
                      slip_options *options) {
    slip_options every_slip;
    slip_options &counted = options ? *options : every_slip;
    // Starts the counts afresh, so the same options can serve several files.
    std::fill(std::begin(counted.found), std::end(counted.found), 0);
    slip_finder finder{file_name, counted, {}, {}, {}, {}};
    char buffer[script_line_buffer_size];
    int line = 0;
    // The first read of a line longer than one read, and the line's characters so far.
    int long_line = 0;
    std::size_t long_length = 0;
    const auto end_long_line = [&](std::size_t line_end_characters) {
        // The line's end must not count: 511 characters and a line feed arrive as reads of 511 and
        // 1, and 512 - 1 is not above 511, so there is no slip.
        if (long_length - line_end_characters > piece_length)
            finder.add(slip_long_line, long_line, [&] {
                return "the line has more than 511 characters: it is read in pieces, as lines " +
                       std::to_string(long_line) + " to " + std::to_string(line);
            });
        long_line = 0;
    };
    int got;
    std::size_t length = 0;
    while ((got = next_script_line(file, buffer, &line, file_name, counted.messages, &length)) ==
           1) {
        // A short read is whole even without a line feed, as on the file's last line. Testing the
        // length first also keeps `length - 1` from being used when the length is 0.
        const bool whole = length < piece_length || buffer[length - 1] == '\n';
        if (const void *nul = std::memchr(buffer, '\0', length))
            finder.add(slip_nul_byte, line, [&] {
                return "a NUL byte at character " +
                       std::to_string(static_cast<const char *>(nul) - buffer + 1) +
                       ": the line is read as if it ended there";
            });
        if (!whole && long_line == 0) {
            long_line = line;
            long_length = 0;
        }
        if (long_line != 0) {
            long_length += length;
            if (whole) end_long_line(length - line_end_start(buffer, length));
        }
        // Must come after the checks above: it cuts the buffer in place, and they need the
        // characters as read.
        finder.text_line(line, buffer);
    }
    // The file ended on a full read without a line feed, so there is no line end to take off: a
    // last line of 1022 characters is reported, one of 511 is not.
    if (long_line != 0) end_long_line(0);
    // After a failed read `slips` is untouched, but `found` already holds the counts up to that
    // point.
    if (got < 0) return -1;
    finder.check_names(read_names, programs);
    // Needed because check_names() adds its slips after those of the whole pass, and a long line
    // is added only at its end under its first line number. Being stable, the sort keeps slips of
    // one line in the order they were found.
    std::stable_sort(finder.slips.begin(), finder.slips.end(),
                     [](const script_slip &a, const script_slip &b) { return a.line < b.line; });
    slips = std::move(finder.slips);
    return 0;
}
