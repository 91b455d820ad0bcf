// The network seam: every change a module makes to the network and every question it asks about
// the interfaces go through here.
//
// Changes (links up and down with MTU and MAC address, IPv4 and IPv6 addresses, routes and rules,
// bridges and their ports, VLAN devices, ARP and neighbour entries, tunnels, iptables, ip6tables
// and ebtables rules, traffic control) are made by the device's network programs (ifconfig, ip and
// "/usr/appl/ip", brctl, vconfig, arp, iptables, ip6tables, ebtables, tc), run with argument
// vectors and never through a shell, so that a name or address from the configuration or the
// network can never become another argument or a second command. Modules take the operations of
// netsys_ops.h (a link up, an address, a route, a rule, a bridge port, a VLAN device, a firewall
// rule...), each of which builds its program's argument vector in one place; the command texts
// below (netsys_cmd, NetsysArgv) are what those operations are built from. Settings of the kernel's network stack ("echo 1 > /proc/sys/net/...") are file
// writes of the seam. Each program run and each write reaches the command log
// (common_lib/command_log.h) as its command line, so that tests assert every action.
//
// Questions about interfaces (does it exist, is it up, its index, MAC address, MTU, addresses) are
// answered by the kernel over netlink (libnl-route-3). Whether a route is listed is asked the way
// the device asks it, from the routing program's listing ("ip route list table %s | grep -q ...").
//
// Implementations. The platform's: the device runs the programs and writes the settings. A host
// runs the same programs (the sandbox root's bin folders come first in the search path, so a
// stand-in such as vconfig is found there) and writes the same files, but only inside a network
// namespace other than the one of process 1: elsewhere every change is refused with a log line and
// errno EPERM, so that neither the device twin nor a test ever changes the host's network. Reads
// are the kernel's in either case. A unit test installs a recording implementation instead
// (tests/support/netsys_record.h) with netsys_use(): it keeps the argument vectors and writes and
// answers the reads from a table that the test fills.
//
// Results of changes follow system(): the raw wait status of the program (0: it ended with exit
// status 0; anything else is a failure), or -1 with errno when it was not run at all. A change that
// leaves something to take back is noted in the journal of the root first (netsys_undo.h); when
// its note cannot be written it is not made: -1 with the journal's errno, and a log line.
//
// Examples, with the words each runs:
//   netsys_cmd("ifconfig %s hw ether %02x:%02x:%02x:%02x:%02x:%02x", "eth0", m[0], ... m[5])
//   netsys_cmd("ifconfig %s mtu %d up", "eth0.7", 1500)        ifconfig eth0.7 mtu 1500 up
//   netsys_cmd("ifconfig %s %s netmask %s up", dev, ip, mask)  an IPv4 address
//   netsys_cmd("/usr/appl/ip -6 addr add %s/%d dev %s", ...)   an IPv6 address
//   netsys_cmd("ip route add %s/%s via %s dev %s table %s\n", ...)   a trailing line end is a blank
//   netsys_cmd("ip rule add from %s table %s", ip, "voip")
//   netsys_cmd("brctl addbr bridge%d", 0), netsys_cmd("brctl addif bridge%d %s", 0, dev)
//   netsys_cmd("vconfig add %s %d", dev, vid), netsys_cmd("vconfig set_tpid %s %d", dev, 33024)
//   netsys_cmd("arp -i %s -s %s %x:%x:%x:%x:%x:%x", ...)
//   netsys_cmd("/usr/sbin/iptables -t nat -A POSTROUTING -o %s -j SNAT --to %s", dev, ip)
//   netsys_cmd_quiet("tc qdisc del dev %s root", dev)          the device's "... 2>/dev/null"
//   netsys_write("1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev)
//   netsys_link_listed(dev)                                    the device's ifconfig | grep "%s " -q
//   netsys_route_listed("data", "default via %s dev %s", gw, dev)
// A command whose words depend on a value (an optional "hw ether XX:XX:XX:XX:XX:XX") is put
// together with NetsysArgv. What only a shell reads is dropped from a command text written for
// one: its quoting ("meta\(priority ... \)" becomes "meta(priority ... )"), its "2>/dev/null"
// (netsys_cmd_quiet), its pipes into grep (netsys_link_listed, netsys_route_listed).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// ---- changes ----

// Flags of a program run.
inline constexpr unsigned NETSYS_QUIET = 1u;  // standard error to /dev/null (the device's "2>/dev/null")

// Runs the command text FORMAT, a printf format. The format is split into words at its blanks
// (spaces, tabs, line ends; several in a row count as one) before it is formatted; then each word is
// formatted with the values of its own conversions. A value therefore always stays inside the word
// it is written in, whatever it holds (blanks included); a word that comes out empty is left out,
// as the shell leaves out an empty value. Returns as described above.
int netsys_cmd(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same with standard error to /dev/null.
int netsys_cmd_quiet(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Runs a NULL-ended argument vector as it is (a program without '/' is looked up along PATH; an
// absolute device path such as "/usr/appl/ip" gets the sandbox root in front).
int netsys_run(const char *const argv[], unsigned flags = 0);

// An argument vector put together from pieces: each words() call adds the words of a command text
// split and formatted as netsys_cmd does, word() adds one word as it is.
//   NetsysArgv a;
//   a.words("ifconfig %s", dev);
//   if (with_mac) a.words("hw ether %02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
//   a.words("0.0.0.0 mtu %d up", 1590);
//   const int status = a.run();
class NetsysArgv {
 public:
  NetsysArgv &words(const char *format, ...) __attribute__((format(printf, 2, 3)));
  NetsysArgv &vwords(const char *format, va_list ap);
  NetsysArgv &word(const char *text);
  // The vector, NULL-ended; valid until the object changes.
  const char *const *argv();
  const std::vector<std::string> &list() const { return words_; }
  // Runs it (netsys_run); an empty vector, or one whose words could not be formatted, is not run
  // (-1, EINVAL).
  int run(unsigned flags = 0);

 private:
  std::vector<std::string> words_;
  std::vector<const char *> ptrs_;
  bool failed_ = false;
};

// Writes VALUE and a line end into a setting of the kernel's network stack, what the device does
// with "echo VALUE > PATH". PATH is a format ("/proc/sys/net/ipv6/conf/%s/forwarding") and must lie
// under "/proc/sys/net/" or "/sys/class/net/" with no empty, "." or ".." part, so that an interface
// name cannot lead the write anywhere else; these files belong to the network namespace, not to the
// sandbox root. The file must exist. Logged as "echo VALUE > PATH". 0, or -1 with errno (EINVAL: a
// path outside those folders).
int netsys_write(const char *value, const char *path_format, ...) __attribute__((format(printf, 2, 3)));

// ---- what the application leaves ----

// Takes back every change of the network that the application made and did not take back itself
// (an address, a route or rule, a firewall rule, a VLAN device, a bridge, a tunnel, a neighbour
// entry, a queueing discipline; a setting of the stack gets its value from before the first write),
// newest first, and every mount of netsys_mount still on, newest first, each only while it is the
// mount on top of its target. The platform's implementation notes the changes (netsys_undo.h);
// process 0 calls this when its application ends, once every process of it is gone, and when
// process 0 itself is killed its keeper does (appcore/keeper.h); a start takes back what an
// instance before it left.
//
// Each program of the undo is a step (outside_program.h: outside_step_start): it runs to its end
// whatever the application's process group gets, SIGKILL aside, is killed when the process that
// runs it ends, and within NETSYS_UNDO_STEP_BOUND_MS or it is killed. A note goes once its step
// took its change back, or found it gone already (the program's answer tells: an address not
// found, a device that does not exist, a firewall rule that does not match any more); a step that
// did not (not found, refused by the seam, ended by a signal, killed at its bound, the xtables lock
// held by another program, any other failure) leaves its note for whoever takes back next (the
// keeper, the next start), and the log names it: "netsys: not taken back: COMMAND (WHY)". The ip
// commands run as batches, up to hundreds in one run of ip (a journal may hold thousands of them,
// which one by one would take minutes), each line followed by a marker line that ip answers as
// failed (netsys_undo.h: ip_batch_reading): the markers ip answered show how far it got, since it
// ends a batch at a word it cannot read without naming the line; each command is judged by its own
// part of ip's answer, one that ip ended at runs again on its own, and none runs twice. An undo run
// twice is harmless. Returns how many notes of each kind it took back and how many it left.
//
// How long one step of the undo may run: then it is killed and its notes stay for the next undo. A
// step is one ip, iptables or tc command, one batch of ip commands (IP_BATCH_NOTES_MAX at most) or
// one restore of a firewall table's rules, which ends within a fraction of a second even on a
// loaded device; the firewall tools wait for the xtables lock 5 s at most and still end within the
// bound. A step that runs for 10 s hangs (on a lock that another program does not let go, on a
// device that does not answer); at that bound the keeper and the next start, which hold the root
// while they take back, are not kept for long, and it is the bound the keeper gives the
// application's other processes after process 0's end. A call of the undo that may block in the
// kernel for good (the write of a setting's old value, the look at a mount's target, whose file
// system may not answer) runs as a step of its own with the same bound; after one that reached it,
// the others of its kind are not tried (they would wait the same) and keep their notes.
inline constexpr int NETSYS_UNDO_STEP_BOUND_MS = 10000;
// How long a process waits for the lock of the journal of the changes, which another process holds
// for the time of one look or change of it (a moment): a holder that keeps it longer is stopped or
// hung. Reached, a change is not made (its note could not be written), and an undo leaves every
// note for the next one.
inline constexpr int NETSYS_JOURNAL_LOCK_BOUND_MS = 5000;
// The bounds of the undo and of the keeper's waits (keeper.h) run at the pace of the host's test
// clock (clock_port_time_scale: 1 on the device), one pace for all of them, so that a start waits
// for a keeper as long as the keeper's own bounds may keep it: a bound divided by the scale, but
// never below NETSYS_UNDO_BOUND_FLOOR_MS (nor above the bound itself), since the programs of the
// undo take their time however fast the test clock runs.
inline constexpr int NETSYS_UNDO_BOUND_FLOOR_MS = 2000;
int netsys_undo_bound_ms(int base_ms);
struct NETSYS_UNDONE_TYPE {
  unsigned dwChanges;   // commands: addresses, routes, rules, devices, firewall rules, ...
  unsigned dwSettings;  // settings of the network stack written their old value
  unsigned dwMounts;    // mounts taken off
  unsigned dwChangesLeft;   // the same, left noted for the next undo
  unsigned dwSettingsLeft;
  unsigned dwMountsLeft;
};
NETSYS_UNDONE_TYPE netsys_undo_all();

// A file system mounted through the mount seam (common_lib/platform/mount_port.h) and noted, so
// that the application's end takes it off if the application does not (netsys_undo_all); the
// unmount takes the note back. A target outside the root (netsys_undo::mount_target) is refused
// (EINVAL); a mount whose note cannot be written is not made (-1, with the journal's errno). 0, or
// -1 with errno.
int netsys_mount(const char *source, const char *target, const char *fstype, unsigned long flags);
int netsys_umount(const char *target);

// ---- questions ----

struct NETSYS_LINK_TYPE {
  int iIndex;          // interface index
  unsigned dwFlags;    // IFF_UP, IFF_RUNNING, IFF_LOWER_UP, ... (<net/if.h>)
  unsigned dwMtu;
  uint8_t bMacLen;     // 6 for Ethernet links; 0 for links without one (tunnels, PPP)
  uint8_t abMac[6];
};

struct NETSYS_ADDR_TYPE {
  uint8_t bFamily;     // AF_INET or AF_INET6
  uint8_t bPrefixLen;
  uint8_t abAddr[16];  // network order; an IPv4 address in the first 4 bytes
};

// The link of that name in the calling process's network namespace: 0, or -1 with errno (ENODEV:
// there is none).
int netsys_link_get(const char *name, NETSYS_LINK_TYPE *out);
bool netsys_link_exists(const char *name);
// The link exists and is up: what "ifconfig" without -a lists, the device's test
// ifconfig | grep "NAME " -q (here the name must match whole, not as the end of a longer name).
bool netsys_link_listed(const char *name);
// The addresses of the link, of one family (AF_INET, AF_INET6) or both (AF_UNSPEC), in the kernel's
// order; at most max are stored. Returns how many the link has (may be more than max), or -1 with
// errno (ENODEV: no such link).
int netsys_addr_list(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max);
// True when a line of the routing program's listing holds the text (a format): of the main table
// for a NULL table ("ip route"), else of that table ("ip route list table TABLE"). The listing is a
// program run like any other and is logged.
bool netsys_route_listed(const char *table, const char *text_format, ...) __attribute__((format(printf, 2, 3)));

// ---- implementations ----

struct NETSYS_OPS_TYPE {
  // Runs the NULL-ended vector with the flags; when out is not NULL, the program's standard output
  // is appended to it. The result as described above.
  int (*fpRun)(const char *const argv[], unsigned flags, std::string *out);
  // Writes the value and a line end into the file at path (already checked). 0, or -1 with errno.
  int (*fpWrite)(const char *path, const char *value);
  int (*fpLink)(const char *name, NETSYS_LINK_TYPE *out);
  int (*fpAddrs)(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max);
};

// Installs an implementation for the calling process (tests); NULL: the platform's again.
void netsys_use(const NETSYS_OPS_TYPE *ops);
