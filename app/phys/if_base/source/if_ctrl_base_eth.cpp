// The Ethernet interface type: a copper or SFP port brought up with its own MAC address and MTU
// 1590. For the first internal virtual line (20) on Ethernet access the port can be bonded into
// bond0 in 802.3ad mode beside lacp_helper, and lldpad runs in passive mode; both run under
// control processes that report their start and end to the own queue.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/file_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/program_record.h"
#include "common_lib/virtual_lines.h"
#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_types.h"

namespace {

// ETH_ACCESS is the bAccess value for Ethernet access. A settings mode equal to
// MODE_WITHOUT_BONDING turns off both bonding and LLDP.
constexpr uint8_t ETH_ACCESS = 3;
constexpr uint8_t MODE_WITHOUT_BONDING = 7;
constexpr size_t LINK_AGGREGATION_AT = 24;  // access-profile byte 44: physical settings byte 24
constexpr const char *BOND = "bond0";
// Half a second, slept in the control process before the start report is sent.
constexpr useconds_t REPORT_DELAY_US = 500000;

IF_CTRL_BASE_INSTANCE_TYPE *inst(const IF_BASE_CTX_TYPE &ctx) { return ctx.ptInst; }

// ---- the control processes of lacp_helper and lldpad ----

struct Report {
  // A copy of the instance data each report needs, so the callbacks run without the instance. vl
  // becomes bInstNr, pl and platform go into the data, and started and ended are the event codes.
  uint8_t vl;
  uint32_t pl;
  uint16_t platform;
  uint8_t started, ended;
};
// One record per program, not per instance; each start_program call for that program overwrites
// it.
Report g_lacp_report, g_lldp_report;

// Reports to the own queue: the control block zero but byte 6 (message byte 10), the first virtual
// line; pid, wait status, physical-line type and platform after the event byte.
void report(const Report *r, uint8_t event, int32_t pid, int32_t status) {
  // Only the instance number is set; every other control field stays zero.
  LX_MSG_CTRL_TYPE c{};
  c.bInstNr = r->vl;
  // Bytes beyond the fourteen filled here stay zero.
  uint8_t data[CE_IF_COMMON_DATA_SIZE] = {};
  put_be32(&data[0], static_cast<uint32_t>(pid));
  put_be32(&data[4], static_cast<uint32_t>(status));
  put_be32(&data[8], r->pl);
  put_be16(&data[12], r->platform);
  send_ce_if_common_with_union(event, IPC_IF_CTRL_BASE_MAIN, &c, data);
}

// A start report always carries status 0.
void report_started(void *user, int32_t pid) {
  usleep(REPORT_DELAY_US);  // in the control process: the program settles before it is reported
  const auto *r = static_cast<const Report *>(user);
  report(r, r->started, pid, 0);
}
// An end report carries the wait status the control process received.
void report_ended(void *user, int32_t pid, int32_t status) {
  const auto *r = static_cast<const Report *>(user);
  report(r, r->ended, pid, status);
}

// argv[0] is the program path. At most four arguments follow, and argv has six entries, so at
// least one null always ends the list. Example for lldpad: {path, "-f", conf, "7", nullptr,
// nullptr}.
void start_program(const IF_BASE_CTX_TYPE &ctx, const char *function, const char *device_path, const char *const *args,
                   Report *r, uint8_t started, uint8_t ended, PROGRAM_RECORD_TYPE *run) {
  // root_path fills this buffer from device_path. The buffer is shared by both programs and
  // rewritten on each call.
  static char program[256];
  root_path(program, sizeof program, device_path);
  const char *argv[6] = {program};
  for (size_t i = 0; args[i] != nullptr && i < 4; ++i) argv[i + 1] = args[i];
  *r = {static_cast<uint8_t>(inst(ctx)->dwFirstVl), inst(ctx)->ePhysicLineId, inst(ctx)->wPlatform, started, ended};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = function;
  c.ppcArgv = argv;
  c.pvUser = r;
  c.fpStarted = report_started;
  c.fpEnded = report_ended;
  c.iCpu = -1;
  program_start(run, &c);
}

// lacp_helper gets the physical line id as its only argument. Twelve bytes hold any 32-bit decimal
// number and its terminator.
void if_ctrl_base_start_lacp_ctrl_process(const IF_BASE_CTX_TYPE &ctx) {
  char pl[12];
  snprintf(pl, sizeof pl, "%u", inst(ctx)->ePhysicLineId);
  const char *const args[] = {pl, nullptr};
  IF_CTRL_BASE_ETH_TYPE &e = inst(ctx)->tEth;
  start_program(ctx, "source/if_ctrl_base_eth if_ctrl_base_start_lacp_ctrl_process", "/usr/appl/lacp_helper", args,
                &g_lacp_report, IF_CE_LACP_STARTED, IF_CE_LACP_ENDED, &e.tLacp);
}

// lldpad runs with "-f <line dir>/lldpadpassive.conf <physical line>". The path is kept in tEth,
// so it stays valid while argv points to it.
void if_ctrl_base_start_lldp_ctrl_process(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_ETH_TYPE &e = inst(ctx)->tEth;
  make_vl_dir(e.acVlDir, static_cast<uint8_t>(inst(ctx)->dwFirstVl));
  // The directory is cut to 43 characters to leave room for the file name.
  snprintf(e.acLldpConf, sizeof e.acLldpConf, "%.43s/lldpadpassive.conf", e.acVlDir);
  char pl[12];
  snprintf(pl, sizeof pl, "%u", inst(ctx)->ePhysicLineId);
  const char *const args[] = {"-f", e.acLldpConf, pl, nullptr};
  start_program(ctx, "source/if_ctrl_base_eth if_ctrl_base_start_lldp_ctrl_process", "/usr/appl/lldpad", args,
                &g_lldp_report, IF_CE_LLDPAD_STARTED, IF_CE_LLDPAD_ENDED, &e.tLldp);
}

// ---- the bond ----

// The five steps of bonding the port into bond0; the interface is called bond0 afterwards,
// whatever the outcome.
bool bond_port(const IF_BASE_CTX_TYPE &ctx) {
  // Each step runs even when an earlier one failed, because the command comes before "&& ok". ok
  // ends false if any step failed. The port is taken down before it is enslaved and brought up
  // after.
  const char *port = inst(ctx)->acIfName;
  bool ok = netsys_cmd("modprobe bonding mode=4") == 0;
  ok = netsys_cmd("ifconfig %s up", BOND) == 0 && ok;
  ok = netsys_cmd("ifconfig %s down", port) == 0 && ok;
  char slave[IF_NAME_SIZE + 2];
  snprintf(slave, sizeof slave, "+%s", port);
  ok = netsys_write(slave, "/sys/class/net/%s/bonding/slaves", BOND) == 0 && ok;
  ok = netsys_cmd("ifconfig %s up", port) == 0 && ok;
  // The port name is saved so that if_ctrl_base_eth_remove_bond_slave can restore it.
  memcpy(inst(ctx)->acSavedPortName, inst(ctx)->acIfName, sizeof inst(ctx)->acSavedPortName);
  snprintf(inst(ctx)->acIfName, sizeof inst(ctx)->acIfName, "%s", BOND);
  return ok;
}

// Puts the port name back into acIfName, terminating it at IF_NAME_SIZE, then reverses the bond:
// port down, "-port" removed from bond0, bond0 down, port up. Every step runs, and any failure
// makes the result false.
bool if_ctrl_base_eth_remove_bond_slave(const IF_BASE_CTX_TYPE &ctx) {
  memcpy(inst(ctx)->acIfName, inst(ctx)->acSavedPortName, sizeof inst(ctx)->acSavedPortName);
  inst(ctx)->acIfName[IF_NAME_SIZE] = '\0';
  const char *port = inst(ctx)->acIfName;
  bool ok = netsys_cmd("ifconfig %s down", port) == 0;
  char slave[IF_NAME_SIZE + 2];
  snprintf(slave, sizeof slave, "-%s", port);
  ok = netsys_write(slave, "/sys/class/net/%s/bonding/slaves", BOND) == 0 && ok;
  ok = netsys_cmd("ifconfig %s down", BOND) == 0 && ok;
  ok = netsys_cmd("ifconfig %s up", port) == 0 && ok;
  return ok;
}

// bBond is cleared only when removal succeeds, so a failed undo is tried again on the next call,
// for example from the stopping-additional handler.
void undo_bond(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_ETH_TYPE &e = inst(ctx)->tEth;
  if (e.bBond == 0) return;
  if (if_ctrl_base_eth_remove_bond_slave(ctx)) {
    e.bBond = 0;
  } else {
    IFBE_LOG("BOND BaseInterface stop error");
  }
}

// ---- the states ----

void activated_and_answered(const IF_BASE_CTX_TYPE &ctx) {
  // Statistics start, then the state becomes ACTIVATED, then the waiting lines are answered with
  // up.
  if_ctrl_base_send_statistics(inst(ctx), 0);
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  if_ctrl_base_main_send_pending_requests(inst(ctx), 1);
}

// A start that failed: the waiting lines hear of it at once (result 0); the release that follows
// takes the port down.
void start_failed(const IF_BASE_CTX_TYPE &ctx) {
  // The state is set before the answer goes out, so the waiting lines see STOPPING with result 0.
  inst(ctx)->bStartResult = 0;
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
  if_ctrl_base_main_send_pending_requests(inst(ctx), 1);
}

void if_ctrl_base_eth_state_idle(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING);
}

// Bonding and LLDP apply only when an access profile exists, its access is Ethernet, its mode
// allows bonding, and the first line is VL_PHYS. The bond flag is then the profile's
// link-aggregation byte, while LLDP is always on in that case.
void if_ctrl_base_eth_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_ETH_TYPE &e = inst(ctx)->tEth;
  const ACCESS_PROFILE_TYPE *ap = if_ctrl_base_access_profile();
  if (ap != nullptr && ap->bAccess == ETH_ACCESS && ap->tSettings.bMode != MODE_WITHOUT_BONDING &&
      inst(ctx)->dwFirstVl == VL_PHYS) {
    e.bLldp = 1;
    e.bBond = ap->abPhysConfig[LINK_AGGREGATION_AT];
  } else {
    e.bLldp = 0;
    e.bBond = 0;
  }
  // The port comes up with its MAC before any helper starts; a failure ends the start right here.
  if (!if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_UP, inst(ctx)->acIfName)) {
    IFBE_LOG("BaseInterface start error");
    start_failed(ctx);
    return;
  }
  inst(ctx)->bStartResult = 1;
  // With bonding, lacp_helper starts first; lldpad starts only after bond_port, when LACP reports
  // that it has started.
  if (e.bBond != 0) {
    if_ctrl_base_start_lacp_ctrl_process(ctx);
    if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL);
  } else if (e.bLldp == 1) {
    if_ctrl_base_start_lldp_ctrl_process(ctx);
    if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL);
  } else {
    activated_and_answered(ctx);
  }
}

// Left empty on purpose: the waiting lines were already answered when the state was entered.
void if_ctrl_base_eth_state_activated(const IF_BASE_CTX_TYPE &ctx) {}

// Only MSG_CE_IF_COMMON messages move this state on. The event is body byte 0, matching the event
// passed to send_ce_if_common_with_union by report.
void if_ctrl_base_eth_state_starting_add(const IF_BASE_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = ctx.msg();
  if (m == nullptr || msg_type(m) != MSG_CE_IF_COMMON) {
    IFBE_LOG("ignore message type %d", m != nullptr ? msg_type(m) : 0);
    return;
  }
  switch (const uint8_t ev = m->abBody[0]) {
    case IF_CE_LACP_STARTED:
      // Bonding happens only once lacp_helper has reported its start. After that, lldpad runs if
      // LLDP applies; otherwise the start is complete.
      if (!bond_port(ctx)) {
        IFBE_LOG("BOND BaseInterface start error");
        start_failed(ctx);
        return;
      }
      if (inst(ctx)->tEth.bLldp == 1) {
        if_ctrl_base_start_lldp_ctrl_process(ctx);
        return;
      }
      activated_and_answered(ctx);
      return;
    // lldpad is always the last helper, so its start report completes the start.
    case IF_CE_LLDPAD_STARTED: activated_and_answered(ctx); return;
    default: IFBE_LOG("ignore MSG_CE_IF_COMMON event %d", ev);
  }
}

// By this point undo_bond has put the port name back in acIfName if the bond was removed;
// otherwise the name is still bond0.
void if_ctrl_base_eth_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_DOWN, inst(ctx)->acIfName)) {
    inst(ctx)->bStopResult = 1;
  } else {
    inst(ctx)->bStopResult = 0;
    IFBE_LOG("BaseInterface stop error");
  }
  if_ctrl_base_main_send_pending_requests(inst(ctx), 0);
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

// SIGTERM to lacp_helper and wait for its end report; false when there is none to wait for.
bool stop_lacp_helper(const IF_BASE_CTX_TYPE &ctx) {
  // False when lacp_helper never reported its start or SIGTERM failed; in both cases the caller
  // stops without waiting.
  IF_CTRL_BASE_ETH_TYPE &e = inst(ctx)->tEth;
  if (!program_reported(&e.tLacp)) return false;
  if (!if_ctrl_base_signal_program(&e.tLacp, SIGTERM, "lacp_helper")) return false;
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING_ADDITIONAL);
  return true;
}

// The order is: statistics end, lldpad, bond removal, lacp_helper, STOPPING. An early return
// leaves the state unchanged, so a later message finds the instance still here.
void if_ctrl_base_eth_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_ETH_TYPE &e = inst(ctx)->tEth;
  if_ctrl_base_send_statistics(inst(ctx), 1);
  if (program_running(&e.tLldp)) {
    if (!program_reported(&e.tLldp)) return;  // its start report comes first
    if (if_ctrl_base_signal_program(&e.tLldp, SIGTERM, "lldpad")) {
      // After lldpad's end report, the stopping-additional handler removes the bond and stops
      // lacp_helper.
      if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING_ADDITIONAL);
      return;
    }
  }
  undo_bond(ctx);
  if (program_running(&e.tLacp) && !program_reported(&e.tLacp)) return;  // its start report comes first
  if (stop_lacp_helper(ctx)) return;
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

// Runs on end reports in STOPPING_ADDITIONAL. undo_bond does nothing once bBond is zero.
void if_ctrl_base_eth_state_stopping_add(const IF_BASE_CTX_TYPE &ctx) {
  undo_bond(ctx);
  if (stop_lacp_helper(ctx)) return;
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

// Reconfiguration needs no action for Ethernet.
void if_ctrl_base_eth_state_reconfigure(const IF_BASE_CTX_TYPE &ctx) {}

// The slot order is idle, starting, activated, deact-awaiting, stopping, starting-additional,
// stopping-additional, reconfigure.
constexpr IF_CTRL_BASE_HANDLERS_TYPE ETH_STATES = {
    {if_ctrl_base_eth_state_idle, if_ctrl_base_eth_state_starting, if_ctrl_base_eth_state_activated,
     if_ctrl_base_eth_state_deact_awaiting, if_ctrl_base_eth_state_stopping, if_ctrl_base_eth_state_starting_add,
     if_ctrl_base_eth_state_stopping_add, if_ctrl_base_eth_state_reconfigure},
    IF_CTRL_BASE_NOF_STATES};

}  // namespace

// Clears all Ethernet state, including the bond flag and the program records, and always uses MTU
// 1590.
void reg_if_ctrl_base_eth_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) {
  if_ctrl_base_register_states(i, ETH_STATES);
  i->tEth = IF_CTRL_BASE_ETH_TYPE{};
  i->bMtu1590 = 1;
}
