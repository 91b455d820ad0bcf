#include "common_lib/net/netsys_undo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"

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

// The journal, open and locked for the time of one change of it.
class Journal {
 public:
  // create: made when there is none (to note a change); else none is nothing to read.
  explicit Journal(bool create) {
    const std::string path = root_path(JOURNAL);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd_ < 0 && !create && errno == ENOENT) return;
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
      error_report(ERR_SYSLOG | ERR_STDERR, 1, "netsys: the journal of the network changes %s", path.c_str());
      close_fd();
      return;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line cut short is no note
      if (end > start) lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  ~Journal() { close_fd(); }
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  bool open_ok() const { return fd_ >= 0; }
  std::vector<std::string> &lines() { return lines_; }
  void save() {
    std::string text;
    for (const std::string &l : lines_) text += l + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      error_report(ERR_SYSLOG | ERR_STDERR, 1, "netsys: the journal of the network changes not written");
    }
  }
  void remove() { unlink(root_path(JOURNAL).c_str()); }

 private:
  void close_fd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::vector<std::string> lines_;
};

}  // namespace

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

void note_run(const char *const argv[]) {
  Words a;
  for (size_t i = 0; argv[i] != nullptr; ++i) a.emplace_back(argv[i]);
  const Words inverse = inverse_of(a);
  const std::string own = usable(a) ? line_of(a) : std::string();
  const std::string back = inverse.empty() ? std::string() : line_of(inverse);
  Journal j(true);
  if (!j.open_ok()) return;
  std::vector<std::string> &lines = j.lines();
  bool changed = false;
  // The command takes a noted change back itself.
  const auto taken = std::find(lines.begin(), lines.end(), own);
  if (!own.empty() && taken != lines.end()) {
    lines.erase(taken);
    changed = true;
  }
  if (!back.empty() && std::find(lines.begin(), lines.end(), back) == lines.end()) {
    lines.push_back(back);
    changed = true;
  }
  if (changed) j.save();
}

void note_write(const char *path) {
  char value[64] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const ssize_t n = read(fd, value, sizeof value - 1);
  close(fd);
  if (n <= 0) return;
  std::string v(value, static_cast<size_t>(n));
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  const Words note = {WRITE, path, v};
  if (!usable(note)) return;
  Journal j(true);
  if (!j.open_ok()) return;
  const std::string key = line_of({WRITE, path}) + SEP;
  for (const std::string &l : j.lines()) {
    if (l.rfind(key, 0) == 0) return;  // the value before the first write is kept
  }
  j.lines().push_back(line_of(note));
  j.save();
}

namespace {

// A mount's note added (on) or taken out; true when the journal changed.
bool mount_note(const char *target, bool on) {
  const Words note = {MOUNT, target};
  if (!usable(note)) return false;
  Journal j(on);
  if (!j.open_ok()) return false;
  const std::string line = line_of(note);
  const auto at = std::find(j.lines().begin(), j.lines().end(), line);
  if (on == (at != j.lines().end())) return false;
  if (on) {
    j.lines().push_back(line);
  } else {
    j.lines().erase(at);
  }
  j.save();
  return true;
}

}  // namespace

bool note_mount(const char *target) { return mount_note(target, true); }
void note_unmount(const char *target) { mount_note(target, false); }

std::vector<Note> take_all() {
  std::vector<Note> notes;
  Journal j(false);
  if (!j.open_ok()) return notes;
  for (auto l = j.lines().rbegin(); l != j.lines().rend(); ++l) {
    Words w = words_of(*l);
    Note n;
    if (w.size() == 3 && w[0] == WRITE) {
      n.write = true;
      n.words = {w[1], w[2]};
    } else if (w.size() == 2 && w[0] == MOUNT) {
      n.mount = true;
      n.words = {w[1]};
    } else {
      n.words = std::move(w);
    }
    notes.push_back(std::move(n));
  }
  j.remove();
  return notes;
}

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
  for (const Note &n : notes) {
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
      std::string line;
      for (size_t i = o; i < w.size(); ++i) line += (i == o ? "" : " ") + w[i];
      g.input += line + "\n";
      g.each.push_back(w);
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
      continue;
    }
    group(prog).each.push_back(w);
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
