// The text web browser machine in test_ctrl run by the test process (TcHere). lynx is recorded, not
// started: the test writes the rendered page where the device's lynx leaves it and reports the
// program's end as its control process would; a stop signals a hanging child of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test/core/source/test_web_browser.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Record = std::vector<uint8_t>;
constexpr uint8_t TYPE = 56;

class WebBrowserMachine : public ::testing::Test {
 protected:
  // URL record 4, named by byte 676 of IP profile 0.
  void settings(const std::string &url) {
    here.select_access(3);
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[676] = 4;
    memset(ptTest->tConf.a1tUrl[4], 0, 80);
    memcpy(ptTest->tConf.a1tUrl[4], url.data(), std::min<size_t>(url.size(), 80));
  }
  void start(uint8_t index) { here.run_with_line(index, TYPE, {0, 0, 0, 0, 0, 0, 2, 2, 0, 192}); }
  std::string raw() const { return here.path("home/web_browser_raw.txt"); }
  void page(const std::string &text) { std::ofstream(raw(), std::ios::binary) << text; }
  // The records after the end (URL, lines, end record).
  std::vector<Record> end_with(uint8_t index, int status) {
    here.program_ended(index, status);
    return here.records(index);
  }
  static V end_of(const std::vector<Record> &recs) {
    if (recs.empty() || recs.back()[0] != 0) return {};
    const Record &e = recs.back();
    return {e[1], e[2], e[3], e[4]};
  }
  static std::string text(const Record &r) {
    return std::string(reinterpret_cast<const char *>(&r[2]), strnlen(reinterpret_cast<const char *>(&r[2]), 37));
  }
  void release(uint8_t index) {
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    here.take(IPC_TRACE_CTRL);
  }
  RecordedPrograms programs;
  TcHere here;
};

// lynx's command line; record 79 with the URL, then the page's lines as records 80: numbered from
// 0, at most 37 bytes (not terminated when 37 long), byte 54 set only on the last line sent, at
// most 50 lines; a last line without its newline is not sent; no file: only 79. The page is
// removed afterwards; lynx's failure: {0, 86} with exit status 7.
TEST_F(WebBrowserMachine, ThePageRelayed) {
  const std::string long_line(45, 'x');
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "line " + std::to_string(i) + "\n";
  struct Row {
    const char *name;
    bool file;
    std::string page;
    int status;
    std::vector<std::string> lines;
    V end;  // result, error, normally exited, exit status
    bool marked = true;  // the last line sent carries the end mark (the file ended right after it)
  } rows[] = {
      {"three lines", true, "one\ntwo\nthree\n", 0, {"one", "two", "three"}, {1, 0, 1, 0}},
      {"sixty lines", true, sixty, 0, {}, {1, 0, 1, 0}},
      {"a long line", true, long_line + "\n", 0, {std::string(37, 'x')}, {1, 0, 1, 0}},
      {"no newline at the end", true, "one\n\ntail", 0, {"one", ""}, {1, 0, 1, 0}, false},
      {"no page", false, "", 0, {}, {1, 0, 1, 0}},
      {"lynx failed", true, "one\n", 3 << 8, {"one"}, {0, 86, 1, 7}},
  };
  for (int i = 0; i < 50; ++i) rows[1].lines.push_back("line " + std::to_string(i));
  settings("http://198.51.100.2:8080/page.html");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    RecordedPrograms::runs().clear();
    start(2);
    ASSERT_EQ(RecordedPrograms::runs(),
              (std::vector<std::string>{
                  "lynx -dump -nolist -notitle -nomargins -width=37 http://198.51.100.2:8080/page.html"}));
    EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 25}}));
    if (r.file) page(r.page);
    const std::vector<Record> recs = end_with(2, r.status);
    ASSERT_EQ(recs.size(), r.lines.size() + 2);
    ASSERT_EQ(recs[0].size(), 81u);
    EXPECT_EQ(recs[0][0], 79);
    EXPECT_STREQ(reinterpret_cast<const char *>(&recs[0][1]), "http://198.51.100.2:8080/page.html");
    for (size_t l = 0; l < r.lines.size(); ++l) {
      const Record &rec = recs[1 + l];
      ASSERT_EQ(rec.size(), 81u);
      EXPECT_EQ((V{rec[0], rec[1], rec[39]}), (V{80, static_cast<int>(l), l + 1 == r.lines.size() && r.marked ? 1 : 0})) << l;
      EXPECT_EQ(text(rec), r.lines[l]);
      EXPECT_EQ(Record(rec.begin() + 40, rec.end()), Record(41, 0));
    }
    EXPECT_EQ(end_of(recs), r.end);
    EXPECT_NE(access(raw().c_str(), F_OK), 0) << "the page is removed";
    release(2);
  }
}

// Only web pages: another scheme, a word that lynx would take as an option, a blank or a control
// character, an empty URL: lynx is not run, the end is {0, 86}.
TEST_F(WebBrowserMachine, UrlsRefused) {
  for (const char *url : {"file:///etc/passwd", "-cfg=/tmp/x", "http://a b/", "http://a\tb", "", "ftp://h/x",
                          "https//x"}) {
    SCOPED_TRACE(url);
    RecordedPrograms::runs().clear();
    settings(url);
    start(1);
    EXPECT_TRUE(RecordedPrograms::runs().empty());
    const std::vector<Record> recs = here.records(1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][0], 79);
    EXPECT_EQ(end_of(recs), (V{0, 86, 0, 0}));
    release(1);
  }
  EXPECT_TRUE(test_web_browser_url_allowed("https://example.test/a?b=c&d=%20", 80));
  const std::string full(80, 'a');
  EXPECT_FALSE(test_web_browser_url_allowed(("http://" + full).substr(0, 80).c_str(), 80)) << "not terminated";
}

// The start timer's end (a slow page) is only noted: lynx goes on fetching, and only the user's stop
// ends it. A stop stops the program with SIGTERM: KILL, guard 5 s; its end relays what the page
// holds and reports {0, 74}. A stop before the program's start was
// reported: SIGTERM with the report. A program that does not end: the guard kills it, and the test
// ends with a system error. The page is read only as a regular file, never through a link.
TEST_F(WebBrowserMachine, StopsAndTheStartTimer) {
  settings("https://example.test/");
  for (const bool by_timer : {false, true}) {
    SCOPED_TRACE(by_timer ? "start timer" : "stop");
    start(3);
    const pid_t lynx = hanging_program();
    here.program_started(3, lynx);
    if (by_timer) {
      here.hal(3, TEST_EV_ACTIVATED);  // ignored while the page is fetched
      here.handle(here.expiry_of_last_timer());
      EXPECT_TRUE(here.timer_starts().empty());
      EXPECT_TRUE(here.records(3).empty());
      EXPECT_EQ(kill(lynx, 0), 0) << "lynx still fetches";
    } else {
      here.take(IPC_TIMER);
    }
    here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
    EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 5}}));
    const int status = wait_program(lynx);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    page("partial\n");
    const std::vector<Record> recs = end_with(3, status);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(text(recs[1]), "partial");
    EXPECT_EQ(end_of(recs), (V{0, 74, 0, 0}));
    release(3);
  }

  start(4);
  here.take(IPC_TIMER);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 5}}));
  const pid_t late = hanging_program();
  here.program_started(4, late);
  const int status = wait_program(late);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "signalled with the start report";
  here.take(IPC_TIMER);
  // The page is a link to a file elsewhere: not shown.
  ASSERT_EQ(symlink("/etc/hostname", raw().c_str()), 0);
  std::vector<Record> recs = end_with(4, status);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(end_of(recs), (V{0, 74, 0, 0}));
  release(4);

  start(5);
  const pid_t stubborn = hanging_program(true);
  here.program_started(5, stubborn);
  here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  page("x\n");
  here.handle(here.expiry_of_last_timer());
  const int killed = wait_program(stubborn);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  recs.clear();
  int origin = -1;
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_MC_SYSTEM_ERROR)) origin = s.at(15);
    if (s.is(MSG_MC_TEST) && s.at(5) == 5) recs.push_back(s.body());
  }
  ASSERT_EQ(recs.size(), 1u) << "the end only";
  EXPECT_EQ(end_of(recs), (V{0, 74, 0, 0}));
  EXPECT_EQ(origin, 104) << "the system error of a browser that would not stop";
  EXPECT_NE(access(raw().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace testctrltest
