// What an application leaves in its root and its namespaces, for the tests of its end: changes
// made by the test process as a module makes them (through the network seam, each noted in the
// application's journal), and the check that none of them is left, nor any process, queue or
// journal of the application.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/topology.h"

namespace leftovers {

// The row a kpeer plays: an outside program's queue that has a reader all along.
inline constexpr const char *kPeerRow = "pkt_gen_ctrl";
// An outside program's queue that nobody reads any more (its program ended with the application).
inline constexpr const char *kUnreadRow = "xdsl_ctrl";

// The real appcore with two modules beside process 0 and its keeper, the kpeer, and network and
// mount namespaces of the test's own with a veth pair k0-k1.
testsupport::Spec spec();

// The test process made one of the application's processes: the sandbox root's programs first.
void use_root_programs();

// An address, a queueing discipline and a firewall rule on k0, IPv4 forwarding on, a tmpfs on
// home/www/traces.
void make_changes(testsupport::Topology &t);
// The queue of kUnreadRow, as an outside program that ended with the application leaves it: the
// keeper and the next start remove it, an orderly end leaves it to its program.
void leave_unread_queue(testsupport::Topology &t);

// The changes of make_changes still there, each named; "" none.
std::string changes_left(testsupport::Topology &t);

// Nothing of the application: no process of its group, none of the changes, no queue but the
// kpeer's, no journal, and its lock file there and empty (and its run file, where there is one).
testing::AssertionResult nothing_left(testsupport::Topology &t);

// The first take-back of a queueing discipline holds (its program waits on a gate) until the test
// lets it go on: a slow step of an undo, at a point the test knows; once it has ended it writes
// kHeldStepEnded into the command log. held_undo: the pid of the held program once it is there, or
// -1; release_undo: it goes on.
// With a process to stop (the one that runs the undo), the held program sends it SIGSTOP before
// anything else, once that process waits for its steps, with the shell's builtins alone: it cannot
// reach the step's time bound while the step is held, however late the test stops or kills it.
inline constexpr const char *kHeldStepEnded = "held-step-ended";
void hold_first_qdisc_undo(testsupport::Topology &t, pid_t stop = -1);
pid_t held_undo(testsupport::Topology &t, int timeout_ms = 30000);
bool release_undo(testsupport::Topology &t);
// The same from any thread: it touches the gate alone, not the topology.
bool release_gate(const std::string &gate);

// The living processes of a process group (zombies aside).
std::vector<pid_t> group_processes(pid_t group);

// A second appcore on the root while the first may still be ending, as a service manager starts it
// again at once (Topology::run_second_app, at most timeout_ms: a second that hangs fails the test
// with its log well before the test's own time-out of 120 s). Its log is read while it runs: once
// it holds `waits`, on_wait runs; once the second has started, on_started runs and the second's
// process 0 is sent SIGTERM, for an orderly end. A second that started without logging `waits`
// first is sent SIGTERM all the same (on_started not run): the test's checks of its log fail at
// once, not at the test's time-out. The callbacks run within run_second_app's wait: they may touch
// files and send signals, nothing of the topology.
struct SecondStart {
  testsupport::RunResult run;  // the second's exit status and what it wrote
  pid_t pid = -1;              // its process 0, once it had started
};
SecondStart start_second(testsupport::Topology &t, const std::string &waits, const std::function<void()> &on_wait,
                         const std::function<void()> &on_started = nullptr, int timeout_ms = 60000);
// While a take-back is held: the next take-back of a queueing discipline holds as well (held_undo
// then names its program, release_undo lets it go on), for an undo that runs the held step again.
void hold_next_qdisc_undo(testsupport::Topology &t);

}  // namespace leftovers
