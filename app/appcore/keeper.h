// The keeper of what the application changed in the system: a small process that outlives process 0
// only to take back its network changes and mounts (netsys_undo_all) when process 0 ends without
// its own end (SIGKILL), and then ends too.
//
// Process 0 starts it first, before it makes any queue or module process: it holds nothing of the
// application but the journal of the changes, which is a file of the root. It is no child of
// process 0 (its parent ends at once), so that it stands apart from the module processes, but it
// stays in process 0's process group. It waits for process 0's end and for nothing else (the
// signals a terminal or a process group gets are process 0's to act on); an orderly end of
// process 0 takes its changes back itself and then ends the keeper (SIGKILL).
#pragma once

// In process 0: starts the keeper; argv: process 0's own, whose title placeholder (argv[1]) the
// keeper shows as "keeper".
void keeper_start(int argc, char **argv);
// In process 0 at its orderly end, after its own undo: the keeper ends.
void keeper_end();
