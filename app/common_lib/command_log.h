// The command log: a record of every outside program the system starts, for tests.
//
// With APPCORE_COMMAND_LOG=FILE in the environment (unset on the device), each start appends one
// line to FILE, in the order the starts happen, from every process of the application:
//   - a fixed shell command of run_command: its text as it stands;
//   - a program started with an argument vector (outside_program_*, spawn_*, control processes,
//     the network seam): its command line, the words of the vector joined by one space;
//   - a file write of the network seam: "echo VALUE > PATH", VALUE and PATH written as words.
// A word is written as it is, unless it is empty or holds a space, a double quote, a backslash or a
// control character (below 0x20, or 0x7F): then it is written in double quotes, inside which the
// escapes \" \\ \n \t \r stand for those characters and \xHH (two lower-case hex digits) for any
// other control character. So a line splits back into exactly the vector that was run
// (tests/support/command_lines.h), and a vector without such words reads as the command text of
// the code ("ifconfig eth0 mtu 1500 up").
#pragma once

#include <cstddef>

// Appends one line as it is (run_command's text).
void command_log_text(const char *line);
// Appends the command line of a NULL-ended argument vector. Safe in a freshly forked child: it
// allocates nothing for lines up to 4 KiB.
void command_log_argv(const char *const argv[]);

// The command line of a NULL-ended argument vector, as the log writes it. Writes at most size - 1
// characters and a terminating zero (when size > 0); a line cut short ends after the last whole
// word that fits. Returns the length of the whole line.
std::size_t command_line_of(const char *const argv[], char *out, std::size_t size);
