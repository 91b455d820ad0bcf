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
// note); a change that failed takes its new note out again. A command that is exactly a noted one
// (a module taking its change back itself) removes the note once it succeeded. A command's note is
// kept once; a mount is noted each time, so that mounts stacked on one target are taken off each.
// The journal is the application's: every process of it notes there, one at a time (flock), and
// each change of it replaces the file whole. Its notes stay until their undo has ended, so that an
// undo cut off is taken up again by whoever comes next (the keeper, the next start).
#pragma once

#include <string>
#include <vector>

namespace netsys_undo {

// The command that takes back what argv changed; empty when it leaves nothing to take back.
std::vector<std::string> inverse_of(const std::vector<std::string> &argv);

// Before a program of the seam runs: the command that takes its change back noted, unless it is
// noted already; true when this call noted it. After the run: a run that failed takes out the note
// this call made; a command that takes back a noted change removes that note once it succeeded.
bool note_before_run(const char *const argv[]);
void note_after_run(const char *const argv[], bool succeeded, bool noted_before);
// Before a setting is written: its value then noted, unless one is noted for it already.
void note_write(const char *path);
// A target the journal takes a mount's note of: an absolute path in the sandbox root (any absolute
// path on the device), without empty, "." or ".." parts.
bool mount_target(const char *target);
// A file system to be mounted on target (the path as the process used it): noted, also when one is
// on target already (true when it was noted); after an unmount, or a mount that failed, one note of
// target taken out.
bool note_mount(const char *target);
void note_unmount(const char *target);

// The notes, newest first: each a command (words), or a setting's path and value.
struct Note {
  bool write = false;
  std::vector<std::string> words;  // a write: {path, value}; a mount: {target}
  bool mount = false;
};
// The notes of a journal's text, newest first. A line that is no note the seam writes (a line cut
// short, a command that takes back nothing, a mount target that is none) is left out with a log
// line: the undo runs what the journal says.
std::vector<Note> notes_of(const std::string &journal);
// Every note of the journal, which stays as it is: what netsys_undo_all runs.
std::vector<Note> read_all();
// Takes those notes out of the journal (one line each), and lines that are no notes; the journal
// file goes when nothing is left. For each undo that has ended.
void forget(const std::vector<Note> &notes);

// The commands of the notes (newest first) in groups that can run side by side, each as one run
// where the program takes a batch: the ip commands of one program and option set with
// "-force -batch -", the firewall rules of one program and table with its "-restore --noflush"
// (all or nothing: when it fails, the commands run one by one, a rule already gone failing alone);
// every other command one by one, in its order, in a group of its own kind.
struct Group {
  std::vector<std::string> batch;      // the one run; empty: none
  std::string input;                   // its standard input
  std::vector<std::vector<std::string>> each;  // one by one: without a batch, or after it failed
};
std::vector<Group> groups_of(const std::vector<Note> &notes);

}  // namespace netsys_undo
