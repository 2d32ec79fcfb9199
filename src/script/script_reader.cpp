// Reading the timeline file into a sorted event list.
#include "script/script.h"
#include "script/script_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// As perror() prints, on `messages`.
void print_errno(FILE *messages, const char *what) {
    std::fprintf(messages, "%s: %s\n", what, std::strerror(errno));
}

void free_events(script_event *event) {
    while (event) {
        script_event *next = event->next;
        delete[] event->name;
        delete event;
        event = next;
    }
}

// Applies the line rules to one read; an event goes after `*tail`, the list's last. Returns 0
// for a line that was used or skipped, -1 after printing the one message of a failure.
int read_line(demo_script *script, script_event **tail, char *text, const char *file_name, int line,
              FILE *messages) {
    text = script_line_text(text);
    if (!*text) return 0;

    char *cursor = text;
    char *first = next_script_token(&cursor);
    int32_t start = 0;
    if (!parse_script_timestamp(first, &start)) {
        std::fprintf(messages, "%s line: %d, error: expected timestamp t0\n", file_name, line);
        return -1;
    }
    char *second = next_script_token(&cursor);
    if (!second) {
        std::fprintf(messages, "%s line: %d, error: expected second timestamp or event name\n",
                     file_name, line);
        return -1;
    }
    int32_t end = start;
    char *name = second;
    if (parse_script_timestamp(second, &end)) {
        name = next_script_token(&cursor);
        if (!name) {
            std::fprintf(messages, "%s line: %d, error: expected event name\n", file_name, line);
            return -1;
        }
    }

    script_event *event = new (std::nothrow) script_event();
    if (!event) {
        print_errno(messages, "read_script: failed to allocate memory for an event\n");
        return -1;
    }
    event->t0 = script_seconds(start);
    event->t1 = script_seconds(end);
    const std::size_t length = std::strlen(name);
    event->name = new (std::nothrow) char[length + 1];
    if (!event->name) {
        delete event;
        std::fprintf(messages, "read_script: failed to allocate memory for the event name: %s\n",
                     name);
        return -1;
    }
    std::memcpy(event->name, name, length + 1);
    // Compared before conversion: distinct counts always make a ramp, even where both round
    // to the same float.
    event->curve = start == end ? event_step : event_linear;

    // Appended in file order, which the sort keeps for equal starts.
    event->prev = *tail;
    if (*tail) (*tail)->next = event;
    else script->events = event;
    *tail = event;
    ++script->num_events;
    if (event->t1 > script->duration) script->duration = event->t1;
    return 0;
}

// Merges the sorted lists `a` and `b` through `next` alone; ties take `a`.
script_event *merge_lists(script_event *a, script_event *b) {
    script_event *head = nullptr;
    script_event **tail = &head;
    while (a && b) {
        script_event **taken = b->t0 < a->t0 ? &b : &a;
        *tail = *taken;
        tail = &(*taken)->next;
        *taken = *tail;
    }
    *tail = a ? a : b;
    return head;
}

// Top-down, so that the short merges run on neighbours in memory; only `next` is followed.
script_event *merge_sort(script_event *first, int32_t count) {
    if (count < 2) return first;
    const int32_t first_count = count / 2;
    script_event *last_of_first = first;
    for (int32_t i = 1; i < first_count; ++i) last_of_first = last_of_first->next;
    script_event *second = last_of_first->next;
    last_of_first->next = nullptr;
    return merge_lists(merge_sort(first, first_count), merge_sort(second, count - first_count));
}

// A long list is sorted through an array of its keys: merging the list itself follows its
// links all over memory, which for millions of events read out of order takes many times as
// long. The file order breaks ties, so the result is the stable sort's; both links are set
// from the array, where no write waits for the one before. False, having changed nothing,
// without the memory.
constexpr int32_t longest_merged_list = 4096;

struct sort_key {
    float t0;
    int32_t order;
    script_event *event;
};

bool sort_by_keys(script_event **first, int32_t count) {
    auto *keys = static_cast<sort_key *>(std::malloc(sizeof(sort_key) * count));
    if (!keys) return false;
    script_event *event = *first;
    for (int32_t i = 0; i < count; ++i, event = event->next) keys[i] = {event->t0, i, event};
    std::sort(keys, keys + count, [](const sort_key &a, const sort_key &b) {
        return a.t0 < b.t0 || (a.t0 == b.t0 && a.order < b.order);
    });
    for (int32_t i = 0; i < count; ++i) {
        keys[i].event->prev = i > 0 ? keys[i - 1].event : nullptr;
        keys[i].event->next = i + 1 < count ? keys[i + 1].event : nullptr;
    }
    *first = keys[0].event;
    std::free(keys);
    return true;
}

bool starts_rise(const script_event *event) {
    for (; event->next; event = event->next) {
        if (event->next->t0 < event->t0) return false;
    }
    return true;
}

}  // namespace

demo_script *load_script(const char *path, FILE *messages) {
    FILE *file = open_script_file(path, messages);
    if (!file) return nullptr;
    demo_script *script = new (std::nothrow) demo_script();
    if (!script) {
        print_errno(messages, "failed to allocate memory");
        std::fclose(file);
        return nullptr;
    }
    const int result = read_script(script, file, path, messages);
    std::fclose(file);
    if (result != 0) {
        free_script(script);
        return nullptr;
    }
    return script;
}

int read_script(demo_script *script, FILE *file, const char *file_name, FILE *messages) {
    script->duration = 0.0f;
    script_event *tail = script->events;
    while (tail && tail->next) tail = tail->next;
    int line = 0;
    char buffer[script_line_buffer_size];
    int got;
    while ((got = next_script_line(file, buffer, &line, file_name, messages)) == 1) {
        if (read_line(script, &tail, buffer, file_name, line, messages) != 0) return -1;
    }
    if (got < 0) return -1;
    script->events = sort_events(script->events, script->num_events);
    return 0;
}

script_event *sort_events(script_event *first, int32_t count) {
    if (count < 2 || !first) return first;
    // A timeline written in order, or one whose events all start together, needs no merging.
    if (!starts_rise(first)) {
        if (count > longest_merged_list && sort_by_keys(&first, count)) return first;
        first = merge_sort(first, count);
    }
    script_event *prev = nullptr;
    for (script_event *event = first; event; event = event->next) {
        event->prev = prev;
        prev = event;
    }
    return first;
}

void free_script(demo_script *script) {
    if (!script) return;
    free_events(script->events);
    delete script;
}
