// What the application's network changes leave behind, and taking it back when the application
// ends (netsys.h: netsys_undo_all). The seam's platform implementation notes every change that
// leaves state in the kernel in a journal of the root, "/var/run/netsys.undo", as the command that
// takes it back:
//   ifconfig IF A netmask M ...            ip addr del A/M dev IF
//   ip [-6] addr add A dev IF ...          ip [-6] addr del A dev IF
//   ip [-6] route|rule add SPEC            ip [-6] route|rule del SPEC
//   ip link add [link L] [name] N ...      ip link del N        (tunnel add N: tunnel del N)
//   ip neigh add|replace A ... dev IF      ip neigh del A dev IF
//   iptables|ip6tables|ebtables [-t T] -A|-I CHAIN [N] RULE     the same with -D CHAIN RULE
//   iptables|ip6tables|ebtables [-t T] -N CHAIN                 the same with -X CHAIN
//   vconfig add IF VID                     vconfig rem IF.VID
//   brctl addbr BR                         ip link del BR
//   arp -i IF -s A MAC                     arp -i IF -d A
//   tc qdisc add dev IF root|ingress ...   tc qdisc del dev IF root|ingress
// and every setting of the network stack it writes with the value the setting had before the
// first write, and every file system mounted through netsys_mount (taken off with netsys_umount).
// A change is noted before it is made (a process ended between the two leaves a note of a change
// that may not have been made, which costs the undo one failed command, never a change without a
// note); a change whose note cannot be written is not made. A change whose program exited with a
// failure takes its own note out again (one line); one whose program was ended by a signal keeps
// it, since it may have made its change before its end. A command that is exactly a noted one (a
// module taking its change back itself) removes one such note once it succeeded. Each run of a
// command is noted: two identical commands that both succeed (two identical firewall rules) leave
// two notes and are taken back twice; two lines of one text are the same note twice, so whichever
// of them a run takes out, the others say the same. A setting keeps the value from before its
// first write.
//
// A mount is noted with what its target led to before it (the mount that held the target, or the
// one mounted on it last), and once it is made with its own identity (MountId): its undo takes off
// that mount only, and only while it is the one on top of the target, never what lies beneath it
// nor a mount another process made over it or in its place.
//
// The journal is the application's: every process of it notes there, one at a time (flock), and
// each change of it replaces the file whole. Its notes stay until their undo has ended, so that an
// undo cut off is taken up again by whoever comes next (the keeper, the next start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common_lib/outside_program.h"

namespace netsys_undo {

// The command that takes back what argv changed; empty when it leaves nothing to take back.
std::vector<std::string> inverse_of(const std::vector<std::string> &argv);

// Before a program of the seam runs: the command that takes its change back noted. 1: noted; 0:
// the program changes nothing that needs a note; -1 with errno: the note could not be written (the
// program must not run then). After a run that exited (not one ended by a signal, whose change
// may be made: the seam does not call this then): a run that failed takes out the note its call
// made (one line); a command that takes back a noted change removes one such note once it
// succeeded.
int note_before_run(const char *const argv[]);
void note_after_run(const char *const argv[], bool succeeded, bool noted_before);
// A setting of the network stack, reached without a detour: a path under "/proc/sys/net/" or
// "/sys/class/net/" with no empty, "." or ".." part (what netsys_write writes, and a setting's note
// may name).
bool setting_path(const std::string &path);
// Before a setting is written: its value then noted, unless one is noted for it already. 0 (noted,
// or nothing to note: the setting is empty or cannot be read), or -1 with errno: the note could
// not be written (the setting must not be written then).
int note_write(const char *path);

// What tells a mount from every other: its id as /proc/self/mountinfo numbers mounts (an id is given
// again once its mount is gone), the id the kernel never gives again where it has one (Linux 6.8 on;
// 0 where it has none), and the device of its file system.
struct MountId {
  uint64_t id = 0;
  uint64_t unique = 0;
  uint64_t dev = 0;
};
bool same_mount(const MountId &a, const MountId &b);
// The mount that an open descriptor (O_PATH will do) is on: the topmost one mounted on the path it
// was opened by, or the one holding that path. False with errno when it cannot be told.
bool mount_id_of_fd(int fd, MountId *out);
// The mount id of a descriptor's /proc/self/fdinfo text (its "mnt_id:" line, Linux 3.15 on).
bool mount_id_in_fdinfo(const std::string &text, uint64_t *id);

// A target the journal takes a mount's note of: an absolute path in the sandbox root (any absolute
// path on the device), without empty, "." or ".." parts.
bool mount_target(const char *target);
// A file system to be mounted on target (the path as the process used it), which led to `under`
// before: noted, also when one is on target already. 0, or -1 with errno (the mount must not be
// made then).
int note_mount(const char *target, const MountId &under);
// The mount made: that note (target, under) gets the mount's identity, `made`. 0, or -1 with errno.
int note_mount_made(const char *target, const MountId &under, const MountId &made);
// A mount that failed, or made nothing: that note taken out (one line).
void note_mount_failed(const char *target, const MountId &under);
// After an unmount of the mount `gone`: its note taken out, when the application made it.
void note_unmount(const char *target, const MountId &gone);

// The notes, newest first: each a command (words), or a setting's path and value, or a mount.
struct Note {
  bool write = false;
  // A command: its words. A write: {path, value}. A mount: {target, under}, and its own identity as
  // the third word once it was made (the words of mount_text).
  std::vector<std::string> words;
  bool mount = false;
};
// A mount's identity as a word of its note, and back (false: no identity the seam writes).
std::string mount_text(const MountId &m);
bool mount_of_text(const std::string &text, MountId *out);
// The notes of a journal's text, newest first. A line that is no note the seam writes (a line cut
// short, a command that takes back nothing, a mount target that is none, a mount without the
// identity of what its target led to) is left out with a log line: the undo runs what the journal
// says.
std::vector<Note> notes_of(const std::string &journal);
// Every note of the journal, which stays as it is: what netsys_undo_all runs. *read (when given):
// false when there is a journal that could not be read (it could not be opened, or its lock was
// held beyond its bound), so that its notes are not known.
std::vector<Note> read_all(bool *read = nullptr);
// Takes those notes out of the journal (one line each), and lines that are no notes; the journal
// file goes when nothing is left. For each undo that has ended.
void forget(const std::vector<Note> &notes);
// The command line of a note as the log names it: the command, "echo VALUE > PATH" for a setting,
// "mount on TARGET" for a mount.
std::string text_of(const Note &n);

// How the undo of a note ended.
struct Outcome {
  bool done = false;  // taken back, or it was gone already
  bool stop = false;  // its group goes no further (netsys.cpp: end_group_step)
  std::string why;    // not done: why, for the log
};
Outcome left(std::string why, bool stop = false);
// How a step of the undo (argv, as it ran) ended, from how it ended and what it wrote, which may be
// any bytes: done when it exited with status 0, or its program answered that the change was gone
// already; else left, with the reason for the log (stop: it reached its time bound, or the xtables
// lock was held, so that the group's later steps would meet the same). A batch (a firewall tool's
// restore of several rules, batch true) is done only when it exited with status 0: it commits all
// or nothing, and its answer tells nothing of each line.
Outcome step_outcome(const std::vector<std::string> &argv, const OUTSIDE_STEP_TYPE &s, bool batch = false);
// How a call step of the undo (outside_call_start: a mount's take-off, a setting's write-back)
// ended: done when it exited with status 0; else left, why being what it wrote (stop: it reached
// its time bound).
Outcome call_outcome(const OUTSIDE_STEP_TYPE &s);

// ---- ip's batches, with a marker after each line ----
//
// ip takes many commands in one run ("ip [OPTIONS] -force -batch -", a line each on its standard
// input), a hundred times faster than a run of its own for each: the largest journals hold
// thousands of ip notes (a route of each table for each peer), which one by one would keep the
// keeper and the next start for minutes. But ip's answer alone does not show each line's fate:
// with -force it names each line whose command failed ("Command failed -:N", N the line's number,
// on standard error right after the line's own messages) and goes on, yet it ends the whole run,
// without naming the line, at a word it cannot read (an address it cannot parse: exit status 1 or
// 255) and at a neighbour entry the kernel refused (exit status 2); and a line that succeeds may
// write messages too. So each note's line is followed by a marker, a line that fails in ip's own
// code before it asks the kernel anything, under every option set, whatever the system's state,
// and changes nothing: "route get" without a destination. Note i is line 2i-1, its marker line
// 2i; a marker named shows that ip went past its note.
inline constexpr const char *IP_BATCH_MARKER = "route get";
// At most this many notes a batch: a batch of them ends well within the step's time bound even on
// a slow device, and its answer stays small.
inline constexpr std::size_t IP_BATCH_NOTES_MAX = 256;
// The output a batch step keeps for each line of its input, beyond OUTSIDE_STEP_OUTPUT_MAX: more
// than ip writes for a line (a marker's answer is two short lines, a failed line's a few), so that
// a batch's answer is not cut short in practice.
inline constexpr std::size_t IP_BATCH_OUTPUT_PER_LINE = 1024;

// What became of one note of an ip batch.
enum class BatchFate : uint8_t {
  kJudged,  // its outcome is final: it ran once (done, or left with why), or its fate is not known
  kAlone,   // ip ended at it, before its change: it runs again on its own, as a single step
  kNext,    // ip never reached it: it goes to the group's next batch
};
struct BatchNote {
  BatchFate fate = BatchFate::kNext;
  Outcome outcome;  // kJudged: how its undo ended
};
struct BatchReading {
  std::vector<BatchNote> notes;
  // The batch reached its time bound: the group goes no further, and its notes not judged stay.
  bool stop = false;
  std::string why;  // then: why
};
// How the `notes` notes of an ip batch with markers fared, from how its step ended and what it
// wrote (any bytes: its first dwOutputMax bytes, boOutputCut when there was more). The whole lines
// of ip's own form "Command failed -:N" (N decimal digits, no sign, no leading zero) name input
// lines; each closes a segment, the text since the one before (or since the start): line N's own
// answer. The markers reached are those named in order from the first, m of them: each number
// named the next marker's, or the next note's just before it; a number out of that order is no
// answer of ip's: the count stops there, and a note named out of order is not counted done.
//  - Notes 1..m ran, once each: not named, done; named, judged by its segment alone, as a single
//    step's answer is (the change gone already: done; else left, "failed: " and ip's last message).
//  - Note m+1 named ran and failed, however the batch ended: judged so, never run again.
//  - Else, when the step exited (any status) with its whole answer read, in ip's form: ip ended at
//    note m+1 before its change (a word it could not read, a neighbour entry the kernel refused):
//    it runs again on its own (kAlone), and notes m+2.. were never reached (kNext).
//  - Killed at its time bound, or ended by a signal: note m+1 may have run, its fate is not known
//    (left, not run again now); m+2.. were not reached (ip answers marker m+1 before it reads the
//    next line): at the bound the group stops (stop), after a signal they go to the next batch.
//    Its answer cut short or not in ip's form: each note from m+1 on may have run, and is left.
//  - A batch that could not be started leaves every note to run on its own.
// So a note is done only when ip went past its marker, is never both done and run again, and a
// note named is never run again.
BatchReading ip_batch_reading(const OUTSIDE_STEP_TYPE &s, std::size_t notes);

// The commands of the notes (newest first) in groups that can run side by side, each group's
// commands in turn, in the notes' order. The ip commands of one program and option set ("ip",
// "ip -6", "/usr/appl/ip -6"), neighbour entries among them, are a group run as batches with
// markers ("PROGRAM OPTIONS -force -batch -", ip_batch_reading) of at most IP_BATCH_NOTES_MAX
// notes, and as single steps where a batch cannot show a note's fate: a command with a word that
// ip's batch reader would read otherwise (a blank or a quote splits words, a '#' starts a comment,
// a backslash joins lines), a note ip ended at, a batch of one note. The firewall rules of one
// program and table are a group with one run of its "-restore --noflush" (all or nothing: when it
// fails, the commands run one by one, a rule already gone failing alone). Every other command runs
// one by one, in its order, in a group of its own program.
struct Group {
  std::vector<std::string> batch;      // an ip batch's or a firewall restore's command; empty: none
  std::string input;                   // a firewall restore's standard input
  std::vector<std::vector<std::string>> each;  // the commands, in the notes' order; each a step alone
  std::vector<size_t> notes;           // for each command of `each`, its index in the notes given
  // An ip group: for each command of `each`, its line in a batch ("": it runs on its own only).
  std::vector<std::string> lines;
};
std::vector<Group> groups_of(const std::vector<Note> &notes);

}  // namespace netsys_undo
