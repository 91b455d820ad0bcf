// Fuzz target: the test-result upload test (type 40) started in test_ctrl for one of a few servers
// (FTP or FTPS, by address, with port and folder, or by name) and stored reports, then fed a run of
// messages as its queue would deliver them: its programs' reports (name check 126..128, upload
// 123..125, the control process's 3 and 4), the name lookup's answer and stop (112, 111), the
// menu's stops, errors and expiries. No program is started: the test process stands for the
// control processes, so a start report of any pid is the program's.
//
// Input: byte 0 chooses the server (bits 0..1: "192.0.2.7:2121/results/", "[2001:db8::1]:990",
// "results.lan", "192.0.2.7"; bit 2: FTPS; bit 3: no account), the report (bit 4: all stored
// reports, else "R1"; bit 5: the name "R 2" instead) and the line's IP version (bits 6..7); byte 1
// the IP-version selection; then frames of a big-endian u16 size and that many message bytes
// (tests/fuzz/fuzz_support.h), each routed to the test's instance. An expiry whose timer id is that
// of the test's last timer start is that start's expiry. test_ctrl must survive every run; every
// message it sends to the menu fits the menu link (no body above 282 bytes); nothing outside the
// sandbox's /home is written.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/program_record.h"
#include "common_lib/update/update_check.h"
#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"

namespace {

constexpr uint8_t INSTANCE = 1;
constexpr uint8_t SERVER = 1;
constexpr uint8_t RESULT_UPLOAD = 40;
constexpr uint16_t MENU_LINK_MAX_BODY = 282;
constexpr std::size_t TIMER_START_BODY = 13;
const char *const ADDRESSES[] = {"192.0.2.7:2121/results/", "[2001:db8::1]:990", "results.lan", "192.0.2.7"};

uint8_t g_timer[TIMER_START_BODY];
bool g_timer_known = false;

void configure(uint8_t choice, uint8_t selection) {
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  c.tTestResultUpload[0] = SERVER;
  c.tIpVersionTest[0] = selection;
  uint8_t *r = c.a1tCloudServer[SERVER];
  r[0] = (choice & 0x04) != 0 ? 1 : 0;
  const char *address = ADDRESSES[choice & 0x03];
  memcpy(&r[1], address, strlen(address));
  if ((choice & 0x08) == 0) {
    memcpy(&r[81], "up", 2);
    memcpy(&r[131], "secret", 6);
  }
}

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_TRACE_CTRL && msg_body_length(m) > MENU_LINK_MAX_BODY) abort();
  if (row == IPC_TIMER && msg_type(m) == MSG_TIMER_START && msg_body_length(m) >= TIMER_START_BODY) {
    memcpy(g_timer, m->abBody, TIMER_START_BODY);
    g_timer_known = true;
  }
}

void handle(LX_MSG_TYPE *m) {
  m->tCtrl.bTestId = INSTANCE;
  if (msg_type(m) == MSG_EXPIRY && msg_body_length(m) >= TIMER_START_BODY && g_timer_known &&
      memcmp(m->abBody, g_timer, 2) == 0) {
    memcpy(m->abBody, g_timer, TIMER_START_BODY);
  }
  if (msg_type(m) == MSG_EXPIRY && msg_body_length(m) > 2) m->abBody[2] = INSTANCE;
  ptTest->ptMsg = m;
  ptTest->boRelease = 1;
  test_handle_message();
  if (ptTest->boRelease && ptTest->ptMsg != nullptr) release_msg(&ptTest->ptMsg);
  ptTest->ptMsg = nullptr;
  fuzz_rehold();
  fuzz_drain(check);
}

// The menu's start with the report request, sv_ctrl's activation, the line's IP version, hal_ctrl's
// environment.
void start(uint8_t choice) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstNr = INSTANCE;
  m->tCtrl.eSender = IPC_MAIN_CTRL;
  m->abBody[0] = TEST_EV_START;
  m->abBody[1] = RESULT_UPLOAD;
  m->abBody[3] = TEST_NO_SERVICE;
  m->abBody[TEST_REQ_PARAMS_AT - LX_MSG_HEADER_SIZE] = (choice & 0x10) != 0 ? 1 : 0;
  const char *name = (choice & 0x20) != 0 ? "R 2" : "R1";
  memcpy(&m->abBody[TEST_REQ_PARAMS_AT - LX_MSG_HEADER_SIZE + 1], name, strlen(name));
  handle(m);
  m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.eSender = IPC_SV_CTRL;
  m->abBody[0] = TEST_EV_ACTIVATED;
  handle(m);
  ptTest->a1tInst[INSTANCE].tServiceInfoA.bIpVersion = static_cast<uint8_t>(choice >> 6);
  m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.eSender = IPC_HAL_CTRL;
  m->abBody[0] = TEST_EV_ACTIVATED;
  handle(m);
}

// What a run cut off in the middle left behind: the login files of the programs it never saw end.
void clear_private_folder() {
  static const std::string folder = update_check_private_folder();
  DIR *d = folder.empty() ? nullptr : opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("result_upload");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_MAIN_CTRL, IPC_DNSLOOKUP});
    program_set_starter(program_starter_forking_nothing);
    for (const char *d : {"/home/www", "/home/www/zmp", "/home/www/csv", "/home/www/pdf", "/dev", "/dev/shm"}) {
      mkdir(root_path(d).c_str(), 0755);
    }
    for (const char *f : {"/home/www/zmp/R1.zmp", "/home/www/csv/R1.csv", "/home/www/pdf/R1.pdf", "/home/www/zmp/R 2.zmp",
                          "/home/www/zmp/R3.zmp"}) {
      if (!fuzz_write_file(f, reinterpret_cast<const uint8_t *>("report\n"), 7)) abort();
    }
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  test_ctrl_init();
  g_timer_known = false;
  clear_private_folder();
  configure(data[0], data[1]);
  start(data[0]);
  fuzz_each_message(data + 2, size - 2, handle);
  return 0;
}
