// tSdrv: interface counters from the statistics driver, answered inside the request.
//
// The driver counts in its own block layout; the answer carries the thirteen counters in the order
// every statistics source delivers them (counter 6 received octets, counter 13 transmitted octets).
// The driver counts the internal interface "eth0_5.5" together with traffic the FPGA adds on that
// path; "/dev/gfdfe0" reports that part, which is taken off again.
#include "common_lib/hardware_functions/source/sdriver_hw_func.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/hardware_functions/source/if_statistics.h"
#include "common_lib/msg_builders.h"
#include "common_lib/platform/sdrv_port.h"

namespace {

struct SDRIVER_HW_MEM_TYPE {
  int iFd;
};

// Block offset of each counter, counters 1 to 13.
constexpr size_t COUNTER_AT[HAL_STAT_NOF_COUNTERS] = {0, 32, 48, 112, 104, 16, 8, 40, 56, 144, 136, 72, 24};
// Counters 2, 8 and 12 (indexes 1, 7, 11) depend on the statistics index, 12 also on the collect flag.
constexpr unsigned COUNTER_2 = 1, COUNTER_8 = 7, COUNTER_12 = 11;
constexpr unsigned COUNTER_1 = 0, COUNTER_6 = 5, COUNTER_7 = 6, COUNTER_13 = 12;

constexpr const char *FPGA_PATH_IF = "eth0_5.5";
constexpr const char *FPGA_COUNTERS_FILE = "/dev/gfdfe0";
constexpr size_t FPGA_COUNTERS_MAX = 256;
constexpr size_t REQ_NAME = STAT_REQ_KEY + offsetof(HAL_STAT_KEY_TYPE, caIfName);
constexpr size_t REQ_COL = STAT_REQ_KEY + offsetof(HAL_STAT_KEY_TYPE, boCol);
constexpr size_t NAME_SIZE = sizeof(HAL_STAT_KEY_TYPE::caIfName);

constexpr uint8_t SYSERR_NO_SDRIVER = 19;
constexpr int SYSERR_LINE = 393;

void sdriver_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void sdriver_log(int line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "SDRIVER_HW %4d %s:" LOG_COL(45) "%s" LOG_RESET,
               line, function, text);
}
#define SDRIVER_LOG(...) sdriver_log(__LINE__, __func__, __VA_ARGS__)

// The interface name of a request, always terminated.
void request_name(const LX_MSG_TYPE *req, char *out) {
  memcpy(out, &msg_bytes(req)[REQ_NAME], NAME_SIZE);
  out[NAME_SIZE] = '\0';
}

// An answer carrying the request's key; its class and instance are the key's origin and number.
LX_MSG_TYPE *answer(uint16_t type, uint16_t body, const LX_MSG_TYPE *req) {
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m == nullptr) return nullptr;
  const uint8_t *key = &msg_bytes(req)[STAT_REQ_KEY];
  m->tCtrl.bMsgTypeId = key[offsetof(HAL_STAT_KEY_TYPE, bId) - 1];  // low byte of eOrigin
  m->tCtrl.bInstId = key[offsetof(HAL_STAT_KEY_TYPE, bId)];
  memcpy(&msg_bytes(m)[STAT_ANSWER_KEY], key, HAL_STAT_KEY_SIZE);
  return m;
}

// Takes off what the FPGA path adds to "eth0_5.5"; any failure leaves the driver's counters.
void correct_fpga_path(uint64_t *c) {
  const int fd = open(root_path(FPGA_COUNTERS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[FPGA_COUNTERS_MAX + 1] = {};
  const ssize_t n = read(fd, text, FPGA_COUNTERS_MAX);
  if (n > 0) {
    unsigned long long rx1 = 0, rx2 = 0, tx1 = 0, tx2 = 0;
    if (sscanf(text, "RxC:%llu/%llu-TxC:%llu/%llu\n", &rx1, &rx2, &tx1, &tx2) == 4) {
      c[COUNTER_6] -= rx1;
      c[COUNTER_1] -= rx2;
      c[COUNTER_13] -= tx1;
      c[COUNTER_7] -= tx2;
    }
  }
  close(fd);
}

LX_MSG_TYPE *sdriver_statistics_read(int fd, const LX_MSG_TYPE *req) {
  char name[NAME_SIZE + 1];
  request_name(req, name);
  uint8_t block[SDRV_READ_BLOCK_SIZE] = {};
  memcpy(block, name, strlen(name));
  if (sdrv_ioctl(fd, SDRV_IOCTL_READ_STATS, block) != 0) {
    LX_MSG_TYPE *fail = answer(MSG_CE_IF_STATISTIC_FAIL, CE_IF_STAT_FAIL_BODY, req);
    SDRIVER_LOG("sdriver ioctl failed! %s", name);
    return fail;
  }
  uint64_t c[HAL_STAT_NOF_COUNTERS];
  for (unsigned i = 0; i < HAL_STAT_NOF_COUNTERS; ++i) c[i] = get_be64(&block[COUNTER_AT[i]]);
  const uint8_t *r = msg_bytes(req);
  const bool indexed = get_be32(&r[STAT_REQ_INDEX]) != 0;
  if (!indexed) {
    c[COUNTER_2] = STAT_COUNTER_NOT_DELIVERED;
    c[COUNTER_8] = STAT_COUNTER_NOT_DELIVERED;
  }
  if (!indexed || r[REQ_COL] == 0) c[COUNTER_12] = STAT_COUNTER_NOT_DELIVERED;
  if (strcmp(name, FPGA_PATH_IF) == 0) correct_fpga_path(c);

  LX_MSG_TYPE *ind = answer(MSG_CE_IF_STATISTIC_IND, CE_IF_STAT_IND_BODY, req);
  if (ind == nullptr) return nullptr;
  uint8_t *b = msg_bytes(ind);
  for (unsigned i = 0; i < HAL_STAT_NOF_COUNTERS; ++i) put_be64(&b[STAT_IND_COUNTERS + 8 * i], c[i]);
  memcpy(&b[STAT_IND_TIMESTAMP], &block[SDRV_TIMESTAMP_AT], 8);
  return ind;
}

void sdriver_statistics_clear(int fd, const LX_MSG_TYPE *req) {
  char name[NAME_SIZE + 1];
  request_name(req, name);
  uint8_t block[SDRV_CLEAR_BLOCK_SIZE] = {};
  // The driver takes names of at most 15 characters.
  memcpy(block, name, strnlen(name, SDRV_CLEAR_BLOCK_SIZE - 1));
  if (sdrv_ioctl(fd, SDRV_IOCTL_CLEAR_STATS, block) != 0) SDRIVER_LOG("sdriver ioctl failed! %s", name);
}

}  // namespace

void sdriver_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **mem) {
  if (*mem != nullptr) SDRIVER_LOG("hw specific mem pointer not NULL");
  auto *s = static_cast<SDRIVER_HW_MEM_TYPE *>(calloc(1, sizeof(SDRIVER_HW_MEM_TYPE)));
  if (s == nullptr) {
    SDRIVER_LOG("calloc()");
    return;
  }
  *mem = s;
  s->iFd = sdrv_open(SDRV_STATS_DEVICE, O_RDONLY | O_CLOEXEC);
  if (s->iFd < 0) {
    __send_mc_system_error(1, SYSERR_NO_SDRIVER, 0, 0, "sdriver_hw_func", SYSERR_LINE, nullptr);
    SDRIVER_LOG("Cannot open sdriver!");
  }
}

LX_MSG_TYPE *sdriver_if_stat(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **mem, LX_MSG_TYPE **req) {
  if (req == nullptr || *req == nullptr || msg_body_length(*req) < CE_IF_STAT_REQ_BODY) {
    SDRIVER_LOG("statistics request missing or short: dropped");
    return nullptr;
  }
  const int fd = *mem != nullptr ? static_cast<SDRIVER_HW_MEM_TYPE *>(*mem)->iFd : -1;
  const uint8_t event = msg_bytes(*req)[STAT_REQ_EVENT];
  switch (event) {
    case EVENT_STAT_READ: return sdriver_statistics_read(fd, *req);
    case EVENT_STAT_RELEASE: sdriver_statistics_clear(fd, *req); return nullptr;
    default: SDRIVER_LOG("unknown event type <%d>", event); return nullptr;
  }
}

void sdriver_stop(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **mem) {
  auto *s = static_cast<SDRIVER_HW_MEM_TYPE *>(*mem);
  if (s == nullptr) return;
  if (s->iFd >= 0) sdrv_close(s->iFd);
  free(s);
  *mem = nullptr;
}

void sdriver_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  *f = HW_CTRL_FUNCS_TYPE{};
  f->fpIfStat = sdriver_if_stat;
  f->fpStart = sdriver_start;
  f->fpStop = sdriver_stop;
}
