/*
 * Replaces the netsys operations with recording ones for the lifetime of one NetsysRecord. The
 * static functions reach the instance through g_current. They log each command and file write in
 * actions_, return canned answers keyed by the command line, and serve links and addresses from
 * in-memory tables.
 */
#include "support/netsys_record.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "common_lib/command_log.h"

namespace testsupport {

namespace {

NetsysRecord *g_current = nullptr;

}  // namespace

NetsysRecord::NetsysRecord() {
  // The static operations reach only g_current, so a second recording would take the place of the
  // first.
  if (g_current != nullptr) abort();  // one recording at a time
  g_current = this;
  // Static so the table outlives the constructor while netsys uses it.
  static const NETSYS_OPS_TYPE ops = {&NetsysRecord::run, &NetsysRecord::write, &NetsysRecord::link,
                                      &NetsysRecord::addrs};
  netsys_use(&ops);
}

NetsysRecord::~NetsysRecord() {
  netsys_use(nullptr);
  g_current = nullptr;
}

void NetsysRecord::answer(const std::string &command_line, int exit_status, const std::string &output) {
  // Stored as a wait status, so the exit status reads back through WEXITSTATUS.
  answers_[command_line] = Answer{W_EXITCODE(exit_status, 0), output};
}

void NetsysRecord::remove_link(const std::string &name) {
  links_.erase(name);
  addrs_.erase(name);
}

int NetsysRecord::run(const char *const argv[], unsigned, std::string *out) {
  std::vector<std::string> words;
  for (int i = 0; argv[i] != nullptr; ++i) words.emplace_back(argv[i]);
  g_current->actions_.push_back(words);
  // A first call with no buffer gives the size, and a second fills it; the +1 covers the
  // terminating null that std::string keeps past its size.
  std::string line(command_line_of(argv, nullptr, 0), '\0');
  command_line_of(argv, line.data(), line.size() + 1);
  const auto it = g_current->answers_.find(line);
  // A command with no answer set succeeds with no output.
  if (it == g_current->answers_.end()) return 0;
  if (out != nullptr) *out += it->second.output;
  return it->second.status;
}

int NetsysRecord::write(const char *path, const char *value) {
  g_current->actions_.push_back({"echo", value, ">", path});
  if (g_current->write_errno_ == 0) return 0;
  errno = g_current->write_errno_;
  return -1;
}

int NetsysRecord::link(const char *name, NETSYS_LINK_TYPE *out) {
  const auto it = g_current->links_.find(name);
  if (it == g_current->links_.end()) {
    errno = ENODEV;
    return -1;
  }
  *out = it->second;
  return 0;
}

int NetsysRecord::addrs(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max) {
  if (g_current->links_.count(name) == 0) {
    errno = ENODEV;
    return -1;
  }
  int count = 0;
  for (const auto &a : g_current->addrs_[name]) {
    if (family != AF_UNSPEC && a.bFamily != family) continue;
    // Every match is counted but only the first max are stored, so the result can exceed max: 3
    // matches with max 2 fill 2 entries and return 3.
    if (static_cast<unsigned>(count) < max) out[count] = a;
    ++count;
  }
  return count;
}

std::vector<std::string> NetsysRecord::take_lines() {
  std::vector<std::string> out;
  for (const std::vector<std::string> &a : actions_) {
    std::string line;
    for (const std::string &w : a) line += (line.empty() ? "" : " ") + w;
    out.push_back(line);
  }
  // The log is emptied, so each call returns only the actions since the last call.
  actions_.clear();
  return out;
}

}  // namespace testsupport
