#include "common_lib/net/netsys_undo.h"

// The kernel's struct statx before the C library's: it has the mount id field (stx_mnt_id).
#include <linux/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/command_log.h"
#include "common_lib/lock_within.h"
#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_netlink.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U  // Linux 6.8: stx_mnt_id is the id never given again
#endif

namespace netsys_undo {

namespace {

constexpr const char *JOURNAL = "/var/run/netsys.undo";
constexpr char SEP = '\x1f';             // between the words of a note
constexpr const char *WRITE = "=write";  // first word of a setting's note
constexpr const char *MOUNT = "=mount";  // first word of a mount's note

using Words = std::vector<std::string>;

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_ipv4(const std::string &w) {
  in_addr a{};
  return inet_pton(AF_INET, w.c_str(), &a) == 1;
}

bool is_number(const std::string &w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The index of the first word among wanted after from, or npos.
size_t find_word(const Words &a, size_t from, std::initializer_list<const char *> wanted) {
  for (size_t i = from; i < a.size(); ++i) {
    for (const char *w : wanted) {
      if (a[i] == w) return i;
    }
  }
  return std::string::npos;
}

// ifconfig IF [hw ether MAC] A [netmask M] ...: the address it gives, taken back with ip.
Words ifconfig_inverse(const Words &a) {
  if (a.size() < 3) return {};
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "hw") {
      i += 2;
      continue;
    }
    const std::string &w = a[i];
    if (is_ipv4(w)) {
      if (w == "0.0.0.0") return {};
      const size_t mask = find_word(a, i + 1, {"netmask"});
      const std::string addr = mask != std::string::npos && mask + 1 < a.size() ? w + "/" + a[mask + 1] : w;
      return {"ip", "addr", "del", addr, "dev", a[1]};
    }
    if (w.find(':') != std::string::npos && w.find('/') != std::string::npos) {
      return {"ip", "-6", "addr", "del", w, "dev", a[1]};
    }
  }
  return {};
}

// ip [-4|-6] OBJECT add|replace ...
Words ip_inverse(const Words &a) {
  size_t o = 1;
  while (o < a.size() && a[o].size() > 1 && a[o][0] == '-') ++o;
  if (o + 1 >= a.size()) return {};
  const std::string &object = a[o];
  const std::string &verb = a[o + 1];
  Words head(a.begin(), a.begin() + static_cast<long>(o) + 1);  // program, options, object
  const Words rest(a.begin() + static_cast<long>(o) + 2, a.end());
  auto with = [&](Words tail) {
    Words w = head;
    w.push_back("del");
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  if (verb != "add" && !(object.rfind("neigh", 0) == 0 && verb == "replace")) return {};
  if (object == "addr" || object == "address" || object == "a") {
    const size_t dev = find_word(rest, 0, {"dev"});
    if (rest.empty() || dev == std::string::npos || dev + 1 >= rest.size()) return {};
    return with({rest[0], "dev", rest[dev + 1]});
  }
  if (object == "route" || object == "rule" || object == "r" || object == "ro" || object == "ru") return with(rest);
  if (object == "link" || object == "tunnel") {
    size_t i = 0;
    if (object == "link" && i + 1 < rest.size() && rest[i] == "link") i += 2;
    if (i < rest.size() && rest[i] == "name") ++i;
    if (i >= rest.size()) return {};
    Words w(head.begin(), head.end() - 1);
    w.insert(w.end(), {object, "del", rest[i]});
    return w;
  }
  if (object.rfind("neigh", 0) == 0) {
    const size_t dev = find_word(rest, 0, {"dev"});
    if (rest.empty() || dev == std::string::npos || dev + 1 >= rest.size()) return {};
    Words w(head.begin(), head.end() - 1);
    w.insert(w.end(), {"neigh", "del", rest[0], "dev", rest[dev + 1]});
    return w;
  }
  return {};
}

// iptables, ip6tables, ebtables: an appended or inserted rule, a new chain.
Words tables_inverse(const Words &a) {
  const size_t i = find_word(a, 1, {"-A", "--append", "-I", "--insert", "-N", "--new-chain"});
  if (i == std::string::npos || i + 1 >= a.size()) return {};
  Words w(a.begin(), a.begin() + static_cast<long>(i));
  if (a[i] == "-N" || a[i] == "--new-chain") {
    w.insert(w.end(), {"-X", a[i + 1]});
    return w;
  }
  w.insert(w.end(), {"-D", a[i + 1]});
  size_t from = i + 2;
  if ((a[i] == "-I" || a[i] == "--insert") && from < a.size() && is_number(a[from])) ++from;
  w.insert(w.end(), a.begin() + static_cast<long>(from), a.end());
  return w;
}

bool usable(const Words &w) {
  for (const std::string &x : w) {
    if (x.empty() || x.find(SEP) != std::string::npos || x.find('\n') != std::string::npos) return false;
  }
  return !w.empty();
}

std::string line_of(const Words &w) {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i != 0) s += SEP;
    s += w[i];
  }
  return s;
}

Words words_of(const std::string &line) {
  Words w;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(SEP, start);
    w.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return w;
    start = end + 1;
  }
}

// The whole lines of a journal's text, empty ones left out; text after the last line end is a line
// cut short, no note.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The journal, open and locked for the time of one look or change of it. The lock is on the file the
// name holds: each change replaces the file (rename), so whoever waited for the lock of a file that
// has been replaced or removed meanwhile opens and locks the one the name holds now. So whoever
// holds the lock of the file the name holds is the journal's only writer until it renames a new
// file over it or removes the name; after that it touches no file of the journal any more.
//
// The file is written whole under a name of the writer's own (made new, O_EXCL) and renamed over
// the journal, so that a process ended at any byte of the write leaves the old journal or the new
// one, never a cut one, and a journal emptied meanwhile by another process removes the name only,
// never the new file of a writer that made a journal anew after it. No fsync: the journal notes
// only what the kernel holds (addresses, routes, rules, settings, mounts), which a power loss takes
// with it, so an old or missing journal after a power loss leaves nothing behind; what the journal
// must survive is the end of a process, and a rename is whole for every process at once.
class Journal {
 public:
  // create: made when there is none (to note a change); else none is nothing to read. open_ok()
  // false then, with errno, when it could not be opened (none to read: errno 0).
  explicit Journal(bool create) : path_(root_path(JOURNAL)) {
    for (;;) {
      fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
      if (fd_ < 0 && !create && errno == ENOENT) {
        errno = 0;
        return;
      }
      if (fd_ < 0) {
        fail("cannot be opened");
        return;
      }
      // Bounded: a holder stopped or hung in its moment with the journal must not hold up every
      // change and the undo for good; past the bound this process goes on without the journal.
      const int bound_ms = netsys_undo_bound_ms(NETSYS_JOURNAL_LOCK_BOUND_MS);
      const int locked = flock_within(fd_, bound_ms);
      if (locked == ETIMEDOUT) {
        error_report(ERR_SYSLOG | ERR_STDERR, 0,
                     "netsys: the journal of the network changes %s is held by another process beyond %d ms",
                     path_.c_str(), bound_ms);
        close_fd();
        errno = ETIMEDOUT;
        return;
      }
      errno = locked;
      struct stat held {};
      struct stat named {};
      if (locked != 0 || fstat(fd_, &held) != 0) {
        fail("cannot be locked");
        return;
      }
      const int looked = stat(path_.c_str(), &named);
      if (looked == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) break;
      if (looked != 0 && errno != ENOENT) {
        fail("cannot be looked at");
        return;
      }
      close_fd();  // replaced or removed while this process waited
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      fail("cannot be read");
      return;
    }
    lines_ = lines_of(text);
  }
  ~Journal() { close_fd(); }
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  bool open_ok() const { return fd_ >= 0; }
  std::vector<std::string> &lines() { return lines_; }
  // The newest line of that text taken out; false when there is none.
  bool take_out(const std::string &line) {
    const auto at = std::find(lines_.rbegin(), lines_.rend(), line);
    if (at == lines_.rend()) return false;
    lines_.erase(std::next(at).base());
    return true;
  }
  // The lines become the journal (none: its name goes); the hold on it ends. False, with errno, when
  // the journal could not be written (it stays as it was).
  bool save() {
    if (lines_.empty()) {
      const bool gone = unlink(path_.c_str()) == 0 || errno == ENOENT;
      if (!gone) fail("cannot be removed");
      close_fd();
      return gone;
    }
    std::string text;
    for (const std::string &l : lines_) text += l + "\n";
    // This process's own name: no other living process writes it. A file of that name is one an
    // earlier process of the same pid left, ended in its write.
    const std::string next = path_ + "." + std::to_string(getpid()) + ".new";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(next.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && unlink(next.c_str()) == 0) fd = open(next.c_str(), flags, 0600);
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
      const ssize_t w = write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w == 0) errno = ENOSPC;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    bool ok = fd >= 0 && done == text.size();
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(next.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
      const int e = errno;
      if (fd >= 0) unlink(next.c_str());
      errno = e;
      fail("not written");
    }
    close_fd();
    return ok;
  }

 private:
  void fail(const char *what) {
    const int e = errno;
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_ERRNO, "netsys: the journal of the network changes %s %s", path_.c_str(),
                 what);
    close_fd();
    errno = e;
  }
  void close_fd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> lines_;
};

// The programs whose commands the journal holds (inverse_of), as the seam runs them: by name, or by
// a device path of the programs' folders.
bool undo_program(const std::string &word) {
  const std::string name = base_name(word);
  bool known = false;
  for (const char *p : {"ip", "iptables", "ip6tables", "ebtables", "vconfig", "arp", "tc"}) known |= name == p;
  if (!known || word == name) return known;
  const std::string folder = word.substr(0, word.size() - name.size());
  for (const char *f : {"/usr/appl/", "/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (folder == f) return true;
  }
  return false;
}

// A command of the journal takes something back: one of those programs with a word that deletes.
bool undo_command(const Words &w) {
  if (w.empty() || !undo_program(w[0])) return false;
  for (size_t i = 1; i < w.size(); ++i) {
    for (const char *verb : {"del", "-D", "-X", "rem", "-d"}) {
      if (w[i] == verb) return true;
    }
  }
  return false;
}

// The note of a journal line; false when the line is none the seam writes.
bool note_of(const std::string &line, Note *out) {
  Words w = words_of(line);
  *out = Note{};
  if (!usable(w)) return false;
  if (w[0] == WRITE) {
    if (w.size() != 3 || !setting_path(w[1])) return false;
    out->write = true;
    out->words = {w[1], w[2]};
    return true;
  }
  if (w[0] == MOUNT) {
    MountId m;
    if ((w.size() != 3 && w.size() != 4) || !mount_target(w[1].c_str()) || !mount_of_text(w[2], &m) ||
        (w.size() == 4 && !mount_of_text(w[3], &m))) {
      return false;
    }
    out->mount = true;
    out->words.assign(w.begin() + 1, w.end());
    return true;
  }
  if (!undo_command(w)) return false;
  out->words = std::move(w);
  return true;
}

std::string line_of_note(const Note &n) {
  if (n.write && n.words.size() == 2) return line_of({WRITE, n.words[0], n.words[1]});
  if (n.mount) {
    Words w = {MOUNT};
    w.insert(w.end(), n.words.begin(), n.words.end());
    return line_of(w);
  }
  return line_of(n.words);
}

// A line of the journal taken out: the newest of that text. Nothing to do when there is none.
void take_out_line(const std::string &line) {
  Journal j(false);
  if (j.open_ok() && j.take_out(line)) j.save();
}

}  // namespace

bool setting_path(const std::string &path) {
  std::string rest;
  for (const char *top : {"/proc/sys/net/", "/sys/class/net/"}) {
    if (path.rfind(top, 0) == 0) rest = path.substr(strlen(top));
  }
  if (rest.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool mount_target(const char *target) {
  const std::string path = target != nullptr ? target : "";
  const std::string root = appcore_root();
  if (path.size() < 2 || path[0] != '/' || (!root.empty() && path.rfind(root + "/", 0) != 0)) return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Words inverse_of(const Words &argv) {
  if (argv.empty()) return {};
  const std::string prog = base_name(argv[0]);
  Words w;
  if (prog == "ifconfig") {
    w = ifconfig_inverse(argv);
  } else if (prog == "ip") {
    w = ip_inverse(argv);
  } else if (prog == "iptables" || prog == "ip6tables" || prog == "ebtables") {
    w = tables_inverse(argv);
  } else if (prog == "vconfig" && argv.size() == 4 && argv[1] == "add") {
    w = {argv[0], "rem", argv[2] + "." + argv[3]};
  } else if (prog == "brctl" && argv.size() == 3 && argv[1] == "addbr") {
    w = {"ip", "link", "del", argv[2]};
  } else if (prog == "arp") {
    const size_t i = find_word(argv, 1, {"-i"}), s = find_word(argv, 1, {"-s"});
    if (i != std::string::npos && s != std::string::npos && i + 1 < argv.size() && s + 1 < argv.size()) {
      w = {argv[0], "-i", argv[i + 1], "-d", argv[s + 1]};
    }
  } else if (prog == "tc" && argv.size() >= 6 && argv[1] == "qdisc" && argv[2] == "add" && argv[3] == "dev" &&
             (argv[5] == "root" || argv[5] == "ingress")) {
    w = {argv[0], "qdisc", "del", "dev", argv[4], argv[5]};
  }
  return usable(w) ? w : Words{};
}

namespace {

Words words_of_argv(const char *const argv[]) {
  Words a;
  for (size_t i = 0; argv[i] != nullptr; ++i) a.emplace_back(argv[i]);
  return a;
}

// A new line in the journal: 0, or -1 with errno.
int note_line(const std::string &line) {
  Journal j(true);
  if (!j.open_ok()) return -1;
  j.lines().push_back(line);
  return j.save() ? 0 : -1;
}

// A command that makes its changes one after another and goes on after one that fails: ifconfig
// with more than its address (its netmask, hardware address, MTU, queue length, up or down each
// another request to the kernel). Failed, it may have set its address all the same.
bool several_changes(const Words &argv) { return base_name(argv[0]) == "ifconfig" && argv.size() > 3; }

// The prefix length of a note's address ("A/24", "A/255.255.255.0", or none: -1); -2 when it is
// none of these.
int prefix_of(const std::string &text, int family) {
  if (text.empty()) return -1;
  in_addr mask{};
  if (family == AF_INET && inet_pton(AF_INET, text.c_str(), &mask) == 1) {
    const uint32_t m = ntohl(mask.s_addr);
    const int len = __builtin_popcount(m);
    return len == 32 || (m << len) == 0 ? len : -2;  // its ones first, then its zeros only
  }
  int len = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), len);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && len >= 0 && len <= (family == AF_INET ? 32 : 128)
             ? len
             : -2;
}

// After a command of several changes failed: the note of its address ("ip [-6] addr del A[/P] dev
// IF") stays while the address is seen on its interface, with the prefix it has there (the
// netmask the command gives may be one it could not set), and goes when the address is not there
// or its interface is gone. When the interface's addresses cannot be told, the note stays: a note
// of an address not made costs the undo one answer that it is gone, a lost one leaves the address.
void note_what_is_seen(const Words &inverse) {
  const std::string line = line_of(inverse);
  const size_t del = find_word(inverse, 1, {"del"});
  const size_t dev = find_word(inverse, 1, {"dev"});
  if (del == std::string::npos || dev == std::string::npos || del + 1 >= inverse.size() || dev + 1 >= inverse.size()) {
    return;
  }
  const std::string &addr = inverse[del + 1];
  const size_t slash = addr.find('/');
  const std::string host = addr.substr(0, slash);
  const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  uint8_t want[16] = {};
  if (inet_pton(family, host.c_str(), want) != 1) return;
  const int noted_prefix = prefix_of(slash == std::string::npos ? "" : addr.substr(slash + 1), family);
  constexpr unsigned MAX = 64;
  NETSYS_ADDR_TYPE seen[MAX];
  const int n = netsys_netlink_addrs(inverse[dev + 1].c_str(), family, seen, MAX);
  if (n < 0 && errno != ENODEV) return;
  const size_t len = family == AF_INET ? 4 : 16;
  for (int i = 0; i < std::min(n, static_cast<int>(MAX)); ++i) {
    if (memcmp(seen[i].abAddr, want, len) != 0) continue;
    if (seen[i].bPrefixLen == noted_prefix) return;
    Words now = inverse;
    now[del + 1] = host + "/" + std::to_string(seen[i].bPrefixLen);
    Journal j(false);
    if (j.open_ok() && j.take_out(line)) {
      j.lines().push_back(line_of(now));
      j.save();
    }
    return;
  }
  if (n > static_cast<int>(MAX)) return;  // not all of them told
  take_out_line(line);
}

// The identity of the mount of a target as its note's words hold it.
std::string mount_line(const char *target, const MountId &under) { return line_of({MOUNT, target, mount_text(under)}); }

}  // namespace

int note_before_run(const char *const argv[]) {
  const Words inverse = inverse_of(words_of_argv(argv));
  if (inverse.empty()) return 0;
  return note_line(line_of(inverse)) == 0 ? 1 : -1;
}

void note_after_run(const char *const argv[], bool succeeded, bool noted_before) {
  const Words a = words_of_argv(argv);
  // A change the run did not make loses the note made for it. A command that takes a change back is
  // never itself one that makes a change, so only a command without an inverse can be a note.
  const Words inverse = inverse_of(a);
  if (!succeeded && noted_before) {
    if (several_changes(a)) {
      note_what_is_seen(inverse);
    } else {
      take_out_line(line_of(inverse));
    }
  } else if (succeeded && inverse.empty() && usable(a)) {
    take_out_line(line_of(a));
  }
}

int note_write(const char *path) {
  // A setting's value is a line; one that fills this buffer is no setting of the network stack.
  char value[4096];
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;  // no value to keep: the write finds out for itself whether it can be made
  ssize_t n;
  while ((n = read(fd, value, sizeof value)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (n <= 0) return 0;
  std::string v(value, static_cast<size_t>(n));
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  if (v.empty()) return 0;
  const Words note = {WRITE, path, v};
  if (static_cast<size_t>(n) == sizeof value || !usable(note)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: the value of %s cannot be noted", path);
    errno = EINVAL;
    return -1;
  }
  Journal j(true);
  if (!j.open_ok()) return -1;
  const std::string key = line_of({WRITE, path}) + SEP;
  for (const std::string &l : j.lines()) {
    if (l.rfind(key, 0) == 0) return 0;  // the value before the first write is kept
  }
  j.lines().push_back(line_of(note));
  return j.save() ? 0 : -1;
}

bool same_mount(const MountId &a, const MountId &b) {
  return a.id == b.id && a.dev == b.dev && (a.unique == 0 || b.unique == 0 || a.unique == b.unique);
}

bool mount_id_in_fdinfo(const std::string &text, uint64_t *id) {
  static const std::string key = "mnt_id:";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, key.size(), key) == 0) {
      size_t at = start + key.size();
      while (at < end && (text[at] == '\t' || text[at] == ' ')) ++at;
      uint64_t v = 0;
      const auto r = std::from_chars(text.data() + at, text.data() + end, v);
      if (r.ec != std::errc() || r.ptr == text.data() + at) return false;
      *id = v;
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool mount_id_of_fd(int fd, MountId *out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char buf[1024];
  ssize_t n;
  while ((n = read(info, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  close(info);
  MountId m;
  if (n <= 0 || !mount_id_in_fdinfo(std::string(buf, static_cast<size_t>(n)), &m.id)) {
    errno = ENOTSUP;
    return false;
  }
  m.dev = static_cast<uint64_t>(st.st_dev);
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
    m.unique = sx.stx_mnt_id;
  }
  *out = m;
  return true;
}

std::string mount_text(const MountId &m) {
  return std::to_string(m.id) + "." + std::to_string(m.unique) + "." + std::to_string(m.dev);
}

bool mount_of_text(const std::string &text, MountId *out) {
  uint64_t v[3] = {};
  const char *p = text.data();
  const char *const end = p + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && (p == end || *p++ != '.')) return false;
    // Digits only, as mount_text writes them: no sign, no leading zero.
    if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) return false;
    const auto r = std::from_chars(p, end, v[i]);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
  }
  if (p != end) return false;
  *out = MountId{v[0], v[1], v[2]};
  return true;
}

int note_mount(const char *target, const MountId &under) {
  if (!mount_target(target) || !usable({MOUNT, target})) {
    errno = EINVAL;
    return -1;
  }
  return note_line(mount_line(target, under));
}

int note_mount_made(const char *target, const MountId &under, const MountId &made) {
  Journal j(false);
  if (!j.open_ok() || !j.take_out(mount_line(target, under))) {
    if (errno == 0) errno = ENOENT;  // the note went meanwhile
    return -1;
  }
  j.lines().push_back(line_of({MOUNT, target, mount_text(under), mount_text(made)}));
  return j.save() ? 0 : -1;
}

void note_mount_failed(const char *target, const MountId &under) { take_out_line(mount_line(target, under)); }

void note_unmount(const char *target, const MountId &gone) {
  Journal j(false);
  if (!j.open_ok()) return;
  const std::string made = mount_text(gone);
  for (auto l = j.lines().rbegin(); l != j.lines().rend(); ++l) {
    const Words w = words_of(*l);
    if (w.size() == 4 && w[0] == MOUNT && w[1] == target && w[3] == made) {
      j.lines().erase(std::next(l).base());
      j.save();
      return;
    }
  }
}

namespace {

std::vector<Note> notes_of_lines(const std::vector<std::string> &lines) {
  std::vector<Note> notes;
  size_t dropped = 0;
  for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
    Note n;
    if (note_of(*l, &n)) {
      notes.push_back(std::move(n));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: %zu lines of the journal are no notes of the network seam: left out",
                 dropped);
  }
  return notes;
}

}  // namespace

std::vector<Note> notes_of(const std::string &journal) { return notes_of_lines(lines_of(journal)); }

std::vector<Note> read_all(bool *read) {
  Journal j(false);
  if (read != nullptr) *read = j.open_ok() || errno == 0;
  return j.open_ok() ? notes_of_lines(j.lines()) : std::vector<Note>{};
}

void forget(const std::vector<Note> &notes) {
  Journal j(false);
  if (!j.open_ok()) return;
  // Each line to go, as many times as it is given, looked up by its text: a journal may hold
  // thousands of notes.
  std::unordered_map<std::string, size_t> gone;
  for (const Note &n : notes) ++gone[line_of_note(n)];
  std::vector<std::string> kept;
  for (const std::string &l : j.lines()) {
    const auto at = gone.find(l);
    Note n;
    if (at != gone.end() && at->second > 0) {
      --at->second;
    } else if (note_of(l, &n)) {
      kept.push_back(l);
    }
  }
  if (kept.size() == j.lines().size()) return;
  j.lines() = std::move(kept);
  j.save();
}

std::string text_of(const Note &n) {
  if (n.write && n.words.size() == 2) return "echo " + n.words[1] + " > " + n.words[0];
  if (n.mount && !n.words.empty()) return "mount on " + n.words[0];
  std::vector<const char *> argv;
  for (const std::string &w : n.words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  std::string line(command_line_of(argv.data(), nullptr, 0) + 1, '\0');
  line.resize(command_line_of(argv.data(), line.data(), line.size()));
  return line;
}

namespace {

// What the network programs answer (with LC_ALL=C) when the change a step takes back is gone
// already: its interface went (and with it its addresses, routes, neighbours, queueing
// disciplines), or the address, route, rule, entry, device, firewall rule or chain itself. Such a
// step counts as done. The texts of iproute2 with and without the kernel's own error messages,
// and of the firewall tools of both backends.
struct GoneAnswer {
  const char *program;
  const char *text;
};
constexpr GoneAnswer GONE_ANSWERS[] = {
    {"ip", "Cannot find device"},              // the interface named by dev
    {"ip", "No such device"},                  // ENODEV: tunnel del
    {"ip", "Address not found"},               // IPv4 address
    {"ip", "address not found"},               // IPv6 address
    {"ip", "Cannot assign requested address"}, // EADDRNOTAVAIL: an address, kernels without messages
    {"ip", "No such process"},                 // ESRCH: a route
    {"ip", "FIB table does not exist"},        // a route of a table that has none left
    {"ip", "No such file or directory"},       // ENOENT: a rule, a neighbour entry
    {"tc", "Cannot find device"},
    {"tc", "Cannot find specified qdisc"},
    {"tc", "Cannot delete qdisc with handle of zero"},  // the root is the kernel's default again
    {"tc", "Invalid handle"},                  // the ingress is the kernel's default again
    {"tc", "No such file or directory"},       // ENOENT: the same, kernels without messages
    {"iptables", "Bad rule (does a matching rule exist in that chain?)"},
    {"iptables", "No chain/target/match by that name"},
    {"ip6tables", "Bad rule (does a matching rule exist in that chain?)"},
    {"ip6tables", "No chain/target/match by that name"},
    {"ebtables", "Bad rule (does a matching rule exist in that chain?)"},
    {"ebtables", "No chain/target/match by that name"},
    {"arp", "No ARP entry for"},               // on its standard output
    {"arp", "No such device"},
    {"vconfig", "No such device"},
    {"vconfig", "Cannot find device"},
};

bool change_gone(const std::string &program, const std::string &err) {
  for (const GoneAnswer &a : GONE_ANSWERS) {
    if (program == a.program && err.find(a.text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Outcome left(std::string why, bool stop) { return Outcome{false, stop, std::move(why)}; }

namespace {

// A bound as the log tells it: whole seconds, or milliseconds.
std::string bound_text(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

// A step that did not exit: why it is left (true), or false when it exited.
bool did_not_exit(const OUTSIDE_STEP_TYPE &s, Outcome *o) {
  switch (s.eEnd) {
    case STEP_NOT_STARTED:
      *o = left(s.iError == ENOENT ? std::string("its program was not found")
                                   : std::string("not started: ") + strerror(s.iError));
      return true;
    case STEP_TIMED_OUT:
      *o = left("killed at its time bound of " + bound_text(netsys_undo_bound_ms(NETSYS_UNDO_STEP_BOUND_MS)), true);
      return true;
    case STEP_SIGNALLED: {
      const int sig = WTERMSIG(s.iStatus);
      *o = left("ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")");
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Outcome call_outcome(const OUTSIDE_STEP_TYPE &s) {
  Outcome o;
  if (did_not_exit(s, &o)) return o;
  if (s.iStatus == 0) return Outcome{true};
  return left(s.output.empty() ? "failed with status " + std::to_string(WEXITSTATUS(s.iStatus)) : s.output);
}

Outcome step_outcome(const Words &argv, const OUTSIDE_STEP_TYPE &s, bool batch) {
  if (argv.empty()) return left("no program");
  Outcome o;
  if (did_not_exit(s, &o)) return o;
  if (s.iStatus == 0) return Outcome{true};
  const std::string first = s.output.substr(0, s.output.find('\n'));
  if (WEXITSTATUS(s.iStatus) == 4 && s.output.find("xtables lock") != std::string::npos) {
    return left("the xtables lock is held by another program", true);
  }
  // A batch's answer may tell of one line's change gone, which says nothing of the others: only
  // the batch's whole success counts it done.
  if (!batch && change_gone(base_name(argv[0]), s.output)) return Outcome{true};
  const std::string code = std::to_string(WEXITSTATUS(s.iStatus));
  return left("failed with exit status " + code + (first.empty() ? "" : ": " + first));
}

namespace {

// The number a whole line of ip's own form names ("Command failed -:N", N "%d" of a line number:
// digits, no sign, no leading zero): true for such a line, with *n its number, or 0 when it is too
// large for one.
bool names_line(const std::string &text, size_t from, size_t end, uint64_t *n) {
  static constexpr std::string_view kFailed = "Command failed -:";
  const std::string_view line(text.data() + from, end - from);
  if (line.size() <= kFailed.size() || line.substr(0, kFailed.size()) != kFailed) return false;
  const std::string_view number = line.substr(kFailed.size());
  if (number[0] == '0' || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *n = 0;
  const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), *n);
  if (error != std::errc() || stop != number.data() + number.size()) *n = 0;
  return true;
}

// A line of a batch that ip named: ran and failed, judged by its own segment of the answer as a
// single step's answer is: its change gone already, done; else left with ip's last message.
Outcome named_outcome(const std::string &segment) {
  if (change_gone("ip", segment)) return Outcome{true};
  std::string last;  // ip's last message line before its line's failure
  for (size_t at = 0; at < segment.size();) {
    const size_t end = std::min(segment.find('\n', at), segment.size());
    if (end > at) last = segment.substr(at, end - at);
    at = end + 1;
  }
  return left(last.empty() ? "failed" : "failed: " + last);
}

}  // namespace

BatchReading ip_batch_reading(const OUTSIDE_STEP_TYPE &s, size_t notes) {
  BatchReading r;
  r.notes.resize(notes);
  if (s.eEnd == STEP_NOT_STARTED) {
    // Nothing ran: each note on its own, as any single step (which tells why it cannot run).
    for (BatchNote &n : r.notes) n.fate = BatchFate::kAlone;
    return r;
  }
  Outcome killed;
  if (did_not_exit(s, &killed) && killed.stop) {
    // At its time bound: what hangs would hang the group's next batch the same.
    r.stop = true;
    r.why = killed.why;
  }
  const std::string not_ips = "not known whether it ran: its batch's answer is not ip's";
  // The markers reached (m) in ip's order: marker m+1 (line 2m+2), or note m+1 (line 2m+1) first.
  size_t m = 0;
  bool next_named = false;  // note m+1 named, its outcome in next
  Outcome next;
  bool ip_form = true;
  size_t segment = 0;  // where the text of the next line named starts
  for (size_t at = 0; at < s.output.size();) {
    const size_t end = s.output.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short names none ("-:3" may be "-:30")
    uint64_t n = 0;
    const bool named = names_line(s.output, at, end, &n);
    const size_t line = at;
    at = end + 1;
    if (!named) continue;
    const std::string text = s.output.substr(segment, line - segment);
    segment = at;
    if (m < notes && !next_named && n == 2 * m + 1) {
      next_named = true;
      next = named_outcome(text);
    } else if (m < notes && n == 2 * m + 2) {
      r.notes[m] = BatchNote{BatchFate::kJudged, next_named ? next : Outcome{true}};
      ++m;
      next_named = false;
    } else {
      // No answer of ip's from here on; a note it names as well (out of order) may have failed:
      // none of them counts done.
      ip_form = false;
      for (size_t from = line; from < s.output.size();) {
        const size_t to = s.output.find('\n', from);
        if (to == std::string::npos) break;
        if (names_line(s.output, from, to, &n) && n % 2 == 1 && n / 2 < m) {
          r.notes[n / 2] = BatchNote{BatchFate::kJudged, left(not_ips)};
        }
        from = to + 1;
      }
      break;
    }
  }
  if (m == notes) return r;
  if (next_named) r.notes[m] = BatchNote{BatchFate::kJudged, next};
  const size_t unknown_from = m + (next_named ? 1 : 0);  // the first note whose fate is not told
  const bool ended = s.eEnd == STEP_EXITED || s.eEnd == STEP_TIMED_OUT || s.eEnd == STEP_SIGNALLED;
  if (!ip_form || s.boOutputCut || !ended) {
    // What ip did after the last line its answer shows is not told: any later note may have run.
    const std::string why = !ip_form        ? not_ips
                            : s.boOutputCut ? "not known whether it ran: its batch's answer was cut short"
                                            : "not known whether it ran: its batch did not end";
    for (size_t i = unknown_from; i < notes; ++i) r.notes[i] = BatchNote{BatchFate::kJudged, left(why)};
    return r;
  }
  if (s.eEnd == STEP_EXITED) {
    // ip ended at note m+1 unnamed, before its change: on its own, its answer tells why.
    if (!next_named) r.notes[m].fate = BatchFate::kAlone;
    return r;
  }
  if (!next_named) {
    r.notes[m] = BatchNote{BatchFate::kJudged, left("not known whether it ran: its batch was " + killed.why)};
  }
  return r;
}

namespace {

// A command's line in an ip batch: its words from `from` on, one blank between them; "" when ip's
// batch reader would read them otherwise than as these words (it splits at blanks, reads a word that
// begins with a quote up to the next, drops what follows a '#', joins a line that ends with a
// backslash to the next), or there are none.
std::string batch_line(const Words &w, size_t from) {
  std::string line;
  for (size_t i = from; i < w.size(); ++i) {
    if (w[i].empty() || w[i].find_first_of(" \t\r\n\v\f'\"#\\") != std::string::npos) return "";
    line += (i == from ? "" : " ") + w[i];
  }
  return line;
}

}  // namespace

std::vector<Group> groups_of(const std::vector<Note> &notes) {
  std::vector<Group> groups;
  std::vector<std::string> keys;
  auto group = [&](const std::string &key) -> Group & {
    const auto at = std::find(keys.begin(), keys.end(), key);
    if (at != keys.end()) return groups[static_cast<size_t>(at - keys.begin())];
    keys.push_back(key);
    groups.emplace_back();
    return groups.back();
  };
  for (size_t k = 0; k < notes.size(); ++k) {
    const Note &n = notes[k];
    if (n.write || n.mount || n.words.empty()) continue;
    const Words &w = n.words;
    const std::string prog = base_name(w[0]);
    if (prog == "ip") {
      size_t o = 1;
      while (o < w.size() && w[o].size() > 1 && w[o][0] == '-') ++o;
      const Words head(w.begin(), w.begin() + static_cast<long>(o));
      Group &g = group("ip " + line_of(head));
      if (g.batch.empty()) {
        g.batch = head;
        g.batch.insert(g.batch.end(), {"-force", "-batch", "-"});
      }
      g.each.push_back(w);
      g.notes.push_back(k);
      g.lines.push_back(batch_line(w, o));
      continue;
    }
    if (prog == "iptables" || prog == "ip6tables") {
      const size_t t = find_word(w, 1, {"-t", "--table"});
      const std::string table = t != std::string::npos && t + 1 < w.size() ? w[t + 1] : "filter";
      Group &g = group(w[0] + " " + table);
      if (g.batch.empty()) g.batch = {w[0] + "-restore", "--noflush"};
      std::string line;
      for (size_t i = 1; i < w.size(); ++i) {
        if (i == t || i == t + 1) continue;
        line += (line.empty() ? "" : " ") + w[i];
      }
      g.input += line + "\n";
      g.each.push_back(w);
      g.notes.push_back(k);
      continue;
    }
    Group &g = group(prog);
    g.each.push_back(w);
    g.notes.push_back(k);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (base_name(groups[i].batch.empty() ? "" : groups[i].batch[0]).find("-restore") != std::string::npos) {
      const std::string table = keys[i].substr(keys[i].rfind(' ') + 1);
      groups[i].input = "*" + table + "\n" + groups[i].input + "COMMIT\n";
    }
  }
  return groups;
}

}  // namespace netsys_undo
