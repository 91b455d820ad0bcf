// What the modules that run a program share: the control process and its two reports, the stop of
// the program and the module's timer handle.
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "common_lib/program_record.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// Logs with the program's tag, the line of the macro's use and the given function, the text at
// column 40.
#define PROG_LOG(sev, tag, function, fmt, ...)                                                             \
  error_report(ERR_SYSLOG | ERR_STDERR, (sev), "VL[%s]  %4u %s: " LOG_COL(40) fmt, (tag), __LINE__, (function), \
               ##__VA_ARGS__)

// What the control process needs after the fork: the program's description and the VL.
struct CtrlUser {
  const VL_PROGRAM_TYPE *ptProgram;
  uint8_t bVl;
};
// One record shared by every program start; each vl_program_start overwrites it, so the callbacks
// see the last started program and its VL.
CtrlUser g_user;

void report(const CtrlUser *u, uint8_t event, int32_t pid, int32_t status) {
  // Both reports go out through vl_send_ce_vl_proc with the program's own event numbers, the start
  // with status 0.
  vl_send_ce_vl_proc(event, u->bVl, pid, status);
}
void on_started(void *user, int32_t pid) {
  const auto *u = static_cast<const CtrlUser *>(user);
  report(u, u->ptProgram->bStarted, pid, 0);
}
void on_ended(void *user, int32_t pid, int32_t status) {
  const auto *u = static_cast<const CtrlUser *>(user);
  report(u, u->ptProgram->bEnded, pid, status);
}
void before_exec(void *user) {
  // Each "name=value" entry sets the variable, overwriting an existing one; "LANG=C" gives name
  // "LANG" and value "C", and entries without '=' are skipped.
  for (const char *const *e = static_cast<const CtrlUser *>(user)->ptProgram->ppcEnv; *e != nullptr; ++e) {
    const char *eq = strchr(*e, '=');
    if (eq == nullptr) continue;
    setenv(std::string(*e, eq).c_str(), eq + 1, 1);
  }
}
void on_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const auto *u = static_cast<const CtrlUser *>(user);
  const VL_PROGRAM_TYPE *p = u->ptProgram;
  if (where == CTRL_FAIL_EXEC) {
    PROG_LOG(SEV_ERRNO, p->pcTag, p->pcFunction, "Error on execlp");
    if (p->fpExecFailed != nullptr) p->fpExecFailed(u->bVl);
    return;
  }
  // The owner cannot go on without its control process, nor the control process without the program.
  PROG_LOG(SEV_ERRNO_EXIT, p->pcTag, p->pcFunction, "Error on fork");
}

// Reads a big-endian 32-bit value at byte `at` of the current message.
uint32_t union_u32(VL_CTX_TYPE &ctx, std::size_t at) { return get_be32(&msg_bytes(ctx.ptRecMsg)[at]); }

}  // namespace

void vl_program_start(VL_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, const VL_PROGRAM_TYPE *p) {
  g_user = {p, vl_id(ctx)};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = p->pcFunction;
  c.ppcArgv = p->ppcArgv;
  c.pvUser = &g_user;
  c.fpStarted = on_started;
  c.fpEnded = on_ended;
  c.fpFailed = on_failed;
  // Only programs with an environment list get the hook, as before_exec walks ppcEnv without a
  // null check on the list itself.
  if (p->ppcEnv != nullptr) c.fpBeforeExec = before_exec;
  c.iCpu = -1;
  c.boKeepOutput = p->boKeepOutput;
  program_start(run, &c);
}

void vl_program_stop(PROGRAM_RECORD_TYPE *run) { program_stop(run, SIGTERM); }

bool vl_program_started(VL_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, const char *tag, const char *function) {
  // The pid is union bytes 16..19; a pid the record does not know drops the message with false.
  const auto pid = static_cast<pid_t>(union_u32(ctx, VL_CC_UNION_AT));
  if (!program_started(run, pid)) {
    PROG_LOG(SEV_PRINT, tag, function, "start of pid %d of no program of ours: dropped", static_cast<int>(pid));
    return false;
  }
  return true;
}

bool vl_program_ended(VL_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, int *status, const char *tag, const char *function) {
  const auto pid = static_cast<pid_t>(union_u32(ctx, VL_CC_UNION_AT));
  if (!program_ended(run, pid)) {
    PROG_LOG(SEV_PRINT, tag, function, "end of pid %d of no program of ours: dropped", static_cast<int>(pid));
    return false;
  }
  *status = static_cast<int>(union_u32(ctx, VL_CC_UNION_AT + 4));
  return true;
}

void vl_module_arm_timer(VL_CTX_TYPE &ctx, TIMER_HANDLE_TYPE *t, uint8_t id, uint32_t seconds) {
  // Stops a running timer first so one handle never runs twice.
  if (vl_module_timer_id(t) != 0) stop_timer(t);
  *t = {};
  // Byte 0 is always 0, so the module timer id equals `id`; byte 2 carries the VL, where
  // VL_EXPIRY_VL_AT finds it in the expiry.
  t->abId[0] = 0;
  t->abId[1] = id;
  t->abId[2] = vl_id(ctx);
  t->abId[3] = 0;
  start_timer(t, seconds);
}

void vl_module_stop_timer(TIMER_HANDLE_TYPE *t) {
  if (vl_module_timer_id(t) != 0) stop_timer(t);
  *t = {};
}

uint16_t vl_module_timer_id(const TIMER_HANDLE_TYPE *t) {
  // {0, 7, ...} gives 7; a cleared handle gives 0, which the module timer calls here treat as not
  // armed.
  return static_cast<uint16_t>((t->abId[0] << 8) | t->abId[1]);
}

bool vl_module_own_expiry(VL_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE *t) {
  // Matches only an armed handle whose bytes all equal the expiry body right after the header.
  return vl_module_timer_id(t) != 0 && msg_type(ctx.ptRecMsg) == MSG_EXPIRY &&
         memcmp(t, &msg_bytes(ctx.ptRecMsg)[LX_MSG_HEADER_SIZE], TIMER_HANDLE_SIZE) == 0;
}
