// What vl_ctrl reports: the VL's state to the menu (through trace_ctrl), the activation and its end
// to the services of sv_ctrl.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/file_func.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/msg_type_id.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// A report to the menu of the current VL: class VIRTUAL_LINE_ID, the VL in byte 5, to trace_ctrl.
LX_MSG_TYPE *menu_msg(VL_CTX_TYPE &ctx, uint16_t type, uint16_t body, uint8_t event) {
  // create_msg can fail, and its null result goes back to the caller unchanged. Body byte 0 always
  // holds the event, so any record that follows starts at body byte 1.
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m == nullptr) return nullptr;
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = vl_id(ctx);
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->abBody[0] = event;
  return m;
}

// Accepts null, so callers may pass menu_msg's result straight on. When __snd_msg reports failure
// (a negative result), the message is released here, so no caller releases a message it has handed
// over.
void send_to_menu(LX_MSG_TYPE *m) {
  if (m == nullptr) return;
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

// size must not exceed the body size minus the event byte; each caller in this file passes at most
// that. With a null record, only the event byte is set by this file.
void send_record(VL_CTX_TYPE &ctx, uint16_t type, uint16_t body, uint8_t event, const uint8_t *record,
                 std::size_t size) {
  LX_MSG_TYPE *m = menu_msg(ctx, type, body, event);
  if (m == nullptr) return;
  if (record != nullptr) memcpy(&m->abBody[1], record, size);
  send_to_menu(m);
}

// The capture file of a VL that stopped goes to its copy name, which the menu fetches; only a
// regular file is moved, so that a link placed there cannot make vl_ctrl move another file.
bool move_capture(uint8_t vl, char *copy_path) {
  char path[VL_FILE_PATH_SIZE];
  // copy_path is filled before any check, but the caller reads it only when true comes back.
  make_vl_pcap_file_name(path, vl);
  make_vl_copy_pcap_file_name(copy_path, vl);
  const std::string from = root_path(path);
  const std::string to = root_path(copy_path);
  struct stat st {};
  // lstat, unlike stat, does not follow a final symbolic link, so S_ISREG below sees the link
  // itself and refuses it.
  if (lstat(from.c_str(), &st) != 0) {
    VL_LOG("vl_send_mc_ind", "no capture file <%s>", path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    VL_LOG("vl_send_mc_ind", "capture file <%s> is no regular file, not moved", path);
    return false;
  }
  // rename replaces a copy left from an earlier stop in one step. It fails, and the failure is
  // logged with errno, across file systems or when the source has gone in between.
  if (rename(from.c_str(), to.c_str()) != 0) {
    VL_LOG("vl_send_mc_ind", "rename <%s> to <%s> failed: %s", path, copy_path, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void vl_send_mc_ind(VL_CTX_TYPE &ctx, uint8_t state_code) {
  // With VL_ACCESS_HW_BASIS access, no state of any kind is reported to the menu.
  if (vl_access() == VL_ACCESS_HW_BASIS) return;
  LX_MSG_TYPE *m = menu_msg(ctx, MSG_MC_IND, VL_MC_IND_BODY, state_code);
  if (m == nullptr) return;
  // Only a stop carries the extra fields. Stop reason and failure cause keep their low byte only,
  // and the capture flag is 0 when the VL has no record.
  if (state_code == VL_IND_STOPPED) {
    uint8_t *b = msg_bytes(m);
    b[VL_MC_IND_STOP_REASON_AT] = static_cast<uint8_t>(ctx.ptInst->dwStopReason);
    b[VL_MC_IND_CAUSE_AT] = static_cast<uint8_t>(ctx.ptInst->dwFailureCause);
    const VIRTUAL_PROFILE_TYPE *rec = vl_record(ctx);
    const uint8_t capture = rec != nullptr ? rec->bCapture : 0;
    b[VL_MC_IND_CAPTURE_AT] = capture;
    char copy_path[VL_FILE_PATH_SIZE] = {};
    // The capture flag is reported even when the move fails; the copy path and file name are
    // filled only after a successful move. Example: VL 7 gives "VL_07.pcap" and VL 123 gives
    // "VL_123.pcap"; snprintf cuts both texts to their field sizes and always ends them with a
    // NUL.
    if (capture != 0 && move_capture(vl_id(ctx), copy_path)) {
      snprintf(reinterpret_cast<char *>(&b[VL_MC_IND_COPY_PATH_AT]), VL_MC_IND_COPY_PATH_SIZE, "%s", copy_path);
      snprintf(reinterpret_cast<char *>(&b[VL_MC_IND_FILE_NAME_AT]), VL_MC_IND_FILE_NAME_SIZE, "VL_%02u.pcap",
               static_cast<unsigned>(vl_id(ctx)));
    }
  }
  send_to_menu(m);
}

void vl_send_mc_common_vl(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *record42) {
  // The record fills the whole body after the event byte, so it must be exactly that long.
  send_record(ctx, MSG_MC_COMMON_VL, VL_MC_COMMON_VL_BODY, event, record42, VL_MC_COMMON_VL_BODY - 1);
}

void vl_send_mc_vl_tr069_ind(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *record281) {
  send_record(ctx, MSG_MC_VL_TR069_IND, VL_MC_VL_TR069_IND_BODY, event, record281, VL_MC_VL_TR069_IND_BODY - 1);
}

void vl_send_mc_ftp_import_status_ind(VL_CTX_TYPE &ctx) {
  // The body is the update status array alone: the memcpy overwrites the event byte that menu_msg
  // wrote.
  LX_MSG_TYPE *m = menu_msg(ctx, MSG_MC_FTP_IMPORT_STATUS_IND, VL_NOF_UPDATE_STATUS, 0);
  if (m == nullptr) return;
  memcpy(m->abBody, ctx.ptInst->a1bUpdateStatus, VL_NOF_UPDATE_STATUS);
  // Cleared once copied, so each status goes out once; when no message can be made, the return
  // above keeps the statuses for the next report.
  memset(ctx.ptInst->a1bUpdateStatus, 0, VL_NOF_UPDATE_STATUS);
  send_to_menu(m);
}

void vl_send_mc_common_bgpd_status(VL_CTX_TYPE &ctx, uint8_t status) {
  // A BGP status travels as a one-byte record with event 0.
  const uint8_t record[1] = {status};
  vl_send_mc_common_bgpd(ctx, 0, record, sizeof record);
}

void vl_send_mc_common_bgpd(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *record, std::size_t size) {
  // A longer record is cut to what fits after the event byte, so the copy in send_record stays
  // inside the body.
  if (size > VL_MC_COMMON_BGPD_BODY - 1u) size = VL_MC_COMMON_BGPD_BODY - 1u;
  send_record(ctx, MSG_MC_COMMON_BGPD, VL_MC_COMMON_BGPD_BODY, event, record, size);
}

namespace {

// A service message names the VL and the service's slot; cls is VIRTUAL_LINE_ID for info messages
// and 0 for the line events below.
LX_MSG_CTRL_TYPE service_ctrl(VL_CTX_TYPE &ctx, uint8_t slot, uint8_t cls) {
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = cls;
  c.bInstId = 0xFF;
  c.bSvcId = slot;
  c.bVlId = vl_id(ctx);
  c.ePhysicLineId = PL_TYPE_NONE;
  c.eSender = static_cast<uint8_t>(OwnProcessId);
  c.eReceiver = IPC_NONE;
  return c;
}

void send_info(VL_CTX_TYPE &ctx, uint8_t event, uint8_t slot) {
  // The union starts zeroed, so bytes not set below go out as 0. For rates it carries the whole
  // rate array, which must fit CC_COMMON_INFO_UNION_SIZE; for the IP version it carries only the
  // connection byte.
  uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  if (event == CC_INFO_EV_RATES) {
    memcpy(u, ctx.ptInst->a1tRate, sizeof ctx.ptInst->a1tRate);
  } else {
    u[0] = ctx.ptInst->bConnection;
  }
  const LX_MSG_CTRL_TYPE c = service_ctrl(ctx, slot, VIRTUAL_LINE_ID);
  send_cc_common_info_with_union(event, IPC_SV_CTRL, &c, u);
}

}  // namespace

void vl_send_common_info(VL_CTX_TYPE &ctx, uint8_t event) {
  // Only these two events have a union that send_info can build; any other event is logged and
  // nothing is sent.
  if (event != CC_INFO_EV_RATES && event != CC_INFO_EV_IP_VERSION) {
    VL_LOG("vl_send_common_info", "%s:   unknown event <%d>", "vl_send_common_info", event);
    return;
  }
  for (uint8_t s = 0; s < VL_NOF_SERVICE_SLOTS; ++s) {
    if (ctx.ptInst->a1dwService[s] == VL_SERVICE_REGISTERED) send_info(ctx, event, s);
  }
}

void vl_report_to_service(VL_CTX_TYPE &ctx, uint8_t slot) {
  if (slot >= VL_NOF_SERVICE_SLOTS) return;  // vl_ctrl's own restart request names no service
  // Order a service sees: IP version info, line info, the activation with the VL's IP information
  // as its union, then the rates.
  send_info(ctx, CC_INFO_EV_IP_VERSION, slot);
  const LX_MSG_CTRL_TYPE c = service_ctrl(ctx, slot, 0);
  uint8_t line[CC_COMMON_UNION_SIZE] = {};
  // The line value keeps its low byte only.
  line[0] = static_cast<uint8_t>(ctx.ptInst->dwLineValue);
  line[1] = 2;
  line[2] = 1;
  send_cc_common_with_union(CC_EV_LINE_INFO, IPC_SV_CTRL, &c, line);
  send_cc_common_with_union(CC_EV_ACTIVATED, IPC_SV_CTRL, &c, ctx.ptInst->ptIpInfo);
  send_info(ctx, CC_INFO_EV_RATES, slot);
}

void vl_report_to_services(VL_CTX_TYPE &ctx) {
  // Only slots in VL_SERVICE_REGISTERED are reported; slots that are unused or marked as leaving
  // get nothing.
  for (uint8_t s = 0; s < VL_NOF_SERVICE_SLOTS; ++s) {
    if (ctx.ptInst->a1dwService[s] == VL_SERVICE_REGISTERED) vl_report_to_service(ctx, s);
  }
}

void vl_send_service_event(VL_CTX_TYPE &ctx, uint8_t event, uint8_t slot) {
  // A slot out of range sends nothing, which also covers a deactivation that names no slot.
  if (slot >= VL_NOF_SERVICE_SLOTS) return;
  const LX_MSG_CTRL_TYPE c = service_ctrl(ctx, slot, 0);
  if (event != CC_EV_FAILED) {
    send_cc_common(event, IPC_SV_CTRL, &c);
    return;
  }
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  // The failure record is built separately and copied into the zeroed union, so union bytes past
  // it stay 0.
  CC_COMMON_FAILURE_TYPE f{};
  f.dwCause.set(ctx.ptInst->dwFailureCause);
  f.bDetail1 = ctx.ptInst->bFailureDetail1;
  f.bDetail2 = ctx.ptInst->bFailureDetail2;
  memcpy(u, &f, sizeof f);
  send_cc_common_with_union(CC_EV_FAILED, IPC_SV_CTRL, &c, u);
}

void vl_send_failure_to_services(VL_CTX_TYPE &ctx) {
  for (uint8_t s = 0; s < VL_NOF_SERVICE_SLOTS; ++s) {
    if (ctx.ptInst->a1dwService[s] == VL_SERVICE_REGISTERED) vl_send_service_event(ctx, CC_EV_FAILED, s);
  }
}
