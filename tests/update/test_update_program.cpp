// The update binary as the device runs it: command line, container checks against the device,
// stage one against the loader stand-in, and the hand-over to stage two.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "update/update_fixture.h"

using testsupport::TempRoot;
using testsupport::read_file;
using namespace updatetest;

namespace {

int count_lines(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) { return count_lines(lines, text) > 0; }

}  // namespace

TEST(UpdateProgram, CommandLineAndDeviceLinkRefusals) {
  TempRoot root;  // no loader stand-in: the device link cannot be opened
  const std::string usage = "Usage: update <bi5 file> <ZELVO Device ID> <ZELVO Software version> {<force>}\n";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } const cases[] = {
      {{"c.bi5", "K710M"}, usage},
      {{"c.bi5", "K710M", "1.2.3", "Force"}, usage},
      {{"c.bi5", "K710M", "1.2.3", "force", "more"}, usage},
      {{}, usage},
      {{"c.bi5", "K710M", "1.2.3"}, "Can't open /dev/spi_fpga0"},
  };
  for (const auto &c : cases) {
    const auto r = run_update(c.args);
    EXPECT_EQ(exit_code(r), 255) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

TEST(UpdateProgram, ContainerRejectionsReachTheKerdosSide) {
  TempRoot root;
  const std::string good = root / "c.bi5";
  const auto layout = good_container(root, good, 700);
  // A byte in the padding of the loader's last block: the data itself is intact, the CRC is not.
  const std::string flipped = root / "flipped.bi5";
  good_container(root, flipped, 700, {"--flip", "11:1000"});
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } const cases[] = {
      {{good, "K999", "1.2.3"}, " Incompatible BI5\n"},
      {{good, "K710M", "1.2"}, " Cannot scan the version\n"},
      {{good, "K710M", "one"}, " Cannot scan the version\n"},
      {{flipped, "K710M", "1.2.3"}, "ERROR: bad CRC in part 'fu_loader'[11]\n"},
      {{root / "absent.bi5", "K710M", "1.2.3"}, "Can't access \"" + root / "absent.bi5" + "\""},
  };
  for (const auto &c : cases) {
    LoaderSim sim(root);
    const auto r = run_update(c.args);
    EXPECT_EQ(exit_code(r), 255) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_TRUE(sim.expect("kerdos MSG_FU_STATUS status=1 warnings=0")) << c.text;
    const auto lines = sim.lines();
    EXPECT_FALSE(has_line(lines, "MSG_FU_PART_HEADER")) << c.text;
    EXPECT_FALSE(has_line(lines, "error")) << c.text;
  }
  EXPECT_NE(access((root / "home/update").c_str(), F_OK), 0);
}

class StageOne : public ::testing::TestWithParam<long> {};

TEST_P(StageOne, UploadsTheLoaderStoresItsRecordAndStartsStageTwo) {
  TempRoot root;
  const long loader_size = GetParam();
  const std::string c = root / "c.bi5";
  const auto layout = good_container(root, c, loader_size);
  LoaderSim sim(root, {"--segments", "3", "--serial", "0x01020304", "--loader-version", "3.9"});
  const auto r = run_update({c, "K710M", "1.2.3.4"});
  EXPECT_EQ(exit_code(r), 0) << r.err;

  // What the kerdos side received: the loader's entry, every block, status 0; then the link closed.
  const long blocks = (loader_size + 255) / 256;
  EXPECT_TRUE(sim.expect("kerdos MSG_FU_PART_HEADER part=11 length=" + std::to_string(loader_size) + " instance=255"));
  EXPECT_TRUE(sim.expect("kerdos MSG_FU_STATUS status=0 warnings=0 blocks=" + std::to_string(blocks) +
                         " bytes=" + std::to_string(loader_size)));
  EXPECT_TRUE(sim.expect("loader DEVICE_VERSION_INFO"));
  EXPECT_TRUE(sim.expect("left"));
  const auto lines = sim.lines();
  EXPECT_FALSE(has_line(lines, "error")) << r.err;
  EXPECT_EQ(count_lines(lines, "MSG_FU_STATUS"), 1);

  EXPECT_EQ(file_bytes(sim.save_dir() + "/loader.entry"), file_bytes(c, layout.at(11).entry, 137));
  EXPECT_EQ(file_bytes(sim.save_dir() + "/loader.img"), file_bytes(c, layout.at(11).data, loader_size));

  // The loader's record, handed to stage two as it came (the stand-in sent it in three segments).
  const auto info = file_bytes(root / "home/DEVICE_VERSION_INFO_TYPE");
  ASSERT_EQ(info.size(), 256u);
  EXPECT_EQ(info, file_bytes(sim.save_dir() + "/device_version_info.bin"));
  EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(info[14], 3);
  EXPECT_EQ(info[15], 9);
  EXPECT_NE(r.err.find("PPCEXP_CMD_DEVICE_VERSION_INFO[ S/N:16909060, Loader 3.9 ]"), std::string::npos);

  // Stage two: extracted with mode 0555 and executed with the same arguments and "force".
  struct stat st{};
  ASSERT_EQ(stat((root / "home/update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(file_bytes(root / "home/update"), file_bytes(c, layout.at(12).data, layout.at(12).size));
  EXPECT_EQ(read_file(root / "home/stage2.args"), root / "home/update\n" + c + "\nK710M\n1.2.3.4\nforce\n");
  EXPECT_NE(r.err.find("Complete 'fu-loader' " + std::to_string(loader_size) + " Bytes successfully -> " +
                       std::to_string(loader_size) + " Bytes,  " + std::to_string(blocks) + " Blocks\n"),
            std::string::npos)
      << r.err;
  // The progress as a reader sees it: one percent sign.
  EXPECT_NE(r.err.find("100%\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("%%"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNINGS!"), std::string::npos);
}

// A loader below 100 bytes (progress without a divide by zero) and one of many blocks whose last
// block is partly filled.
INSTANTIATE_TEST_SUITE_P(LoaderSizes, StageOne, ::testing::Values(60L, 70001L));

// The real hand-over: stage two is this very program, taken from the container. It finds the
// loader's record that stage one stored and ends by sending the loader home over its own link.
TEST(UpdateProgram, StageTwoFromTheContainerContinuesWithTheLoader) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  make_container(c, {"--part", "5,-v:1.2.3-d:K710M-0:,size=100", "--part", "11,-v:1.4-0:,size=500", "--part",
                     "12,-v:0.0.1-d:K710M-0:,file=" + testsupport::build_path("update/update")});
  LoaderSim sim(root, {"--serial", "0x01020304", "--loader-version", "3.9"});
  const auto r = run_update({c, "K710M", "1.2.3"});
  EXPECT_NE(r.err.find("Continue update [ S/N:16909060, Loader 3.9 ]...\n"), std::string::npos) << r.err;
  EXPECT_TRUE(sim.expect("loader DEVICE_VERSION_INFO"));
  EXPECT_TRUE(sim.expect("left"));
  EXPECT_TRUE(sim.expect("client"));  // stage two's own link
  EXPECT_TRUE(sim.expect("loader REBOOT"));
  const auto lines = sim.lines();
  EXPECT_FALSE(has_line(lines, "error"));
  EXPECT_EQ(count_lines(lines, "DEVICE_VERSION_INFO"), 1);  // the loader announced itself once
}

TEST(UpdateProgram, LateAndNoisyLoaderIsWaitedFor) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  good_container(root, c, 1000);
  LoaderSim sim(root, {"--late", "600", "--noise"});
  const auto r = run_update({c, "K710M", "1.2.3"}, {"UPDATE_LOADER_TIMEOUT_MS=3000"});
  EXPECT_EQ(exit_code(r), 0) << r.err;
  EXPECT_NE(r.err.find("The signal length 1, command:0x91 ignored"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rx to short segment L:  2[00 00 ]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rx signal too long"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rx to short signal"), std::string::npos) << r.err;
  EXPECT_EQ(file_bytes(root / "home/DEVICE_VERSION_INFO_TYPE"), file_bytes(sim.save_dir() + "/device_version_info.bin"));
  EXPECT_NE(read_file(root / "home/stage2.args").find("force"), std::string::npos);
}

// Stage one that cannot hand over: a clear line, the kerdos side or loader told, and a failing exit.
TEST(UpdateProgram, StageOneFailuresAreReportedAsFailures) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  good_container(root, c, 3000);
  const std::vector<std::string> fast{"UPDATE_LOADER_TIMEOUT_MS=400"};
  {
    SCOPED_TRACE("loader never starts");
    LoaderSim sim(root, {"--no-start"});
    const auto r = run_update({c, "K710M", "1.2.3"}, fast);
    EXPECT_EQ(exit_code(r), 1) << r.err;
    EXPECT_NE(r.err.find("No signal 0x95 from the fu-loader within 400 ms"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WARNINGS! 1 Warning(s)"), std::string::npos) << r.err;
    EXPECT_TRUE(sim.expect("kerdos MSG_FU_STATUS status=0 warnings=0"));
    EXPECT_TRUE(sim.expect("kerdos MSG_FU_STATUS status=2 warnings=1"));
  }
  {
    SCOPED_TRACE("kerdos side stops taking the upload");
    const std::string big = root / "big.bi5";
    good_container(root, big, 400000);
    LoaderSim sim(root, {"--stall-after-blocks", "3", "--stall", "1000"});
    const auto r = run_update({big, "K710M", "1.2.3"}, {"UPDATE_LOADER_TIMEOUT_MS=500"});
    EXPECT_EQ(exit_code(r), 1) << r.err;
    EXPECT_NE(r.err.find("Complete 'fu-loader' 400000 Bytes FAIL! -> "), std::string::npos) << r.err;
    EXPECT_TRUE(sim.expect("stalled after 3 blocks"));
    EXPECT_TRUE(sim.expect("kerdos MSG_FU_STATUS status=2 warnings=1", 5000));
    EXPECT_FALSE(has_line(sim.lines(), "status=0"));
  }
  {
    SCOPED_TRACE("left-over stage two");
    std::ofstream(root / "home/update") << "old";
    LoaderSim sim(root);
    const auto r = run_update({c, "K710M", "1.2.3"}, fast);
    EXPECT_EQ(exit_code(r), 1) << r.err;
    EXPECT_NE(r.err.find("Any problems with the file </home/update>\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WARNINGS!"), std::string::npos);
    EXPECT_TRUE(sim.expect("loader REBOOT"));  // the loader is sent home, not left waiting
    EXPECT_EQ(read_file(root / "home/update"), "old");
    EXPECT_NE(access((root / "home/stage2.args").c_str(), F_OK), 0);
  }
}

TEST(UpdateProgram, ContainerWithoutLoaderPartsEndsWithStatusTwo) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  make_container(c, {"--part", "9,-0:,size=10", "--part", "12,-v:1-0:,size=100"});
  LoaderSim sim(root);
  const auto r = run_update({c, "K710M", "x"});
  EXPECT_EQ(exit_code(r), 0) << r.err;
  EXPECT_NE(r.err.find(" Version check is not possible: The Kerdos Firmware in BI5 not found\n"), std::string::npos);
  EXPECT_NE(r.err.find("Assertion #1"), std::string::npos);
  EXPECT_TRUE(sim.expect("kerdos MSG_FU_STATUS status=2 warnings=1"));
  EXPECT_FALSE(has_line(sim.lines(), "MSG_FU_PART_HEADER"));
}

// With "force" the processor is set to a fixed frequency before anything else: the userspace
// governor and the second listed frequency, written straight into the (sandboxed) sysfs files.
TEST(UpdateProgram, ForceFixesTheProcessorFrequency) {
  TempRoot root;
  const std::string dir = root / "sys/devices/system/cpu/cpu0/cpufreq";
  {
    const auto r = run_update({"c.bi5", "K710M", "1.2.3", "force"});
    EXPECT_EQ(exit_code(r), 255);  // no device link in this root
    EXPECT_NE(r.err.find("File <\33[0;31m/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor\33[0m> not available for "
                         "write\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Files  <\33[0;31m/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed, "
                         "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies\33[0m> are not accessible\n"),
              std::string::npos)
        << r.err;
  }
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/scaling_governor") << "ondemand\n";
  std::ofstream(dir + "/scaling_setspeed") << "<unsupported>\n";
  std::ofstream(dir + "/scaling_available_frequencies") << "1000000 800000 600000 \n";
  const auto r = run_update({"c.bi5", "K710M", "1.2.3", "force"});
  EXPECT_EQ(exit_code(r), 255);
  EXPECT_EQ(read_file(dir + "/scaling_governor"), "userspace\n");
  EXPECT_EQ(read_file(dir + "/scaling_setspeed"), "800000\n");
  // Without the "force" argument nothing is touched.
  std::ofstream(dir + "/scaling_governor") << "ondemand\n";
  run_update({"c.bi5", "K710M", "1.2.3"});
  EXPECT_EQ(read_file(dir + "/scaling_governor"), "ondemand\n");
}
