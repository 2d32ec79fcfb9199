// The timeline file's line rules, for the reader and the slip finder alike.
#include "script/script_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

bool is_leading_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Vertical tab and form feed are not separators: they belong to the token.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void print_open_failure(FILE *messages, const char *path, const char *reason) {
    std::fprintf(messages, "failed to open demoscript: %s: %s\n", path, reason);
}

}  // namespace

// Opens without blocking (a FIFO or a device must not stall start-up) and checks the very
// descriptor it will read, so nothing can be swapped in between the check and the read.
FILE *open_script_file(const char *path, FILE *messages) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        print_open_failure(messages, path, std::strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        print_open_failure(messages, path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        print_open_failure(messages, path,
                           S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        print_open_failure(messages, path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "r");
    if (!file) {
        print_open_failure(messages, path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    return file;
}

int next_script_line(FILE *file, char (&buffer)[script_line_buffer_size], int *line,
                     const char *file_name, FILE *messages, std::size_t *length) {
    // Character by character, as fgets() reads, since fgets() does not tell how many it read.
    errno = 0;
    std::size_t count = 0;
    flockfile(file);
    for (int c; count < script_line_buffer_size - 1 && (c = getc_unlocked(file)) != EOF;) {
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    const bool failed = ferror_unlocked(file) != 0;
    funlockfile(file);
    buffer[count] = '\0';
    if (failed) {
        // A stream can fail without saying why; the reason must not read "Success".
        std::fprintf(messages, "failed to read demoscript: %s: %s\n", file_name,
                     std::strerror(errno != 0 ? errno : EIO));
        return -1;
    }
    if (count == 0) return 0;
    // The counter stops short of overflowing on absurdly long inputs.
    if (*line < INT_MAX) ++*line;
    if (length) *length = count;
    return 1;
}

char *script_line_text(char *buffer) {
    char *text = buffer;
    while (is_leading_space(*text)) ++text;
    text[std::strcspn(text, "\n\r#")] = '\0';
    return text;
}

char *next_script_token(char **cursor) {
    char *p = *cursor;
    while (*p && is_separator(*p)) ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *token = p;
    while (*p && !is_separator(*p)) ++p;
    if (*p) *p++ = '\0';
    *cursor = p;
    return token;
}

const char *parse_script_timestamp(const char *token, int32_t *value) {
    const char *p = token;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!is_digit(*p)) return nullptr;
    // One past INT32_MAX, so that -2147483648 is reached exactly and everything beyond stops.
    const int64_t limit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; is_digit(*p); ++p) {
        if (magnitude < limit) magnitude = magnitude * 10 + (*p - '0');
    }
    if (magnitude > limit) magnitude = limit;
    if (negative) *value = static_cast<int32_t>(-magnitude);
    else *value = static_cast<int32_t>(magnitude < INT32_MAX ? magnitude : int64_t{INT32_MAX});
    return p;
}

float script_seconds(int32_t milliseconds) {
    return static_cast<float>(static_cast<double>(static_cast<uint32_t>(milliseconds)) / 1000.0);
}
