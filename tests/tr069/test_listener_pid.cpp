// The listener's pid that tr069_ctrl later sends SIGTERM to comes from a report on its queue: only
// the program its control process started is taken, never a pid a message names on its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common_lib/adt_sm.h"
#include "tr069/tr069_ctrl.h"
#include "tr069_fixture.h"

namespace {

class Tr069ListenerPid : public Tr069Test {
 protected:
  void SetUp() override {
    Tr069Test::SetUp();
    OwnProcessId = IPC_TR069_CTRL;
    init_messages();
    create_rcv_msg_queue(IPC_TR069_CTRL);
    // A control process of the test's own, with the listener as its child.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ctrl_ = fork();
    ASSERT_GE(ctrl_, 0);
    if (ctrl_ == 0) {
      const pid_t listener = fork();
      if (listener == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
      }
      (void)!write(p[1], &listener, sizeof listener);
      waitpid(listener, nullptr, 0);
      _exit(0);
    }
    ASSERT_EQ(read(p[0], &listener_, sizeof listener_), static_cast<ssize_t>(sizeof listener_));
    close(p[0]);
    close(p[1]);
    tr069_ctrl_start();
    adt_sm_set_state_id(&ptTr069->ptSm, TR069_STATE_READY);
    ptTr069->dwCtrlPid = static_cast<uint32_t>(ctrl_);
  }
  void TearDown() override {
    if (listener_ > 0) kill(listener_, SIGKILL);
    if (ctrl_ > 0) waitpid(ctrl_, nullptr, 0);
    remove_rcv_msg_queue(IPC_TR069_CTRL);
    Tr069Test::TearDown();
  }
  void started(uint32_t pid) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_TR069_COMMON, TR069_CE_BODY);
    m->abBody[0] = EVENT_CE_TR069_DAEMON_STARTED;
    put_be32(msg_bytes(m) + 16, pid);
    tr069_handle_message(m);
  }
  pid_t ctrl_ = -1;
  pid_t listener_ = -1;
};

TEST_F(Tr069ListenerPid, OnlyTheControlProcesssProgramIsTaken) {
  const struct {
    const char *what;
    uint32_t pid;
  } made_up[] = {
      {"every process (-1)", 0xFFFFFFFFu},
      {"the process group (0)", 0},
      {"init", 1},
      {"tr069_ctrl itself", static_cast<uint32_t>(getpid())},
      {"the control process", 0},  // filled in below
  };
  for (auto c : made_up) {
    if (strcmp(c.what, "the control process") == 0) c.pid = static_cast<uint32_t>(ctrl_);
    started(c.pid);
    EXPECT_EQ(ptTr069->dwDaemonPid, 0u) << c.what;
  }
  started(static_cast<uint32_t>(listener_));
  EXPECT_EQ(ptTr069->dwDaemonPid, static_cast<uint32_t>(listener_));
}

}  // namespace
