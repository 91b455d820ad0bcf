/*
 * Drives the whole application from outside. Menu writes menusim session commands into a FIFO and
 * reads back menusim's output lines, keeping each parsed frame with a taken flag. AppcoreTwin lays
 * out the root, starts the kpeer peers and the menu, forks appcore into its own process group and
 * runs the connect handshake. Each wait keeps menusim reading frames by pumping sleep/say pairs.
 */
#include "appcore_twin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace twin {

namespace {

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

Menu::Menu(const std::string &root) : fifo_(root + "/menu.session") {
  mkfifo(fifo_.c_str(), 0600);
  prog_ = std::make_unique<testsupport::Program>(
      std::vector<std::string>{testsupport::build_path("sim/menusim/menusim"), "--session", fifo_});
  std::string line;
  // Opening a FIFO for writing blocks until a reader has it open, so menusim must report LISTENING
  // first; if it never does, fd_ stays -1 and every command only leaves a marker line.
  if (!prog_->wait_for("LISTENING", 5000)) return;
  fd_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
}

Menu::~Menu() {
  if (fd_ >= 0) close(fd_);  // the end of the session
  prog_.reset();
}

void Menu::command(const std::string &line) {
  const std::string l = line + "\n";
  // A failed or short write is not retried; the marker line shows it in the transcript.
  if (fd_ < 0 || write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    lines_.push_back("[test: menusim takes no more commands]");
  }
}

void Menu::read_until(const std::function<bool(const std::string &)> &done, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  std::string l;
  for (;;) {
    const int64_t left = end - now_ms();
    if (left <= 0 || !prog_->next_line(&l, static_cast<int>(left))) return;
    lines_.push_back(l);
    Frame f;
    if (parse_frame(l, &f)) {
      f.at_ms = now_ms();
      frames_.push_back(f);
      // taken_ grows with frames_, one flag per frame at the same index, which wait() relies on.
      taken_.push_back(false);
    }
    if (done(l)) return;
  }
}

bool Menu::check(const std::string &line, int timeout_ms) {
  std::string l = line;
  if (starts(line, "expect")) {
    // A failed expectation must not end the session: the test reports it.
    if (line.find(" soft") == std::string::npos) l += " soft";
    // The read allows 2000 ms more than menusim's own timeout so its TIMEOUT reply arrives first:
    // check("expect X", 10000) sends "expect X soft timeout=10000" and reads for up to 12000 ms.
    if (line.find(" timeout=") == std::string::npos) l += " timeout=" + std::to_string(timeout_ms);
  }
  command(l);
  bool ok = false;
  read_until(
      [&](const std::string &l) {
        ok = starts(l, "OK ") || l == "CONNECTED";
        return ok || starts(l, "MISSING ") || starts(l, "TIMEOUT ") || starts(l, "FAILED ") || starts(l, "ERROR ");
      },
      timeout_ms + 2000);
  return ok;
}

void Menu::pump(int ms) {
  // The counter makes each mark unique, so a say echo left from an earlier pump cannot end this
  // one.
  const std::string mark = "pumped " + std::to_string(++say_);
  command("sleep " + std::to_string(ms));
  command("say " + mark);
  read_until([&](const std::string &l) { return l == "SAY " + mark; }, ms + 5000);
}

bool Menu::wait(const std::function<bool(const Frame &)> &pred, Frame *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      // Frames are scanned in arrival order, so repeated waits with one predicate return
      // successive matching frames.
      if (taken_[i] || !pred(frames_[i])) continue;
      taken_[i] = true;
      if (out != nullptr) *out = frames_[i];
      return true;
    }
    // The deadline is checked after a scan, so frames read by the last pump are still looked at.
    if (now_ms() > end) return false;
    pump(50);
  }
}

size_t Menu::count_rx(const std::string &name) const {
  size_t n = 0;
  for (const Frame &f : frames_) n += f.dir == "RX" && f.name == name ? 1 : 0;
  return n;
}

size_t Menu::wait_count(const std::string &name, size_t n, int timeout_ms, int settle_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (count_rx(name) < n && now_ms() < end) pump(50);
  // The settle pump runs even when n was reached, so the count returned can exceed n.
  pump(settle_ms);
  return count_rx(name);
}

std::string Menu::transcript() const {
  std::string s;
  for (const auto &l : lines_) s += l.substr(0, 300) + "\n";
  return s;
}

AppcoreTwin::AppcoreTwin(const TwinOptions &options) {
  testsupport::lay_out_root(root());
  if (options.before_start) options.before_start(root());
  for (const auto &row : options.outside_rows) {
    peers_[row] = std::make_unique<menuside::Peer>(row, path("peer-" + row + ".raw"));
  }
  menu_ = std::make_unique<Menu>(root());
  std::string rows;
  for (const auto &r : options.outside_rows) rows += (rows.empty() ? "" : ",") + r;
  const std::string program = testsupport::build_path("app/appcore/appcore");
  const std::string err = path("appcore.err");
  // Flushing before fork keeps buffered stdio output from being written a second time by the
  // child.
  fflush(nullptr);
  app_ = fork();
  if (app_ == 0) {
    // Child and parent both set the group, so it is in place whichever runs first; the
    // destructor's kill(-app_) depends on it.
    setpgid(0, 0);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    setenv("APPCORE_OUTSIDE_ROWS", rows.c_str(), 1);
    // putenv keeps the pointer it is given, so each string is duplicated.
    for (const auto &e : options.env) putenv(strdup(e.c_str()));
    execl(program.c_str(), "appcore", "________________________", static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(app_, app_);
  // Without a connection the handshake and the wait for startup are skipped.
  if (!menu_->check("connect timeout=20000", 20000)) return;
  menu_->command("send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0");
  menu_->check("expect MSG_MC_DPRAM_COMM_CTRL ev=1");
  wait_err("processes started", 15000);
}

AppcoreTwin::~AppcoreTwin() {
  if (app_ > 0) {
    // Killing the whole group reaches every process appcore started; appcore itself is then
    // reaped.
    kill(-app_, SIGKILL);
    waitpid(app_, nullptr, 0);
  }
  menu_.reset();
  peers_.clear();
}

std::string AppcoreTwin::err() const { return testsupport::read_file(path("appcore.err")); }

bool AppcoreTwin::wait_err(const std::string &text, int timeout_ms) const {
  return menuside::wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

int AppcoreTwin::send_as(const std::string &row, const std::string &dest, const std::string &type,
                         const std::vector<std::string> &words) {
  std::vector<std::string> argv = {testsupport::build_path("sim/kpeer/kpeer"), "--as", row, "--no-queue", "send", dest, type};
  argv.insert(argv.end(), words.begin(), words.end());
  testsupport::Program p(argv);
  return p.wait_exit(5000);
}

}  // namespace twin
