// Stage two as the device runs it: the real update binary, started by stage one from the container,
// writes the device's own flash (the flash stand-in), hands the peer processor's parts to the
// loader (the loader stand-in) and applies the boot environment script with the real fw_setenv.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/update_fixture.h"

using testsupport::TempRoot;
using testsupport::read_file;
using namespace updatetest;

namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<std::string> DEVICE_ENV = {"zld=1.0", "u-boot=U-Boot-2013.01-morva-006"};
const char *const SCRIPT = "# keep the console\nsetenv bootdelay '3'\nsetenv bootcmd\nsaveenv\n";
constexpr long UBOOT_HEAD = 64;

bool has(const std::vector<std::string> &lines, const std::string &text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// Position of the first line containing text; lines.size() when there is none.
size_t position(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<size_t>(std::find_if(lines.begin(), lines.end(),
                                          [&](const std::string &l) { return l.find(text) != std::string::npos; }) -
                             lines.begin());
}

Bytes slice(const Bytes &v, long from, long n) {
  if (from > static_cast<long>(v.size())) return {};
  return Bytes(v.begin() + from, v.begin() + std::min<long>(from + n, static_cast<long>(v.size())));
}

bool all(const Bytes &v, uint8_t b) { return std::all_of(v.begin(), v.end(), [b](uint8_t x) { return x == b; }); }

std::vector<std::string> loader_parts(const std::vector<std::string> &lines) {
  std::vector<std::string> parts;
  for (const auto &l : lines) {
    if (l.rfind("loader PART_HEADER", 0) == 0 || l == "loader REBOOT") parts.push_back(l);
  }
  return parts;
}

std::string volume_attr(const TempRoot &root, const std::string &vol, const std::string &attr) {
  return read_file(root / ("sys/class/ubi/" + vol + "/" + attr));
}

}  // namespace

TEST(UpdateStageTwo, WritesEveryPartAndRebootsTheLoaderLast) {
  TempRoot root;
  FlashOptions flash;
  flash.zld_bad = "0";
  make_device_flash(root, flash);
  const std::string c = root / "c.bi5";
  const auto layout = stage_two_container(c, SCRIPT);
  LoaderSim sim(root, {"--ack-late", "1"});  // late enough to see whether update waits for each
  const auto r = run_update({c, "K710M", "1.2.3"}, DEVICE_ENV, 30000);
  ASSERT_EQ(exit_code(r), 0) << r.err;
  EXPECT_EQ(r.err.find("WARNINGS!"), std::string::npos) << r.err;

  // U-Boot without its image header, the rest of the partition erased.
  const Bytes uboot = file_bytes(root / "dev/mtd1");
  EXPECT_EQ(slice(uboot, 0, 5000), file_bytes(c, layout.at(15).data + UBOOT_HEAD, 5000));
  EXPECT_TRUE(all(slice(uboot, 5000, 8 * ERASE_BLOCK), 0xFF));
  // zld: erase block 0 is bad and keeps its bytes; the part starts at the second one.
  const Bytes zld = file_bytes(root / "dev/mtd2");
  EXPECT_TRUE(all(slice(zld, 0, ERASE_BLOCK), OLD_BYTE));
  EXPECT_EQ(slice(zld, ERASE_BLOCK, 10000), file_bytes(c, layout.at(4).data, 10000));
  EXPECT_TRUE(all(slice(zld, ERASE_BLOCK + 10000, 8 * ERASE_BLOCK), 0xFF));

  // UBI: attached by update, the kernel volume resized before the boot core, then every volume
  // updated with exactly its part (dynamic volumes erased behind it).
  const auto journal = flash_journal(root);
  const size_t attach = position(journal, "attach mtd0 as ubi0");
  const size_t kernel = position(journal, "resize ubi0_2 \"kernel\" to 50 LEBs");
  const size_t bootcore = position(journal, "resize ubi0_0 \"bootcore\" to 34 LEBs");
  EXPECT_LT(attach, kernel);
  EXPECT_LT(kernel, bootcore);
  EXPECT_LT(bootcore, position(journal, "volume update"));
  EXPECT_LT(bootcore, journal.size());
  struct Volume {
    int part;
    const char *vol;
    long size;  // bytes of the volume afterwards
  } const volumes[] = {{13, "ubi0_0", 34 * LEB}, {1, "ubi0_2", 300000}, {2, "ubi0_1", 8 * LEB}};
  for (const auto &v : volumes) {
    SCOPED_TRACE(v.vol);
    const Bytes data = file_bytes(root / ("dev/" + std::string(v.vol)));
    const long part = layout.at(v.part).size;
    ASSERT_EQ(static_cast<long>(data.size()), v.size);
    EXPECT_EQ(slice(data, 0, part), file_bytes(c, layout.at(v.part).data, part));
    EXPECT_TRUE(all(slice(data, part, v.size), 0xFF));
    EXPECT_EQ(volume_attr(root, v.vol, "upd_marker"), "0\n");
  }
  EXPECT_EQ(volume_attr(root, "ubi0_2", "data_bytes"), "300000\n");  // static: the update's size
  EXPECT_FALSE(has(journal, "ubi0_3"));                                // "data" is not the updater's

  // The loader: its own parts with their data, the flash parts shown, each signal acknowledged
  // before the next one, the reboot last.
  EXPECT_TRUE(sim.expect("loader REBOOT", 5000));
  const auto lines = sim.lines();
  EXPECT_FALSE(has(lines, "error")) << r.err;
  const std::vector<std::string> expected = {
      "loader PART_HEADER state=0 id=6 size=700",      "loader PART_HEADER state=1 id=6 size=700 data=700",
      "loader PART_HEADER state=0 id=5 size=900",      "loader PART_HEADER state=1 id=5 size=900 data=900",
      "loader PART_HEADER state=0 id=15 size=5000",    "loader PART_HEADER state=1 id=15 size=5000 data=0",
      "loader PART_HEADER state=0 id=4 size=10000",    "loader PART_HEADER state=1 id=4 size=10000 data=0",
      "loader PART_HEADER state=0 id=13 size=150000",  "loader PART_HEADER state=1 id=13 size=150000 data=0",
      "loader PART_HEADER state=0 id=1 size=300000",   "loader PART_HEADER state=1 id=1 size=300000 data=0",
      "loader PART_HEADER state=0 id=2 size=200000",   "loader PART_HEADER state=1 id=2 size=200000 data=0",
      "loader REBOOT"};
  EXPECT_EQ(loader_parts(lines), expected);
  const size_t zld_start = position(lines, "state=0 id=4");
  const std::vector<std::string> zld_display(lines.begin() + long(zld_start) + 1, lines.begin() + long(zld_start) + 5);
  EXPECT_EQ(zld_display, (std::vector<std::string>{"loader DISPLAY kind=8 value=0xFFFFFFFF",
                                                   "loader DISPLAY kind=8 value=0xFFFFFFFF",
                                                   "loader DISPLAY kind=2 value=0x0",
                                                   "loader DISPLAY kind=9 value=0xFFFFFFFF"}));
  EXPECT_EQ(file_bytes(sim.save_dir() + "/loader_part_6.bin"), file_bytes(c, layout.at(6).data, 700));

  // The boot environment, as the real tool reads it back.
  const std::string env = fw_printenv(root);
  EXPECT_NE(env.find("bootdelay=3\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("bootcmd="), std::string::npos) << env;
  EXPECT_NE(r.err.find("<# keep the console>\n"), std::string::npos);
  EXPECT_NE(r.err.find("Ignore: <saveenv>\n"), std::string::npos);
}

// Equal versions of the critical parts are kept; everything else is still written.
TEST(UpdateStageTwo, EqualCriticalVersionsAreSkipped) {
  TempRoot root;
  make_device_flash(root);
  const std::string c = root / "c.bi5";
  stage_two_container(c, SCRIPT, {{4, "4,-v:2.1-0:,size=10000,desc=2"}});
  LoaderSim sim(root);
  const auto r = run_update({c, "K710M", "1.2.3"}, {"zld=2.1", "u-boot=U-Boot-2013.01-morva-007"}, 30000);
  ASSERT_EQ(exit_code(r), 0) << r.err;
  EXPECT_NE(r.err.find("The zld [ZELVO: 2.1] \33[0;32mupdate not required\33[0m with [BI5: 2.1]"), std::string::npos);
  EXPECT_NE(r.err.find("The U-Boot [ZELVO: 007] \33[0;32mupdate not required\33[0m with [BI5: 007]"),
            std::string::npos);
  EXPECT_NE(r.err.find("Skip update of the '\33[0;32mzld\33[0m'\n"), std::string::npos);
  EXPECT_NE(r.err.find("Skip update of the '\33[0;32mU-Boot\33[0m'\n"), std::string::npos);
  EXPECT_TRUE(all(file_bytes(root / "dev/mtd1"), OLD_BYTE));
  EXPECT_TRUE(all(file_bytes(root / "dev/mtd2"), OLD_BYTE));
  const auto journal = flash_journal(root);
  EXPECT_FALSE(has(journal, "mtd1"));
  EXPECT_FALSE(has(journal, "mtd2"));
  EXPECT_TRUE(has(journal, "volume update ubi0_2 \"kernel\" done"));
  EXPECT_TRUE(sim.expect("loader REBOOT", 5000));
  EXPECT_FALSE(has(sim.lines(), "id=4"));
}

// A flash write that fails ends the run there: the part is named, nothing after it is written, and
// the device is not rebooted into the half-written firmware.
TEST(UpdateStageTwo, FailedFlashWriteStopsTheRunWithoutReboot) {
  TempRoot root;
  FlashOptions flash;
  flash.zld_bad = "0";
  make_device_flash(root, flash);
  flashsim({"fault", "2", "eio", std::to_string(ERASE_BLOCK + 2 * PAGE + 100)});  // zld's third page
  const std::string c = root / "c.bi5";
  stage_two_container(c, SCRIPT);
  LoaderSim sim(root);
  const auto r = run_update({c, "K710M", "1.2.3"}, DEVICE_ENV, 30000);
  EXPECT_EQ(exit_code(r), 1) << r.err;
  EXPECT_NE(r.err.find(" <!> Can't write to flash driver.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Complete 'zld' 10000 Bytes FAIL! -> 4096 Bytes,  2 Blocks\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Update of 'zld' failed: no further part is written, no reboot"), std::string::npos);
  EXPECT_NE(r.err.find("No reboot: 'zld' is not written completely"), std::string::npos);
  EXPECT_NE(r.err.find("WARNINGS!"), std::string::npos);

  const auto journal = flash_journal(root);
  EXPECT_TRUE(has(journal, "write mtd2 0x21000+2048 failed: injected error"));
  EXPECT_FALSE(has(journal, "volume update"));  // bootcore, kernel and rootfs come after zld
  for (const char *vol : {"ubi0_0", "ubi0_1", "ubi0_2"}) {
    EXPECT_TRUE(all(slice(file_bytes(root / ("dev/" + std::string(vol))), 0, 150000), 0xA5)) << vol;
  }
  EXPECT_TRUE(sim.expect("left", 5000));
  const auto lines = sim.lines();
  EXPECT_FALSE(has(lines, "REBOOT"));
  EXPECT_FALSE(has(lines, "id=13"));
  EXPECT_FALSE(has(lines, "state=1 id=4"));
}

// SIGTERM or SIGQUIT while a part is being written: the run fails and says which part.
TEST(UpdateStageTwo, SignalDuringAWriteFailsTheRun) {
  for (const int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    TempRoot root;
    make_device_flash(root);
    const std::string c = root / "c.bi5";
    stage_two_container(c, SCRIPT);
    LoaderSim sim(root, {"--ack-late", "100"});
    // The shell only sends stderr to a file; env puts back the variables whose names it drops.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec env \"$@\" 2>\"$APPCORE_ROOT/update.err\"", "sh"};
    argv.insert(argv.end(), DEVICE_ENV.begin(), DEVICE_ENV.end());
    argv.insert(argv.end(), {testsupport::build_path("update/update"), c, "K710M", "1.2.3"});
    testsupport::Program update(argv);
    ASSERT_TRUE(sim.expect("loader PART_HEADER state=0 id=15", 15000)) << read_file(root / "update.err");
    kill(update.pid(), sig);
    const int status = update.wait_exit(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string err = read_file(root / "update.err");
    EXPECT_NE(err.find("Update of 'U-Boot' interrupted by signal " + std::to_string(sig)), std::string::npos) << err;
    EXPECT_FALSE(has(sim.lines(), "REBOOT"));
  }
}

// A check that fails (here: the device has no "zld" partition) ends stage two before anything is
// written; the loader is sent home and the run reports the failure.
TEST(UpdateStageTwo, FailedCheckWritesNothing) {
  TempRoot root;
  FlashOptions flash;
  flash.with_zld = false;
  make_device_flash(root, flash);
  const std::string c = root / "c.bi5";
  stage_two_container(c, SCRIPT);
  LoaderSim sim(root);
  const auto r = run_update({c, "K710M", "1.2.3"}, DEVICE_ENV, 30000);
  EXPECT_EQ(exit_code(r), 1) << r.err;
  EXPECT_NE(r.err.find("The zld is not available for the update"), std::string::npos) << r.err;
  const auto journal = flash_journal(root);
  EXPECT_FALSE(has(journal, "erase"));
  EXPECT_FALSE(has(journal, "write"));
  EXPECT_FALSE(has(journal, "volume update"));
  EXPECT_FALSE(has(journal, "resize"));
  EXPECT_NE(fw_printenv(root).find("bootdelay=1\n"), std::string::npos);
  EXPECT_TRUE(sim.expect("loader REBOOT", 5000));
  EXPECT_FALSE(has(sim.lines(), "loader PART_HEADER"));
}
