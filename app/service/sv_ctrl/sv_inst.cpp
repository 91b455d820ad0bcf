// The instances of sv_ctrl: selecting one, its machines, what the configuration says of it, and its
// line table with the requests to vl_ctrl that move it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/msg_builders.h"
#include "common_lib/spawn.h"
#include "service/sv_ctrl/sv_ctrl.h"

using sv::inst;

namespace sv {

namespace {
// The single control block behind ptSV. It has internal linkage, so other files reach it only
// through ptSV.
SV_CTRL_TYPE tBlock;
}  // namespace

// Every function here reaches the instances through this pointer, for example a1tInst[slot] in
// sv_select and sv_state_of.
SV_CTRL_TYPE *ptSV = &tBlock;

// Returns the first body byte as the event, or 0 when there is no message or its body is empty. A
// 0 event therefore cannot be told apart from a missing one.
uint8_t event(const SV_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = msg(ctx);
  return m != nullptr && msg_body_length(m) > 0 ? m->abBody[0] : 0;
}

}  // namespace sv

// vsnprintf cuts longer text at 400 bytes but still terminates it. The text is then passed as a
// "%s" argument, so any % it holds is not read as a format again.
void sv_log(const char *format, ...) {
  char text[400];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s", text);
}

// Points the context at the slot's instance. A slot at or past SV_NOF_SERVICES leaves ptInst as it
// was and returns false, so callers check the result before using inst(ctx).
bool sv_select(SV_CTX_TYPE &ctx, uint32_t slot) {
  if (slot >= SV_NOF_SERVICES) return false;
  ctx.ptInst = &sv::ptSV->a1tInst[slot];
  return true;
}

// The slot is the instance's dwServiceId, narrowed to its low byte.
uint8_t sv_slot(SV_CTX_TYPE &ctx) { return static_cast<uint8_t>(inst(ctx).dwServiceId); }

uint32_t sv_state(SV_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptSm); }

// Reads a state by slot without a context, as the cross-service checks in sv_report do with
// SV_SERVICE_PHYS.
uint32_t sv_state_of(uint8_t slot) { return adt_sm_get_state_id(&sv::ptSV->a1tInst[slot].ptSm); }

void sv_set_state(SV_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptSm, state); }

// The main machine runs only once it exists; with a null ptSm the message is not handled for this
// instance.
void sv_run(SV_CTX_TYPE &ctx) {
  if (inst(ctx).ptSm != nullptr) line_run(ctx, &inst(ctx).ptSm);
}

void ssv_run(SV_CTX_TYPE &ctx) {
  if (inst(ctx).ptSsvSm != nullptr) line_run(ctx, &inst(ctx).ptSsvSm);
}

uint32_t ssv_state(SV_CTX_TYPE &ctx) { return ssv_state_of(sv_slot(ctx)); }

uint32_t ssv_state_of(uint8_t slot) {
  SV_INSTANCE_TYPE &i = sv::ptSV->a1tInst[slot];
  // An instance without a sub-service machine reads as SSV_STATE_IDLE, both before ssv_register
  // and for services that have none.
  return i.ptSsvSm != nullptr ? adt_sm_get_state_id(&i.ptSsvSm) : SSV_STATE_IDLE;
}

// Setting a state on a missing sub-service machine does nothing.
void ssv_set_state(SV_CTX_TYPE &ctx, uint32_t state) {
  if (inst(ctx).ptSsvSm != nullptr) adt_sm_set_state_id(&inst(ctx).ptSsvSm, state);
}

// Renews the sub-service machine with count states from the table, tagged with the slot; the VNC
// sub-service calls this with its six states.
void ssv_register(SV_CTX_TYPE &ctx, const ADT_SM_STATE_DEF_TYPE *states, uint32_t count) {
  adt_sm_renew_with_states(&inst(ctx).ptSsvSm, states, count, sv_slot(ctx));
}

// With no access profile selected, the access reads as SV_ACCESS_NONE; sv_mode falls back to 0 the
// same way.
uint8_t sv_access() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&sv::conf());
  return ap != nullptr ? ap->bAccess : SV_ACCESS_NONE;
}

uint8_t sv_mode() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&sv::conf());
  return ap != nullptr ? ap->tSettings.bMode : 0;
}

// Uses the monotonic clock, so wall-clock changes do not move it; for example, 5 s and 250000000
// ns give 5250 ms.
uint64_t sv_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

LX_MSG_CTRL_TYPE sv_ctrl_block(SV_CTX_TYPE &ctx) { return sv_ctrl_block_for(sv_slot(ctx)); }

// Builds a control block sent from sv_ctrl with the slot as service id, no physical line and no
// receiver. Callers fill in further fields such as bVlId or bTestId.
LX_MSG_CTRL_TYPE sv_ctrl_block_for(uint8_t slot) {
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 0xFF;
  c.bSvcId = slot;
  c.ePhysicLineId = PL_TYPE_NONE;
  c.eSender = IPC_SV_CTRL;
  c.eReceiver = IPC_NONE;
  return c;
}

// Copies the line ids of the given block into lines, stopping at the first pair whose second byte
// is 0, so lines must hold SV_LINE_BLOCK_PAIRS entries. With no IP profile selected it returns
// false with count 0.
bool sv_line_block(uint8_t block, uint8_t *lines, uint8_t *count) {
  *count = 0;
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  if (ip == nullptr) return false;
  // The blocks sit at a fixed byte offset in the profile record, SV_LINE_BLOCK_SIZE bytes each, as
  // (line, used) byte pairs.
  const uint8_t *pairs = reinterpret_cast<const uint8_t *>(ip) + SV_LINE_BLOCK_AT + SV_LINE_BLOCK_SIZE * block;
  static_assert(SV_LINE_BLOCK_AT + SV_LINE_BLOCK_SIZE * 16 <= sizeof(IP_PROFILE_TYPE), "blocks 0..15 in the record");
  for (std::size_t p = 0; p < SV_LINE_BLOCK_PAIRS; ++p) {
    const uint8_t line = pairs[2 * p], used = pairs[2 * p + 1];
    if (used == 0) break;
    lines[(*count)++] = line;
  }
  return true;
}

// ---- the line table ----

void init_state_of_all_vls(SV_CTX_TYPE &ctx) { memset(inst(ctx).a1dwVlState, 0, sizeof inst(ctx).a1dwVlState); }

// Entries marked SV_VL_UNUSED keep that mark; every other entry takes the new state.
void set_all_used_vls_in_state(SV_CTX_TYPE &ctx, uint32_t state) {
  for (uint32_t &e : inst(ctx).a1dwVlState) {
    if (e != SV_VL_UNUSED) e = state;
  }
}

// True when each used line is in state. A table of only unused lines also passes, which
// sv_has_lines relies on.
bool all_used_vls_are(SV_CTX_TYPE &ctx, uint32_t state) {
  for (uint32_t e : inst(ctx).a1dwVlState) {
    if (e != SV_VL_UNUSED && e != state) return false;
  }
  return true;
}

// Unlike all_used_vls_are, unused entries are compared too, so passing SV_VL_UNUSED asks whether
// every line is used.
bool all_used_vls_are_not(SV_CTX_TYPE &ctx, uint32_t state) {
  for (uint32_t e : inst(ctx).a1dwVlState) {
    if (e == state) return false;
  }
  return true;
}

bool sv_has_lines(SV_CTX_TYPE &ctx) { return !all_used_vls_are(ctx, SV_VL_UNUSED); }

// Only lines in SV_VL_TO_START are requested. Each is marked requested before its request goes to
// vl_ctrl, so a second call sends nothing for it.
void start_all_used_vls(SV_CTX_TYPE &ctx) {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    if (inst(ctx).a1dwVlState[vl] != SV_VL_TO_START) continue;
    inst(ctx).a1dwVlState[vl] = SV_VL_ACT_REQUESTED;
    sv_send_cc_act_req(ctx, vl);
  }
}

// Lines still being activated are asked to deactivate as well as active ones.
void stop_all_active_vls(SV_CTX_TYPE &ctx) {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    uint32_t &e = inst(ctx).a1dwVlState[vl];
    if (e != SV_VL_ACT_REQUESTED && e != SV_VL_ACTIVE) continue;
    e = SV_VL_DEACT_REQUESTED;
    sv_send_cc_deact_req(ctx, vl);
  }
}

void sv_send_cc_act_req(SV_CTX_TYPE &ctx, uint8_t vl) {
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bVlId = vl;
  send_cc_common(CC_EV_ACTIVATE, IPC_VL_CTRL, &c);
}

// The union carries the instance's stop-request flag in byte 0 and the shared physical-stop flag
// in byte 1.
void sv_send_cc_deact_req(SV_CTX_TYPE &ctx, uint8_t vl) {
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bVlId = vl;
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = inst(ctx).bStopRequested;
  u[1] = sv::ptSV->bPhysStop;
  send_cc_common_with_union(CC_EV_DEACTIVATE, IPC_VL_CTRL, &c, u);
}
