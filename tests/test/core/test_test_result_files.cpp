// The reports of the test-result upload: the report-name check, the upload list from the three
// report folders, the remote path of the name check and the uploader's exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/core/source/test_result_files.h"

namespace {

TEST(ResultFiles, NameCheck) {
  for (const char *good : {"R1", "Line 7 - 2026.12.01_a", "a.b"}) EXPECT_TRUE(test_result_name_ok(good)) << good;
  for (const char *bad : {"", ".", "..", "../x", "a/b", "x\\y", "a;rm", "$(id)", "n\xe4me", "*"}) {
    EXPECT_FALSE(test_result_name_ok(bad)) << bad;
  }
  EXPECT_TRUE(test_result_name_ok(std::string(125, 'a')));
  EXPECT_FALSE(test_result_name_ok(std::string(126, 'a')));
}

// A root with three reports: R1 in all forms, "R 2" as zmp and pdf, R3 as csv only (no zmp, so not
// among all reports); a link and a folder named like reports are not taken; a file outside the
// report folders is never reached by a name.
class ResultFileList : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/result_files.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root_ = t;
    setenv("APPCORE_ROOT", root_.c_str(), 1);
    for (const char *ext : {"zmp", "csv", "pdf"}) std::filesystem::create_directories(root_ + "/home/www/" + ext);
    for (const char *f : {"zmp/R1.zmp", "csv/R1.csv", "pdf/R1.pdf", "zmp/R 2.zmp", "pdf/R 2.pdf", "csv/R3.csv"}) {
      std::ofstream(root_ + "/home/www/" + f) << "report";
    }
    std::ofstream(root_ + "/home/secret.zmp") << "not a report";
    symlink((root_ + "/home/secret.zmp").c_str(), (root_ + "/home/www/zmp/L.zmp").c_str());
    std::filesystem::create_directories(root_ + "/home/www/zmp/D.zmp");
  }
  void TearDown() override {
    unsetenv("APPCORE_ROOT");
    std::filesystem::remove_all(root_);
  }
  static std::vector<std::string> names(const std::vector<TEST_RESULT_FILE_ENTRY_TYPE> &l) {
    std::vector<std::string> out;
    for (const auto &e : l) out.push_back(e.sLocalName + "." + e.sExtension);
    return out;
  }
  std::string root_;
};

TEST_F(ResultFileList, AllReportsAndOneReport) {
  std::vector<std::string> all = names(test_result_file_list(true, ""));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"R 2.pdf", "R 2.zmp", "R1.csv", "R1.pdf", "R1.zmp"}));
  EXPECT_EQ(names(test_result_file_list(false, "R1")), (std::vector<std::string>{"R1.zmp", "R1.csv", "R1.pdf"}));
  EXPECT_EQ(names(test_result_file_list(false, "R3")), (std::vector<std::string>{"R3.csv"}));
  EXPECT_TRUE(test_result_file_list(false, "../../secret").empty()) << "nothing outside /home/www";
  EXPECT_TRUE(test_result_file_list(false, "L").empty()) << "a link is not a report";
  EXPECT_TRUE(test_result_file_list(false, "nope").empty());
  std::filesystem::remove_all(root_ + "/home/www/zmp");
  EXPECT_TRUE(test_result_file_list(true, "").empty()) << "no report folder, no files";
}

TEST(ResultFiles, RemotePathAndExitStatus) {
  TEST_RESULT_FILE_ENTRY_TYPE e{"zmp", "R 2", "R 2-1", 1, 0};
  EXPECT_EQ(test_result_remote_path(".", e), "R\\ 2-1.zmp");
  EXPECT_EQ(test_result_remote_path("results/in", e), "results/in/R\\ 2-1.zmp");
  const std::pair<uint8_t, uint8_t> rows[] = {{0, 0},     {100, 100}, {105, 23}, {120, 10}, {135, 14},
                                              {155, 26},  {156, 11},  {203, 11}, {163, 12}, {169, 27},
                                              {193, 28},  {194, 29},  {101, 16}, {255, 16}};
  for (const auto &[status, reported] : rows) EXPECT_EQ(test_result_upload_exit(status), reported) << int(status);
}

}  // namespace
