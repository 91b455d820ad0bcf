// A menusim session: the commands of a script, run against the system on the mailbox.
//
//   connect [timeout=MS]           wait for the system to open the mailbox
//   send TYPE [key=value ...]      a message by name and fields (keys of kpeer's message text;
//                                  offsets count from the message start: class 4, instance 5,
//                                  body from 15); the instance is 0 unless given
//   sendhex HEX                    raw wire bytes, exactly as given (malformed frames too)
//   expect TYPE [timeout=MS] [soft] [key=value ...]
//                                  the first frame of TYPE that matches; frames that arrived
//                                  earlier are searched first, the others stay for later expects
//   expect-ctl fsync | ioctl N [timeout=MS] [soft]
//   device-config [FIELD ...]      MSG_MC_DEVICE_CONFIG with the 185-byte record (fields as for items)
//   list [seq=N] [sender=N] [inst=N]   start a configuration list
//   item NAME [index=N] [sig=N] [FIELD ...]   add an item (conf_encoder.h)
//   send-list                      send the list as MSG_MC_CONFIGURATION
//   expect-list-ack [timeout=MS] [soft]   its MSG_MC_CONFIGURATION_SET: sequence echoed, every item applied
//   stall MS                       take nothing from the mailbox for MS ms (the system finds it busy)
//   sleep MS                       keep taking frames for MS ms
//   auto-answer on|off             answer the system's configuration items and module power requests
//   include FILE                   run the commands of another file (relative to this one)
//   wait-file PATH [timeout=MS]    wait (taking frames) until the file exists: a test's go-ahead
//   say TEXT                       print a note
//   serve                          keep taking frames until the system goes away or a signal comes
// A failed expectation ends the session unless it is soft; soft ones print MISSING and go on.
// A session read from a pipe or FIFO may come a command at a time: frames are taken meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "menusim/conf_encoder.h"
#include "platform/mailbox_frames.h"

namespace menusim {

class Session {
 public:
  explicit Session(mailbox_sim::Server *server) : server_(server) {}
  // Runs the commands of a file ("-": standard input). 0 all done, 1 an expectation failed, 2 a
  // command could not be understood.
  int run_file(const std::string &path);
  int run_line(const std::string &line);

 private:
  struct Entry {
    bool control = false;
    uint8_t tag = 0;
    std::vector<uint8_t> bytes;
    bool used = false;
    bool reported = false;
  };

  bool pump(int timeout_ms);
  bool next_line(int fd, std::string *buf, std::string *line);
  void take(uint8_t tag, std::vector<uint8_t> payload);
  void auto_answer(const std::vector<uint8_t> &frame);
  bool send_frame(const std::vector<uint8_t> &frame);
  // Waits for the first unused entry that matches, taking frames meanwhile.
  int await(const std::function<bool(Entry &)> &match, long timeout, bool soft, const std::string &what);
  int expect(std::vector<std::string> words);
  int expect_ctl(std::vector<std::string> words);
  int expect_list_ack(std::vector<std::string> words);
  int send_message(std::vector<std::string> words);
  int fail(bool soft, const std::string &what);

  mailbox_sim::Server *server_;
  std::vector<Entry> backlog_;
  ConfList list_;
  ConfList sent_list_;
  bool list_sent_ = false;
  bool auto_answer_ = false;
  std::string dir_ = ".";
};

// Set by SIGTERM/SIGINT: the session ends at the next wait.
void request_stop();

}  // namespace menusim
