#include "common_lib/net/netsys.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "common_lib/platform/clock_port.h"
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

// A change refused because its undo could not be noted: the log line names the command and why.
void not_noted(const char *const argv[]) {
  const int e = errno;
  char line[256];
  command_line_of(argv, line, sizeof line);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: not run: %s (its undo could not be noted: %s)", line, strerror(e));
  errno = e;
}

int platform_run(const char *const argv[], unsigned flags, std::string *out) {
  if (refused(argv)) return -1;
  // Noted before it is made: a process ended between the run and a later note would leave a change
  // nothing takes back; a note of a change that was never made costs the undo one failed command.
  // A change whose note cannot be written is not made.
  const int noted = g_undoing ? 0 : netsys_undo::note_before_run(argv);
  if (noted < 0) {
    not_noted(argv);
    return -1;
  }
  const OUTSIDE_PROGRAM_IO_TYPE io{nullptr, false, (flags & NETSYS_QUIET) != 0};
  const int r = out != nullptr ? outside_program_run_output(argv, io, out) : outside_program_run_io(argv, io);
  // A program ended by a signal (the kernel's OOM killer, a signal to it alone) may have made its
  // change before its end, which proves nothing: its note stays, and a command that takes a noted
  // change back removes none. One that could not be started (-1) or exited is judged by its status.
  const bool signalled = r > 0 && WIFSIGNALED(r);
  if (!g_undoing && !signalled) netsys_undo::note_after_run(argv, r == 0, noted > 0);
  return r;
}

int platform_write(const char *path, const char *value) {
  const char *const echo[] = {"echo", value, ">", path, nullptr};
  if (refused(echo)) return -1;
  if (!g_undoing && netsys_undo::note_write(path) != 0) {
    not_noted(echo);
    return -1;
  }
  command_log_argv(echo);
  int served = 0;
  if (netsys_port_write_served(path, value, &served)) return served;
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
  if (value == nullptr || !formatted || !netsys_undo::setting_path(path)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: write to <%s> refused: not a setting of the network stack",
                 path.c_str());
    errno = EINVAL;
    return -1;
  }
  return g_ops->fpWrite(path.c_str(), value);
}

namespace {

using netsys_undo::MountId;
using netsys_undo::Note;
using Words = std::vector<std::string>;

// How long a firewall step waits for the xtables lock that another program holds ("-w SECONDS"):
// well below the step's bound, so that a lock held too long ends the step with the tool's own
// answer, and the note stays.
constexpr const char *XTABLES_WAIT_S = "5";

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using netsys_undo::Outcome;
using netsys_undo::left;

// A firewall tool waits for the xtables lock, a bounded time.
Words with_lock_wait(Words argv) {
  const std::string prog = base_name(argv[0]);
  if (prog == "iptables" || prog == "ip6tables" || prog == "iptables-restore" || prog == "ip6tables-restore") {
    argv.insert(argv.begin() + 1, {"-w", XTABLES_WAIT_S});
  }
  return argv;
}

// A batch's standard input: a file of the root, named for this process and removed at once (only
// its descriptor stays). -1 when it cannot be made (the commands then run one by one).
int batch_input(const std::string &text) {
  const std::string path = root_path("/var/run/netsys.undo." + std::to_string(getpid()) + ".in");
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  unlink(path.c_str());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done != text.size() || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One group of commands of the undo as it runs: a firewall group's restore first, then one by one
// the commands it did not take back; an ip group's commands as batches with markers, and one by one
// those a batch cannot show (netsys_undo.h: groups_of, ip_batch_reading); any other group's
// commands one by one.
struct GroupRun {
  const netsys_undo::Group *g = nullptr;
  bool restore_tried = false;
  std::vector<size_t> todo;  // the commands of g->each not run yet, in turn
  std::vector<bool> alone;   // for each command of g->each: it runs on its own
  enum class Step : uint8_t { kRestore, kBatch, kSingle } kind = Step::kSingle;
  size_t batched = 0;  // a batch: how many commands of todo's front it holds
  Words step_argv;
  OUTSIDE_STEP_TYPE step;
  bool running = false;
};

// The group's commands not run yet, none of them run now: left, for why.
void leave_group(GroupRun *r, const std::string &why, std::vector<Outcome> *outcomes) {
  for (const size_t c : r->todo) (*outcomes)[r->g->notes[c]] = left(why);
  r->todo.clear();
}

// How many commands from todo's front the next ip batch takes: those that can go in one, at most
// IP_BATCH_NOTES_MAX. A batch of one would tell no more than that command's own step.
size_t batch_size(const GroupRun &r) {
  size_t n = 0;
  while (n < r.todo.size() && n < netsys_undo::IP_BATCH_NOTES_MAX && !r.alone[r.todo[n]]) ++n;
  return n > 1 ? n : 0;
}

// The group's next step started; false when it has none left. A step refused by the seam ends the
// group: so would every other of it.
bool start_group_step(GroupRun *r, std::vector<Outcome> *outcomes) {
  const netsys_undo::Group &g = *r->g;
  if (r->alone.empty()) {
    for (size_t i = 0; i < g.each.size(); ++i) {
      r->todo.push_back(i);
      r->alone.push_back(g.lines.empty() || g.lines[i].empty());
    }
  }
  if (r->todo.empty()) return false;
  int input = -1;
  size_t output_max = OUTSIDE_STEP_OUTPUT_MAX;
  r->kind = GroupRun::Step::kSingle;
  r->batched = !g.lines.empty() ? batch_size(*r) : 0;
  if (r->batched > 0) {
    std::string text;
    for (size_t i = 0; i < r->batched; ++i) {
      text += g.lines[r->todo[i]] + "\n" + netsys_undo::IP_BATCH_MARKER + "\n";
    }
    input = batch_input(text);
    if (input >= 0) {
      r->kind = GroupRun::Step::kBatch;
      output_max += 2 * r->batched * netsys_undo::IP_BATCH_OUTPUT_PER_LINE;
    } else {
      r->alone.assign(r->alone.size(), true);  // the commands then run one by one
    }
  } else if (!r->restore_tried && !g.batch.empty() && g.lines.empty()) {
    r->restore_tried = true;
    input = batch_input(g.input);
    if (input >= 0) r->kind = GroupRun::Step::kRestore;
  }
  r->step_argv = with_lock_wait(r->kind == GroupRun::Step::kSingle ? g.each[r->todo.front()] : g.batch);
  std::vector<const char *> argv;
  for (const std::string &w : r->step_argv) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  if (refused(argv.data())) {
    if (input >= 0) close(input);
    leave_group(r, "refused by the network seam", outcomes);
    return false;
  }
  outside_step_start(argv.data(), input, netsys_undo_bound_ms(NETSYS_UNDO_STEP_BOUND_MS), &r->step, output_max);
  if (input >= 0) close(input);
  r->running = true;
  return true;
}

// The group's step has ended: its notes' outcomes. A restore (all or nothing) takes back every
// command of its group when it exited with status 0; else each of them runs one by one, judged by
// its own answer. An ip batch's notes fare as its answer shows (ip_batch_reading): each judged is
// done with, the one ip ended at runs next on its own, and those ip never reached go to the next
// batch. After a step that hangs (its time bound) or waits for a lock held elsewhere the group goes
// no further, since each of its other steps would wait the same: its other notes stay for the next
// undo.
void end_group_step(GroupRun *r, std::vector<Outcome> *outcomes) {
  r->running = false;
  const std::string not_run = "not run after a step that did not end: ";
  switch (r->kind) {
    case GroupRun::Step::kRestore: {
      const Outcome o = netsys_undo::step_outcome(r->step_argv, r->step, true);
      if (o.done) {
        for (const size_t c : r->todo) (*outcomes)[r->g->notes[c]] = Outcome{true};
        r->todo.clear();
      } else if (o.stop) {
        leave_group(r, o.why, outcomes);
      }
      return;
    }
    case GroupRun::Step::kBatch: {
      const netsys_undo::BatchReading b = netsys_undo::ip_batch_reading(r->step, r->batched);
      std::vector<size_t> rest;
      for (size_t i = 0; i < r->batched; ++i) {
        const size_t c = r->todo[i];
        switch (b.notes[i].fate) {
          case netsys_undo::BatchFate::kJudged:
            (*outcomes)[r->g->notes[c]] = b.notes[i].outcome;
            break;
          case netsys_undo::BatchFate::kAlone:
            r->alone[c] = true;
            rest.push_back(c);
            break;
          case netsys_undo::BatchFate::kNext:
            rest.push_back(c);
            break;
        }
      }
      rest.insert(rest.end(), r->todo.begin() + static_cast<long>(r->batched), r->todo.end());
      r->todo = std::move(rest);
      if (b.stop) leave_group(r, not_run + b.why, outcomes);
      return;
    }
    case GroupRun::Step::kSingle: {
      const Outcome o = netsys_undo::step_outcome(r->step_argv, r->step);
      (*outcomes)[r->g->notes[r->todo.front()]] = o;
      r->todo.erase(r->todo.begin());
      if (o.stop) leave_group(r, not_run + o.why, outcomes);
      return;
    }
  }
}

// The commands of the notes, their groups side by side (the undo waits for the slowest group
// only), each group's steps in turn.
void run_commands(const std::vector<Note> &notes, std::vector<Outcome> *outcomes) {
  const std::vector<netsys_undo::Group> groups = netsys_undo::groups_of(notes);
  std::vector<GroupRun> runs(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    runs[i].g = &groups[i];
    start_group_step(&runs[i], outcomes);
  }
  for (;;) {
    std::vector<OUTSIDE_STEP_TYPE *> steps;
    for (GroupRun &r : runs) {
      if (r.running) steps.push_back(&r.step);
    }
    if (steps.empty()) return;
    outside_steps_wait(steps.data(), steps.size());
    for (GroupRun &r : runs) {
      if (!r.running || r.step.eEnd == STEP_RUNNING) continue;
      end_group_step(&r, outcomes);
      while (!r.running && start_group_step(&r, outcomes)) {
      }
    }
  }
}

// The mount the path leads to now.
bool mount_of_path(const char *path, MountId *out) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  const bool told = netsys_undo::mount_id_of_fd(fd, out);
  const int e = errno;
  close(fd);
  errno = e;
  return told;
}

// The mount that fd was opened on taken off, whatever is mounted on its target meanwhile: the
// unmount reaches it through the descriptor.
int detach_mount_of_fd(int fd) { return mount_port_detach(("/proc/self/fd/" + std::to_string(fd)).c_str()); }

// A mount's note taken back. Its mount is taken off only while it is the one on top of its target:
// a mount another process made over it stays, and so does the note (the mount under it cannot be
// taken off without the one on it); once the target leads to what it led to before the mount again,
// or the target is gone, nothing of it is left. A note without the mount's identity (its process
// ended between the mount and the note of its identity, or the mount could not be identified) is
// never taken off blindly: a mount on the target may as well be one that another process made in
// that moment. It stays noted, and is done once the target leads to what it led to before again.
Outcome take_off(const Note &n) {
  MountId under;
  MountId made;
  netsys_undo::mount_of_text(n.words[1], &under);
  const bool identified = n.words.size() == 3 && netsys_undo::mount_of_text(n.words[2], &made);
  // A mount point cannot be removed while it is mounted (removed in another mount namespace, its
  // mounts go with it everywhere).
  const int fd = open(n.words[0].c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? Outcome{true} : left(std::string("its target: ") + strerror(errno));
  }
  MountId top;
  Outcome o;
  if (!netsys_undo::mount_id_of_fd(fd, &top)) {
    o = left(std::string("what is mounted on its target cannot be told: ") + strerror(errno));
  } else if (identified && netsys_undo::same_mount(top, made)) {
    o = detach_mount_of_fd(fd) == 0 ? Outcome{true} : left(std::string("not taken off: ") + strerror(errno));
  } else if (netsys_undo::same_mount(top, under)) {
    o = Outcome{true};
  } else if (identified) {
    o = left("another mount lies on it");
  } else {
    o = left("its mount was not identified: not taken off blindly");
  }
  close(fd);
  return o;
}

// A setting's note taken back: its old value written. A setting whose interface is gone went with it.
Outcome write_back(const Note &n) {
  if (g_ops->fpWrite(n.words[0].c_str(), n.words[1].c_str()) == 0 || errno == ENOENT || errno == ENODEV) {
    return Outcome{true};
  }
  return left(std::string("not written: ") + strerror(errno));
}

// A call of the undo for one note, as a call step runs it (outside_call_start): its outcome's
// reason is its output.
struct NoteCall {
  const Note *note;
  Outcome (*take_back)(const Note &);
};

int run_note_call(const void *arg) {
  const auto *c = static_cast<const NoteCall *>(arg);
  const Outcome o = c->take_back(*c->note);
  for (size_t at = 0; !o.done && at < o.why.size();) {
    const ssize_t w = write(STDOUT_FILENO, o.why.data() + at, o.why.size() - at);
    if (w <= 0 && errno != EINTR) break;
    if (w > 0) at += static_cast<size_t>(w);
  }
  return o.done ? 0 : 1;
}

// The notes of one kind taken back one after another, newest first, each as a call step within
// the undo's step bound, since each may block in the kernel for good: the open of a mount's target
// on a file system that does not answer, the write of a setting whose driver does not. After one
// that reached its bound the others are not tried: they would likely wait the same, and the undo
// must end. In-process only for an implementation of the seam that a test installed (its writes
// are its own memory's).
void take_back_each(const std::vector<Note> &notes, bool Note::*kind, Outcome (*take_back)(const Note &),
                    bool in_process, std::vector<Outcome> *outcomes) {
  std::string stopped;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (!(notes[i].*kind)) continue;
    if (!stopped.empty()) {
      (*outcomes)[i] = left("not tried after one that did not end: " + stopped);
      continue;
    }
    if (in_process) {
      (*outcomes)[i] = take_back(notes[i]);
      continue;
    }
    const NoteCall call{&notes[i], take_back};
    OUTSIDE_STEP_TYPE step;
    outside_call_start(run_note_call, &call, netsys_undo_bound_ms(NETSYS_UNDO_STEP_BOUND_MS), &step);
    OUTSIDE_STEP_TYPE *const one[] = {&step};
    while (step.eEnd == STEP_RUNNING) outside_steps_wait(one, 1);
    (*outcomes)[i] = netsys_undo::call_outcome(step);
    if ((*outcomes)[i].stop) stopped = (*outcomes)[i].why;
  }
}

}  // namespace

int netsys_mount(const char *source, const char *target, const char *fstype, unsigned long flags) {
  if (!netsys_undo::mount_target(target)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: mount on <%s> refused: not a folder of the root", target != nullptr ? target : "");
    errno = EINVAL;
    return -1;
  }
  // Noted before it is made, with what the target leads to now: a process ended between the mount
  // and the note of its identity leaves a note that tells whether anything was mounted on the
  // target since; a mount whose note cannot be written is not made.
  MountId under;
  if (!mount_of_path(target, &under)) return -1;  // the mount would fail on it the same
  if (netsys_undo::note_mount(target, under) != 0) {
    const int e = errno;
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: mount on <%s> not made: its undo could not be noted: %s", target,
                 strerror(e));
    errno = e;
    return -1;
  }
  if (mount_port_mount(source, target, fstype, flags) != 0) {
    const int e = errno;
    netsys_undo::note_mount_failed(target, under);
    errno = e;
    return -1;
  }
  // The mount on top of the target right after the mount is this one (another process mounting on
  // the same target in between these two calls aside).
  MountId made;
  const int fd = open(target, O_PATH | O_CLOEXEC);
  if (fd < 0 || !netsys_undo::mount_id_of_fd(fd, &made)) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: the mount on <%s> cannot be identified: %s; its undo leaves it",
                 target, strerror(errno));
    if (fd >= 0) close(fd);
    return 0;
  }
  if (netsys_undo::same_mount(made, under)) {
    netsys_undo::note_mount_failed(target, under);  // nothing new on the target (flags of the mount there)
  } else if (netsys_undo::note_mount_made(target, under, made) != 0) {
    const int e = errno;
    const bool off = detach_mount_of_fd(fd) == 0;
    if (off) netsys_undo::note_mount_failed(target, under);
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: mount on <%s> %s: its identity could not be noted: %s", target,
                 off ? "taken off again" : "not taken off again", strerror(e));
    close(fd);
    errno = e;
    return -1;
  }
  close(fd);
  return 0;
}

int netsys_umount(const char *target) {
  MountId gone;
  const bool known = mount_of_path(target, &gone);
  if (mount_port_umount(target) != 0) return -1;
  if (known) netsys_undo::note_unmount(target, gone);
  return 0;
}

NETSYS_UNDONE_TYPE netsys_undo_all() {
  NETSYS_UNDONE_TYPE done{};
  // The notes stay in the journal until their undo has ended: an undo cut off (its process killed)
  // is taken up again by whoever comes next, and so is every note whose step did not take its
  // change back; a change that is gone already counts as taken back. Mounts first (newest first, so
  // that mounts stacked on one target come off from the top), then the commands, then the settings.
  bool read = true;
  const std::vector<Note> notes = netsys_undo::read_all(&read);
  if (!read) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: the journal could not be read: its notes stay for the next undo");
  }
  std::vector<Outcome> outcomes(notes.size());
  take_back_each(notes, &Note::mount, take_off, false, &outcomes);
  g_undoing = true;
  run_commands(notes, &outcomes);
  take_back_each(notes, &Note::write, write_back, g_ops != &PLATFORM_OPS, &outcomes);
  g_undoing = false;
  std::vector<Note> gone;
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note &n = notes[i];
    unsigned &taken = n.mount ? done.dwMounts : n.write ? done.dwSettings : done.dwChanges;
    unsigned &left_over = n.mount ? done.dwMountsLeft : n.write ? done.dwSettingsLeft : done.dwChangesLeft;
    if (outcomes[i].done) {
      ++taken;
      gone.push_back(n);
    } else {
      ++left_over;
      error_report(ERR_SYSLOG | ERR_STDERR, 0, "netsys: not taken back: %s (%s)", netsys_undo::text_of(n).c_str(),
                   outcomes[i].why.c_str());
    }
  }
  // A journal that could not be read is not looked at again: the undo ends.
  if (read) netsys_undo::forget(gone);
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

int netsys_undo_bound_ms(int base_ms) {
  const int scaled = base_ms / static_cast<int>(std::max<uint32_t>(clock_port_time_scale(), 1));
  return std::max(scaled, std::min(base_ms, NETSYS_UNDO_BOUND_FLOOR_MS));
}

void netsys_use(const NETSYS_OPS_TYPE *ops) { g_ops = ops != nullptr ? ops : &PLATFORM_OPS; }
