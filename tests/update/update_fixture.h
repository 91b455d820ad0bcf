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
// Runs a program to its end; its result (stdout, stderr, status).
testsupport::ChildResult run_program(const std::vector<std::string> &argv, int timeout_ms = 10000);

// --- the device's own flash, played by the flash stand-in
inline constexpr long ERASE_BLOCK = 0x20000;
inline constexpr long PAGE = 0x800;
inline constexpr long LEB = ERASE_BLOCK - 2 * PAGE;  // behind the EC and VID headers
inline constexpr long BOOTCORE_SMALL = 0x20F000;
inline constexpr unsigned char OLD_BYTE = 0x5A;  // what the partitions hold before the update

// The stand-in's tool on the test's root; fails the test when it fails.
void flashsim(const std::vector<std::string> &args);

struct FlashOptions {
  std::string zld_bad;           // bad erase blocks of "zld", e.g. "0"
  long bootcore_bytes = BOOTCORE_SMALL;
  bool attached = false;         // the UBI device attached already (else update attaches it)
  bool with_zld = true;
};

// NAND partitions mtd0 "ubi" (carrying the UBI image: bootcore, rootfs, kernel (static), data),
// mtd1 "U-Boot", mtd2 "zld" and mtd3 "Environment", which holds a boot environment made by
// mkenvimage with env_text; the real fw_setenv and fw_printenv work on it through the root's
// etc/fw_env.config.
void make_device_flash(const testsupport::TempRoot &root, const FlashOptions &o = {},
                       const std::string &env_text = "bootcmd=run old\nbootdelay=1\n");
// fw_printenv of the root, one "name=value" line per variable.
std::string fw_printenv(const testsupport::TempRoot &root);

// The container of a stage-two run: the kerdos part, the loader, this very update binary as stage
// two, the boot environment script, and the flash and loader parts, each "ID,IDSTRING,SOURCE[,..]"
// as mkbi5.py takes it. replace swaps the entries of the given ids (an empty text drops the part).
std::map<int, PartLayout> stage_two_container(const std::string &out, const std::string &script,
                                              const std::map<int, std::string> &replace = {});
std::vector<std::string> flash_journal(const testsupport::TempRoot &root);
std::vector<uint8_t> file_bytes(const std::string &path, long offset = 0, long n = -1);

}  // namespace updatetest
