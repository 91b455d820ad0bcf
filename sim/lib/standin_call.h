// What the C++ stand-ins of the device's programs (ping, traceroute, axel, iperf) share: the log of
// their calls under the sandbox root, and their events to test_ctrl's queue.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// $APPCORE_ROOT/var/log/<name>.log opened to append, or NULL: no root set, or no such file to open.
FILE *standin_log_open(const char *name);
// One line in that log: the words of argv joined by blanks.
void standin_log_call(const char *name, int argc, char *const *argv);
// A MSG_CE_TEST_COMMON event of test `test` to test_ctrl (header byte 7): the u16 event, then
// `length` bytes of data. Dropped when no message can be had or sent.
void standin_report(uint8_t test, uint16_t event, const uint8_t *data, uint16_t length);
// The same event for the stand-ins that own a queue: sent as `sender`, with test `test` in header
// bytes 6 and 7 and the test's message type. False only when the queue refused it (the message is
// released then); a message that cannot be had is dropped.
bool standin_send_event(uint8_t sender, uint8_t test, uint16_t event, const uint8_t *data, uint16_t length);
// One line to a stand-in's own log (nothing without one), flushed at once.
void standin_vlog(FILE *log, const char *format, va_list ap);
// Microseconds of the monotonic clock.
int64_t standin_now_us();

// The test index of the command line (a decimal number 0..255, nothing else): false when it is none.
bool standin_test_index(const char *text, uint8_t *test);
// The next line of the program's output, its line end taken off, read on through interruptions by a
// signal; false at its end (or without a stream).
bool standin_read_line(FILE *in, char *line, int size);
// The child's wait status, waited for through interruptions.
int standin_wait_child(pid_t pid);
// A child killed by a signal (its wait status) takes this process down by the same signal: true
// then, and should the signal return, the caller ends with 128 + the signal.
bool standin_end_like_child(int status);
// Starts `path` with `args` (its argv, the program's name first) as a child that ends with this
// process. The child's stdin (child_fd 0; its stdout then goes to /dev/null) or stdout (any other
// child_fd) is one end of a new pipe; this process keeps the other end in *ours. -1 when no pipe or
// no child could be had.
pid_t standin_spawn_piped(const char *path, std::vector<std::string> &args, int child_fd, int *ours);
