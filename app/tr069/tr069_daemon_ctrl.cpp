// The connection-request listener: tr069_daemon started through a control process, which reports
// its start and its end to the process's own queue.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "tr069/tr069_ctrl.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_settings.h"

namespace {

// Origins of the system errors of a failed start.
constexpr uint8_t ORIGIN_FORK_CTRL = 94;
constexpr uint8_t ORIGIN_FORK_DAEMON = 95;
constexpr uint8_t ORIGIN_EXEC_DAEMON = 96;

void daemon_started(void *, int32_t pid) {
  // The supervisor ends with the process that started it; the daemon ends with the supervisor.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) end_forked_process(0);
  tr069_send_ce_value(EVENT_CE_TR069_DAEMON_STARTED, 16, static_cast<uint32_t>(pid));
}

void daemon_ended(void *, int32_t, int32_t status) {
  tr069_send_ce_value(EVENT_CE_TR069_DAEMON_TERMINATED, 20, static_cast<uint32_t>(status));
}

void daemon_before_exec(void *) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

void daemon_failed(void *, CTRL_PROCESS_FAILURE_TYPE where) {
  if (where == CTRL_FAIL_EXEC) {
    __send_mc_system_error(0, ORIGIN_EXEC_DAEMON, 0, 0, TR069_SOURCE, __LINE__, "Error on execlp");
    TR069_LOG("Error on execlp");
    TR069_LOG("No DAEMON process started");
    end_forked_process(4);
  }
  __send_mc_system_error(0, where == CTRL_FAIL_FORK_CTRL ? ORIGIN_FORK_CTRL : ORIGIN_FORK_DAEMON, 0, 0, TR069_SOURCE,
                         __LINE__, "Error on fork");
  TR069_LOG("Error on fork");
}

}  // namespace

void start_daemon_ctrl_process() {
  static char port[12];
  static char serial[12];
  static char user[TR069_SETTING_SIZE];
  // tr069_daemon is the device's own listener: "-P" is how it takes the password.
  static char password[TR069_SETTING_SIZE];
  snprintf(port, sizeof port, "%u", ptTr069->dwConnReqPort);
  snprintf(serial, sizeof serial, "%u", ptTr069->tConf.tDeviceConfig.dwSerialNumber.get());
  user[0] = password[0] = '\0';
  if (docDataModel != nullptr) {
    tr069_model_value(docDataModel, "Device.ManagementServer.ConnectionRequestUsername", user, sizeof user);
    tr069_model_value(docDataModel, "Device.ManagementServer.ConnectionRequestPassword", password, sizeof password);
  }
  static const char *argv[] = {"tr069_daemon", "-p", port, "-s", serial, "-i", nullptr, "-U", user,
                               "-P",           password, "-u", nullptr, nullptr};
  argv[6] = ptTr069->eIpVersion == TR069_IP_V6 ? "IPv6" : "IPv4";
  argv[12] = ptTr069->a1cConnReqPath;
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "start_daemon_ctrl_process";
  c.ppcArgv = argv;
  c.fpStarted = daemon_started;
  c.fpEnded = daemon_ended;
  c.fpBeforeExec = daemon_before_exec;
  c.fpFailed = daemon_failed;
  c.iCpu = -1;
  c.boKeepOutput = 1;
  program_start(&ptTr069->tDaemon, &c);
}
