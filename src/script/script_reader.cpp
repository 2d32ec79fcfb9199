// Reading the timeline file into a sorted event list.
#include "script/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace {

// One read of the line buffer; longer lines arrive as several reads.
constexpr int line_buffer_size = 512;

bool is_leading_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Vertical tab and form feed are not separators: they belong to the token.
bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits off the next token of `*cursor`, terminating it in place; null when none is left.
char *next_token(char **cursor)
{
    char *p = *cursor;
    while (*p && is_separator(*p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *token = p;
    while (*p && !is_separator(*p))
        ++p;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return token;
}

// A token is a number when a digit follows its optional sign. The value saturates at the
// 32-bit range; characters after the digits are ignored.
bool parse_timestamp(const char *token, int32_t *value)
{
    const char *p = token;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!is_digit(*p))
        return false;
    // One past INT32_MAX, so that -2147483648 is reached exactly and everything beyond stops.
    const int64_t limit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; is_digit(*p); ++p) {
        if (magnitude < limit)
            magnitude = magnitude * 10 + (*p - '0');
    }
    if (magnitude > limit)
        magnitude = limit;
    if (negative)
        *value = static_cast<int32_t>(-magnitude);
    else
        *value = static_cast<int32_t>(magnitude < INT32_MAX ? magnitude : int64_t{INT32_MAX});
    return true;
}

// Timestamps are unsigned millisecond counts, so a negative one wraps to a large time.
float to_seconds(int32_t milliseconds)
{
    return static_cast<float>(static_cast<double>(static_cast<uint32_t>(milliseconds)) / 1000.0);
}

void free_events(script_event *event)
{
    while (event) {
        script_event *next = event->next;
        delete[] event->name;
        delete event;
        event = next;
    }
}

// Applies the line rules to one read; an event goes after `*tail`, the list's last. Returns 0
// for a line that was used or skipped, -1 after printing the one message of a failure.
int read_line(demo_script *script, script_event **tail, char *text, const char *file_name,
              int line)
{
    while (is_leading_space(*text))
        ++text;
    text[std::strcspn(text, "\n\r#")] = '\0';
    if (!*text)
        return 0;

    char *cursor = text;
    char *first = next_token(&cursor);
    int32_t start = 0;
    if (!parse_timestamp(first, &start)) {
        std::fprintf(stderr, "%s line: %d, error: expected timestamp t0\n", file_name, line);
        return -1;
    }
    char *second = next_token(&cursor);
    if (!second) {
        std::fprintf(stderr, "%s line: %d, error: expected second timestamp or event name\n",
                     file_name, line);
        return -1;
    }
    int32_t end = start;
    char *name = second;
    if (parse_timestamp(second, &end)) {
        name = next_token(&cursor);
        if (!name) {
            std::fprintf(stderr, "%s line: %d, error: expected event name\n", file_name, line);
            return -1;
        }
    }

    script_event *event = new (std::nothrow) script_event();
    if (!event) {
        std::perror("read_script: failed to allocate memory for an event\n");
        return -1;
    }
    event->t0 = to_seconds(start);
    event->t1 = to_seconds(end);
    const std::size_t length = std::strlen(name);
    event->name = new (std::nothrow) char[length + 1];
    if (!event->name) {
        delete event;
        std::fprintf(stderr, "read_script: failed to allocate memory for the event name: %s\n",
                     name);
        return -1;
    }
    std::memcpy(event->name, name, length + 1);
    // Compared before conversion: distinct counts always make a ramp, even where both round
    // to the same float.
    event->curve = start == end ? event_step : event_linear;

    // Appended in file order, which the sort keeps for equal starts.
    event->prev = *tail;
    if (*tail)
        (*tail)->next = event;
    else
        script->events = event;
    *tail = event;
    ++script->num_events;
    if (event->t1 > script->duration)
        script->duration = event->t1;
    return 0;
}

void print_open_failure(const char *path, const char *reason)
{
    std::fprintf(stderr, "failed to open demoscript: %s: %s\n", path, reason);
}

// Opens without blocking (a FIFO or a device must not stall start-up) and checks the very
// descriptor it will read, so nothing can be swapped in between the check and the read.
FILE *open_regular_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        print_open_failure(path, std::strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        print_open_failure(path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        print_open_failure(path, S_ISDIR(info.st_mode) ? std::strerror(EISDIR)
                                                       : "not a regular file");
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        print_open_failure(path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "r");
    if (!file) {
        print_open_failure(path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    return file;
}

// Merges the sorted lists `a` and `b` through `next` alone; ties take `a`.
script_event *merge_lists(script_event *a, script_event *b)
{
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
script_event *merge_sort(script_event *first, int32_t count)
{
    if (count < 2)
        return first;
    const int32_t first_count = count / 2;
    script_event *last_of_first = first;
    for (int32_t i = 1; i < first_count; ++i)
        last_of_first = last_of_first->next;
    script_event *second = last_of_first->next;
    last_of_first->next = nullptr;
    return merge_lists(merge_sort(first, first_count), merge_sort(second, count - first_count));
}

bool starts_rise(const script_event *event)
{
    for (; event->next; event = event->next) {
        if (event->next->t0 < event->t0)
            return false;
    }
    return true;
}

}  // namespace

demo_script *load_script(const char *path)
{
    FILE *file = open_regular_file(path);
    if (!file)
        return nullptr;
    demo_script *script = new (std::nothrow) demo_script();
    if (!script) {
        std::perror("failed to allocate memory");
        std::fclose(file);
        return nullptr;
    }
    const int result = read_script(script, file, path);
    std::fclose(file);
    if (result != 0) {
        free_script(script);
        return nullptr;
    }
    return script;
}

int read_script(demo_script *script, FILE *file, const char *file_name)
{
    script->duration = 0.0f;
    script_event *tail = script->events;
    while (tail && tail->next)
        tail = tail->next;
    int line = 0;
    char buffer[line_buffer_size];
    for (;;) {
        errno = 0;
        if (!std::fgets(buffer, sizeof buffer, file))
            break;
        // The counter stops short of overflowing on absurdly long inputs.
        if (line < INT_MAX)
            ++line;
        if (read_line(script, &tail, buffer, file_name, line) != 0)
            return -1;
    }
    // A stream can fail without saying why; the reason must not read "Success".
    const int read_errno = errno != 0 ? errno : EIO;
    if (std::ferror(file)) {
        std::fprintf(stderr, "failed to read demoscript: %s: %s\n", file_name,
                     std::strerror(read_errno));
        return -1;
    }
    script->events = sort_events(script->events, script->num_events);
    return 0;
}

script_event *sort_events(script_event *first, int32_t count)
{
    if (count < 2 || !first)
        return first;
    // A timeline written in order, or one whose events all start together, needs no merging.
    if (!starts_rise(first))
        first = merge_sort(first, count);
    script_event *prev = nullptr;
    for (script_event *event = first; event; event = event->next) {
        event->prev = prev;
        prev = event;
    }
    return first;
}

void free_script(demo_script *script)
{
    if (!script)
        return;
    free_events(script->events);
    delete script;
}
