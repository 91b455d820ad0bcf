// Shared pieces of the fuzz harnesses of module code: a sandbox root for the harness process, the
// queues of the module under test and of the processes it sends to, and the messages it sent.
// Linked into a harness, it also keeps the code's log lines out of the system log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "kerdosem/source/messages.h"

// Lays out a sandbox root of its own for this process (in memory when /dev/shm exists: harnesses
// that write their input as a file run faster there), with "/home" and "/var/run", and makes it
// APPCORE_ROOT.
// Outside programs and fixed commands are only recorded, never run (APPCORE_COMMAND_NORUN), so no
// input forks, a system error report does not pause, and the code's log lines that return are
// formatted but not written. Returns the root; it is removed when the process exits.
std::string fuzz_sandbox(const char *name);

// Makes this process the module `own` with its receive queue, and holds the queues of the rows the
// module sends to, so that its sends succeed and can be looked at. The held queues take far more
// than one input makes the module send, so that no send of an input ever blocks.
void fuzz_become(uint8_t own, std::initializer_list<uint8_t> receivers);

// Makes anew every queue of fuzz_become that the code under test closed (a module that closes its
// sending descriptor of a row closes the harness's held queue of that row in the same table).
void fuzz_rehold();

// Every message waiting on the held queues (and the own queue), in order per queue; each is handed
// to check (which may be NULL) and released. Aborts on a message the runtime should never have let
// through (a length outside 11..2103).
using FUZZ_CHECK = void (*)(uint8_t row, const LX_MSG_TYPE *msg);
unsigned fuzz_drain(FUZZ_CHECK check);

// How many messages of one input a harness reads at most: the rest of the input is not read. Runs
// of mutated messages grow into thousands of short ones, each as dear as any other, while the
// faults lie in the order and content of a few.
inline constexpr unsigned FUZZ_MAX_MESSAGES = 64;

// The messages of an input in the harnesses' frame form: a big-endian u16 size, then that many
// message bytes from message byte 0 (a size outside 15..2107 is taken to the nearest bound and the
// length field set from it, as the queue reader checks it), frame after frame to the input's end.
// Each message is handed to handle, which owns it then; after max_messages the rest of the input
// is not read.
void fuzz_each_message(const uint8_t *data, size_t size, void (*handle)(LX_MSG_TYPE *msg),
                       unsigned max_messages = FUZZ_MAX_MESSAGES);

// Makes the own queue of `own` hold exactly these bytes, written in one piece, with its writing end
// closed behind them (so a message cut short at the end shows at once, not after the reader's wait
// for its rest). At most a pipe's capacity (64 KiB) is taken.
void fuzz_queue_holds(uint8_t own, const uint8_t *data, size_t size);

// Writes a file (created or truncated, mode 0600) below the sandbox root; false when it cannot.
bool fuzz_write_file(const std::string &device_path, const uint8_t *data, size_t size);
