/*
 * Runs a test's topology of processes around the application and lets the test talk to them.
 * Topology's constructor lays out the root, optionally builds network namespaces, links and
 * daemons, starts kpeer processes as Peers and menusim as the Menu, then appcore itself or a
 * forked in_process function. The output of peers and of the menu comes through pipes that pump
 * reads and hands to Peer::feed and Menu::feed; every wait and query pumps first, so nothing is
 * taken in unless one runs. Messages are cut by their length bytes and matched through the msgtext
 * helpers. stop ends the application with SIGTERM, then everything else, and fails the test for
 * processes, mounts or queues left behind.
 */
#include "support/topology.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kpeer/msg_text.h"
#include "support/namespaces.h"

namespace testsupport {

namespace {

// gtest's skip and fatal failure, recorded from a helper so that a constructor can give them.
void record_skip(const std::string &why) { GTEST_SKIP() << why; }
// FAIL() returns only from this void helper, so its callers return or check HasFatalFailure
// themselves right after.
void record_failure(const std::string &why) { FAIL() << why; }

// rfind from position 0 checks only a match at the very start.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// The last n lines of a text, each cut to 300 characters.
std::string tail(const std::string &text, size_t n) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) lines.push_back(l);
  std::string out;
  // With 100 lines and n = 40, a note of 60 lines before comes first, then the last 40, each
  // indented by two blanks.
  if (lines.size() > n) out += "  [... " + std::to_string(lines.size() - n) + " lines before]\n";
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "  " + lines[i].substr(0, 300) + "\n";
  return out;
}

std::string substitute_root(const std::string &word, const std::string &root) {
  std::string s = word;
  // The search goes on after the inserted root, so a root that itself holds "{root}" is not
  // replaced again; "{root}/etc" with root "/r" becomes "/r/etc".
  for (size_t p = s.find("{root}"); p != std::string::npos; p = s.find("{root}", p + root.size())) {
    s.replace(p, 6, root);
  }
  return s;
}

unsigned field(const std::string &line, const std::string &key) {
  // The blank before the key means only a whole key matches, not the end of a longer one; "...
  // class=3 inst=1" with key "inst" gives 1, and an absent key or a non-number gives 0.
  const auto p = line.find(" " + key + "=");
  return p == std::string::npos ? 0 : static_cast<unsigned>(strtoul(line.c_str() + p + key.size() + 2, nullptr, 10));
}

// A message buffer rebuilt from received bytes, for the message-text helpers.
struct Rebuilt {
  explicit Rebuilt(const std::vector<uint8_t> &bytes) {
    // Zeroed first, then at most sizeof m bytes copied: a short message leaves the rest zero, a
    // longer one is cut.
    memset(&m, 0, sizeof m);
    memcpy(&m, bytes.data(), std::min<size_t>(bytes.size(), sizeof m));
  }
  LX_MSG_TYPE m;
};

// Reaps a child within timeout_ms; its raw status, or -1.
int reap(pid_t pid, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // A timeout of 0 is one non-blocking check; w < 0, for a pid that is not a child or was
    // already collected, gives -1 at once, as a timeout does.
    int st = 0;
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) return st;
    if (w < 0) return -1;
    if (now_ms() > end) return -1;
    usleep(5000);
  }
}

// Ends a child: SIGTERM, then SIGKILL after timeout_ms. The wait ends as each child ends; the bound
// is for a loaded machine, where a daemon that ends its own workers on SIGTERM (kamailio) takes
// seconds: killed before that, it would leave its workers running.
void end_children(const std::vector<pid_t> &pids, int timeout_ms = 10000) {
  for (pid_t p : pids) {
    // Every child gets SIGTERM before any is waited for, so they end side by side within the one
    // shared deadline.
    if (p > 0) kill(p, SIGTERM);
  }
  const int64_t end = now_ms() + timeout_ms;
  for (pid_t p : pids) {
    if (p <= 0) continue;
    // Each child waits only what is left of the shared deadline; once it has passed, each
    // remaining child is checked once and killed.
    if (reap(p, static_cast<int>(std::max<int64_t>(end - now_ms(), 0))) == -1) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
}

// In a child before it becomes a program of the topology: the signal dispositions of a program
// started from a terminal. A test run in the background of a shell without job control has SIGINT
// and SIGQUIT ignored, and the ignoring would pass through the exec to the programs.
void default_signals() {
  for (const int sig : {SIGPIPE, SIGINT, SIGQUIT}) signal(sig, SIG_DFL);
}

std::string own_ns_reason(const Net &net) {
  // An empty string means the namespaces were entered; any other is the reason, which the caller
  // turns into a skip. /sys is mounted anew only when net.sysfs asks for it.
  const std::string why = enter_own_namespaces();
  if (!why.empty()) return why;
  if (net.sysfs && mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    return std::string("no sysfs of its own: ") + strerror(errno);
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------- messages

std::string Msg::name() const {
  const char *n = msg_name(type());
  // Falls back to the type number when msg_name knows no name for it.
  return n != nullptr ? n : std::to_string(type());
}

// Builds a Match from the text on each call; a text with no message type adds a test failure and
// matches nothing.
bool Msg::is(const std::string &text) const { return Match(text)(*this); }

std::string Msg::describe() const {
  const Rebuilt r(bytes);
  return msgtext::describe(&r.m);
}

Msg msg_from_bytes(std::vector<uint8_t> bytes) {
  Msg m;
  m.bytes = std::move(bytes);
  // body is what follows the header; a message no longer than the header has an empty body.
  if (m.bytes.size() > LX_MSG_HEADER_SIZE) m.body.assign(m.bytes.begin() + LX_MSG_HEADER_SIZE, m.bytes.end());
  return m;
}

bool parse_described(const std::string &text, Msg *out) {
  const auto paren = text.find('(');
  const auto b = text.find(" body[");
  if (paren == std::string::npos || b == std::string::npos) return false;
  const unsigned type = static_cast<unsigned>(strtoul(text.c_str() + paren + 1, nullptr, 10));
  const unsigned len = field(text, "len");
  const unsigned body = static_cast<unsigned>(strtoul(text.c_str() + b + 6, nullptr, 10));
  // The described len must equal the body size plus LX_MSG_MIN_LENGTH, or the text is not taken.
  if (len < LX_MSG_MIN_LENGTH || len - LX_MSG_MIN_LENGTH != body) return false;
  *out = Msg{};
  // Bytes 0-1 hold the type and 2-3 the length, high byte first; the length counts what follows
  // those four bytes, so the buffer is 4 + len.
  out->bytes.assign(4 + len, 0);
  out->bytes[0] = static_cast<uint8_t>(type >> 8);
  out->bytes[1] = static_cast<uint8_t>(type);
  out->bytes[2] = static_cast<uint8_t>(len >> 8);
  out->bytes[3] = static_cast<uint8_t>(len);
  const char *keys[] = {"class", "inst", "svc", "test", "addr8", "vl", "instnr", "pl", "module"};
  // The nine keyed fields fill bytes 4 to 12 in this order; a key that is absent gives 0.
  for (unsigned i = 0; i < 9; ++i) out->bytes[4 + i] = static_cast<uint8_t>(field(text, keys[i]));
  for (unsigned i = 0; i < 2; ++i) {
    const auto at = text.find(i == 0 ? " from=" : " to=");
    const auto p = at == std::string::npos ? std::string::npos : text.find('(', at);
    // from= and to= carry the number in parentheses after them, which goes into bytes 13 and 14;
    // an absent one leaves its byte 0.
    if (p != std::string::npos) out->bytes[13 + i] = static_cast<uint8_t>(strtoul(text.c_str() + p + 1, nullptr, 10));
  }
  size_t i = text.find("]=", b) + 2;
  // The body's hex comes after "]=", two digits a byte; it stops at the buffer's end or at the
  // first non-hex character, and the bytes left over stay zero.
  for (size_t k = LX_MSG_HEADER_SIZE; k < out->bytes.size() && i + 1 < text.size() &&
                                      isxdigit(static_cast<unsigned char>(text[i])) != 0;
       ++k, i += 2) {
    out->bytes[k] = static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16));
  }
  out->body.assign(out->bytes.begin() + LX_MSG_HEADER_SIZE, out->bytes.end());
  return true;
}

Match::Match(const std::string &text) : what_(text) {
  std::vector<std::string> words = msgtext::split_words(text);
  const int type = words.empty() ? -1 : msgtext::parse_type(words[0]);
  // The first word must name a type; otherwise the failure is added and the predicate never holds.
  if (type < 0) {
    ADD_FAILURE() << "no message type in \"" << text << "\"";
    pred_ = [](const Msg &) { return false; };
    return;
  }
  words.erase(words.begin());
  // The type is compared first; the remaining words are copied into the closure, so the Match does
  // not depend on the text after it is built.
  pred_ = [type, words](const Msg &m) {
    if (m.type() != type) return false;
    const Rebuilt r(m.bytes);
    std::string why;
    return msgtext::matches(&r.m, words, &why);
  };
}

// ---------------------------------------------------------------- peers

void Peer::feed(const char *data, size_t n) {
  // partial_ keeps the bytes of an unfinished message across reads, so a message split between two
  // reads is put together again.
  partial_.append(data, n);
  for (;;) {
    if (partial_.size() < 4) return;
    // The length in bytes 2-3, high first, counts what follows the 4-byte head: head bytes 00 2a
    // 00 10 ask for 4 + 16 = 20 bytes in all.
    const size_t len = (static_cast<uint8_t>(partial_[2]) << 8) | static_cast<uint8_t>(partial_[3]);
    if (partial_.size() < 4 + len) return;
    Msg m = msg_from_bytes(std::vector<uint8_t>(partial_.begin(), partial_.begin() + static_cast<long>(4 + len)));
    m.at_ms = now_ms();
    partial_.erase(0, 4 + len);
    msgs_.push_back(std::move(m));
    // taken_ runs parallel to msgs_, one flag per message, set when an expectation uses it.
    taken_.push_back(false);
  }
}

bool Peer::find(const Match &m, size_t from, size_t *index) {
  for (size_t i = from; i < msgs_.size(); ++i) {
    // Taken messages are skipped, so each message satisfies at most one expectation.
    if (!taken_[i] && m(msgs_[i])) {
      *index = i;
      return true;
    }
  }
  return false;
}

testing::AssertionResult Peer::expect(const Match &m, Msg *out, int timeout_ms) {
  std::vector<Msg> got;
  auto r = expect_in_order({m}, &got, timeout_ms);
  if (r && out != nullptr) *out = got[0];
  return r;
}

testing::AssertionResult Peer::expect_in_order(const std::vector<Match> &ms, std::vector<Msg> *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  size_t from = 0;
  // Each match is searched from just after the message the previous one took, so the order holds;
  // messages between them stay untaken for later expectations. The whole list shares one deadline.
  for (size_t k = 0; k < ms.size(); ++k) {
    size_t i = 0;
    for (;;) {
      // pump(0) first takes in what already arrived, without waiting.
      t_->pump(0);
      if (find(ms[k], from, &i)) break;
      const int64_t left = end - now_ms();
      if (left <= 0) {
        return testing::AssertionFailure() << row_ << " did not receive " << ms[k].what()
                                           << (k > 0 ? " after the messages before it" : "") << " within "
                                           << timeout_ms << " ms; it received:\n"
                                           << transcript();
      }
      // At most 100 ms per pump, so the deadline is checked again often.
      t_->pump(static_cast<int>(std::min<int64_t>(left, 100)));
    }
    taken_[i] = true;
    if (out != nullptr) out->push_back(msgs_[i]);
    from = i + 1;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Peer::expect_next(const Match &m, Msg *out, int timeout_ms) {
  // Unlike expect, every message received before the match counts as passed over and is marked
  // taken, so a later expect does not find it.
  const std::vector<bool> was_taken = taken_;
  std::vector<Msg> got;
  auto r = expect_in_order({m}, &got, timeout_ms);
  if (!r) return r;
  // The one taken now is the first message not taken before that matches: those before it go too.
  size_t now = 0;
  while (now < taken_.size() && !(taken_[now] && (now >= was_taken.size() || !was_taken[now]))) ++now;
  for (size_t i = 0; i < now; ++i) taken_[i] = true;
  if (out != nullptr) *out = got[0];
  return r;
}

testing::AssertionResult Peer::quiet(const Match &m, int ms) {
  const int64_t end = now_ms() + ms;
  for (;;) {
    t_->pump(0);
    size_t i = 0;
    // Searches from 0 each round: any untaken match, old or new, fails the test, and it is taken
    // so the transcript shows it as such.
    if (find(m, 0, &i)) {
      taken_[i] = true;
      return testing::AssertionFailure() << row_ << " received " << msgs_[i].describe() << "\n" << transcript();
    }
    const int64_t left = end - now_ms();
    if (left <= 0) return testing::AssertionSuccess();
    t_->pump(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

const std::vector<Msg> &Peer::received() {
  // Pumps once so the list holds what already arrived; the reference is to msgs_, which later
  // pumps grow.
  t_->pump(0);
  return msgs_;
}

size_t Peer::count(const Match &m) {
  t_->pump(0);
  // Counts taken messages as well as untaken ones.
  return static_cast<size_t>(std::count_if(msgs_.begin(), msgs_.end(), [&](const Msg &x) { return m(x); }));
}

void Peer::take_all() {
  t_->pump(0);
  // Marks everything received so far as taken; later messages are still looked at.
  std::fill(taken_.begin(), taken_.end(), true);
}

void Peer::send(const std::string &dest, const std::string &text) { t_->send(row_, dest, text); }

void Peer::stop() {
  // SIGTERM, then SIGKILL after 10 s; pid_ -1 keeps Topology::stop from ending it again, as
  // end_children skips pids of 0 or below.
  end_children({pid_});
  pid_ = -1;
}

std::string Peer::transcript() const {
  std::string s;
  for (size_t i = 0; i < msgs_.size(); ++i) s += std::string(taken_[i] ? "  (taken) " : "  ") + msgs_[i].describe().substr(0, 300) + "\n";
  // Each message is cut to 300 characters; taken ones are marked so a failure shows which were
  // used.
  return s.empty() ? "  (nothing)\n" : s;
}

// ---------------------------------------------------------------- the menu

bool parse_frame(const std::string &line, Frame *f) {
  // Only lines opening with "RX " or "TX " are frames: "RX NAME(12) class=3 inst=1 body[2]=0a0b"
  // gives dir RX, name NAME, cls 3, inst 1 and body 0a 0b.
  if (!starts_with(line, "RX ") && !starts_with(line, "TX ")) return false;
  const auto paren = line.find('(');
  const auto b = line.find(" body[");
  if (paren == std::string::npos || b == std::string::npos) return false;
  f->dir = line.substr(0, 2);
  f->name = line.substr(3, paren - 3);
  f->cls = field(line, "class");
  f->inst = field(line, "inst");
  const size_t n = strtoul(line.c_str() + b + 6, nullptr, 10);
  size_t i = line.find("]=", b) + 2;
  f->body.clear();
  while (i + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[i])) != 0 &&
         isxdigit(static_cast<unsigned char>(line[i + 1])) != 0) {
    f->body.push_back(static_cast<uint8_t>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  // The declared body size wins: missing bytes are filled with zero, extra hex is cut off.
  f->body.resize(n, 0);
  return true;
}

void Menu::feed(const char *data, size_t n) {
  partial_.append(data, n);
  // Every complete line, frame or not, is appended to menusim.log in the root; the file is opened
  // anew on each feed.
  std::ofstream log(t_->path("menusim.log"), std::ios::app);
  // APPCORE_MENU_ECHO=1: the menu's frames and notes on standard output as they come (the twin runs
  // the scenarios so); the harness's own marks and the frames an expectation passed over are left
  // out.
  static const bool echo = getenv("APPCORE_MENU_ECHO") != nullptr;
  // A line without its '\n' yet stays in partial_ until a later feed completes it.
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    std::string l = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    log << l << "\n";
    // The harness's own lines are known by their openings: the SAY marks of check and the OK and
    // MISMATCH results are not echoed.
    if (echo && !starts_with(l, "SAY check ") && !starts_with(l, "MISMATCH") && !starts_with(l, "OK ")) {
      std::printf("%s\n", l.c_str());
      std::fflush(stdout);
    }
    Frame f;
    if (parse_frame(l, &f)) {
      f.at_ms = now_ms();
      frames_.push_back(std::move(f));
      taken_.push_back(false);
    }
    lines_.push_back(std::move(l));
  }
}

void Menu::command(const std::string &line) {
  const std::string l = line + "\n";
  // A failed or short write leaves a "[harness" line in lines_, which check reports as a failure.
  if (cmd_fd_ < 0 || write(cmd_fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    lines_.push_back("[harness: menusim takes no more commands: " + line + "]");
  }
}

testing::AssertionResult Menu::wait_line(const std::string &text, int timeout_ms, std::string *line) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    t_->pump(0);
    // line_cursor_ is shared with check: each line is looked at once, and lines passed over are
    // not searched again by later waits.
    for (; line_cursor_ < lines_.size(); ++line_cursor_) {
      if (lines_[line_cursor_].find(text) != std::string::npos) {
        if (line != nullptr) *line = lines_[line_cursor_];
        ++line_cursor_;
        return testing::AssertionSuccess();
      }
    }
    const int64_t left = end - now_ms();
    if (left <= 0) {
      return testing::AssertionFailure() << "menusim did not print \"" << text << "\" within " << timeout_ms
                                         << " ms:\n"
                                         << transcript();
    }
    t_->pump(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

testing::AssertionResult Menu::run_file(const std::string &source_rel) {
  std::ifstream in(source_path(source_rel));
  if (!in) return testing::AssertionFailure() << "no session file " << source_rel;
  for (std::string line; std::getline(in, line);) {
    // Lines opening with "expect" are checked and end the run on failure; every other line is sent
    // as a command and not waited for.
    if (starts_with(line, "expect")) {
      testing::AssertionResult r = check(line);
      if (!r) return r;
    } else {
      command(line);
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Menu::check(const std::string &line, int timeout_ms) {
  std::string l = line;
  if (starts_with(line, "expect")) {
    // Adds " soft" and the harness's timeout unless the line names them: "expect X" with 5000
    // becomes "expect X soft timeout=5000".
    if (line.find(" soft") == std::string::npos) l += " soft";
    if (line.find(" timeout=") == std::string::npos) l += " timeout=" + std::to_string(timeout_ms);
  }
  // The result is the first one after this mark: results of earlier commands stay before it.
  const std::string mark = "check " + std::to_string(++checks_);
  command("say " + mark);
  command(l);
  // Three seconds more than the timeout menusim is given, so menusim's own TIMEOUT report has time
  // to come.
  const int64_t end = now_ms() + timeout_ms + 3000;
  bool marked = false;
  for (;;) {
    t_->pump(0);
    for (; line_cursor_ < lines_.size(); ++line_cursor_) {
      const std::string &x = lines_[line_cursor_];
      if (!marked) {
        // Lines before the mark are passed over, so results of earlier commands are not taken as
        // this one's.
        marked = x == "SAY " + mark;
        continue;
      }
      // A command such as connect ends with CONNECTED rather than an OK line.
      if (starts_with(x, "OK ") || x == "CONNECTED") {
        ++line_cursor_;
        return testing::AssertionSuccess();
      }
      if (starts_with(x, "MISSING ") || starts_with(x, "TIMEOUT ") || starts_with(x, "FAILED ") ||
          starts_with(x, "ERROR ") || starts_with(x, "[harness")) {
        ++line_cursor_;
        return testing::AssertionFailure() << "menusim: " << line << ": " << x << "\n" << transcript();
      }
    }
    const int64_t left = end - now_ms();
    if (left <= 0) return testing::AssertionFailure() << "menusim did not end \"" << line << "\"\n" << transcript();
    t_->pump(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

testing::AssertionResult Menu::take(const std::function<bool(const Frame &)> &pred, Frame *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    t_->pump(0);
    for (size_t i = 0; i < frames_.size(); ++i) {
      // Searches all frames from the start on each round, skipping taken ones, so the oldest
      // untaken match is taken first.
      if (taken_[i] || !pred(frames_[i])) continue;
      taken_[i] = true;
      if (out != nullptr) *out = frames_[i];
      return testing::AssertionSuccess();
    }
    const int64_t left = end - now_ms();
    if (left <= 0) {
      return testing::AssertionFailure() << "the awaited frame did not come within " << timeout_ms << " ms:\n"
                                         << transcript();
    }
    t_->pump(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

testing::AssertionResult Menu::take_rx(const std::string &name, Frame *out, int timeout_ms) {
  return take([&](const Frame &f) { return f.dir == "RX" && f.name == name; }, out, timeout_ms);
}

size_t Menu::count_rx(const std::string &name) {
  t_->pump(0);
  return static_cast<size_t>(
      std::count_if(frames_.begin(), frames_.end(), [&](const Frame &f) { return f.dir == "RX" && f.name == name; }));
}

size_t Menu::wait_count(const std::string &name, size_t n, int timeout_ms, int settle_ms) {
  // After n is reached, or the timeout passes, it waits settle_ms more with a condition that never
  // holds, so late frames are counted too; the count returned may be above or below n.
  t_->wait_until([&] { return count_rx(name) >= n; }, timeout_ms);
  t_->wait_until([] { return false; }, settle_ms);
  return count_rx(name);
}

const std::vector<Frame> &Menu::frames() {
  t_->pump(0);
  return frames_;
}

const std::vector<std::string> &Menu::lines() {
  t_->pump(0);
  return lines_;
}

std::string Menu::transcript() const {
  std::string s;
  for (const auto &l : lines_) s += "  " + l.substr(0, 300) + "\n";
  return s;
}

// ---------------------------------------------------------------- the topology

Topology::Topology(const Spec &spec) : spec_(spec) {
  ProcStat own;
  // The test process's own start time: check_nothing_left counts no process that started before
  // it.
  if (read_proc_stat(getpid(), &own)) start_ticks_ = own.start_ticks;
  signal(SIGPIPE, SIG_IGN);  // a queue or the menu's FIFO whose reader went is the test's to see
  init_messages();
  start_all(spec_);
}

Topology::~Topology() {
  stop();
  // stop runs first, so the logs printed on a failure are complete.
  if (testing::Test::HasFailure()) print_logs();
  deinit_messages();
  // The test's namespaces go with their links and mounts before its root goes.
  if (own_namespaces_) {
    const std::string why = leave_own_namespaces();
    if (!why.empty()) ADD_FAILURE() << why;
  }
}

// Prints milliseconds since the first call, which sets t0, and only when HARNESS_TIMING is set.
static void tmark(const char *what) { static int64_t t0 = now_ms(); if (getenv("HARNESS_TIMING")) fprintf(stderr, "[t] %5lld %s\n", (long long)(now_ms() - t0), what); }
void Topology::start_all(const Spec &spec) {
  tmark("start");
  if (!spec.net.empty()) {
    // Set before trying, so the destructor calls leave_own_namespaces even when entering failed.
    own_namespaces_ = true;
    const std::string why = own_ns_reason(spec.net);
    if (!why.empty()) {
      record_skip(why);
      return;
    }
  }
  if (!lay_out_root(root())) {
    record_failure("sim/mkroot could not lay out " + root());
    return;
  }
  tmark("root");
  // prepare runs on the laid-out root before the network and before any process starts.
  if (spec.prepare) spec.prepare(*this);
  if (!spec.net.empty()) {
    start_network(spec.net);
    if (testing::Test::HasFatalFailure()) return;
  }
  // The rows: names of the real table, each owned by one side only.
  std::set<std::string> real;
  // kAllRows makes every row real, and the loop over the rows is skipped.
  const bool all = spec.rows == kAllRows;
  for (const auto &r : spec.rows) {
    if (all) break;
    const uint8_t id = get_proc_id_of_name(r.c_str());
    // A row must exist and be one appcore starts.
    if (id == IPC_NONE || get_proc_start_flag(id) == 0) {
      record_failure("\"" + r + "\" is no row appcore starts");
      return;
    }
    real.insert(r);
  }
  for (const auto &r : spec.kpeers) {
    // A kpeer cannot play a row that is real in this test, nor timer when the application runs.
    if (get_proc_id_of_name(r.c_str()) == IPC_NONE || real.count(r) != 0 ||
        (r == "timer" && (!spec.rows.empty() || spec.in_process))) {
      record_failure("kpeer cannot play \"" + r + "\": no row, or a row under test");
      return;
    }
  }
  for (const auto &r : spec.kpeers) {
    const auto o = spec.kpeer_options.find(r);
    start_peer(r, o == spec.kpeer_options.end() ? std::vector<std::string>{} : o->second);
    if (testing::Test::HasFatalFailure()) return;
  }
  // The peers start side by side and are then waited for together.
  wait_peers();
  if (testing::Test::HasFatalFailure()) return;
  tmark("peers");
  const bool app = !spec.rows.empty() || spec.in_process;
  // menusim connects only when the application runs with drv_comm real, or every row real;
  // otherwise it starts only for a menu session.
  menu_connects_ = app && (all || real.count("drv_comm") != 0);
  if (menu_connects_ || !spec.menu.empty()) {
    start_menu(first_menu_commands(spec));
    if (testing::Test::HasFatalFailure()) return;
  }
  tmark("menu");
  if (app) {
    start_app(spec);
    tmark("app");
    if (testing::Test::HasFatalFailure()) return;
  }
  ok_ = true;
}

std::string Topology::first_menu_commands(const Spec &spec) const {
  // A session that opens with "auto-answer on" has it on before the system connects: menusim takes
  // every frame that is there before it reads its next command, and on a quick start the system's
  // first requests follow its connection so closely that they would otherwise go unanswered.
  std::string menu = substitute_root(spec.menu, root());
  std::string first;
  const std::string auto_answer = "auto-answer on\n";
  // With menu_connects_, "auto-answer on\nexpect X" gives "auto-answer on\nconnect
  // timeout=60000\nexpect X".
  if (menu.rfind(auto_answer, 0) == 0) {
    first = auto_answer;
    menu.erase(0, auto_answer.size());
  }
  return first + (menu_connects_ ? "connect timeout=60000\n" : "") + menu;
}

void Topology::start_network(const Net &net) {
  // Runs argv in namespace ns, empty meaning the test's own; when it does not exit 0, a failure
  // with the command and its output is recorded and false tells the caller to stop.
  auto must = [&](const std::vector<std::string> &argv, const std::string &ns) {
    const RunResult r = run(argv, ns);
    if (r.status != 0) {
      std::string cmd;
      for (const auto &a : argv) cmd += a + " ";
      record_failure("network set-up failed" + (ns.empty() ? "" : " in " + ns) + ": " + cmd + "\n" + r.out);
    }
    return r.status == 0;
  };
  if (!must({"ip", "link", "set", "lo", "up"}, "")) return;
  for (const auto &name : net.namespaces) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return record_failure("no pipe");
    fflush(nullptr);
    // Each named namespace is held by a child that unshares a network namespace and pauses;
    // /proc/PID/ns/net of that child is what ns_fd opens and what links are moved to.
    const pid_t holder = fork();
    if (holder == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      // The byte tells the parent whether unshare worked; the parent blocks on it before using the
      // namespace.
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    const ssize_t got = read(ready[0], &ok, 1);
    close(ready[0]);
    // Recorded before the check, so stop kills the holder even when its namespace could not be
    // made.
    namespaces_[name] = holder;
    if (got != 1 || ok != '1') return record_failure("namespace " + name + " could not be made");
    if (!must({"ip", "link", "set", "lo", "up"}, name)) return;
    // The peers' links are usable as soon as they are up, link-local addresses included: a link-local
    // address in duplicate detection (up to two seconds) is no source for a neighbour solicitation,
    // so a peer that forwards could not resolve the next hop of a packet that is not its own and
    // would hold it back for that long. Links moved in later take the namespace's defaults.
    if (!must({"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"}, name)) {
      return;
    }
  }
  auto address = [](const std::string &a) {
    // Static addresses of the topology are usable at once (no duplicate detection to wait for).
    return a.find(':') != std::string::npos ? std::vector<std::string>{a, "nodad"} : std::vector<std::string>{a};
  };
  auto configure = [&](const std::string &dev, const std::string &ns, unsigned mtu, const std::string &mac,
                       const std::vector<std::string> &addrs, bool up) {
    if (!ns.empty()) {
      if (namespaces_.count(ns) == 0) {
        record_failure("no namespace " + ns + " in Net::namespaces");
        return false;
      }
      // ip link set netns takes the holder's pid to move the link into that namespace; every later
      // step on the link runs there.
      if (!must({"ip", "link", "set", dev, "netns", std::to_string(namespaces_[ns])}, "")) return false;
    }
    std::vector<std::string> set = {"ip", "link", "set", dev};
    if (mtu != 0) set.insert(set.end(), {"mtu", std::to_string(mtu)});
    if (!mac.empty()) set.insert(set.end(), {"address", mac});
    if (up) set.push_back("up");
    // More than four words means something beyond "ip link set DEV" was asked; with mtu 0, no mac
    // and not up, nothing is run.
    if (set.size() > 4 && !must(set, ns)) return false;
    for (const auto &a : addrs) {
      std::vector<std::string> add = {"ip", "addr", "add"};
      for (const auto &w : address(a)) add.push_back(w);
      add.insert(add.end(), {"dev", dev});
      if (!must(add, ns)) return false;
    }
    return true;
  };
  for (const auto &v : net.veths) {
    if (!must({"ip", "link", "add", v.name, "type", "veth", "peer", "name", v.peer}, "")) return;
    if (!configure(v.name, v.ns, v.mtu, v.mac, v.addrs, v.up)) return;
    // Both ends of a veth share its mtu and its up flag.
    if (!configure(v.peer, v.peer_ns, v.mtu, v.peer_mac, v.peer_addrs, v.up)) return;
  }
  for (const auto &b : net.bridges) {
    if (!must({"ip", "link", "add", b.name, "type", "bridge"}, b.ns)) return;
    for (const auto &p : b.ports) {
      if (!must({"ip", "link", "set", p, "master", b.name}, b.ns)) return;
    }
    if (!configure(b.name, "", 0, "", b.addrs, true)) return;
  }
  for (const auto &[ns, argv] : net.commands) {
    std::vector<std::string> a;
    // Words may hold {root}, replaced by the sandbox root.
    for (const auto &w : argv) a.push_back(substitute_root(w, root()));
    if (!must(a, ns)) return;
  }
  for (const auto &d : net.daemons) {
    std::vector<std::string> a;
    for (const auto &w : d.argv) a.push_back(substitute_root(w, root()));
    std::vector<std::pair<std::string, std::string>> binds;
    for (const auto &[from, to] : d.binds) binds.emplace_back(substitute_root(from, root()), to);
    start(d.name, a, d.ns, binds);
    // A daemon with a ready text must print it into its log before the next daemon starts; a
    // failure shows the log's last 40 lines.
    if (!d.ready.empty() &&
        !wait_until([&] { return read_file(path(d.name + ".log")).find(d.ready) != std::string::npos; })) {
      return record_failure(d.name + " did not print \"" + d.ready + "\":\n" + tail(read_file(path(d.name + ".log")), 40));
    }
  }
}

int Topology::ns_fd(const std::string &ns) const {
  // -1 for the test's own namespace, -2 for a name no holder has, otherwise a descriptor of the
  // holder's namespace.
  if (ns.empty()) return -1;
  const auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return -2;
  return open(("/proc/" + std::to_string(it->second) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
}

pid_t Topology::spawn(const std::vector<std::string> &argv, const std::string &ns, int out_fd, int extra_fd,
                      const std::vector<std::string> &env, bool own_group, const std::string &exe,
                      const std::vector<std::pair<std::string, std::string>> &binds,
                      const std::function<void()> &before_exec) {
  const int nsfd = ns_fd(ns);
  if (nsfd == -2) {
    ADD_FAILURE() << "no namespace " << ns;
    return -1;
  }
  const std::string r = root();
  const char *p = getenv("PATH");
  // The root's bin folders come first, so its programs are found before the host's: root "/r"
  // gives "/r/bin:/r/usr/bin:/r/sbin:/r/usr/sbin:" and then the test's PATH.
  const std::string search = r + "/bin:" + r + "/usr/bin:" + r + "/sbin:" + r + "/usr/sbin:" + (p ? p : "/usr/bin:/bin");
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // setpgid runs in both child and parent, so the group exists whichever runs first; kill(-pid)
    // then reaches every process it starts.
    if (own_group) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    default_signals();
    // 126 marks a failed join of the namespace, 125 a failed bind and 127 a failed exec.
    if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    if (extra_fd >= 0) dup2(extra_fd, 3);
    // Binds need a mount namespace of the child's own, made private so they do not show in the
    // test's namespace.
    if (!binds.empty() && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      dprintf(2, "no mount namespace of its own: %s\n", strerror(errno));
      _exit(125);
    }
    for (const auto &[from, to] : binds) {
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        dprintf(2, "cannot bind %s over %s: %s\n", from.c_str(), to.c_str(), strerror(errno));
        _exit(125);
      }
    }
    setenv("PATH", search.c_str(), 1);
    set_child_sanitizer_options();
    for (const auto &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    // before_exec runs last, after descriptors, namespace, binds and environment are set.
    if (before_exec) before_exec();
    if (exe.empty()) {
      execvp(a[0], a.data());
    } else {
      // With exe given, argv[0] can differ from the file run, as appcore's "appcore" does.
      execv(exe.c_str(), a.data());
    }
    _exit(127);
  }
  if (nsfd >= 0) close(nsfd);
  if (own_group && pid > 0) setpgid(pid, pid);
  return pid;
}

void Topology::start_peer(const std::string &row, const std::vector<std::string> &options) {
  auto peer = std::unique_ptr<Peer>(new Peer(this, row));
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return record_failure("no pipe");
  // A 1 MiB pipe lets kpeer write more before the test pumps.
  fcntl(raw[0], F_SETPIPE_SZ, 1 << 20);
  const int log = open(path("kpeer." + row + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // spawn makes raw[1] descriptor 3, so /dev/fd/3 is the pipe whose bytes Peer::feed cuts into
  // messages.
  std::vector<std::string> argv = {build_path("sim/kpeer/kpeer"), "--as", row, "--raw", "/dev/fd/3"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("listen");
  peer->pid_ = spawn(argv, "", log, raw[1]);
  // The parent's write end is closed, so the read end sees end of file once kpeer ends.
  close(raw[1]);
  if (log >= 0) close(log);
  fcntl(raw[0], F_SETFL, O_NONBLOCK);
  peer->raw_fd_ = raw[0];
  peers_[row] = std::move(peer);
}

// Each kpeer has made its queue (they start side by side).
void Topology::wait_peers() {
  for (auto &[row, p] : peers_) {
    const std::string fifo = path("home/fifo." + row);
    struct stat st {};
    const pid_t pid = p->pid_;  // clang 14 lets no lambda capture a structured binding
    // Up when the FIFO exists or kpeer has already ended; the mode check after tells the two
    // apart.
    const bool up = wait_until([&] { return stat(fifo.c_str(), &st) == 0 || reap(pid, 0) != -1; }, kWaitMs);
    if (!up || !S_ISFIFO(st.st_mode)) {
      return record_failure("kpeer as " + row + " did not make its queue:\n" +
                            tail(read_file(path("kpeer." + row + ".log")), 20));
    }
  }
}

void Topology::start_menu(const std::string &commands) {
  menu_ = std::unique_ptr<Menu>(new Menu(this));
  const std::string fifo = path("menu.session");
  // The result is not checked; a FIFO left from an earlier start stays in use.
  mkfifo(fifo.c_str(), 0600);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return record_failure("no pipe");
  fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  menu_->pid_ = spawn({build_path("sim/menusim/menusim"), "--socket", path("dev/spi_fpga0"), "--session", fifo}, "",
                      out[1], -1);
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  menu_->out_fd_ = out[0];
  // menusim must print LISTENING before its session is opened.
  if (!menu_->wait_line("LISTENING", kWaitMs)) return record_failure("menusim does not listen:\n" + menu_->transcript());
  // menusim opens the session once it listens.
  wait_until([&] {
    // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open, so this loop
    // waits for menusim to open its session.
    menu_->cmd_fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return menu_->cmd_fd_ >= 0;
  });
  if (menu_->cmd_fd_ < 0) return record_failure("menusim does not read its session:\n" + menu_->transcript());
  // Blocking writes again once open, so command's write waits rather than fails when the FIFO is
  // full.
  fcntl(menu_->cmd_fd_, F_SETFL, 0);
  std::istringstream s(commands);
  std::string line;
  while (std::getline(s, line)) menu_->command(line);
}

std::vector<std::string> Topology::app_env(const Spec &spec) {
  std::string outside;
  // APPCORE_OUTSIDE_ROWS lists each row appcore starts that is not under test here: not real, or
  // played by kpeer.
  for (uint8_t id = 1; id < NOF_IPC_IDS; ++id) {
    const std::string name = get_proc_name(id);
    if (get_proc_start_flag(id) == 0) continue;
    const bool real = spec.rows == kAllRows || std::find(spec.rows.begin(), spec.rows.end(), name) != spec.rows.end();
    const bool kpeer = std::find(spec.kpeers.begin(), spec.kpeers.end(), name) != spec.kpeers.end();
    if (!real || kpeer) outside += (outside.empty() ? "" : ",") + name;
  }
  std::vector<std::string> env = {"APPCORE_OUTSIDE_ROWS=" + outside, "HWSTUB_LOG=" + path("hw.log"),
                                  "APPCORE_COMMAND_LOG=" + path("commands.log")};
  if (!spec.hwstub.empty()) {
    write("hwstub.script", spec.hwstub);
    env.push_back("HWSTUB_SCRIPT=" + path("hwstub.script"));
  }
  // The C library's resolver reads the host's /etc/resolv.conf, whose name servers a namespace of
  // the test's own cannot reach: a lookup of a name that only the host knows (a redirect target the
  // transfer follows) would wait twice 5 s for nothing. One try of a second fails it as soon.
  if (!spec.net.empty()) env.push_back("RES_OPTIONS=timeout:1 attempts:1");
  for (const std::string &e : spec.env) env.push_back(substitute_root(e, root()));
  return env;
}

std::vector<std::string> Topology::app_argv(const Spec &spec) const {
  // argv[0] "appcore": the title placeholder follows it, so each process shows as "appcore-<row>".
  std::vector<std::string> argv = {"appcore"};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return argv;
}

void Topology::start_app(const Spec &spec) {
  const std::vector<std::string> env = app_env(spec);
  // A start on a root where appcore ran before: its report is the one after what is logged so far.
  const size_t logged = log().size();
  const int out = open(path("appcore.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  app_reaped_ = false;
  app_status_ = 0;
  if (spec.in_process) {
    fflush(nullptr);
    app_ = fork();
    if (app_ == 0) {
      // Its own group, as spawn gives appcore, so signal_group and the SIGKILL in stop reach every
      // process the function starts.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      default_signals();
      dup2(out, 1);
      dup2(out, 2);
      for (const auto &e : env) putenv(strdup(e.c_str()));
      spec.in_process();
      exit(0);  // as appcore's main ends: the exit handler stops the children
    }
    // The second setpgid in the parent makes the group exist before the parent uses it.
    if (app_ > 0) setpgid(app_, app_);
  } else {
    app_ = spawn(app_argv(spec), "", out, -1, env, true, build_path("app/appcore/appcore"), {}, spec.before_exec);
  }
  if (out >= 0) close(out);
  if (app_ < 0) return record_failure("appcore could not be started");
  // Without wait_started the caller gets the application still starting.
  if (!spec.wait_started) return;
  bool ended = false;
  const auto started = [&] { return log().find("processes started", logged) != std::string::npos; };
  wait_until(
      [&] {
        // wait_exit(0) lets a start that ended early stop the wait at once instead of after 30 s.
        ended = wait_exit(0) != -1;
        return ended || started();
      },
      30000);
  if (!started()) record_failure(std::string("the application did not start") + (ended ? " (process 0 ended)" : ""));
}

// The negative pid signals the whole group; nothing is sent once process 0 was collected, as its
// pid may then belong to another process.
bool Topology::signal_group(int sig) { return app_ > 0 && !app_reaped_ && kill(-app_, sig) == 0; }

testing::AssertionResult Topology::restart_app(bool wait_for_group) {
  if (app_ <= 0 || spec_.in_process) return testing::AssertionFailure() << "no appcore program in this topology";
  // A restart needs process 0 ended and collected.
  if (wait_exit(0) == -1) return testing::AssertionFailure() << "the application still runs (process 0 " << app_ << ")";
  if (wait_for_group) {
    if (testing::AssertionResult gone = wait_gone(); !gone) return gone;
  }
  if (menu_ && menu_connects_) {
    // menusim takes a new connection once it has seen the old one go.
    const auto disconnected = [&] {
      const std::vector<std::string> &lines = menu_->lines();
      // Read from the end: the latest of DISCONNECTED and CONNECTED decides.
      for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
        if (*l == "DISCONNECTED") return true;
        if (starts_with(*l, "CONNECTED")) return false;
      }
      return false;
    };
    if (!wait_until(disconnected)) {
      return testing::AssertionFailure() << "menusim did not see the application's connection go:\n" << menu_->transcript();
    }
    std::istringstream s(first_menu_commands(spec_));
    // The session's first commands are sent again for the new connection.
    for (std::string line; std::getline(s, line);) menu_->command(line);
  }
  start_app(spec_);
  if (testing::Test::HasFatalFailure()) return testing::AssertionFailure() << "appcore did not start again";
  return testing::AssertionSuccess();
}

RunResult Topology::run_second_app(int timeout_ms, const std::function<void()> &meanwhile) {
  RunResult r;
  if (spec_.in_process) {
    ADD_FAILURE() << "no appcore program in this topology";
    return r;
  }
  const std::string log = path("appcore.second.log");
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Its own group, so its leftovers can be killed as one with kill(-pid).
  const pid_t pid = spawn(app_argv(spec_), "", out, -1, app_env(spec_), true, build_path("app/appcore/appcore"), {},
                          spec_.before_exec);
  if (out >= 0) close(out);
  if (pid < 0) return r;
  int st = -1;
  wait_until(
      [&] {
        if (meanwhile) meanwhile();
        return (st = reap(pid, 0)) != -1;
      },
      timeout_ms);
  if (st == -1) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else {
    // -1 for a death by signal; on a timeout status stays as RunResult starts it.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.out = read_file(log);
  if (st == -1) r.out += "\n[harness: the second appcore ran on after " + std::to_string(timeout_ms) + " ms: its group killed]\n";
  return r;
}

void Topology::write(const std::string &rel, const std::string &content) const {
  const std::string p = path(rel);
  // Missing parent folders are made first, so rel may name a file in a new folder.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The root's programs are links into the build: a link is replaced, never written through.
  std::error_code ignored;
  if (std::filesystem::is_symlink(p, ignored)) std::filesystem::remove(p, ignored);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

Peer &Topology::peer(const std::string &row) {
  const auto it = peers_.find(row);
  if (it == peers_.end()) {
    // An unknown row fails the test but is started anyway, so the caller still gets a Peer to use.
    ADD_FAILURE() << "kpeer does not play " << row << " in this topology (Spec::kpeers)";
    start_peer(row, {});
    wait_peers();
    return *peers_.at(row);
  }
  return *it->second;
}

Menu &Topology::menu() {
  if (!menu_) {
    ADD_FAILURE() << "no menu in this topology";
    start_menu("");
  }
  return *menu_;
}

void Topology::send(const std::string &from, const std::string &dest, const std::string &text) {
  std::vector<std::string> words = msgtext::split_words(text);
  const std::string type = words.empty() ? "" : words[0];
  if (!words.empty()) words.erase(words.begin());
  send(from, dest, type, words);
}

LX_MSG_TYPE *msg_from_words(const std::string &type, const std::vector<std::string> &words, int sender) {
  const int t = msgtext::parse_type(type);
  if (t < 0) {
    ADD_FAILURE() << "no message type \"" << type << "\"";
    return nullptr;
  }
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(static_cast<uint16_t>(t), words, &err);
  if (m == nullptr) {
    ADD_FAILURE() << type << ": " << err;
    return nullptr;
  }
  // The sender is set only when the words left it unset (IPC_NONE) and a sender was given.
  if (m->tCtrl.eSender == IPC_NONE && sender >= 0) m->tCtrl.eSender = static_cast<uint8_t>(sender);
  return m;
}

LX_MSG_TYPE *msg_from_text(const std::string &text, int sender) {
  std::vector<std::string> words = msgtext::split_words(text);
  const std::string type = words.empty() ? "" : words[0];
  if (!words.empty()) words.erase(words.begin());
  return msg_from_words(type, words, sender);
}

void Topology::send(const std::string &from, const std::string &dest, const std::string &type,
                    const std::vector<std::string> &words) {
  // As kpeer sends it: from its row unless the words name a sender.
  LX_MSG_TYPE *m = msg_from_words(type, words, msgtext::parse_ipc(from));
  if (m != nullptr) send(from, dest, m);
}

void Topology::send(const std::string &from, const std::string &dest, LX_MSG_TYPE *msg) {
  const int f = msgtext::parse_ipc(from);
  const int d = msgtext::parse_ipc(dest);
  if (f < 0 || d < 0) {
    ADD_FAILURE() << "no row " << (f < 0 ? from : dest);
    release_msg(&msg);
    return;
  }
  const int32_t own = OwnProcessId;
  // __snd_msg sends as OwnProcessId, so it is switched to the sending row for the call and put
  // back after.
  OwnProcessId = f;
  const int32_t sent = __snd_msg(static_cast<uint8_t>(d), &msg, 1);
  // Opened anew for each message, as a fresh sender would: the queue's owner may have changed.
  close_snd_msg_queue(static_cast<uint8_t>(d));
  OwnProcessId = own;
  if (sent < 0) {
    // On a failed send the message is released here.
    release_msg(&msg);
    ADD_FAILURE() << "the message from " << from << " could not be written into " << dest << "'s queue";
  }
}

const std::string &Topology::log() const {
  const int fd = open(path("appcore.log").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return log_;
  char buf[8192];
  for (;;) {
    // pread from log_read_ adds only what was appended since the last call, so each call reads
    // only the new part of the file.
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(log_read_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log_.append(buf, static_cast<size_t>(n));
    log_read_ += static_cast<size_t>(n);
  }
  close(fd);
  return log_;
}

testing::AssertionResult Topology::wait_log(const std::string &text, int timeout_ms) {
  if (wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the application did not log \"" << text << "\" within " << timeout_ms
                                     << " ms:\n"
                                     << tail(log(), 60);
}

std::vector<std::string> Topology::commands() const {
  std::vector<std::string> out;
  std::istringstream s(read_file(path("commands.log")));
  std::string l;
  while (std::getline(s, l)) out.push_back(l);
  return out;
}

std::string Topology::hw_log() const { return read_file(path("hw.log")); }

std::vector<HwMsg> Topology::hw_messages() const {
  std::vector<HwMsg> out;
  std::istringstream in(hw_log());
  for (std::string line; std::getline(in, line);) {
    if (!starts_with(line, "RX ") && !starts_with(line, "TX ")) continue;
    // The last " by=" ends the described part: "... by=prog/7" gives program "prog" and queue 7.
    const auto by = line.rfind(" by=");
    const auto slash = by == std::string::npos ? std::string::npos : line.find('/', by);
    HwMsg m;
    // Lines whose description does not parse are skipped.
    if (slash == std::string::npos || !parse_described(line.substr(3, by - 3), &m.msg)) continue;
    m.rx = line[0] == 'R';
    m.program = line.substr(by + 4, slash - by - 4);
    m.queue = static_cast<unsigned>(strtoul(line.c_str() + slash + 1, nullptr, 10));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProcInfo> Topology::processes() const {
  std::vector<ProcInfo> out;
  if (app_ <= 0) return out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const pid_t p = static_cast<pid_t>(atoi(e->d_name));
    ProcStat st;
    // Only members of process 0's group that are not zombies count.
    if (p <= 0 || !read_proc_stat(p, &st) || st.pgrp != app_ || st.state == 'Z') continue;
    ProcInfo info;
    info.pid = p;
    info.ppid = st.ppid;
    info.start_ticks = st.start_ticks;
    char cmd[512];
    if (read_proc_file(p, "cmdline", cmd, sizeof cmd)) info.title = cmd;  // up to the first zero byte
    out.push_back(info);
  }
  closedir(d);
  return out;
}

std::vector<ProcInfo> Topology::modules() const {
  std::vector<ProcInfo> out;
  for (const auto &p : processes()) {
    // Process 0 and its direct children only.
    if (p.pid == app_ || p.ppid == app_) out.push_back(p);
  }
  return out;
}

pid_t Topology::pid_of(const std::string &row) const {
  const std::string title = "appcore-" + row;
  for (const auto &p : modules()) {
    // Each module's title is "appcore-" followed by its row, as app_argv sets up.
    if (p.title == title) return p.pid;
  }
  return -1;
}

int Topology::wait_exit(int timeout_ms) {
  if (app_reaped_) return app_status_;
  if (app_ <= 0) return -1;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (waitpid(app_, &app_status_, WNOHANG) == app_) {
      app_reaped_ = true;
      return app_status_;
    }
    if (now_ms() >= end) return -1;
    // Pumps between checks, so peer and menu output keeps being read while the application ends.
    pump(5);
  }
}

std::vector<std::string> Topology::mounts_under(const std::string &rel) const {
  const std::string prefix = path(rel) + "/";
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,... - ...": the fifth field, with blanks and the like as \ooo.
    std::istringstream fields(line);
    std::string id, parent, dev, source, point;
    if (!(fields >> id >> parent >> dev >> source >> point)) continue;
    std::string plain;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        // Three octal digits after a backslash: "\040" becomes a blank.
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    if (plain.rfind(prefix, 0) == 0) out.push_back(plain);
  }
  return out;
}

std::vector<std::string> Topology::unread_fifos(const std::string &rel) const {
  // Keyed by device and inode, so a FIFO reached through /proc/PID/fd is known as the same file.
  std::map<std::pair<dev_t, ino_t>, std::string> fifos;
  if (DIR *d = opendir(path(rel).c_str())) {
    while (dirent *e = readdir(d)) {
      struct stat st {};
      if (lstat(path(rel + "/" + e->d_name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        fifos[{st.st_dev, st.st_ino}] = e->d_name;
      }
    }
    closedir(d);
  }
  // A reader: a descriptor of any process on the FIFO that is not open for writing only.
  DIR *procs = fifos.empty() ? nullptr : opendir("/proc");
  while (procs != nullptr && !fifos.empty()) {
    const dirent *p = readdir(procs);
    if (p == nullptr) break;
    if (atoi(p->d_name) <= 0) continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone meanwhile
    while (const dirent *f = readdir(fds)) {
      struct stat st {};
      if (f->d_name[0] == '.' || stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      const auto it = fifos.find({st.st_dev, st.st_ino});
      if (it == fifos.end()) continue;
      const std::string info = read_file(std::string("/proc/") + p->d_name + "/fdinfo/" + f->d_name);
      const size_t at = info.find("flags:");
      // The flags in fdinfo are octal; a descriptor open for reading, or for reading and writing,
      // is a reader, and its FIFO leaves the list. What remains has no reader.
      if (at != std::string::npos && (strtoul(info.c_str() + at + 6, nullptr, 8) & O_ACCMODE) != O_WRONLY) fifos.erase(it);
    }
    closedir(fds);
  }
  if (procs != nullptr) closedir(procs);
  std::vector<std::string> out;
  for (const auto &[id, name] : fifos) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

testing::AssertionResult Topology::wait_gone(int timeout_ms) {
  // Waits until no process of the application's group is left; on failure lists each with its
  // title and pid.
  if (wait_until([&] { return processes().empty(); }, timeout_ms)) return testing::AssertionSuccess();
  std::string left;
  for (const auto &p : processes()) left += " " + p.title + "[" + std::to_string(p.pid) + "]";
  return testing::AssertionFailure() << "still running after " << timeout_ms << " ms:" << left;
}

RunResult Topology::run(const std::vector<std::string> &argv, const std::string &ns, int timeout_ms) {
  RunResult r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = spawn(argv, ns, out[1], -1);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return r;
  }
  const int64_t end = now_ms() + timeout_ms;
  char b[4096];
  for (;;) {
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // Polls at most 100 ms at a time, so the deadline is checked again; read sees end of file once
    // every writer, the program and its children, has closed.
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) <= 0) continue;
    const ssize_t n = read(out[0], b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(b, static_cast<size_t>(n));
  }
  close(out[0]);
  // Collects the program within what is left of the deadline, or kills it.
  const int st = reap(pid, static_cast<int>(std::max<int64_t>(end - now_ms(), 0)));
  if (st == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    r.out += "\n[harness: killed after " + std::to_string(timeout_ms) + " ms]\n";
    return r;
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

pid_t Topology::start(const std::string &name, const std::vector<std::string> &argv, const std::string &ns,
                      const std::vector<std::pair<std::string, std::string>> &binds) {
  const std::string log = path(name + ".log");
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = spawn(argv, ns, fd, -1, {}, false, "", binds);
  if (fd >= 0) close(fd);
  // Kept so wait_end, stop and print_logs know it by its pid.
  programs_.push_back({name, pid, log});
  return pid;
}

int Topology::wait_end(pid_t pid, int timeout_ms) {
  for (auto &p : programs_) {
    if (p.pid != pid || pid <= 0) continue;
    // An already collected program gives the status it had then.
    if (p.reaped) return p.status;
    int st = -1;
    wait_until([&] { return (st = reap(pid, 0)) != -1; }, timeout_ms);
    if (st != -1) {
      p.reaped = true;
      p.status = st;
    }
    return st;
  }
  ADD_FAILURE() << "no program " << pid << " started by this topology";
  return -1;
}

bool Topology::wait_until(const std::function<bool()> &cond, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // pump(0) before each check, so cond sees what already arrived.
    pump(0);
    if (cond()) return true;
    const int64_t left = end - now_ms();
    if (left <= 0) return false;
    // At most 10 ms between checks.
    pump(static_cast<int>(std::min<int64_t>(left, 10)));
  }
}

void Topology::pump(int ms) {
  std::vector<pollfd> fds;
  std::vector<std::function<void(const char *, size_t)>> sinks;
  for (auto &[row, p] : peers_) {
    if (p->raw_fd_ < 0) continue;
    fds.push_back({p->raw_fd_, POLLIN, 0});
    Peer *peer = p.get();
    // sinks runs parallel to fds: entry i reads into the Peer or Menu whose pipe is fds[i].
    sinks.push_back([peer](const char *d, size_t n) { peer->feed(d, n); });
  }
  if (menu_ && menu_->out_fd_ >= 0) {
    fds.push_back({menu_->out_fd_, POLLIN, 0});
    Menu *m = menu_.get();
    sinks.push_back([m](const char *d, size_t n) { m->feed(d, n); });
  }
  int wait = ms;
  for (;;) {
    const int r = poll(fds.data(), fds.size(), wait);
    // Returns when poll times out or fails; the first poll waits up to ms, later ones not at all,
    // so a burst is read in full.
    if (r <= 0) return;
    wait = 0;  // then whatever more is there at once
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP is taken too, so the end of file is read.
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char b[8192];
      const ssize_t n = read(fds[i].fd, b, sizeof b);
      if (n > 0) {
        sinks[i](b, static_cast<size_t>(n));
      } else if (n == 0) {
        // fd -1 makes poll pass over the entry for the rest of this pump; the next pump builds the
        // list again from raw_fd_ and out_fd_.
        fds[i].fd = -1;  // its writer ended: nothing more comes
      }
    }
  }
}

void Topology::stop() {
  if (stopped_) return;
  tmark("stop");
  stopped_ = true;
  bool app_ran = false;
  // wait_exit(0) returns -1 while process 0 still runs.
  if (app_ > 0 && wait_exit(0) == -1) {
    app_ran = true;
    // The application stops as on the device: SIGTERM to process 0, which stops every module and
    // then undoes what the lines left behind, one program run per rule, address or device (each
    // noted in commands.log; on a loaded machine a second or more each). It has 8 s after the
    // SIGTERM or after its last such step, two minutes in all: an undo that goes on is no hang.
    kill(app_, SIGTERM);
    const auto log_size = [this] {
      struct stat st{};
      return stat(path("commands.log").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    const int64_t cap = now_ms() + 120000;
    long long seen = log_size();
    int64_t quiet_until = now_ms() + 8000;
    bool ended = false;
    // Each 200 ms wait checks commands.log's size; a change moves the 8 s quiet deadline on, up to
    // the two-minute cap.
    while (!(ended = wait_exit(200) != -1)) {
      const long long size = log_size();
      if (size != seen) {
        seen = size;
        quiet_until = now_ms() + 8000;
      }
      if (now_ms() >= quiet_until || now_ms() >= cap) break;
    }
    if (!ended && now_ms() >= cap) {
      ADD_FAILURE() << "the application did not end within two minutes of a SIGTERM to process 0, its undo steps going on";
    } else if (!ended) {
      ADD_FAILURE() << "the application did not end within 8 s of a SIGTERM to process 0 or of its last undo step";
    }
    // Called a second time with 0 only for its message, which lists what still runs.
    if (!wait_gone(3000)) ADD_FAILURE() << "processes of the application outlived process 0: " << wait_gone(0).message();
    // The web folders' mounts of the trace and report processes go with the application.
    std::string mounts;
    for (const std::string &m : mounts_under("home/www")) mounts += " " + m;
    if (!mounts.empty()) ADD_FAILURE() << "mounts of the application outlived it:" << mounts;
  }
  if (app_ > 0) {
    // SIGKILL to the whole group in every case, for whatever is left of it.
    kill(-app_, SIGKILL);
    wait_exit(1000);
  }
  pump(0);
  tmark("app stopped");
  // The peers, menusim and the programs end side by side (menusim at the end of its session too).
  std::vector<pid_t> rest;
  for (auto &[row, p] : peers_) {
    rest.push_back(p->pid_);
    p->pid_ = -1;
  }
  if (menu_) {
    // Closing the session FIFO ends menusim's session.
    if (menu_->cmd_fd_ >= 0) close(menu_->cmd_fd_);
    menu_->cmd_fd_ = -1;
    rest.push_back(menu_->pid_);
    menu_->pid_ = -1;
  }
  for (auto &p : programs_) {
    if (!p.reaped) rest.push_back(p.pid);
  }
  end_children(rest);
  pump(0);
  // Killing the holders lets their namespaces go.
  for (auto &[name, holder] : namespaces_) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  tmark("others stopped");
  // Runs after everything was ended, so only what escaped is reported.
  check_nothing_left();
  tmark("checked");
  if (app_ran) {
    // Queues the application left: its own stop removes them.
    std::string left;
    if (DIR *d = opendir(path("home").c_str())) {
      while (dirent *e = readdir(d)) {
        struct stat st {};
        if (starts_with(e->d_name, "fifo.") && lstat(path(std::string("home/") + e->d_name).c_str(), &st) == 0 &&
            S_ISFIFO(st.st_mode)) {
          left += std::string(" ") + e->d_name;
        }
      }
      closedir(d);
    }
    if (!left.empty()) ADD_FAILURE() << "queues left after the application stopped:" << left;
  }
  // The pipes are closed last, so the pumps in the steps before still read them.
  for (auto &[row, p] : peers_) {
    if (p->raw_fd_ >= 0) close(p->raw_fd_);
    p->raw_fd_ = -1;
  }
  if (menu_ && menu_->out_fd_ >= 0) {
    close(menu_->out_fd_);
    menu_->out_fd_ = -1;
  }
}

// Whatever still runs in the sandbox root (by its environment) or in the application's group. A
// process that started before the topology is none of its own; the environment of each other one
// is read once.
void Topology::check_nothing_left() {
  // Zero bytes around the entry match only a whole entry of /proc/PID/environ: root "/r" matches
  // "APPCORE_ROOT=/r" but not "APPCORE_ROOT=/r2" or "XAPPCORE_ROOT=/r".
  const std::string mark = std::string(1, '\0') + "APPCORE_ROOT=" + root() + '\0';
  std::map<std::pair<pid_t, unsigned long long>, bool> in_root;
  auto left = [&] {
    std::vector<std::pair<pid_t, std::string>> out;
    DIR *d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(atoi(e->d_name));
      ProcStat st;
      if (p <= 0 || p == getpid() || !read_proc_stat(p, &st) || st.state == 'Z') continue;
      bool mine = app_ > 0 && st.pgrp == app_;
      // Processes older than the test process never count; the environment is read once per pid
      // and start time, so a pid used again by a new process is read anew.
      if (!mine && st.start_ticks >= start_ticks_) {
        const auto key = std::make_pair(p, st.start_ticks);
        const auto it = in_root.find(key);
        if (it != in_root.end()) {
          mine = it->second;
        } else {
          // A zero byte before the environment lets its first entry match, and one after lets the
          // last.
          const std::string env = std::string(1, '\0') + read_file("/proc/" + std::string(e->d_name) + "/environ");
          mine = in_root[key] = (env + '\0').find(mark) != std::string::npos;
        }
      }
      if (!mine) continue;
      char cmd[512] = "";
      read_proc_file(p, "cmdline", cmd, sizeof cmd);
      out.emplace_back(p, cmd);
    }
    closedir(d);
    return out;
  };
  std::vector<std::pair<pid_t, std::string>> rest;
  // Left processes get two seconds to end on their own before they are killed and reported.
  wait_until([&] { return (rest = left()).empty(); }, 2000);
  if (rest.empty()) return;
  std::string names;
  for (const auto &[pid, title] : rest) {
    names += " " + title + "[" + std::to_string(pid) + "]";
    kill(pid, SIGKILL);
  }
  ADD_FAILURE() << "left running after the topology stopped:" << names;
}

void Topology::print_logs() const {
  std::string s = "==== the topology's logs (root " + root() + (getenv("APPCORE_KEEP_ROOT") ? ", kept" : ", APPCORE_KEEP_ROOT=1 keeps it") + ")\n";
  if (app_ > 0) s += "---- appcore\n" + tail(log(), 150);
  if (menu_) s += "---- menusim\n" + tail(menu_->transcript(), 80);
  for (const auto &[row, p] : peers_) s += "---- kpeer as " + row + "\n" + tail(read_file(path("kpeer." + row + ".log")), 40);
  for (const auto &p : programs_) s += "---- " + p.name + "\n" + tail(read_file(p.log), 40);
  for (const char *f : {"hw.log", "commands.log"}) {
    const std::string text = read_file(path(f));
    if (!text.empty()) s += std::string("---- ") + f + "\n" + tail(text, 60);
  }
  fprintf(stderr, "%s", s.c_str());
}

LX_MSG_TYPE *menu_msg(uint16_t type, uint8_t cls, uint8_t inst, const std::vector<uint8_t> &body) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  // The control part is zeroed, then only the class and instance are set.
  memset(&m->tCtrl, 0, sizeof m->tCtrl);
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bInstId = inst;
  if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    // Two lowercase digits per byte: {0x0a, 0xff} gives "0aff".
    snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

uint64_t kernel_counter(const std::string &ifname, const std::string &counter) {
  // A missing counter file gives 0.
  return strtoull(read_file("/sys/class/net/" + ifname + "/statistics/" + counter).c_str(), nullptr, 10);
}

std::vector<uint8_t> unhex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    // Non-hex characters are dropped first, so "0a ff" and "0a:ff" both give {0x0a, 0xff}; a last
    // digit without a pair is ignored.
    if (isxdigit(static_cast<unsigned char>(c)) != 0) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

}  // namespace testsupport
