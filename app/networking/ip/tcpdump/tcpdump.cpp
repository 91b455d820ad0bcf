#include "networking/ip/tcpdump/tcpdump.h"

#include <climits>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/line_types.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"

#define TD_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "TD %4d %s:" LOG_COL(50) fmt LOG_RESET, __LINE__, (fn), ##__VA_ARGS__)

namespace {

TD_INST_TYPE a1tTdInst[NOF_VIRTUAL_LINES];

const ADT_SM_STATE_DEF_TYPE a1tTdStates[TD_NOF_STATES] = {
    ADT_SM_STATE_DEF(TD_STATE_IDLE, td_inst_state_idle),
    ADT_SM_STATE_DEF(TD_STATE_ACTIVATED, td_inst_state_activated),
};

// The message in hand while an instance's machine runs.
TD_INST_TYPE *ptCurInst = &a1tTdInst[0];
uint8_t bCurEvent = 0;
char acCurIfName[VL_IP_IF_NAME_SIZE] = "";

void goto_state(TD_INST_TYPE *inst, uint32_t state) { adt_sm_set_state_id(&inst->ptSm, state); }

// Finds the instance of the message's VL and takes its event and interface name; false (logged)
// for a message the instances cannot take.
bool td_inst_set(const LX_MSG_TYPE *m) {
  if (msg_body_length(m) < 1 + CE_TCPDUMP_RECORD_SIZE) {
    TD_LOG(__func__, "MSG_CE_TCPDUMP_COMMON with %u body bytes dropped", msg_body_length(m));
    return false;
  }
  CE_TCPDUMP_RECORD_TYPE rec;
  memcpy(&rec, &m->abBody[1], sizeof rec);
  const uint32_t vl = rec.dwVlId.get();
  if (vl >= NOF_VIRTUAL_LINES) {
    TD_LOG(__func__, "illegal eTypeId<%u>", vl);
    return false;
  }
  const uint8_t event = m->abBody[0];
  if ((event == CE_TCPDUMP_EV_START || event == CE_TCPDUMP_EV_STOP) &&
      memchr(rec.acIfName, 0, sizeof rec.acIfName) == nullptr) {
    TD_LOG(__func__, "VL[%u] event %u: interface name does not end inside its %u bytes, dropped", vl, event,
           static_cast<unsigned>(sizeof rec.acIfName));
    return false;
  }
  ptCurInst = &a1tTdInst[vl];
  bCurEvent = event;
  memcpy(acCurIfName, rec.acIfName, sizeof acCurIfName);
  acCurIfName[sizeof acCurIfName - 1] = 0;
  return true;
}

// Opens the device and the file of a new capture object and starts its thread.
bool open_and_start(ADT_PCAP_TYPE *p, const char *if_name, const char *path) {
  return adt_pcap_set_capture_mode(p, if_name, path, TD_CAPTURE_LIMIT, td_capture_limit_reached) == ADT_PCAP_OK &&
         adt_pcap_start(p) == ADT_PCAP_OK;
}

TD_CAPTURE_START_TYPE fpCaptureStart = open_and_start;

// A capture of the current interface into the instance's file; false when it could not start
// (the object is gone again then).
bool start_capture(TD_INST_TYPE *inst) {
  if (adt_pcap_new(&inst->ptAdtPcap, inst->dwVlId) != ADT_PCAP_OK) return false;
  char path[PATH_MAX];
  if (root_path(path, sizeof path, inst->acPcapFile) == 0 && fpCaptureStart(inst->ptAdtPcap, acCurIfName, path)) {
    return true;
  }
  adt_pcap_free(&inst->ptAdtPcap);
  return false;
}

}  // namespace

void td_inst_state_idle(uint32_t) {
  TD_INST_TYPE *inst = ptCurInst;
  switch (bCurEvent) {
    case CE_TCPDUMP_EV_START:
      if (start_capture(inst)) goto_state(inst, TD_STATE_ACTIVATED);
      break;
    case CE_TCPDUMP_EV_STOP:
      break;
    default:
      TD_LOG(__func__, "rcvd unknown event <%d>", bCurEvent);
      break;
  }
}

void td_inst_state_activated(uint32_t) {
  TD_INST_TYPE *inst = ptCurInst;
  switch (bCurEvent) {
    case CE_TCPDUMP_EV_START:
      TD_LOG(__func__, "Capture already started for VL[%u] Iface<%s>", inst->dwVlId, acCurIfName);
      break;
    case CE_TCPDUMP_EV_LIMIT:
      TD_LOG(__func__, "Capture of VL[%u] reached %u bytes, stopped", inst->dwVlId, TD_CAPTURE_LIMIT);
      [[fallthrough]];
    case CE_TCPDUMP_EV_STOP:
      adt_pcap_free(&inst->ptAdtPcap);
      goto_state(inst, TD_STATE_IDLE);
      break;
    default:
      TD_LOG(__func__, "rcvd unknown event <%d>", bCurEvent);
      break;
  }
}

// Runs in a capture thread: it sends only into the process's own queue, whose descriptor the main
// thread opened at the start (the message library opens the other queues on first use, which is
// the main thread's alone).
void td_capture_limit_reached(uint32_t vl) {
  if (get_proc_fifo_fd(IPC_TCPDUMP) < 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "TD %s: VL[%u] no own queue, limit not reported", __func__, vl);
    return;
  }
  CE_TCPDUMP_RECORD_TYPE rec{};
  rec.dwVlId = vl;
  send_ce_tcpdump(CE_TCPDUMP_EV_LIMIT, &rec);
}

void td_init() {
  for (uint32_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    TD_INST_TYPE &inst = a1tTdInst[vl];
    inst.dwVlId = vl;
    adt_sm_new_with_states(&inst.ptSm, a1tTdStates, TD_NOF_STATES, vl);
    make_vl_pcap_file_name(inst.acPcapFile, static_cast<uint8_t>(vl));
  }
  ptCurInst = &a1tTdInst[0];
}

void td_evaluate_msg(const LX_MSG_TYPE *m) {
  if (msg_type(m) != MSG_CE_TCPDUMP_COMMON) {
    TD_LOG("td_message_evaluation", "unknown msg type <%d>", msg_type(m));
    return;
  }
  if (td_inst_set(m)) adt_sm_exec_state(&ptCurInst->ptSm);
}

void td_set_capture_start(TD_CAPTURE_START_TYPE start) { fpCaptureStart = start != nullptr ? start : open_and_start; }

TD_INST_TYPE *td_inst(uint32_t vl) { return vl < NOF_VIRTUAL_LINES ? &a1tTdInst[vl] : nullptr; }

void td_message_evaluation() {
  td_init();
  const auto own = static_cast<uint8_t>(OwnProcessId);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    td_evaluate_msg(m);
    release_msg(&m);
  }
}
