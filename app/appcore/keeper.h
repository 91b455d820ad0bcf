// The keeper of what the application changed in the system: a small process that outlives process 0
// only to take back what process 0's orderly end would have taken back, when process 0 ends without
// it (killed, or ended by a signal it does not handle: SIGINT, SIGHUP, SIGQUIT, ...), and then ends
// too.
//
// Process 0 starts it once it holds the lock of the root (root_lock.h) and before it makes any queue
// or module process. It is no child of process 0 (its parent ends at once), so that it stands apart
// from the module processes, but it stays in process 0's process group; it ignores every signal
// that group can get but SIGKILL (and SIGSTOP, which no process can ignore), through its whole undo.
//
// It sees process 0's end by a pipe whose write end only process 0 holds: its read returns
// end-of-file once process 0 has ended however it ended, which no zombie and no reused pid can
// fool. Process 0's orderly end, which takes everything back itself, writes one byte there first
// ("done, nothing to undo"); process 0 closes its end there and nowhere else, whatever came of the
// keeper's start, so that the keeper's end of file always means process 0's end. The keeper tells
// process 0 that it runs through a pipe of its own (its pid, which the root's run file then names),
// not through the wait status of the process between them, which is lost where SIGCHLD is ignored.
// When the end of file comes without the byte, the keeper waits until the application's processes
// that could still make a change are gone, for at most KEEPER_REST_WAIT_MS (a second pipe whose
// write end every process of the application and every program it runs holds), then takes back what
// is noted in the journal (its network changes and mounts) and the queues of the module table
// (root_take_back), empties the lock files and ends, letting the lock go.
#pragma once

struct PROCESS_TABLE_ENTRY_TYPE;

// In process 0: starts the keeper for the application of `table`; argv: process 0's own, whose title
// placeholder (argv[1]) the keeper shows as "keeper". From here on every process forked from process
// 0 closes process 0's own handles (the locks of the root and its end of the keeper's pipe).
void keeper_start(int argc, char **argv, const PROCESS_TABLE_ENTRY_TYPE *table);
// In process 0 at its orderly end, after its own undo: the keeper is told, and ends.
void keeper_end();

// How long the keeper waits, after process 0's end, for the application's other processes to end
// before it takes back what they changed all the same (at the pace of the undo's bounds:
// netsys_undo_bound_ms).
inline constexpr int KEEPER_REST_WAIT_MS = 10000;
