// The programs, timer and files of the sub-services that run outside programs (ssv_program.h).
#include "service/sv_ctrl/ssv_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/file_func.h"
#include "common_lib/msg_builders.h"

using sv::inst;

namespace {

// A program that ends sooner than this after its start counts as a quick end, and
// ssv_program_restart_later then spaces its next start.
constexpr uint32_t QUICK_END_MS = 10000;
// Quick ends give delays of 2, 4, 8, 16 and 32 s, then 60 s, because the doubled value 64 is
// capped to MAX_DELAY_S.
constexpr uint32_t FIRST_DELAY_S = 2, MAX_DELAY_S = 60;
// These are byte offsets of pid and status in the received message. report writes the same fields
// 16 bytes lower, into the union it hands to the sender.
constexpr std::size_t PID_AT = 16, STATUS_AT = 20;

// Sends the slot's started or ended event to sv_ctrl, with pid and status stored big-endian in the
// service union.
void report(const SSV_PROGRAM_TYPE *p, uint8_t event, int32_t pid, int32_t status) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = p->bSlot;
  uint8_t u[CE_SERVICE_COMMON_UNION_SIZE] = {};
  put_be32(&u[PID_AT - 16], static_cast<uint32_t>(pid));
  put_be32(&u[STATUS_AT - 16], static_cast<uint32_t>(status));
  send_ce_service_common_with_union(event, IPC_SV_CTRL, &c, u);
}

// The control process calls this back, with user set to the SSV_PROGRAM_TYPE that
// ssv_program_start stored as pvUser.
void on_started(void *user, int32_t pid) {
  const auto *p = static_cast<const SSV_PROGRAM_TYPE *>(user);
  report(p, p->bStartedEvent, pid, 0);
}

void on_ended(void *user, int32_t pid, int32_t status) {
  const auto *p = static_cast<const SSV_PROGRAM_TYPE *>(user);
  report(p, p->bEndedEvent, pid, status);
}

// where indexes a1tFailure, so it must stay within the three entries. A system error goes out only
// when that entry's origin is nonzero.
void on_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const auto *p = static_cast<const SSV_PROGRAM_TYPE *>(user);
  const SSV_PROGRAM_FAILURE_TYPE &f = p->a1tFailure[where];
  if (f.bOrigin != 0) __send_mc_system_error(p->bRestartFlag, f.bOrigin, 0, p->bSlot, p->pcFile, f.wLine, nullptr);
  // Any failure other than the exec is logged as a fork failure.
  const char *what = where == CTRL_FAIL_EXEC ? "Error on execlp" : "Error on fork";
  switch (p->eFailureText) {
    case SSV_FAILURE_TEXT_FILE:
      error_report(7, SEV_ERRNO_EXIT, "%s %s(): %s", p->pcFile, f.pcName, what);
      break;
    case SSV_FAILURE_TEXT_IGMP:
      error_report(7, SEV_ERRNO_EXIT, "\033[0;31mSV SSV IGMPPROXY %4u %s: \r\033[50C%s\033[0m",
                   static_cast<unsigned>(f.wLine), f.pcName, what);
      break;
    default:
      error_report(7, SEV_ERRNO_EXIT, "SV %s(): %s", f.pcName, what);
  }
}

}  // namespace

// At most SSV_PROGRAM_MAX_ARGS texts are taken and extra ones are dropped. Each text is cut to 127
// characters, and apcArgv is always null-terminated, with its spare entry for the ninth slot.
void ssv_program_args(SSV_PROGRAM_TYPE *p, std::initializer_list<const char *> args) {
  std::size_t n = 0;
  for (const char *a : args) {
    if (n == SSV_PROGRAM_MAX_ARGS) break;
    snprintf(p->a1acArg[n], SSV_PROGRAM_ARG_SIZE, "%s", a);
    p->apcArgv[n] = p->a1acArg[n];
    ++n;
  }
  p->apcArgv[n] = nullptr;
}

void ssv_program_start(SSV_PROGRAM_TYPE *p) {
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = p->a1tFailure[0].pcName;
  c.ppcArgv = p->apcArgv;
  c.pvUser = p;
  c.fpStarted = on_started;
  c.fpEnded = on_ended;
  c.fpFailed = on_failed;
  c.iCpu = -1;
  // The start time is taken before the start so that ssv_program_restart_later measures the run
  // from here.
  p->qwStartMs = sv_now_ms();
  program_start(&p->tRun, &c);
}

pid_t ssv_program_started(SV_CTX_TYPE &ctx, SSV_PROGRAM_TYPE *p, const char *function) {
  // The body must reach the end of the 4-byte status, the field after the pid. A pid of 0 is
  // returned both for a short message and for a foreign pid.
  if (!ssv_body_at_least(ctx, STATUS_AT + 4 - LX_MSG_HEADER_SIZE, function)) return 0;
  const pid_t pid = static_cast<pid_t>(get_be32(&msg_bytes(sv::msg(ctx))[PID_AT]));
  if (!program_started(&p->tRun, pid)) {
    sv_log("SV %s(): start of <%d> is no start of %s, dropped", function, static_cast<int>(pid), p->apcArgv[0]);
    return 0;
  }
  return pid;
}

bool ssv_program_ended(SV_CTX_TYPE &ctx, SSV_PROGRAM_TYPE *p, const char *function) {
  if (!ssv_body_at_least(ctx, STATUS_AT + 4 - LX_MSG_HEADER_SIZE, function)) return false;
  const pid_t pid = static_cast<pid_t>(get_be32(&msg_bytes(sv::msg(ctx))[PID_AT]));
  if (!program_ended(&p->tRun, pid)) {
    sv_log("SV %s(): end of <%d> is no end of the running %s, dropped", function, static_cast<int>(pid),
           p->apcArgv[0]);
    return false;
  }
  return true;
}

// This needs the program's pid from its started report, while ssv_program_stop only needs a
// running control process.
bool ssv_program_signal(const SSV_PROGRAM_TYPE *p, int signal) {
  if (!program_reported(&p->tRun)) return false;
  program_signal(&p->tRun, signal);  // a program that ended meanwhile has its end report on the way
  return true;
}

bool ssv_program_stop(SSV_PROGRAM_TYPE *p, int signal) {
  if (!program_running(&p->tRun)) return false;
  program_stop(&p->tRun, signal);  // a program that ended meanwhile has its end report on the way
  return true;
}

// For example, a run of 3000 ms with a delay of 0 sets 2 s and returns true, and the next quick
// end sets 4 s. A run of at least 10 s resets the delay and returns false.
bool ssv_program_restart_later(SSV_PROGRAM_TYPE *p) {
  const uint64_t ran = sv_now_ms() - p->qwStartMs;
  if (ran >= QUICK_END_MS) {
    p->dwRestartDelayS = 0;
    return false;
  }
  p->dwRestartDelayS = p->dwRestartDelayS == 0 ? FIRST_DELAY_S : p->dwRestartDelayS * 2;
  if (p->dwRestartDelayS > MAX_DELAY_S) p->dwRestartDelayS = MAX_DELAY_S;
  sv_log("SV %s ended %u ms after its start, it starts again in %u s", p->apcArgv[0], static_cast<unsigned>(ran),
         p->dwRestartDelayS);
  // An earlier restart timer is stopped first, so only the new handle can match a later expiry.
  ssv_program_cancel_restart(p);
  // The id holds the started event and the slot, which ssv_program_restart_due matches byte for
  // byte.
  put_be16(p->tRestart.abId, p->bStartedEvent);
  p->tRestart.abId[2] = p->bSlot;
  start_timer(&p->tRestart, p->dwRestartDelayS);
  return true;
}

bool ssv_program_restart_due(SV_CTX_TYPE &ctx, SSV_PROGRAM_TYPE *p) {
  const uint8_t *h = &msg_bytes(sv::msg(ctx))[LX_MSG_HEADER_SIZE];
  // A dwSeq of 0 means the timer is not running. The whole handle is compared, so an expiry of an
  // earlier start of the same timer does not match.
  if (p->tRestart.dwSeq.get() == 0 || memcmp(h, &p->tRestart, TIMER_HANDLE_SIZE) != 0) return false;
  p->tRestart.dwSeq.set(0);
  return true;
}

void ssv_program_cancel_restart(SSV_PROGRAM_TYPE *p) {
  if (p->tRestart.dwSeq.get() != 0) stop_timer(&p->tRestart);
  p->tRestart.dwSeq.set(0);
}

bool ssv_program_gone(SSV_PROGRAM_TYPE *p) { return program_reaped(&p->tRun); }

// ---------------------------------------------------------------- timer

void ssv_timer_start(SV_CTX_TYPE &ctx, uint16_t use, uint32_t seconds) {
  // One timer per slot: its id holds the use in two bytes and the slot in the third. Stopping a
  // running timer first leaves only the new expiry valid.
  TIMER_HANDLE_TYPE &t = inst(ctx).tSsvTimer;
  if (t.dwSeq.get() != 0) stop_timer(&t);
  put_be16(t.abId, use);
  t.abId[2] = sv_slot(ctx);
  start_timer(&t, seconds);
}

void ssv_timer_stop(SV_CTX_TYPE &ctx) {
  TIMER_HANDLE_TYPE &t = inst(ctx).tSsvTimer;
  if (t.dwSeq.get() != 0) stop_timer(&t);
  // The slot byte stays, and only the use is cleared.
  put_be16(t.abId, 0);
}

// A use of 0 cannot be told apart from a stale expiry, so callers must start timers with nonzero
// uses.
uint16_t ssv_timer_expired(SV_CTX_TYPE &ctx, const char *function) {
  TIMER_HANDLE_TYPE &t = inst(ctx).tSsvTimer;
  const uint8_t *h = &msg_bytes(sv::msg(ctx))[LX_MSG_HEADER_SIZE];
  if (t.dwSeq.get() == 0 || memcmp(h, &t, TIMER_HANDLE_SIZE) != 0) {
    sv_log("SV %s(): MSG_EXPIRY of timer %u that no longer runs, dropped", function, get_be16(h));
    return 0;
  }
  const uint16_t use = get_be16(t.abId);
  t.dwSeq.set(0);
  put_be16(t.abId, 0);
  return use;
}

// ---------------------------------------------------------------- messages

bool ssv_body_at_least(SV_CTX_TYPE &ctx, uint16_t n, const char *function) {
  const LX_MSG_TYPE *m = sv::msg(ctx);
  if (msg_body_length(m) >= n) return true;
  sv_log("SV %s(): message %d event %d with %u body bytes too short, dropped", function, msg_type(m), sv::event(ctx),
         msg_body_length(m));
  return false;
}

void ssv_unhandled(SV_CTX_TYPE &ctx, const char *function) {
  switch (ssv_msg_type(ctx)) {
    case MSG_CC_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", function, sv::event(ctx));
      return;
    case MSG_CE_SERVICE_COMMON:
      sv_log("SV %s:   unhandled MSG_CE_SERVICE_COMMON event: %d", function, sv::event(ctx));
      return;
    default:
      sv_log("SV %s:   unhandled message: %d", function, ssv_msg_type(ctx));
  }
}

// ---------------------------------------------------------------- files

bool ssv_write_file(const char *device_path, const char *text, std::size_t length, mode_t mode, gid_t group) {
  const std::string path = root_path(device_path);
  const std::string tmp = path + ".new";
  // A leftover temporary file would make the O_EXCL open fail, so it is removed first. O_NOFOLLOW
  // refuses a symbolic link at that path.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    sv_log("SV %s: Can't open %s: %s", "ssv_write_file", device_path, strerror(errno));
    return false;
  }
  // fchmod sets the exact mode that the umask may have narrowed in open. A group of -1 keeps the
  // file's group.
  bool ok = fchmod(fd, mode) == 0 && (group == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), group) == 0);
  ok = ok && file_func_write_all(fd, text, length);
  // A failing close also counts as a failed write, since the data may not have been stored.
  ok = close(fd) == 0 && ok;
  // The rename replaces the old file in one step, so readers see either the old text or the whole
  // new one.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    sv_log("SV %s: Can't write %s: %s", "ssv_write_file", device_path, strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void ssv_remove_file(const char *device_path) {
  const std::string path = root_path(device_path);
  // A path that is already gone (ENOENT) is not logged.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    sv_log("SV %s: Can't remove %s: %s", "ssv_remove_file", device_path, strerror(errno));
  }
}
