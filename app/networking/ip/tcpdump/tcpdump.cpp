#include "networking/ip/tcpdump/tcpdump.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/line_types.h"
#include "common_lib/line_context.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"

#define TD_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "TD %4d %s:" LOG_COL(50) fmt LOG_RESET, __LINE__, (fn), ##__VA_ARGS__)

namespace {

TD_INST_TYPE a1tTdInst[NOF_VIRTUAL_LINES];

const ADT_SM_STATE_DEF_TYPE a1tTdStates[TD_NOF_STATES] = {
    LINE_STATE_DEF(TD_STATE_IDLE, td_inst_state_idle),
    LINE_STATE_DEF(TD_STATE_ACTIVATED, td_inst_state_activated),
};

void goto_state(TD_INST_TYPE *inst, uint32_t state) { adt_sm_set_state_id(&inst->ptSm, state); }

// Selects the instance of the message's VL; false (logged) for a message the instances cannot
// take (the interface name of a start or stop must end inside its field).
bool td_inst_set(TD_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = ctx.msg();
  if (msg_body_length(m) < 1 + CE_TCPDUMP_RECORD_SIZE) {
    TD_LOG(__func__, "MSG_CE_TCPDUMP_COMMON with %u body bytes dropped", msg_body_length(m));
    return false;
  }
  CE_TCPDUMP_RECORD_TYPE rec;
  memcpy(&rec, &m->abBody[1], sizeof rec);
  const uint32_t vl = rec.dwVlId.get();
  const uint8_t event = m->abBody[0];
  if (vl < NOF_VIRTUAL_LINES && (event == CE_TCPDUMP_EV_START || event == CE_TCPDUMP_EV_STOP) &&
      memchr(rec.acIfName, 0, sizeof rec.acIfName) == nullptr) {
    TD_LOG(__func__, "VL[%u] event %u: interface name does not end inside its %u bytes, dropped", vl, event,
           static_cast<unsigned>(sizeof rec.acIfName));
    return false;
  }
  if (line_select(ctx, a1tTdInst, vl)) return true;
  TD_LOG(__func__, "illegal eTypeId<%u>", vl);
  return false;
}

// The interface name of the record in hand.
struct IF_NAME_TYPE {
  char ac[VL_IP_IF_NAME_SIZE];
};
IF_NAME_TYPE if_name(const TD_CTX_TYPE &ctx) {
  IF_NAME_TYPE n;
  memcpy(n.ac, &ctx.msg()->abBody[1 + offsetof(CE_TCPDUMP_RECORD_TYPE, acIfName)], sizeof n.ac);
  n.ac[sizeof n.ac - 1] = 0;
  return n;
}

// Opens the device and the file of a new capture object and starts its thread.
bool open_and_start(ADT_PCAP_TYPE *p, const char *if_name, const char *path) {
  return adt_pcap_set_capture_mode(p, if_name, path, TD_CAPTURE_LIMIT, td_capture_limit_reached) == ADT_PCAP_OK &&
         adt_pcap_start(p) == ADT_PCAP_OK;
}

TD_CAPTURE_START_TYPE fpCaptureStart = open_and_start;

// A capture of the current interface into the instance's file; false when it could not start
// (the object is gone again then).
bool start_capture(const TD_CTX_TYPE &ctx) {
  TD_INST_TYPE *inst = ctx.ptInst;
  if (adt_pcap_new(&inst->ptAdtPcap, inst->dwVlId) != ADT_PCAP_OK) return false;
  char path[PATH_MAX];
  if (root_path(path, sizeof path, inst->acPcapFile) == 0 && fpCaptureStart(inst->ptAdtPcap, if_name(ctx).ac, path)) {
    return true;
  }
  adt_pcap_free(&inst->ptAdtPcap);
  return false;
}

}  // namespace

void td_inst_state_idle(const TD_CTX_TYPE &ctx) {
  TD_INST_TYPE *inst = ctx.ptInst;
  switch (ctx.event()) {
    case CE_TCPDUMP_EV_START:
      if (start_capture(ctx)) goto_state(inst, TD_STATE_ACTIVATED);
      break;
    case CE_TCPDUMP_EV_STOP:
      break;
    default: TD_LOG(__func__, "rcvd unknown event <%d>", ctx.event()); break;
  }
}

void td_inst_state_activated(const TD_CTX_TYPE &ctx) {
  TD_INST_TYPE *inst = ctx.ptInst;
  switch (ctx.event()) {
    case CE_TCPDUMP_EV_START:
      TD_LOG(__func__, "Capture already started for VL[%u] Iface<%s>", inst->dwVlId, if_name(ctx).ac);
      break;
    case CE_TCPDUMP_EV_LIMIT:
      TD_LOG(__func__, "Capture of VL[%u] reached %u bytes, stopped", inst->dwVlId, TD_CAPTURE_LIMIT);
      [[fallthrough]];
    case CE_TCPDUMP_EV_STOP:
      adt_pcap_free(&inst->ptAdtPcap);
      goto_state(inst, TD_STATE_IDLE);
      break;
    default: TD_LOG(__func__, "rcvd unknown event <%d>", ctx.event()); break;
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
}

void td_evaluate_msg(const LX_MSG_TYPE *m) {
  if (msg_type(m) != MSG_CE_TCPDUMP_COMMON) {
    TD_LOG("td_message_evaluation", "unknown msg type <%d>", msg_type(m));
    return;
  }
  LX_MSG_TYPE *in_hand = const_cast<LX_MSG_TYPE *>(m);
  TD_CTX_TYPE ctx{&in_hand};
  if (td_inst_set(ctx)) line_run(ctx, &ctx.ptInst->ptSm);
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
