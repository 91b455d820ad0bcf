// The menu's date and time: the clock is set from the fields or by one NTP query, then the menu is
// answered and the request passed to tr069_ctrl and (re-typed) to trace_ctrl for the traces.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common_lib/platform/clock_port.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"
#include "common_lib/command_log.h"
#include "common_lib/outside_program.h"

#include <sys/wait.h>

namespace {

// Body offsets of MSG_MC_DATE_TIME.
enum : unsigned {
  DT_REQUEST_ID = 0,
  DT_DAY = 2,
  DT_MONTH = 3,
  DT_YEAR = 4,  // year - 2000
  DT_HOUR = 5,
  DT_MINUTE = 6,
  DT_SECOND = 7,
  DT_SET_FROM_FIELDS = 11,  // 0: set the clock from the fields above
  DT_USE_NTP = 12,          // not 0: ask an NTP server instead
  DT_NTP_SERVER = 13,       // NUL-terminated name
};
constexpr uint16_t DATE_TIME_SET_BODY = 2;
constexpr unsigned NTP_SERVER_MAX = 255;

// The NTP server name, when the message holds one that ends inside the message.
bool ntp_server(const LX_MSG_TYPE *req, char *out, size_t size) {
  const unsigned body = msg_body_length(req);
  if (body <= DT_NTP_SERVER) return false;
  const char *text = reinterpret_cast<const char *>(&req->abBody[DT_NTP_SERVER]);
  const size_t room = body - DT_NTP_SERVER;
  const size_t len = strnlen(text, room);
  if (len == room || len == 0 || len >= size) return false;
  memcpy(out, text, len + 1);
  return true;
}

void ntp_query(const LX_MSG_TYPE *req) {
  char server[NTP_SERVER_MAX + 1];
  if (!ntp_server(req, server, sizeof server)) {
    MC_PLAIN("MSG_MC_DATE_TIME asks for NTP without a server name that ends in the message: clock left alone");
    return;
  }
  const char *const argv[] = {"ntpclient", "-c1", "-i5", "-h", server, "-n", "-s", nullptr};
  const int status = outside_program_run(argv);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    char line[NTP_SERVER_MAX + 64];
    command_line_of(argv, line, sizeof line);
    MC_LOG(901, "handle_msg_type_id_conf", "%s failed", line);
  }
}

bool in_range(uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; }

}  // namespace

void set_system_time(const LX_MSG_TYPE *req) {
  const uint8_t *b = req->abBody;
  if (!in_range(b[DT_DAY], 1, 31) || !in_range(b[DT_MONTH], 1, 12) || b[DT_HOUR] > 23 || b[DT_MINUTE] > 59 ||
      b[DT_SECOND] > 60) {
    MC_PLAIN("set_system_time: date %u.%u.%u %u:%u:%u from the menu is no valid time: clock left alone",
             b[DT_DAY], b[DT_MONTH], 2000u + b[DT_YEAR], b[DT_HOUR], b[DT_MINUTE], b[DT_SECOND]);
    return;
  }
  struct tm t {};
  t.tm_year = 2000 + b[DT_YEAR] - 1900;
  t.tm_mon = b[DT_MONTH] - 1;
  t.tm_mday = b[DT_DAY];
  t.tm_hour = b[DT_HOUR];
  t.tm_min = b[DT_MINUTE];
  t.tm_sec = b[DT_SECOND];
  t.tm_isdst = -1;  // the menu does not say; the local time-zone rules decide
  errno = 0;
  const time_t when = mktime(&t);
  struct timespec ts {};
  ts.tv_sec = when;
  ts.tv_nsec = 0;
  if (when == static_cast<time_t>(-1) || clock_port_set_realtime(&ts) != 0) {
    const int e = errno;
    MC_LOG(3199, "set_system_time", " %s(): errno: %d, %s", "set_system_time", e, strerror(e));
  }
}

void main_ctrl_date_time(MC_CTX_TYPE &ctx) {
  if (!main_ctrl_body_has(ctx.ptRecMsg, DT_NTP_SERVER)) {
    MC_PLAIN("MSG_MC_DATE_TIME of %u body bytes dropped: too short", msg_body_length(ctx.ptRecMsg));
    return;
  }
  if (ctx.ptRecMsg->abBody[DT_USE_NTP] != 0) {
    ntp_query(ctx.ptRecMsg);
  } else if (ctx.ptRecMsg->abBody[DT_SET_FROM_FIELDS] == 0) {
    set_system_time(ctx.ptRecMsg);
  }
  LX_MSG_TYPE *answer = create_msg(MSG_MC_DATE_TIME_SET, DATE_TIME_SET_BODY);
  if (answer != nullptr) {
    answer->tCtrl.bMsgTypeId = CONFIG_ID;
    answer->abBody[0] = ctx.ptRecMsg->abBody[DT_REQUEST_ID];
    answer->abBody[1] = 0;
    main_ctrl_send_new(IPC_TRACE_CTRL, answer);
  }
  // tr069_ctrl takes the menu's form; trace_ctrl the internal one for its time-zone values.
  __snd_msg(IPC_TR069_CTRL, &ctx.ptRecMsg, 0);
  ctx.ptRecMsg->wMsgTyp = MSG_CC_DATE_TIME;
  __snd_msg(IPC_TRACE_CTRL, &ctx.ptRecMsg, 0);
}
