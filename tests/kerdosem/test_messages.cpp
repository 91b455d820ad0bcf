// The message queues over real FIFOs: framing, size limits, the drop and deadlock paths, and a
// receiver that survives broken writers.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/command_log.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/messages.h"
#include "support/topology.h"

using testsupport::Msg;
using testsupport::run_in_child;
using testsupport::Topology;

namespace {

// A process of its own for each test that plays a row: fresh queue table, own id set.
void become(uint8_t id, bool with_queue) {
  OwnProcessId = id;
  init_messages();
  if (with_queue) create_rcv_msg_queue(id);
}

class Messages : public ::testing::Test {
 protected:
  explicit Messages(const testsupport::Spec &spec = {}) : t(spec) {}
  void SetUp() override { become(IPC_NONE, false); }
  void TearDown() override {
    for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) remove_rcv_msg_queue(i);
  }
  Topology t;
};

// kpeer plays trace_ctrl, where the message under test or the report of a fault goes.
class MessagesToTraceCtrl : public Messages {
 protected:
  MessagesToTraceCtrl() : Messages({.kpeers = {"trace_ctrl"}}) {}
};

TEST_F(MessagesToTraceCtrl, SendCcCommonFromMainCtrlArrivesAsTheExactBytes) {
  auto r = run_in_child([] {
    become(IPC_MAIN_CTRL, false);
    LX_MSG_CTRL_TYPE c{};
    c.bInstId = 255;
    c.ePhysicLineId = 38;
    c.eSender = 76;
    c.eReceiver = 76;
    _exit(send_cc_common(7, IPC_TRACE_CTRL, &c) == 2001 ? 0 : 9);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  Msg m;
  ASSERT_TRUE(t.peer("trace_ctrl").expect("MSG_CC_COMMON", &m));
  const std::vector<uint8_t> &b = m.bytes;
  ASSERT_EQ(b.size(), 2001u);
  const uint8_t *u = b.data();
  EXPECT_EQ(u[0], 0x00);
  EXPECT_EQ(u[1], 0x90);
  EXPECT_EQ(u[2], 0x07);
  EXPECT_EQ(u[3], 0xCD);  // 1997
  EXPECT_EQ(u[4], 0);
  EXPECT_EQ(u[5], 255);
  EXPECT_EQ(u[11], 38);
  EXPECT_EQ(u[13], IPC_MAIN_CTRL);
  EXPECT_EQ(u[14], IPC_TRACE_CTRL);
  EXPECT_EQ(u[15], 7);
  for (size_t i = 16; i < b.size(); ++i) ASSERT_EQ(u[i], 0) << "byte " << i;
}

// With APPCORE_STEP_TRACE a message sent and a program started each leave one timed line, in the
// order they happened; without it nothing is written.
TEST_F(MessagesToTraceCtrl, TheStepTraceTimesEachMessageAndProgramStart) {
  const std::string trace = t.path("steps.trace");
  for (const bool on : {false, true}) {
    auto r = run_in_child([&] {
      if (on) setenv("APPCORE_STEP_TRACE", trace.c_str(), 1);
      become(IPC_MAIN_CTRL, false);
      LX_MSG_CTRL_TYPE c{};
      c.bMsgTypeId = 1;
      c.bInstId = 3;
      const char *const argv[] = {"udhcpc", "-i", "e1 x", nullptr};
      command_log_argv(argv);
      _exit(send_cc_common(7, IPC_TRACE_CTRL, &c) == 2001 ? 0 : 9);
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    ASSERT_TRUE(t.peer("trace_ctrl").expect("MSG_CC_COMMON"));
    if (!on) EXPECT_NE(access(trace.c_str(), F_OK), 0) << "no trace without the variable";
  }
  std::vector<std::string> lines;
  std::istringstream in(testsupport::read_file(trace));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << testsupport::read_file(trace);
  long long first = 0, second = 0;
  int pid1 = 0, pid2 = 0;
  char what1[128] = "", what2[128] = "";
  ASSERT_EQ(sscanf(lines[0].c_str(), "%lld %d %127[^\n]", &first, &pid1, what1), 3) << lines[0];
  ASSERT_EQ(sscanf(lines[1].c_str(), "%lld %d %127[^\n]", &second, &pid2, what2), 3) << lines[1];
  EXPECT_EQ(std::string(what1), "RUN udhcpc -i \"e1 x\"");
  EXPECT_EQ(std::string(what2), "MSG main_ctrl trace_ctrl MSG_CC_COMMON 7 1/3");
  EXPECT_LE(first, second);
  EXPECT_EQ(pid1, pid2);
}

TEST_F(Messages, SendToARowWithoutFifoFailsAndKeepsTheBuffer) {
  auto r = run_in_child([] {
    become(IPC_MAIN_CTRL, false);
    LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 4);
    const int32_t rc = __snd_msg(IPC_XDSL_CTRL, &m, 1);
    const bool kept = m != nullptr && msg_type(m) == MSG_CC_COMMON;
    release_msg(&m);
    _exit(rc == -1 && kept ? 0 : 9);
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_NE(r.err.find("kerdosem/source/messages #583 __snd_msg(drop): main_ctrl->xdsl_ctrl, fifo open failed"),
            std::string::npos)
      << r.err;
}

TEST_F(MessagesToTraceCtrl, FullOwnQueueReportsTheDeadlockToTraceCtrl) {
  auto r = run_in_child([] {
    become(IPC_MAIN_CTRL, true);
    for (int i = 0; i < 200; ++i) {
      LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, LX_MSG_MAX_BODY);
      const int32_t rc = __snd_msg(IPC_MAIN_CTRL, &m, 1);
      if (rc < 0) {
        const bool kept = m != nullptr;
        release_msg(&m);
        _exit(kept && i > 5 ? 0 : 9);
      }
    }
    _exit(8);
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_NE(r.err.find("__snd_msg(deadlock): Trying to send to own receive queue, but fifo is full"),
            std::string::npos);
  EXPECT_NE(r.err.find("__snd_msg(deadlock): Send MSG_MC_SYSTEM_ERROR (origin:157, restart:1)"), std::string::npos);
  EXPECT_TRUE(t.peer("trace_ctrl").expect("MSG_MC_SYSTEM_ERROR class=4 ev=157 u8@16=1 u8@17=0 len=102"));
}

TEST_F(Messages, TraceCtrlWithAFullOwnQueueDoesNotReportIntoItself) {
  auto r = run_in_child([] {
    become(IPC_TRACE_CTRL, true);
    for (int i = 0; i < 200; ++i) {
      LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, LX_MSG_MAX_BODY);
      if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) {
        release_msg(&m);
        _exit(0);
      }
    }
    _exit(8);
  }, 5000);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_EQ(r.err.find("Send MSG_MC_SYSTEM_ERROR"), std::string::npos);
}

TEST_F(Messages, SizeLimits) {
  become(IPC_PKT_GEN_CTRL, true);
  EXPECT_EQ(create_msg(1, LX_MSG_MAX_BODY + 1), nullptr);

  for (uint16_t body : {uint16_t(0), uint16_t(1), LX_MSG_MAX_BODY}) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, body);
    ASSERT_NE(m, nullptr);
    if (body > 0) m->abBody[body - 1] = 0xA5;
    EXPECT_EQ(__snd_msg(IPC_PKT_GEN_CTRL, &m, 1), 15 + body);
    EXPECT_EQ(m, nullptr);
    LX_MSG_TYPE *in = nullptr;
    ASSERT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 1000), 0);
    EXPECT_EQ(in->wLength.get(), 11 + body);
    if (body > 0) {
      EXPECT_EQ(in->abBody[body - 1], 0xA5);
    }
    release_msg(&in);
  }

  // A length the receivers cannot hold is refused by the sender, the buffer kept.
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 10);
  m->wLength = 2104;
  EXPECT_EQ(__snd_msg(IPC_PKT_GEN_CTRL, &m, 1), -1);
  EXPECT_NE(m, nullptr);
  release_msg(&m);

  // Above the pipe's atomic size the sending process ends.
  auto r = run_in_child([] {
    LX_MSG_TYPE *big = create_msg(MSG_CC_COMMON, 10);
    big->wLength = 4093;
    __snd_msg(IPC_PKT_GEN_CTRL, &big, 1);
    _exit(0);
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.err.find("(msg to long): pkt_gen_ctrl->pkt_gen_ctrl, (PIPE_BUF:4096, message: 4097)"), std::string::npos)
      << r.err;
}

TEST_F(Messages, ReceiverKeepsAndFillsTheReceiverByte) {
  become(IPC_PKT_GEN_CTRL, true);
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1);
  m->tCtrl.eReceiver = IPC_MAIN_CTRL;  // a forwarded message keeps its receiver
  ASSERT_GT(__snd_msg(IPC_PKT_GEN_CTRL, &m, 1), 0);
  m = create_msg(MSG_CC_COMMON, 1);
  ASSERT_GT(__snd_msg(IPC_PKT_GEN_CTRL, &m, 0), 0);  // without release the caller keeps it
  ASSERT_NE(m, nullptr);
  release_msg(&m);
  LX_MSG_TYPE *a = rcv_msg(IPC_PKT_GEN_CTRL, 0);
  LX_MSG_TYPE *b = rcv_msg(IPC_PKT_GEN_CTRL, 0);
  EXPECT_EQ(a->tCtrl.eReceiver, IPC_MAIN_CTRL);
  EXPECT_EQ(b->tCtrl.eReceiver, IPC_PKT_GEN_CTRL);
  EXPECT_EQ(b->tCtrl.bInstId, 255);
  EXPECT_EQ(b->tCtrl.ePhysicLineId, 38);
  EXPECT_EQ(b->tCtrl.eSender, 76);
  release_msg(&a);
  release_msg(&b);
}

TEST_F(Messages, RowsWithOneNameShareOneFifo) {
  become(IPC_OPM_CTRL, true);
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 0);
  ASSERT_GT(__snd_msg(IPC_OPM_CTRL_C, &m, 1), 0);
  LX_MSG_TYPE *in = nullptr;
  ASSERT_EQ(rcv_msg_extended(IPC_OPM_CTRL, &in, nullptr, 1000), 0);
  EXPECT_EQ(in->tCtrl.eReceiver, IPC_OPM_CTRL_C);
  release_msg(&in);
  struct stat st{};
  ASSERT_EQ(stat(t.path("home/fifo.opm_ctrl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Frames a broken or hostile writer may put into a queue. Each must be dropped without harm, and the
// good message after it must still arrive.
struct BadFrame {
  const char *what;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> frame(uint16_t type, uint16_t length, size_t payload) {
  std::vector<uint8_t> v(4 + payload, 0);
  put_be16(v.data(), type);
  put_be16(v.data() + 2, length);
  return v;
}

TEST_F(Messages, BrokenWritersDoNotHurtTheReceiver) {
  become(IPC_PKT_GEN_CTRL, true);
  const std::vector<BadFrame> bad = {
      {"length 5", frame(144, 5, 5)},
      {"length 0", frame(144, 0, 0)},
      {"length 4000", frame(144, 4000, 4000)},
      {"length 2104", frame(144, 2104, 2104)},
      {"length 65535, few bytes", frame(144, 65535, 30)},
      {"header cut short", {0x00, 0x90}},
      {"body cut short", frame(144, 100, 20)},
  };
  char path[256];
  fifo_path_of(IPC_PKT_GEN_CTRL, path, sizeof path);
  const int w = open(path, O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  for (const auto &b : bad) {
    ASSERT_EQ(write(w, b.bytes.data(), b.bytes.size()), static_cast<ssize_t>(b.bytes.size())) << b.what;
    LX_MSG_TYPE *good = create_msg(MSG_CC_COMMON, 3);
    good->abBody[0] = 0x42;
    ASSERT_GT(__snd_msg(IPC_PKT_GEN_CTRL, &good, 1), 0);
    LX_MSG_TYPE *in = nullptr;
    int32_t r = rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 2000);
    // A frame cut short swallows the start of the next message; then the one after must come.
    if (r == 0 && (msg_type(in) != MSG_CC_COMMON || in->abBody[0] != 0x42)) release_msg(&in);
    if (in == nullptr) {
      good = create_msg(MSG_CC_COMMON, 3);
      good->abBody[0] = 0x42;
      ASSERT_GT(__snd_msg(IPC_PKT_GEN_CTRL, &good, 1), 0);
      r = rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 2000);
    }
    ASSERT_EQ(r, 0) << b.what;
    EXPECT_EQ(msg_type(in), MSG_CC_COMMON) << b.what;
    EXPECT_EQ(in->abBody[0], 0x42) << b.what;
    release_msg(&in);
    // Nothing of the bad frame is left over.
    EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 0), -1) << b.what;
  }
  close(w);
}

// A writer that puts a message in two pieces: the reader, having taken the first, waits for the
// rest and hands out the whole message. (A rest that never comes is the "body cut short" frame
// above.) The second piece is written once the reader has emptied the queue of the first.
TEST_F(Messages, MessageWrittenInTwoPiecesArrivesWhole) {
  become(IPC_PKT_GEN_CTRL, true);
  std::vector<uint8_t> whole = frame(MSG_CC_COMMON, LX_MSG_MIN_LENGTH + 40, LX_MSG_MIN_LENGTH + 40);
  for (size_t i = 4; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i);
  char path[256];
  fifo_path_of(IPC_PKT_GEN_CTRL, path, sizeof path);
  const int w = open(path, O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  const size_t first = 4 + 10;
  std::thread writer([&] {
    ASSERT_EQ(write(w, whole.data(), first), static_cast<ssize_t>(first));
    int left = 1;
    for (int i = 0; i < 5000 && left > 0; ++i) {
      if (ioctl(w, FIONREAD, &left) != 0) break;
      if (left > 0) usleep(200);
    }
    EXPECT_EQ(left, 0) << "the reader never took the first piece";
    ASSERT_EQ(write(w, whole.data() + first, whole.size() - first), static_cast<ssize_t>(whole.size() - first));
  });
  LX_MSG_TYPE *in = nullptr;
  const int32_t r = rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 5000);
  writer.join();
  ASSERT_EQ(r, 0);
  EXPECT_EQ(std::vector<uint8_t>(msg_bytes(in), msg_bytes(in) + whole.size()), whole);
  release_msg(&in);
  EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 0), -1);
  close(w);
}

// Broken headers and the whole messages of other senders behind each, all in the queue at once: the
// reader skips from each broken header to the next message, and every whole message is handled, in
// order; each skip is logged. The bytes before a message and its own header can read as a plausible
// header of their own (the last two bytes of a broken header as the type, the message's type as its
// length), which must not swallow the message.
TEST_F(Messages, EveryWholeMessageBetweenBrokenHeadersIsKept) {
  const struct {
    const char *what;
    std::vector<uint8_t> bad;
  } headers[] = {
      {"length 65535", frame(144, 65535, 7)},
      {"length 3", frame(139, 3, 3)},
      {"length 0, no body", frame(0, 0, 0)},
      {"length 2104", frame(175, 2104, 20)},
      {"length 5, the length reads as a type", frame(144, 5, 0)},
      {"length 7, a short body", frame(175, 7, 2)},
  };
  const struct {
    const char *what;
    unsigned rounds;  // each a broken header, then `good` messages
    unsigned good;
  } layouts[] = {
      {"one broken header, 10 good", 1, 10},
      {"(broken header + 10 good) twice", 2, 10},
      {"100 x (broken header + good)", 100, 1},
  };
  for (const auto &h : headers) {
    for (const auto &l : layouts) {
      SCOPED_TRACE(std::string(h.what) + ", " + l.what);
      const auto r = run_in_child([&] {
        become(IPC_PKT_GEN_CTRL, true);
        std::vector<uint8_t> bytes;
        for (unsigned round = 0, i = 0; round < l.rounds; ++round) {
          bytes.insert(bytes.end(), h.bad.begin(), h.bad.end());
          for (unsigned g = 0; g < l.good; ++g, ++i) {
            LX_MSG_TYPE *m = create_msg(i % 2 ? MSG_CE_IP_COMMON : MSG_CC_COMMON, static_cast<uint16_t>(3 + i % 10 * 20));
            put_be16(m->abBody, static_cast<uint16_t>(i));
            m->tCtrl.eSender = static_cast<uint8_t>(IPC_SV_CTRL + i % 10);
            m->tCtrl.eReceiver = IPC_PKT_GEN_CTRL;  // as a send fills it in
            const uint8_t *b = msg_bytes(m);
            bytes.insert(bytes.end(), b, b + 4 + m->wLength.get());
            release_msg(&m);
          }
        }
        char path[256];
        fifo_path_of(IPC_PKT_GEN_CTRL, path, sizeof path);
        const int w = open(path, O_WRONLY | O_NONBLOCK);
        if (w < 0 || write(w, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(2);
        for (unsigned i = 0; i < l.rounds * l.good; ++i) {
          LX_MSG_TYPE *in = nullptr;
          if (rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 2000) != 0) {
            fprintf(stderr, "message %u missing\n", i);
            _exit(3);
          }
          if (get_be16(in->abBody) != i || msg_body_length(in) != 3 + i % 10 * 20u) {
            fprintf(stderr, "message %u: got number %u, body length %u\n", i, get_be16(in->abBody), msg_body_length(in));
            _exit(4);
          }
          release_msg(&in);
        }
        LX_MSG_TYPE *in = nullptr;
        _exit(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, nullptr, 0) == -1 ? 0 : 5);
      });
      ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
      // One line per broken header, each naming the bytes up to the next message.
      size_t lines = 0;
      for (size_t at = 0; (at = r.err.find("bytes skipped to the next message", at)) != std::string::npos; ++at) ++lines;
      EXPECT_EQ(lines, l.rounds) << r.err;
      EXPECT_NE(r.err.find(std::to_string(h.bad.size()) + " bytes skipped"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Messages, ReceiveWithFurtherDescriptors) {
  become(IPC_PKT_GEN_CTRL, true);
  int q[2];  // stays empty
  int p[2];
  ASSERT_EQ(pipe(q), 0);
  ASSERT_EQ(pipe(p), 0);
  const int32_t list[] = {q[0], p[0], -1};
  LX_MSG_TYPE *in = nullptr;

  EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, list, 0), -1);  // nothing ready, no wait
  EXPECT_EQ(in, nullptr);

  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, list, 100), 1);
  EXPECT_EQ(in, nullptr);

  // Both ready: the queue first, the descriptor on the next call.
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 0);
  ASSERT_GT(__snd_msg(IPC_PKT_GEN_CTRL, &m, 1), 0);
  EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, list, 100), 2);
  ASSERT_NE(in, nullptr);
  release_msg(&in);
  EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, list, 100), 1);

  // A timeout is kept: 150 ms of nothing.
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(rcv_msg_extended(IPC_PKT_GEN_CTRL, &in, list, 150), -1);
  for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
}

TEST_F(Messages, RemoveAndCloseQueues) {
  become(IPC_PKT_GEN_CTRL, true);
  char path[256];
  fifo_path_of(IPC_PKT_GEN_CTRL, path, sizeof path);
  EXPECT_GE(get_proc_fifo_fd(IPC_PKT_GEN_CTRL), 0);
  EXPECT_EQ(get_proc_fifo_fd(IPC_WKB_CTRL), -1);
  remove_rcv_msg_queue(IPC_PKT_GEN_CTRL);
  EXPECT_EQ(get_proc_fifo_fd(IPC_PKT_GEN_CTRL), -1);
  EXPECT_NE(access(path, F_OK), 0);
  remove_rcv_msg_queue(IPC_PKT_GEN_CTRL);  // not held: nothing happens
  close_snd_msg_queue(IPC_WKB_CTRL);
}

}  // namespace
