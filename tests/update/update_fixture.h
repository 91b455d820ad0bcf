// Shared pieces of the updater tests: containers made by the independent builder script, the
// loader stand-in as a process, and the real update binary run in the test's sandbox root.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace updatetest {

struct PartLayout {
  long entry = 0;  // file offset of the part's entry
  long data = 0;   // file offset of its data
  long size = 0;
  unsigned crc = 0;  // as the builder computed it
};

// Runs mkbi5.py; the layout of the parts it wrote, keyed by part id. Fails the test when the
// builder fails.
std::map<int, PartLayout> make_container(const std::string &out, const std::vector<std::string> &args);

// The stand-in stage two: a script that records how it was started in home/stage2.args.
std::string stage_two_script(const std::string &dir);

// A container stage one accepts for K710M 1.2.3: kerdos part, loader part (loader_size bytes),
// the stage-two script as part 12, an extension and a comment.
std::map<int, PartLayout> good_container(const testsupport::TempRoot &root, const std::string &out,
                                         long loader_size, const std::vector<std::string> &extra = {});

// The loader stand-in serving the mailbox socket of the root; started and listening.
class LoaderSim {
 public:
  LoaderSim(const testsupport::TempRoot &root, const std::vector<std::string> &options = {});
  testsupport::Program &program() { return *prog_; }
  // Waits for a line containing text; false after the timeout.
  bool expect(const std::string &text, int timeout_ms = 5000, std::string *line = nullptr);
  // Every line so far, after reading what arrives within quiet_ms.
  std::vector<std::string> lines(int quiet_ms = 200);
  std::string save_dir() const { return save_; }

 private:
  std::string save_;
  std::vector<std::string> tail_;
  std::unique_ptr<testsupport::Program> prog_;
};

// The update binary with argv (without argv[0]) and extra environment entries.
testsupport::ChildResult run_update(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                                    int timeout_ms = 20000);

int exit_code(const testsupport::ChildResult &r);
std::vector<uint8_t> file_bytes(const std::string &path, long offset = 0, long n = -1);

}  // namespace updatetest
