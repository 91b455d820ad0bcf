// Interface statistics: the registrations, the one-second poll of their counter sources, the
// counters since registration with the receive and transmit rates, and the totals for the menu.
//
// A poll cycle opens at a tick with no cycle open and closes when every element of it has answered
// (counters, no sample or failure) or was unregistered; ticks during an open cycle are skipped. A
// source answers inside the request (the statistics driver) or later by message through its
// program; either answer is evaluated for the element it was asked for.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/hardware_functions/source/if_statistics.h"
#include "common_lib/msg_builders.h"
#include "common_lib/prefix_style.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "kerdosem/source/timer.h"

namespace {

struct HAL_STAT_ELEMENT_TYPE {
  HAL_STAT_KEY_TYPE tKey;
  uint8_t abHalInfo[HAL_STAT_HAL_INFO_SIZE];  // switch port, statistics index (big-endian)
  HW_CTRL_TYPE *ptSource;
  uint8_t boRequested;  // a request of the current poll cycle is outstanding
  uint8_t boInTotal;    // the rates enter the totals
  uint64_t qwRxOctets;  // counter 6 of the last answer, since registration
  uint64_t qwRxRate;    // octets per second
  uint64_t qwTxOctets;  // counter 13 of the last answer, since registration
  uint64_t qwTxRate;
  uint64_t a1qwBaseline[HAL_STAT_NOF_COUNTERS];  // the counters of the first answer
  uint64_t qwLastTimestamp;                       // microseconds; 0 until the first answer
  uint8_t bFailCount;                             // failed reads so far, never reset
  HAL_STAT_ELEMENT_TYPE *ptNext;
};

constexpr uint8_t EXPIRY_STAT_TIMER = 1;
constexpr uint32_t ORIGIN_VL = 1;
constexpr uint8_t TOTAL_MAX_BID = 20;
constexpr uint8_t FAIL_LOG_ONLY = 4;
constexpr uint8_t SYSERR_STAT_FAILED = 20;
constexpr uint8_t SYSERR_NO_MEMORY = 21;
constexpr uint8_t DEBUG_KIND_TOTAL = 3;
constexpr const char *SOURCE_FILE = "source/hal_stat";
// Counters 2, 8 and 12 (indexes 1, 7, 11) keep the source's not-delivered mark; 6 and 13 are the octets.
constexpr unsigned MARKED_COUNTERS[] = {1, 7, 11};
constexpr unsigned RX_OCTETS = 5, TX_OCTETS = 12;

HAL_STAT_ELEMENT_TYPE *g_list = nullptr;  // newest first
uint16_t g_count = 0;
uint16_t g_pending = 0;                   // outstanding answers of the current poll cycle
HAL_STAT_ELEMENT_TYPE *g_cur = nullptr;   // the element a handler works on
TIMER_HANDLE_TYPE g_timer{};
HW_CTRL_DEP_TYPE g_sources{};             // tSdrv, tEthSw, tFpga in source-id order

// The interface name of a key, always terminated.
struct IfName {
  char text[sizeof(HAL_STAT_KEY_TYPE::caIfName) + 1];
  explicit IfName(const char *field) {
    const size_t n = strnlen(field, sizeof text - 1);
    memcpy(text, field, n);
    text[n] = '\0';
  }
};

void stat_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void stat_log(int line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const HAL_STAT_ELEMENT_TYPE *e = g_cur;
  const IfName name(e != nullptr ? e->tKey.caIfName : "-");
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
               LOG_RED "HAL_STAT %4d %-25s   [%-8s orig<%d> id<%02d> type<%d> pl<%d> boCol<%d>]:" LOG_COL(100)
                       "%s" LOG_RESET,
               line, function, name.text, e != nullptr ? static_cast<int>(e->tKey.eOrigin.get()) : -1,
               e != nullptr ? e->tKey.bId : -1, e != nullptr ? static_cast<int>(e->tKey.eType.get()) : -1,
               e != nullptr ? e->tKey.ePhysicLineId : -1, e != nullptr ? e->tKey.boCol : -1, text);
}
#define STAT_LOG(...) stat_log(__LINE__, __func__, __VA_ARGS__)

HW_CTRL_TYPE *source(uint32_t id) { return id < g_sources.bNofHw ? g_sources.a1tHwList[id].ptHwCtrl : nullptr; }

HAL_STAT_ELEMENT_TYPE *find(const uint8_t *key) {
  for (HAL_STAT_ELEMENT_TYPE *e = g_list; e != nullptr; e = e->ptNext) {
    if (memcmp(&e->tKey, key, HAL_STAT_KEY_SIZE) == 0) return e;
  }
  return nullptr;
}

void send_to_menu(LX_MSG_TYPE *m) {
  if (__snd_msg(IPC_DRV_COMM, &m, 1) < 0) release_msg(&m);
}

LX_MSG_TYPE *total_msg() {
  LX_MSG_TYPE *m = create_msg(MSG_MC_IF_TOTAL_STATISTIC, MC_IF_TOTAL_BODY);
  if (m == nullptr) return nullptr;
  m->tCtrl.bMsgTypeId = STATISTIC_CTRL_ID;
  m->tCtrl.bInstId = 1;
  return m;
}

void put_rate(uint8_t *at, uint64_t bits_per_second) {
  PREFIX_STYLE_TYPE p{};
  convert_qword_to_prefix_style_bitrate(bits_per_second, &p);
  at[0] = p.bPrefix;
  put_le32(&at[1], p.dwMantissa.get());
}

// The summed rates of the elements that enter the totals, in bits per second.
void hal_stat_send_totals() {
  uint64_t rx = 0, tx = 0;
  bool counted = false;
  for (const HAL_STAT_ELEMENT_TYPE *e = g_list; e != nullptr; e = e->ptNext) {
    if (!e->boInTotal) continue;
    rx += e->qwRxRate;
    tx += e->qwTxRate;
    counted = true;
  }
  rx *= 8;
  tx *= 8;
  LX_MSG_TYPE *m = total_msg();
  if (m == nullptr) return;
  m->abBody[0] = counted ? 1 : 0;
  put_rate(&m->abBody[1], tx);
  put_rate(&m->abBody[6], rx);
  send_to_menu(m);
  char text[24];
  const int n = snprintf(text, sizeof text, "%" PRIu64, rx);
  send_msg_debug_info_trace(DEBUG_KIND_TOTAL, text, static_cast<uint8_t>(n));
}

void hal_stat_send_zero_totals() {
  LX_MSG_TYPE *m = total_msg();
  if (m == nullptr) return;
  send_to_menu(m);
  send_msg_debug_info_trace(DEBUG_KIND_TOTAL, "", 0);
}

// Closes the element's share of the poll cycle; true when the cycle is now complete.
bool answered(HAL_STAT_ELEMENT_TYPE *e) {
  e->boRequested = 0;
  if (g_pending > 0) --g_pending;
  return g_pending == 0;
}

uint64_t rate(uint64_t delta, uint64_t dt) {
  // A counter that went back (the source restarted its count) gives no traffic for this interval,
  // not a difference taken modulo 2^64.
  if (static_cast<int64_t>(delta) < 0) return 0;
  if (dt == 0) return delta * 1000000u;
  return (delta * 1000000u + dt / 2) / dt;
}

void hal_stat_process_if_stat(const LX_MSG_TYPE *ans) {
  HAL_STAT_ELEMENT_TYPE *e = g_cur;
  const uint8_t *b = msg_bytes(ans);
  const uint64_t ts = get_be64(&b[STAT_IND_TIMESTAMP]);
  if (ts == STAT_NO_SAMPLE) {
    if (answered(e)) hal_stat_send_totals();
    return;
  }
  uint64_t c[HAL_STAT_NOF_COUNTERS];
  for (unsigned i = 0; i < HAL_STAT_NOF_COUNTERS; ++i) c[i] = get_be64(&b[STAT_IND_COUNTERS + 8 * i]);
  if (e->qwLastTimestamp == 0) {
    memcpy(e->a1qwBaseline, c, sizeof c);
    for (unsigned i : MARKED_COUNTERS) {
      if (e->a1qwBaseline[i] == STAT_COUNTER_NOT_DELIVERED) e->a1qwBaseline[i] = 0;
    }
    e->qwLastTimestamp = ts;
  }
  for (unsigned i = 0; i < HAL_STAT_NOF_COUNTERS; ++i) c[i] -= e->a1qwBaseline[i];
  const uint64_t dt = ts - e->qwLastTimestamp;
  e->qwRxRate = rate(c[RX_OCTETS] - e->qwRxOctets, dt);
  e->qwRxOctets = c[RX_OCTETS];
  e->qwTxRate = rate(c[TX_OCTETS] - e->qwTxOctets, dt);
  e->qwTxOctets = c[TX_OCTETS];
  const bool complete = answered(e);
  e->qwLastTimestamp = ts;

  LX_MSG_TYPE *m = create_msg(MSG_MC_IF_STATISTIC, MC_IF_STAT_BODY);
  if (m != nullptr) {
    memcpy(&msg_bytes(m)[4], &b[4], sizeof(LX_MSG_CTRL_TYPE));
    m->abBody[0] = static_cast<uint8_t>(e->tKey.eType.get());
    for (unsigned i = 0; i < HAL_STAT_NOF_COUNTERS; ++i) put_le64(&m->abBody[1 + 8 * i], c[i]);
    send_to_menu(m);
  }
  if (complete) hal_stat_send_totals();
}

void hal_stat_process_if_failure(const LX_MSG_TYPE *ans) {
  HAL_STAT_ELEMENT_TYPE *e = g_cur;
  const IfName name(reinterpret_cast<const char *>(&msg_bytes(ans)[STAT_ANSWER_KEY + offsetof(HAL_STAT_KEY_TYPE, caIfName)]));
  if (e->bFailCount < FAIL_LOG_ONLY) {
    ++e->bFailCount;
    STAT_LOG("Marking request for interface %s as failed.", name.text);
  } else {
    __send_mc_system_error(0, SYSERR_STAT_FAILED, 0, e->tKey.bId, SOURCE_FILE, __LINE__, nullptr);
    STAT_LOG("Request for interface %s failed %d times.", name.text, e->bFailCount);
  }
  answered(e);
}

// Sends the current element's request through its source; an answer given at once is evaluated here.
void hal_stat_req_call_stats(uint8_t event) {
  HAL_STAT_ELEMENT_TYPE *e = g_cur;
  HW_CTRL_TYPE *src = e->ptSource;
  if (src->tFuncs.fpIfStat == nullptr) {
    STAT_LOG("no callback for fpIfStat registered in hwctrl for < %s >", src->caName);
    return;
  }
  LX_MSG_TYPE *req = create_msg(MSG_CE_IF_STATISTIC_REQ, CE_IF_STAT_REQ_BODY);
  if (req == nullptr) return;
  req->tCtrl.bMsgTypeId = STATISTIC_CTRL_ID;
  uint8_t *b = msg_bytes(req);
  b[STAT_REQ_EVENT] = event;
  memcpy(&b[STAT_REQ_HAL_INFO], e->abHalInfo, sizeof e->abHalInfo);
  memcpy(&b[STAT_REQ_KEY], &e->tKey, HAL_STAT_KEY_SIZE);
  LX_MSG_TYPE *ans = src->tFuncs.fpIfStat(src, &src->tHwAttr, &src->pvHwSpecificMem, &req);
  if (ans != nullptr && event == EVENT_STAT_READ) {
    switch (msg_type(ans)) {
      case MSG_CE_IF_STATISTIC_IND: hal_stat_process_if_stat(ans); break;
      case MSG_CE_IF_STATISTIC_FAIL: hal_stat_process_if_failure(ans); break;
      default: break;
    }
  }
  release_msg(&ans);
  release_msg(&req);
}

// The source that counts a new element; NULL when its line has none (the registration is refused).
HW_CTRL_TYPE *hal_stat_set_source(HAL_STAT_ELEMENT_TYPE *e) {
  const uint8_t line = e->tKey.ePhysicLineId;
  if (line == PL_TYPE_NONE) return source(HW_CTRL_STATS_SOURCE_SDRV);
  HW_CTRL_DEP_TYPE dep{};
  if (ptHalHwDepMethods->fpGetDepPl == nullptr) {
    STAT_LOG("missing pointer to hw_get_dep_pl()");
  } else {
    ptHalHwDepMethods->fpGetDepPl(line, &dep);
  }
  if (dep.bNofHw == 0 || dep.bNofHw > HW_CTRL_MAX_HW_DEPENDENCIES) return nullptr;
  const HW_CTRL_TYPE *own = dep.a1tHwList[dep.bNofHw - 1].ptHwCtrl;
  if (own == nullptr) return nullptr;
  if (ptHalHwDepMethods->fpAddHalInfoStat == nullptr) {
    STAT_LOG("missing pointer to hw_add_hal_info_stat()");
  } else {
    ptHalHwDepMethods->fpAddHalInfoStat(e->tKey.eOrigin.get() != 0, own, e->abHalInfo);
  }
  return source(own->eStatsSource);
}

// Which elements' rates are summed: virtual-line interfaces, one per virtual line (the larger
// interface type), and not a second one over a physical line already counted.
void hal_stat_set_total_membership(HAL_STAT_ELEMENT_TYPE *e) {
  if (e->tKey.eOrigin.get() != ORIGIN_VL) return;
  if (e->tKey.bId < TOTAL_MAX_BID) e->boInTotal = 1;
  for (HAL_STAT_ELEMENT_TYPE *o = g_list; o != nullptr; o = o->ptNext) {
    if (o == e || o->tKey.eOrigin.get() != ORIGIN_VL) continue;
    if (o->tKey.bId == e->tKey.bId) {
      if (e->tKey.eType.get() > o->tKey.eType.get()) {
        o->boInTotal = 0;
      } else {
        e->boInTotal = 0;
      }
    } else if (o->boInTotal && o->tKey.ePhysicLineId != PL_TYPE_NONE &&
               o->tKey.ePhysicLineId == e->tKey.ePhysicLineId) {
      e->boInTotal = 0;
    }
  }
}

void hal_stat_reg(const uint8_t *key) {
  auto *e = static_cast<HAL_STAT_ELEMENT_TYPE *>(calloc(1, sizeof(HAL_STAT_ELEMENT_TYPE)));
  if (e == nullptr) {
    const int err = errno;
    __send_mc_system_error(1, SYSERR_NO_MEMORY, 0, 0, SOURCE_FILE, __LINE__, nullptr);
    errno = err;
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "calloc() failed: %s", strerror(err));
    return;
  }
  memcpy(&e->tKey, key, HAL_STAT_KEY_SIZE);
  g_cur = e;
  e->ptSource = hal_stat_set_source(e);
  if (e->ptSource == nullptr) {
    STAT_LOG("no statistics source for pl<%d>: registration dropped", e->tKey.ePhysicLineId);
    g_cur = nullptr;
    free(e);
    return;
  }
  if (g_list == nullptr) {
    HW_CTRL_TYPE *sdrv = source(HW_CTRL_STATS_SOURCE_SDRV);
    if (sdrv != nullptr && sdrv->tFuncs.fpStart != nullptr) sdrv->tFuncs.fpStart(sdrv, &sdrv->tHwAttr, &sdrv->pvHwSpecificMem);
    start_timer_reloaded(&g_timer, 1);
  }
  e->ptNext = g_list;
  g_list = e;
  ++g_count;
  hal_stat_set_total_membership(e);
  e->boRequested = 1;
  ++g_pending;
  hal_stat_req_call_stats(EVENT_STAT_READ);
}

void hal_stat_unreg(const uint8_t *key) {
  HAL_STAT_ELEMENT_TYPE *e = find(key);
  if (e == nullptr) {
    const auto *k = reinterpret_cast<const HAL_STAT_KEY_TYPE *>(key);
    const IfName name(k->caIfName);
    STAT_LOG("Can't find stat element with if<%s> orig<%d> id<%d> type<%d> ", name.text,
             static_cast<int>(k->eOrigin.get()), k->bId, static_cast<int>(k->eType.get()));
    return;
  }
  g_cur = e;
  bool name_shared = false;
  for (const HAL_STAT_ELEMENT_TYPE *o = g_list; o != nullptr; o = o->ptNext) {
    if (o != e && strncmp(o->tKey.caIfName, e->tKey.caIfName, sizeof e->tKey.caIfName) == 0) name_shared = true;
  }
  if (!name_shared) hal_stat_req_call_stats(EVENT_STAT_RELEASE);
  if (g_pending != 0 && e->boRequested) --g_pending;
  for (HAL_STAT_ELEMENT_TYPE **p = &g_list; *p != nullptr; p = &(*p)->ptNext) {
    if (*p == e) {
      *p = e->ptNext;
      break;
    }
  }
  --g_count;
  g_cur = nullptr;
  free(e);
  if (g_list == nullptr) {
    stop_timer(&g_timer);
    HW_CTRL_TYPE *sdrv = source(HW_CTRL_STATS_SOURCE_SDRV);
    if (sdrv != nullptr && sdrv->tFuncs.fpStop != nullptr) sdrv->tFuncs.fpStop(sdrv, &sdrv->tHwAttr, &sdrv->pvHwSpecificMem);
  }
  for (const HAL_STAT_ELEMENT_TYPE *o = g_list; o != nullptr; o = o->ptNext) {
    if (o->boInTotal) return;
  }
  hal_stat_send_zero_totals();
}

void hal_stat_tick() {
  if (g_pending != 0) return;
  g_pending = g_count;
  for (HAL_STAT_ELEMENT_TYPE *e = g_list; e != nullptr; e = e->ptNext) {
    e->boRequested = 1;
    g_cur = e;
    hal_stat_req_call_stats(EVENT_STAT_READ);
  }
}

// A source's answer by message: for its element when that is waiting for it in the open cycle.
void hal_stat_answer(const LX_MSG_TYPE *m, void (*process)(const LX_MSG_TYPE *)) {
  HAL_STAT_ELEMENT_TYPE *e = find(&msg_bytes(m)[STAT_ANSWER_KEY]);
  if (e == nullptr || g_pending == 0 || !e->boRequested) return;
  g_cur = e;
  process(m);
}

bool body_ok(const LX_MSG_TYPE *m, uint16_t needed) {
  const uint16_t have = msg_body_length(m);
  if (have >= needed) return true;
  STAT_LOG("rcvd wMsgType<%d> with a body of %d bytes, %d needed: dropped", msg_type(m), have, needed);
  return false;
}

}  // namespace

void hal_stat_init() {
  g_sources = HW_CTRL_DEP_TYPE{};
  if (ptHalHwDepMethods->fpGetDepStat == nullptr) {
    STAT_LOG("missing pointer to hw_get_dep_stat()");
  } else {
    ptHalHwDepMethods->fpGetDepStat(0, &g_sources);
  }
  g_timer = TIMER_HANDLE_TYPE{};
  g_timer.abId[0] = EXPIRY_STAT_TIMER;
}

void hal_stat_msg_eval(LX_MSG_TYPE **msg) {
  const LX_MSG_TYPE *m = *msg;
  const uint8_t *b = msg_bytes(m);
  switch (msg_type(m)) {
    case MSG_CC_IF_STATISTIC:
      if (!body_ok(m, CC_IF_STAT_BODY)) break;
      switch (b[CC_IF_STAT_EVENT]) {
        case EVENT_STAT_REGISTER: hal_stat_reg(&b[CC_IF_STAT_KEY]); break;
        case EVENT_STAT_UNREGISTER: hal_stat_unreg(&b[CC_IF_STAT_KEY]); break;
        default: STAT_LOG("Unknown event <%d> in MSG_CC_IF_STATISTIC", b[CC_IF_STAT_EVENT]); break;
      }
      break;
    case MSG_CE_IF_STATISTIC_IND:
      if (body_ok(m, CE_IF_STAT_IND_BODY)) hal_stat_answer(m, hal_stat_process_if_stat);
      break;
    case MSG_CE_IF_STATISTIC_FAIL:
      if (body_ok(m, CE_IF_STAT_FAIL_BODY)) hal_stat_answer(m, hal_stat_process_if_failure);
      break;
    case MSG_EXPIRY: hal_stat_tick(); break;
    default: STAT_LOG("Unknown msg type <%d>", msg_type(m)); break;
  }
  g_cur = nullptr;
}
