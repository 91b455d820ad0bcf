// error_report and debug_report: what each severity prints and how the process ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/messages.h"
#include "support/sandbox.h"

using testsupport::run_in_child;

namespace {

struct SeverityCase {
  uint8_t severity;
  bool exited;  // else killed by a signal
  int code;     // exit status or signal
  std::string text;
};

TEST(ErrorReport, EachSeverityPrintsThenReturnsExitsOrAborts) {
  const std::string enoent = strerror(ENOENT);
  const SeverityCase cases[] = {
      {0, true, 0, "FF 12 f:\r\033[45Cgone <x>\n"},
      {1, true, 0, "FF 12 f:\r\033[45Cgone <x>: " + enoent + " \n"},
      {2, true, 1, "FF 12 f:\r\033[45Cgone <x>\n"},
      {3, true, 1, "FF 12 f:\r\033[45Cgone <x>: " + enoent + " \n"},
      {4, false, SIGABRT, "FF 12 f:\r\033[45Cgone <x>: " + enoent + " \n"},
      {5, true, 3, "Wrong call to error_report...: " + enoent + " \n"},
  };
  for (const auto &c : cases) {
    auto r = run_in_child([&] {
      signal(SIGABRT, SIG_DFL);
      errno = ENOENT;
      error_report(4, c.severity, "FF %d %s:\r\033[45Cgone <%s>", 12, "f", "x");
      _exit(0);
    });
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(r.status)) << int(c.severity);
      EXPECT_EQ(WEXITSTATUS(r.status), c.code) << int(c.severity);
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status)) << int(c.severity);
      EXPECT_EQ(WTERMSIG(r.status), c.code);
    }
    // Sanitizers may add their own report after an abort; the text comes first.
    EXPECT_EQ(r.err.substr(0, c.text.size()), c.text) << int(c.severity);
  }
}

TEST(ErrorReport, NoFlagsPrintNothingButStillEnd) {
  auto r = run_in_child([] { error_report(0, 2, "quiet"); });
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, "");
  auto d = run_in_child([] { debug_report(4, "dbg %d", 5); });
  EXPECT_EQ(WEXITSTATUS(d.status), 0);
  EXPECT_EQ(d.err, "dbg 5\n");
}

// Quiet leaves standard error out of the texts that return, not of those that end the process.
TEST(ErrorReport, QuietWritesOnlyTheTextsThatEndTheProcess) {
  auto r = run_in_child([] {
    set_error_report_quiet(true);
    error_report(4, 0, "print %d", 1);
    error_report(4, 1, "errno %d", 2);
    debug_report(4, "debug %d", 3);
    error_report(4, 2, "exit %d", 4);
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, "exit 4\n");
}

TEST(ErrorReport, LongTextsAreCutInsideTheBuffer) {
  auto r = run_in_child([] {
    std::string big(6000, 'a');
    errno = EPERM;
    error_report(4, 1, "%s", big.c_str());
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.err.size(), ERROR_REPORT_BUFSIZE - 1);
  EXPECT_EQ(r.err.back(), '\n');
}

// init_messages registers the sender of the online-debug texts.
TEST(ErrorReport, OnlineDebugSendsTheTextToTraceCtrl) {
  testsupport::TempRoot root;
  OwnProcessId = IPC_MAIN_CTRL;
  init_messages();
  create_rcv_msg_queue(IPC_TRACE_CTRL);

  error_report(2, 0, "not sent %d", 1);  // switch off: nothing
  LX_MSG_TYPE *m = nullptr;
  EXPECT_EQ(rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, 0), -1);

  set_online_debug_info(1);
  error_report(2, 0, "hello %d", 7);
  ASSERT_EQ(rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, 1000), 0);
  EXPECT_EQ(msg_type(m), MSG_DEBUG_INFO);
  EXPECT_EQ(m->wLength.get(), 11 + 8 + 1);
  EXPECT_STREQ(reinterpret_cast<char *>(m->abBody), "hello 7\n");
  release_msg(&m);

  debug_report(2, "%s", std::string(500, 'b').c_str());  // cut to the 200-byte body
  ASSERT_EQ(rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, 1000), 0);
  EXPECT_EQ(m->wLength.get(), 11 + 200);
  EXPECT_EQ(strlen(reinterpret_cast<char *>(m->abBody)), 199u);
  release_msg(&m);

  // Reporting itself knows no messages: without the sender the message layer registered, nothing.
  set_debug_info_sender(nullptr);
  error_report(2, 0, "no sender %d", 2);
  EXPECT_EQ(rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, 0), -1);
  set_debug_info_sender(send_msg_debug_info);
  set_online_debug_info(0);

  const uint8_t data[3] = {9, 8, 7};
  EXPECT_EQ(send_msg_debug_info_trace(3, data, 3), 4 + 11 + 202);
  ASSERT_EQ(rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, 1000), 0);
  EXPECT_EQ(msg_type(m), MSG_DEBUG_INFO_TRACE);
  const uint8_t want[] = {3, 4, 9, 8, 7, 0};
  EXPECT_EQ(memcmp(m->abBody, want, sizeof want), 0);
  release_msg(&m);
  remove_rcv_msg_queue(IPC_TRACE_CTRL);
  deinit_messages();
}

}  // namespace
