// A menusim session: the commands of a script, or typed at the prompt, run against the system on
// the mailbox. The commands, each with an example, are in the table session_commands() returns
// ("menusim --help", and "help" at the prompt, print them). A failed expectation ends a script
// unless it is soft; soft ones print MISSING and go on. A session read from a pipe or FIFO may come
// a command at a time: frames are taken meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "menusim/conf_encoder.h"
#include "platform/mailbox_frames.h"

namespace menusim {

struct CommandDoc {
  const char *name;
  const char *args;
  const char *what;
  const char *example;
};
const std::vector<CommandDoc> &session_commands();
// The commands, one per line with its arguments and what it does, each followed by an example.
std::string commands_help();

class Session {
 public:
  explicit Session(mailbox_sim::Server *server) : server_(server) {}
  // Runs the commands of a file ("-": standard input). 0 all done, 1 an expectation failed, 2 a
  // command could not be understood.
  int run_file(const std::string &path);
  int run_line(const std::string &line);
  // The next line of commands from fd (buf keeps what was read beyond it); false at its end or on
  // a stop request. While none is there, frames keep being taken.
  bool next_line(int fd, std::string *buf, std::string *line);
  // From now on the system may connect at any time, not only at a connect command.
  void accept_whenever() { accept_whenever_ = true; }
  // What to wait on between commands: the connected system, or the mailbox it connects to. When it
  // is readable, take_waiting() takes the system's frames, or the system.
  int wait_fd() const { return server_->client_fd() >= 0 ? server_->client_fd() : server_->listen_fd(); }
  void take_waiting();
  // The folder that relative file names of commands run by run_line are taken from (a session
  // file sets its own folder while it runs).
  void set_dir(const std::string &dir) { dir_ = dir; }
  // Set by "quit": the session ends.
  bool quit_requested() const { return quit_; }

 private:
  struct Entry {
    bool control = false;
    uint8_t tag = 0;
    std::vector<uint8_t> bytes;
    bool used = false;
  };

  bool pump(int timeout_ms);
  void take(uint8_t tag, std::vector<uint8_t> payload);
  void auto_answer(const std::vector<uint8_t> &frame);
  bool send_frame(const std::vector<uint8_t> &frame);
  // Waits for the first unused entry that matches, taking frames meanwhile.
  // why_not: what is said (MISMATCH lines) when nothing matched in time.
  int await(const std::function<bool(Entry &)> &match, long timeout, bool soft, const std::string &what,
            const std::vector<std::string> *why_not = nullptr);
  int expect(std::vector<std::string> words);
  int expect_ctl(std::vector<std::string> words);
  int expect_list_ack(std::vector<std::string> words);
  int send_message(std::vector<std::string> words);
  int fail(bool soft, const std::string &what);
  // A file name of a command: relative ones are taken from the folder of the session file.
  std::string path_of(const std::string &file) const;

  mailbox_sim::Server *server_;
  std::vector<Entry> backlog_;
  ConfList list_;
  ConfList sent_list_;
  bool list_sent_ = false;
  bool auto_answer_ = false;
  std::string dir_ = ".";
  bool quit_ = false;
  bool accept_whenever_ = false;
};

// Set by SIGTERM/SIGINT: the session ends at the next wait.
void request_stop();
bool stop_requested();

// Where the session's lines go (standard output unless set; the prompt keeps its input line
// intact around them). nullptr: standard output again.
void set_line_printer(void (*print)(const std::string &line));

}  // namespace menusim
