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
// first write, and every file system mounted through netsys_mount (taken off with netsys_umount). A command that is exactly a noted one (a module taking its change back itself)
// removes the note; a note is kept once. The journal is the application's: every process of it
// notes there, one at a time (flock).
#pragma once

#include <string>
#include <vector>

namespace netsys_undo {

// The command that takes back what argv changed; empty when it leaves nothing to take back.
std::vector<std::string> inverse_of(const std::vector<std::string> &argv);

// After a program of the seam ran with success: its inverse noted, or its note removed when it is
// one. Before a setting is written: its value then noted, unless one is noted for it already.
void note_run(const char *const argv[]);
void note_write(const char *path);
// A file system mounted on target (the path as the process used it), or taken off again.
bool note_mount(const char *target);  // true when the note is new
void note_unmount(const char *target);

// The notes, newest first: each a command (words), or a setting's path and value.
struct Note {
  bool write = false;
  std::vector<std::string> words;  // a write: {path, value}; a mount: {target}
  bool mount = false;
};
// Takes every note out of the journal (which is removed): what netsys_undo_all runs.
std::vector<Note> take_all();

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
