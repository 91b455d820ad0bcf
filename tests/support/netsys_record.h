// The recording implementation of the network seam (common_lib/net/netsys.h) for unit tests: while
// an object lives, every program run and every setting write of the calling process is kept
// instead of done, and the questions are answered from what the test put in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common_lib/net/netsys.h"

namespace testsupport {

class NetsysRecord {
 public:
  NetsysRecord();   // installs itself (one at a time)
  ~NetsysRecord();  // the platform's implementation again
  NetsysRecord(const NetsysRecord &) = delete;
  NetsysRecord &operator=(const NetsysRecord &) = delete;

  // What was done, in order: a program run as its argument vector, a write as the command log
  // writes it, {"echo", VALUE, ">", PATH}.
  const std::vector<std::vector<std::string>> &actions() const { return actions_; }
  void clear() { actions_.clear(); }
  // The same, each action as one line of its words joined by blanks; then forgotten.
  std::vector<std::string> take_lines();

  // A program run whose argument vector is this command line (command_line_of) ends with the exit
  // status and prints the output; any other ends with 0 and prints nothing.
  void answer(const std::string &command_line, int exit_status, const std::string &output = "");
  // Writes fail with this errno from now on (0: they succeed again).
  void fail_writes(int error) { write_errno_ = error; }

  // The links and addresses the questions see.
  void set_link(const std::string &name, const NETSYS_LINK_TYPE &link) { links_[name] = link; }
  void remove_link(const std::string &name);
  void add_addr(const std::string &name, const NETSYS_ADDR_TYPE &addr) { addrs_[name].push_back(addr); }

 private:
  struct Answer {
    int status;
    std::string output;
  };
  static int run(const char *const argv[], unsigned flags, std::string *out);
  static int write(const char *path, const char *value);
  static int link(const char *name, NETSYS_LINK_TYPE *out);
  static int addrs(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max);

  std::vector<std::vector<std::string>> actions_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, NETSYS_LINK_TYPE> links_;
  std::map<std::string, std::vector<NETSYS_ADDR_TYPE>> addrs_;
  int write_errno_ = 0;
};

}  // namespace testsupport
