// The failures end the failing process (in the owner: the application cannot go on without it).
#include "phys/if_base/source/if_ctrl_base_program.h"

#include <unistd.h>

#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/messages.h"

namespace {

// Control block of the reports: class 18, instance 255, byte 6 38, VL byte 255, byte 10 the first
// virtual line, no physical line.
void report(const IF_CTRL_BASE_PROGRAM_TYPE *p, uint8_t event, int32_t pid, int32_t status) {
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = 18;
  c.bInstId = 255;
  c.bSvcId = 38;
  c.bVlId = 255;
  c.bInstNr = p->bVl;
  c.ePhysicLineId = 38;
  // The 14 data bytes become message bytes 16-29: the pid in 0-3 and the wait status in 4-7, both
  // big-endian, then the type's 6 bytes in 8-13, so 4 + 4 + 6 fills them exactly.
  uint8_t data[CE_IF_COMMON_DATA_SIZE] = {};
  put_be32(&data[0], static_cast<uint32_t>(pid));
  put_be32(&data[4], static_cast<uint32_t>(status));
  memcpy(&data[8], p->abData, sizeof p->abData);
  send_ce_if_common_with_union(event, IPC_IF_CTRL_BASE_MAIN, &c, data);
}

void started(void *user, int32_t pid) {
  const auto *p = static_cast<const IF_CTRL_BASE_PROGRAM_TYPE *>(user);
  // The wait happens before the start report, so the main learns the pid only once the delay has
  // passed.
  if (p->dwStartDelayUs != 0) usleep(p->dwStartDelayUs);
  report(p, p->bStarted, pid, 0);
}

void ended(void *user, int32_t pid, int32_t status) {
  const auto *p = static_cast<const IF_CTRL_BASE_PROGRAM_TYPE *>(user);
  // The wait status goes unchanged to the report; a start report carries 0 there.
  report(p, p->bEnded, pid, status);
}

void failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const auto *p = static_cast<const IF_CTRL_BASE_PROGRAM_TYPE *>(user);
  // The reported function name is taken by the failure kind, so a fork and an exec failure name
  // different functions.
  error_report(7, SEV_ERRNO, "%s %s(): %s", p->pcSource, p->apcFunction[where],
               where == CTRL_FAIL_EXEC ? "Error on execlp" : "Error on fork");
}

}  // namespace

void if_ctrl_base_start_program(IF_CTRL_BASE_PROGRAM_TYPE *p, PROGRAM_RECORD_TYPE *run) {
  static char path[256];
  root_path(path, sizeof path, p->pcDevicePath);
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = p->apcFunction[CTRL_FAIL_FORK_CTRL];
  c.ppcArgv = p->ppcArgv;
  c.pcPath = path;
  // The descriptor is handed back to every callback, so its report events, data and first virtual
  // line are read from it.
  c.pvUser = p;
  c.fpStarted = started;
  c.fpEnded = ended;
  c.fpFailed = failed;
  c.iCpu = -1;
  program_start(run, &c);
}
