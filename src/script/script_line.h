// script_line: the timeline file's line rules, shared by the reader (script_reader.cpp) and
// the slip finder (script_lint.cpp) so that both see every line exactly alike. Private to the
// script library.
//
// USE
//   FILE *file = open_script_file(path, stderr);     // prints "failed to open demoscript: ..."
//   char buffer[script_line_buffer_size];
//   int line = 0;
//   while (next_script_line(file, buffer, &line, path, stderr) == 1) {   // one read, one line
//       char *cursor = script_line_text(buffer);     // "" for a blank or comment line
//       char *token = next_script_token(&cursor);    // null when none is left
//       int32_t ms;
//       const char *rest = parse_script_timestamp(token, &ms);  // null: not a number
//   }
//
// FAILURE AND OWNERSHIP
//   open_script_file() (script.h) prints one line on `messages` and returns null when the path
//   cannot be opened or is not a regular file; it never blocks. next_script_line() gives 1 for
//   a line, 0 at the end and -1 after printing "failed to read demoscript: <file>: <reason>" on
//   `messages`. The caller closes the file. The token functions cut the buffer in place and
//   keep no state.
#ifndef RIV_SCRIPT_SCRIPT_LINE_H
#define RIV_SCRIPT_SCRIPT_LINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "script/script.h"

// One read of the line buffer (511 characters and the terminator); longer lines arrive as
// several reads.
constexpr int script_line_buffer_size = 512;

// Reads the next piece of at most 511 characters into `buffer`, as fgets() reads, and counts
// it in `*line`. `*length` gets the characters read: more than strlen() sees when the piece
// holds a NUL byte, where the line's text ends for every rule below.
int next_script_line(FILE *file, char (&buffer)[script_line_buffer_size], int *line,
                     const char *file_name, FILE *messages, std::size_t *length = nullptr);

// Skips leading white space and cuts the text at its first line feed, carriage return or "#".
char *script_line_text(char *buffer);

// Splits off the next token of `*cursor`, terminating it in place; null when none is left.
char *next_script_token(char **cursor);

// A token is a number when a digit follows its optional sign. The value saturates at the
// 32-bit range. Returns where the digits end (characters after them are ignored), or null
// when the token is not a number.
const char *parse_script_timestamp(const char *token, int32_t *value);

// Timestamps are unsigned millisecond counts, so a negative one wraps to a large time.
float script_seconds(int32_t milliseconds);

#endif  // RIV_SCRIPT_SCRIPT_LINE_H
