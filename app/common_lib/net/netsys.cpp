#include "common_lib/net/netsys.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/command_log.h"
#include "common_lib/net/netsys_netlink.h"
#include "common_lib/net/netsys_undo.h"
#include "common_lib/outside_program.h"
#include "base/root_path.h"
#include "common_lib/platform/mount_port.h"
#include "common_lib/platform/netsys_port.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a command format, each still a format of its own. A conversion ("%-5d", "%02x",
// "%%", even "% d" with its blank) is kept whole.
std::vector<std::string> format_words(const char *format) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p == '%') {
      cur += *p++;
      while (*p != '\0' && strchr("diouxXeEfFgGaAcspn%", *p) == nullptr) cur += *p++;
      if (*p == '\0') break;
      cur += *p;
    } else if (is_blank(*p)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool vformat(std::string *out, const char *format, va_list ap) {
  va_list a;
  va_copy(a, ap);
  const int n = vsnprintf(nullptr, 0, format, a);
  va_end(a);
  if (n < 0) return false;
  out->assign(static_cast<size_t>(n) + 1, '\0');
  va_copy(a, ap);
  vsnprintf(out->data(), out->size(), format, a);
  va_end(a);
  out->resize(static_cast<size_t>(n));
  return true;
}

// Formats the command format word by word: the formatted text of words 1..k, joined by one space,
// extends that of words 1..k-1 by a space and word k, so each word's text is read off the growing
// prefix without ever splitting a value. Empty words are left out. False when formatting failed.
bool append_words(std::vector<std::string> *words, const char *format, va_list ap) {
  const std::vector<std::string> parts = format_words(format);
  std::string prefix_format;
  size_t done = 0;  // length of the formatted prefix so far, with its separating space
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) prefix_format += ' ';
    prefix_format += parts[k];
    std::string text;
    if (!vformat(&text, prefix_format.c_str(), ap) || text.size() < done) return false;
    std::string word = text.substr(done);
    done = text.size() + 1;
    if (!word.empty()) words->push_back(std::move(word));
  }
  return true;
}

// ---- the platform's implementation ----

// The log line of a refused change names the command.
bool refused(const char *const argv[]) {
  const char *why = netsys_port_refusal();
  if (why == nullptr) return false;
  char line[256];
  command_line_of(argv, line, sizeof line);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: not run: %s (%s)", line, why);
  errno = EPERM;
  return true;
}

// While the journal's notes are run, nothing is noted.
bool g_undoing = false;

int platform_run(const char *const argv[], unsigned flags, std::string *out) {
  if (refused(argv)) return -1;
  // Noted before it is made: a process ended between the run and a later note would leave a change
  // nothing takes back; a note of a change that was never made costs the undo one failed command.
  const bool noted = !g_undoing && netsys_undo::note_before_run(argv);
  const OUTSIDE_PROGRAM_IO_TYPE io{nullptr, false, (flags & NETSYS_QUIET) != 0};
  const int r = out != nullptr ? outside_program_run_output(argv, io, out) : outside_program_run_io(argv, io);
  if (!g_undoing) netsys_undo::note_after_run(argv, r == 0, noted);
  return r;
}

int platform_write(const char *path, const char *value) {
  const char *const echo[] = {"echo", value, ">", path, nullptr};
  if (refused(echo)) return -1;
  command_log_argv(echo);
  int served = 0;
  if (netsys_port_write_served(path, value, &served)) return served;
  if (!g_undoing) netsys_undo::note_write(path);
  const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  const std::string text = std::string(value) + "\n";
  const ssize_t w = write(fd, text.data(), text.size());
  const int e = errno;
  close(fd);
  if (w != static_cast<ssize_t>(text.size())) {
    errno = w < 0 ? e : EIO;
    return -1;
  }
  return 0;
}

const NETSYS_OPS_TYPE PLATFORM_OPS = {platform_run, platform_write, netsys_netlink_link, netsys_netlink_addrs};
const NETSYS_OPS_TYPE *g_ops = &PLATFORM_OPS;

// Settings of the network stack only, reached without a detour.
bool setting_path_allowed(const std::string &path) {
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

bool name_usable(const char *name) {
  if (name != nullptr && name[0] != '\0' && strnlen(name, IFNAMSIZ) < IFNAMSIZ) return true;
  errno = ENODEV;
  return false;
}

}  // namespace

// ---- changes ----

int netsys_run(const char *const argv[], unsigned flags) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return g_ops->fpRun(argv, flags, nullptr);
}

NetsysArgv &NetsysArgv::words(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vwords(format, ap);
  va_end(ap);
  return *this;
}

NetsysArgv &NetsysArgv::vwords(const char *format, va_list ap) {
  if (!append_words(&words_, format, ap)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: command <%s> could not be formatted", format);
    failed_ = true;
  }
  return *this;
}

NetsysArgv &NetsysArgv::word(const char *text) {
  words_.emplace_back(text != nullptr ? text : "");
  return *this;
}

const char *const *NetsysArgv::argv() {
  ptrs_.clear();
  for (const auto &w : words_) ptrs_.push_back(w.c_str());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

int NetsysArgv::run(unsigned flags) {
  if (failed_ || words_.empty()) {
    errno = EINVAL;
    return -1;
  }
  return netsys_run(argv(), flags);
}

namespace {

int vcmd(unsigned flags, const char *format, va_list ap) {
  NetsysArgv a;
  return a.vwords(format, ap).run(flags);
}

}  // namespace

int netsys_cmd(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = vcmd(0, format, ap);
  va_end(ap);
  return r;
}

int netsys_cmd_quiet(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = vcmd(NETSYS_QUIET, format, ap);
  va_end(ap);
  return r;
}

int netsys_write(const char *value, const char *path_format, ...) {
  std::string path;
  va_list ap;
  va_start(ap, path_format);
  const bool formatted = vformat(&path, path_format, ap);
  va_end(ap);
  if (value == nullptr || !formatted || !setting_path_allowed(path)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: write to <%s> refused: not a setting of the network stack",
                 path.c_str());
    errno = EINVAL;
    return -1;
  }
  return g_ops->fpWrite(path.c_str(), value);
}

namespace {

int run_words(const std::vector<std::string> &words, const char *stdin_path) {
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  if (stdin_path == nullptr) return g_ops->fpRun(argv.data(), NETSYS_QUIET, nullptr);
  if (refused(argv.data())) return -1;
  return outside_program_run_io(argv.data(), OUTSIDE_PROGRAM_IO_TYPE{stdin_path, true, true});
}

// One group of notes: its batch with its input in a file, or its commands one by one.
void run_group(const netsys_undo::Group &g, unsigned index) {
  if (!g.batch.empty()) {
    const std::string input = root_path("/var/run/netsys.undo." + std::to_string(index));
    const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = fd >= 0 && write(fd, g.input.data(), g.input.size()) == static_cast<ssize_t>(g.input.size());
    if (fd >= 0) close(fd);
    const bool done = written && run_words(g.batch, input.c_str()) == 0;
    unlink(input.c_str());
    if (done) return;
  }
  for (const std::vector<std::string> &c : g.each) run_words(c, nullptr);
}

}  // namespace

int netsys_mount(const char *source, const char *target, const char *fstype, unsigned long flags) {
  if (!netsys_undo::mount_target(target)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: mount on <%s> refused: not a folder of the root", target != nullptr ? target : "");
    errno = EINVAL;
    return -1;
  }
  // Noted before it is made: a process ended between the mount and its note would leave a mount
  // nothing takes off; a note of a mount that was never made costs the undo one refused detach.
  const bool noted = netsys_undo::note_mount(target);
  if (mount_port_mount(source, target, fstype, flags) != 0) {
    const int saved = errno;
    if (noted) netsys_undo::note_unmount(target);
    errno = saved;
    return -1;
  }
  return 0;
}

int netsys_umount(const char *target) {
  if (mount_port_umount(target) != 0) return -1;
  netsys_undo::note_unmount(target);
  return 0;
}

NETSYS_UNDONE_TYPE netsys_undo_all() {
  NETSYS_UNDONE_TYPE done{};
  // The notes stay in the journal until their undo has ended: an undo cut off (its process killed)
  // is taken up again, whole, by whoever comes next; a command whose change is gone already fails
  // and stops nothing, a setting is written its old value again.
  const std::vector<netsys_undo::Note> notes = netsys_undo::read_all();
  std::vector<netsys_undo::Note> rest;
  for (const netsys_undo::Note &n : notes) {
    if (!n.mount) {
      rest.push_back(n);
      continue;
    }
    if (mount_port_detach(n.words[0].c_str()) != 0 && errno != EINVAL && errno != ENOENT) {
      error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: %s not taken off: %s", n.words[0].c_str(), strerror(errno));
    }
    // Each mount's note goes as soon as it is off, unlike the others: a second detach of the target
    // would take off what lies beneath it.
    netsys_undo::forget({n});
    ++done.dwMounts;
  }
  g_undoing = true;
  // The groups side by side, each in a process of its own: the end of the application waits for
  // the slowest group only.
  const std::vector<netsys_undo::Group> groups = netsys_undo::groups_of(rest);
  std::vector<pid_t> runs;
  for (unsigned i = 0; i < groups.size(); ++i) {
    fflush(nullptr);
    const pid_t pid = groups.size() > 1 ? fork() : -1;
    if (pid == 0) {
      run_group(groups[i], i);
      _exit(0);
    }
    if (pid > 0) {
      runs.push_back(pid);
    } else {
      run_group(groups[i], i);
    }
  }
  for (pid_t pid : runs) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (const netsys_undo::Note &n : rest) {
    if (!n.write) {
      ++done.dwChanges;
    } else if (n.words.size() == 2 && setting_path_allowed(n.words[0])) {
      g_ops->fpWrite(n.words[0].c_str(), n.words[1].c_str());
      ++done.dwSettings;
    }
  }
  g_undoing = false;
  netsys_undo::forget(rest);
  return done;
}

// ---- questions ----

int netsys_link_get(const char *name, NETSYS_LINK_TYPE *out) {
  if (!name_usable(name)) return -1;
  NETSYS_LINK_TYPE l{};
  if (g_ops->fpLink(name, &l) != 0) return -1;
  if (out != nullptr) *out = l;
  return 0;
}

bool netsys_link_exists(const char *name) { return netsys_link_get(name, nullptr) == 0; }

bool netsys_link_listed(const char *name) {
  NETSYS_LINK_TYPE l{};
  return netsys_link_get(name, &l) == 0 && (l.dwFlags & IFF_UP) != 0;
}

int netsys_addr_list(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max) {
  if (!name_usable(name)) return -1;
  return g_ops->fpAddrs(name, family, out, out != nullptr ? max : 0);
}

bool netsys_route_listed(const char *table, const char *text_format, ...) {
  std::string text;
  va_list ap;
  va_start(ap, text_format);
  const bool formatted = vformat(&text, text_format, ap);
  va_end(ap);
  if (!formatted) return false;
  const char *const main_argv[] = {"ip", "route", nullptr};
  const char *const table_argv[] = {"ip", "route", "list", "table", table, nullptr};
  std::string listing;
  g_ops->fpRun(table != nullptr ? table_argv : main_argv, 0, &listing);
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (listing.substr(start, end - start).find(text) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

void netsys_use(const NETSYS_OPS_TYPE *ops) { g_ops = ops != nullptr ? ops : &PLATFORM_OPS; }
