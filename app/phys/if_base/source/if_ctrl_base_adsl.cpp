// The ADSL interface types. adsl_vr9 and adsl_imx6 end the ATM circuit in the Linux ATM stack:
// br2684ctl makes the interface "nas<first line>" for the circuit and runs under a control process;
// one base per VPI/VCI pair, shared by the lines on that circuit. adsl_vr9_bcm and adsl_imx6_bcm
// hand the circuit to the plug-in module's control process and bring up the interface it provides.
#include <csignal>
#include <cstdio>
#include <iterator>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/virtual_lines.h"

#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_program.h"
#include "phys/if_base/source/if_ctrl_base_types.h"
#include "phys/if_base/source/if_hardware.h"

namespace {

// Timer ids given to if_ctrl_base_start_timer: TIMER_START guards the wait for br2684ctl's start
// report for 4 seconds, and TIMER_STOP guards the wait for its end report for 10 seconds.
constexpr uint16_t TIMER_START = 2, TIMER_STOP = 1;
constexpr uint32_t START_SECONDS = 4, STOP_SECONDS = 10;
// Half a second, copied into the program record as its start delay.
constexpr uint32_t REPORT_DELAY_US = 500000;
// A VPI or VCI equal to these type maxima marks the circuit as unset, and send_circuit then sends
// nothing to the hardware.
constexpr uint8_t NO_VPI = 255;
constexpr uint16_t NO_VCI = 65535;

// What sets adsl_vr9 and adsl_imx6 apart.
struct BridgeType {
  // pcSource and apcFunction are copied as they stand into g_program for each br2684ctl start.
  const char *pcSource;
  // Three function names, copied in order into the program record.
  const char *apcFunction[3];
  bool boPptpRoutedNeedsNoBridge;  // lower-layer kind 2 with routed payload needs no interface either
  // When true (imx6 only), statistics are sent when the interface comes up and again when teardown
  // begins.
  bool boStatistics;
  const char *pcTag;               // of the stop error
};
enum : uint8_t { VR9, IMX6 };
constexpr BridgeType BRIDGE_TYPES[] = {
    {"source/if_ctrl_base_adsl_vr9",
     {"if_ctrl_base_adsl_vr9_start_br2684_ctrl_process", "if_ctrl_base_adsl_vr9_br2684_ctrl_process",
      "if_ctrl_base_adsl_vr9_start_br2684_process"},
     false, false, "COMM"},
    {"source/if_ctrl_base_adsl_imx6",
     {"if_ctrl_base_adsl_imx6_start_br2684_ctrl_process", "if_ctrl_base_adsl_imx6_br2684_ctrl_process",
      "if_ctrl_base_adsl_imx6_start_br2684_process"},
     true, true, "IFBM ADSL"},
};

// Every handler reaches the instance through the context; nothing else is taken from ctx in this
// file.
IF_CTRL_BASE_INSTANCE_TYPE *inst(const IF_BASE_CTX_TYPE &ctx) { return ctx.ptInst; }
// The settings of the instance's first virtual line.
const VIRTUAL_PROFILE_TYPE &line_of(const IF_CTRL_BASE_INSTANCE_TYPE *i) {
  // The virtual line is narrowed to 8 bits before the configuration lookup.
  return *conf_vl_record(i->ptAllConf, static_cast<uint8_t>(i->dwFirstVl));
}
const VIRTUAL_PROFILE_TYPE &line(const IF_BASE_CTX_TYPE &ctx) { return line_of(inst(ctx)); }

// Any bVariant other than IMX6 selects the VR9 row, so the index into the two-row table stays in
// range.
const BridgeType &bridge(const IF_BASE_CTX_TYPE &ctx) { return BRIDGE_TYPES[inst(ctx)->bVariant == IMX6 ? IMX6 : VR9]; }

// Needs a variable named ctx in scope, because the log tag comes from bridge(ctx).
#define ADSL_LOG(...) if_base_log(bridge(ctx).pcTag, __LINE__, __func__, __VA_ARGS__)

// Payload MTU 1590 always forces a br2684 interface. Otherwise PPP lines need none, and on imx6
// PPTP lines need none either. Example: a vr9 PPTP line with bMtu1590 0 returns false, so
// br2684ctl is started.
bool needs_no_bridge(const IF_BASE_CTX_TYPE &ctx) {
  const uint8_t kind = line(ctx).bConnectionType;
  if (inst(ctx)->bMtu1590 != 0) return false;
  return kind == VL_CONNECTION_PPP || (bridge(ctx).boPptpRoutedNeedsNoBridge && kind == VL_CONNECTION_PPTP);
}

// ---- br2684ctl ----

IF_CTRL_BASE_PROGRAM_TYPE g_program;
// Four arguments of up to 15 characters each; "0.255.65535" needs 11. g_argv holds the nine words
// plus the terminating null. Both are file scope because g_program keeps pointers into them after
// the call, and each start rewrites them.
char g_args[4][16];
const char *g_argv[10];

void start_br2684_ctrl_process(const IF_BASE_CTX_TYPE &ctx) {
  const uint8_t vl = static_cast<uint8_t>(inst(ctx)->dwFirstVl);
  snprintf(inst(ctx)->acIfName, sizeof inst(ctx)->acIfName, "nas%d", vl);
  const VIRTUAL_PROFILE_TYPE &l = line(ctx);
  snprintf(g_args[0], sizeof g_args[0], "%d", inst(ctx)->bMtu1590 != 0 ? 1 : 0);
  snprintf(g_args[1], sizeof g_args[1], "%d", vl);
  snprintf(g_args[2], sizeof g_args[2], "%d", l.tAtm.bEncapsulation != 0 ? 1 : 0);
  snprintf(g_args[3], sizeof g_args[3], "0.%d.%d", l.tAtm.bVpi, l.tAtm.wVci.get());
  const char *const argv[] = {"br2684ctl", "-p", g_args[0], "-c", g_args[1], "-e", g_args[2], "-a", g_args[3], nullptr};
  std::copy(std::begin(argv), std::end(argv), g_argv);
  const BridgeType &t = bridge(ctx);
  // The record is cleared first, so no field from an earlier start carries over.
  g_program = IF_CTRL_BASE_PROGRAM_TYPE{};
  g_program.pcSource = t.pcSource;
  std::copy(std::begin(t.apcFunction), std::end(t.apcFunction), g_program.apcFunction);
  g_program.pcDevicePath = "/usr/bin/br2684ctl";
  g_program.ppcArgv = g_argv;
  g_program.bVl = vl;
  g_program.bStarted = IF_CE_ATM_STARTED;
  g_program.bEnded = IF_CE_ATM_ENDED;
  // The report data is the line, then VPI, then VCI in big-endian order in bytes 2 and 3, taken
  // from the instance's tAtm and not from the line settings.
  g_program.abData[0] = vl;
  g_program.abData[1] = inst(ctx)->tAtm.bVpi;
  put_be16(&g_program.abData[2], inst(ctx)->tAtm.wVci);
  g_program.dwStartDelayUs = REPORT_DELAY_US;
  // Zero until the start report arrives; adsl_state_starting waits on this value.
  inst(ctx)->dwProcess = 0;
  if_ctrl_base_start_program(&g_program, &inst(ctx)->tAtm.tRun);
  // The start timer begins only after the program has been launched.
  if_ctrl_base_start_timer(inst(ctx), TIMER_START, START_SECONDS);
}

// ---- adsl_vr9, adsl_imx6 ----

void adsl_state_idle(const IF_BASE_CTX_TYPE &ctx) {
  // goto_state runs the next state's handler at once, while set_state only records the state and
  // leaves the work to a later event.
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING);
}

// This handler runs more than once. On the first pass it either activates at once when no bridge
// is needed or launches br2684ctl and returns. Later passes do nothing until dwProcess is set,
// then bring nas<line> up.
void adsl_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  if (needs_no_bridge(ctx)) {
    inst(ctx)->bStartResult = 1;
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
    return;
  }
  // boProgramStarted is cleared only by reg_bridge, so br2684ctl is launched at most once per
  // registration.
  if (inst(ctx)->boProgramStarted == 0) {
    inst(ctx)->bStartResult = 0;
    start_br2684_ctrl_process(ctx);
    inst(ctx)->boProgramStarted = 1;
    return;
  }
  if (inst(ctx)->dwProcess == 0) return;  // its start report comes first
  // A failed bring-up goes to DEACT_AWAITING with result 0, which also stops the program already
  // launched.
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_UP, inst(ctx)->acIfName)) {
    inst(ctx)->bStartResult = 1;
    if (bridge(ctx).boStatistics) if_ctrl_base_send_statistics(inst(ctx), 0);
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  } else {
    inst(ctx)->bStartResult = 0;
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  }
}

// Stops the start timer and answers the waiting requests with the VPI/VCI variant, as up.
void adsl_state_activated(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));
  if_ctrl_base_main_send_pending_requests_VPI_VCI(inst(ctx), 1);
}

// Without a bridge there is no interface or program to remove, so the stop is reported as
// successful right away.
void adsl_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));
  if (bridge(ctx).boStatistics) if_ctrl_base_send_statistics(inst(ctx), 1);
  if (needs_no_bridge(ctx)) {
    inst(ctx)->bStopResult = 1;
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
    return;
  }
  // A failure to take the interface down is logged and recorded, but teardown still goes on to the
  // program.
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_DOWN, inst(ctx)->acIfName)) {
    inst(ctx)->bStopResult = 1;
  } else {
    ADSL_LOG("%s:   BaseInterface stop error", __func__);
    inst(ctx)->bStopResult = 0;
  }
  const PROGRAM_RECORD_TYPE &run = inst(ctx)->tAtm.tRun;
  // Wait only when the program runs and either has not reported its start yet or took SIGTERM. If
  // signalling fails, the code falls through and stops at once.
  if (program_running(&run) && (!program_reported(&run) || if_ctrl_base_signal_program(&run, SIGTERM, "br2684ctl"))) {
    // The end report runs STOPPING; a program not reported yet gets its signal with the report.
    if_ctrl_base_start_timer(inst(ctx), TIMER_STOP, STOP_SECONDS);
    // set_state and not goto_state, so STOPPING runs on the end report or when the stop timer
    // fires.
    if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
    return;
  }
  // No program to wait for: down at once.
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

// Sends "gone" with true, releases the instance record and returns to IDLE. The next request
// starts again from idle.
void adsl_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));
  if_ctrl_base_main_send_gone(inst(ctx), true);
  if_ctrl_base_main_release_instance(inst(ctx));
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

// Fills the three slots that follow STOPPING in the table: starting-additional,
// stopping-additional and reconfigure.
void adsl_state_nothing(const IF_BASE_CTX_TYPE &ctx) {}

// The slot order must match the state order: idle, starting, activated, deact-awaiting, stopping,
// then the three unused slots.
constexpr IF_CTRL_BASE_HANDLERS_TYPE ADSL_STATES = {
    {adsl_state_idle, adsl_state_starting, adsl_state_activated, adsl_state_deact_awaiting, adsl_state_stopping,
     adsl_state_nothing, adsl_state_nothing, adsl_state_nothing},
    IF_CTRL_BASE_NOF_STATES};

// The variant picks the BRIDGE_TYPES row. MTU 1590 is chosen when the first line's payload byte is
// nonzero.
void reg_bridge(IF_CTRL_BASE_INSTANCE_TYPE *i, uint8_t variant) {
  if_ctrl_base_register_states(i, ADSL_STATES);
  i->bVariant = variant;
  i->boProgramStarted = 0;
  i->bMtu1590 = line_of(i).tAtm.bPayload != 0 ? 1 : 0;
}

// ---- adsl_vr9_bcm, adsl_imx6_bcm ----

void send_circuit(const IF_BASE_CTX_TYPE &ctx) {
  const IF_CTRL_BASE_ATM_TYPE &a = inst(ctx)->tAtm;
  // Nothing is sent while the VPI or VCI is unset or the control process is not OK.
  if (a.bVpi == NO_VPI || a.wVci == NO_VCI || !if_ctrl_base_process_ok(inst(ctx)->dwProcess)) return;
  // The process number and the first line are both narrowed to 8 bits for the hardware call.
  if_hardware_set_xdsl_atm_vc(a.bVpi, a.wVci, line(ctx).tAtm.bEncapsulation, static_cast<uint8_t>(inst(ctx)->dwProcess),
                              static_cast<uint8_t>(inst(ctx)->dwFirstVl), 0);
}

// The circuit goes to the hardware before the interface is brought up. Both steps happen in this
// one pass, with no program to wait for.
void bcm_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  send_circuit(ctx);
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_UP, inst(ctx)->acIfName)) {
    inst(ctx)->bStartResult = 1;
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  } else {
    inst(ctx)->bStartResult = 0;
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  }
}

// Answers all waiting requests with up, unlike the VPI/VCI variant used by the bridge types.
void bcm_state_activated(const IF_BASE_CTX_TYPE &ctx) { if_ctrl_base_main_send_pending_requests(inst(ctx), 1); }

// The outcome only sets bStopResult; STOPPING follows either way.
void bcm_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_DOWN, inst(ctx)->acIfName)) {
    inst(ctx)->bStopResult = 1;
  } else {
    if_base_log("COMM", __LINE__, __func__, "%s:   BaseInterface stop error", __func__);
    inst(ctx)->bStopResult = 0;
  }
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

// Sends "gone" with false, where the bridge types send true, then releases the instance and
// returns to IDLE.
void bcm_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_main_send_gone(inst(ctx), false);
  if_ctrl_base_main_release_instance(inst(ctx));
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

// Sends the circuit to the hardware again and returns to ACTIVATED without running its handler, so
// no requests are answered.
void bcm_state_reconfigure(const IF_BASE_CTX_TYPE &ctx) {
  send_circuit(ctx);
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
}

constexpr IF_CTRL_BASE_HANDLERS_TYPE BCM_STATES = {
    {adsl_state_idle, bcm_state_starting, bcm_state_activated, bcm_state_deact_awaiting, bcm_state_stopping,
     adsl_state_nothing, adsl_state_nothing, bcm_state_reconfigure},
    IF_CTRL_BASE_NOF_STATES};

// Copies VPI and VCI from the first line into tAtm, because send_circuit reads them from there.
void reg_bcm(IF_CTRL_BASE_INSTANCE_TYPE *i) {
  if_ctrl_base_register_states(i, BCM_STATES);
  i->boProgramStarted = 0;
  i->bMtu1590 = line_of(i).tAtm.bPayload != 0 ? 1 : 0;
  i->tAtm.bVpi = line_of(i).tAtm.bVpi;
  i->tAtm.wVci = line_of(i).tAtm.wVci.get();
}

}  // namespace

// The two bcm registrations share one table and set no bVariant; only the bridge types use it.
void reg_if_ctrl_base_adsl_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg_bridge(i, VR9); }
void reg_if_ctrl_base_adsl_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg_bridge(i, IMX6); }
void reg_if_ctrl_base_adsl_vr9_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg_bcm(i); }
void reg_if_ctrl_base_adsl_imx6_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg_bcm(i); }
