// The whole application as it runs on the device, seen from outside: the real appcore in a sandbox
// root laid out by sim/mkroot (its own process group, its output to a file), menusim as the
// menu, driven command by command, and kpeer in the rows named as outside rows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main_ctrl_event/module_child.h"
#include "menu_side_harness.h"
#include "support/sandbox.h"

namespace twin {

using testsupport::now_ms;

using menutest::Frame;
using menutest::hex;
using menutest::parse_frame;

// menusim reading its session from a FIFO: the test writes commands one at a time. Between
// commands menusim takes no frames, so every wait here keeps it taking them ("sleep"), and each
// frame is stamped when it is read.
class Menu {
 public:
  explicit Menu(const std::string &root);
  ~Menu();
  // One session command; returns at once.
  void command(const std::string &line);
  // A command that ends with "OK ..." or "MISSING ..." / "TIMEOUT ..." (expect, expect-list-ack):
  // true when it ended OK.
  bool check(const std::string &line, int timeout_ms = 10000);
  // Keeps menusim taking frames until pred holds for a frame not taken before (which is then
  // taken and returned), or the time is up.
  bool wait(const std::function<bool(const Frame &)> &pred, Frame *out, int timeout_ms);
  bool wait_rx(const std::string &name, Frame *out, int timeout_ms = 10000) {
    return wait([&](const Frame &f) { return f.dir == "RX" && f.name == name; }, out, timeout_ms);
  }
  // Keeps menusim taking frames for ms.
  void pump(int ms);
  // The frames of that name received so far; and a wait until there are n of them, after which
  // menusim goes on taking frames for settle_ms, so that one too many shows.
  size_t count_rx(const std::string &name) const;
  size_t wait_count(const std::string &name, size_t n, int timeout_ms = 5000, int settle_ms = 200);
  // Every frame received so far.
  const std::vector<Frame> &frames() const { return frames_; }
  std::string transcript() const;

 private:
  void read_until(const std::function<bool(const std::string &)> &done, int timeout_ms);

  std::string fifo_;
  int fd_ = -1;
  std::unique_ptr<testsupport::Program> prog_;
  std::vector<Frame> frames_;
  std::vector<bool> taken_;
  std::vector<std::string> lines_;
  unsigned say_ = 0;
};

struct TwinOptions {
  std::vector<std::string> outside_rows;  // played by kpeer
  std::vector<std::string> env;           // further "NAME=value" for appcore
  std::function<void(const std::string &root)> before_start;  // after the root is laid out
};

class AppcoreTwin {
 public:
  explicit AppcoreTwin(const TwinOptions &options = {});
  ~AppcoreTwin();
  AppcoreTwin(const AppcoreTwin &) = delete;
  AppcoreTwin &operator=(const AppcoreTwin &) = delete;

  const std::string &root() const { return root_.path(); }
  std::string path(const std::string &rel) const { return root_ / rel; }
  Menu &menu() { return *menu_; }
  menuside::Peer &peer(const std::string &row) { return *peers_.at(row); }
  // What the application wrote to standard error and output.
  std::string err() const;
  bool wait_err(const std::string &text, int timeout_ms = 10000) const;
  // A message sent by kpeer as the row (without a queue of its own): kpeer's send words.
  int send_as(const std::string &row, const std::string &dest, const std::string &type,
              const std::vector<std::string> &words);

 private:
  testsupport::TempRoot root_;
  std::map<std::string, std::unique_ptr<menuside::Peer>> peers_;
  std::unique_ptr<Menu> menu_;
  pid_t app_ = -1;
};


}  // namespace twin
