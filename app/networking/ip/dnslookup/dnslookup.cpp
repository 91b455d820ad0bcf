/*
 * Queues DNS lookup requests from several caller kinds and runs them one at a time, each on its
 * own thread. A start message copies the request into a heap record appended to a doubly linked
 * list. Only the list's head runs, with bRunning marking it. The thread's end comes back as a DONE
 * message, which joins the thread, sends the result, frees the record and starts the next. Replies
 * are built from two tables, picked by caller kind and process.
 */
#include "networking/ip/dnslookup/dnslookup.h"

#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"

#define DNSLOOKUP_LOG(fmt, ...) \
  error_report(7, 0, LOG_RED "DNSLOOKUP_CTRL %4d %s:" LOG_COL(50) fmt LOG_RESET, __LINE__, __func__, ##__VA_ARGS__)

namespace {

DNSLOOKUP_CTRL_TYPE tCtrl;
// Replaceable through dnslookup_ctrl_set_thread_start; a return of 0 means the thread started.
int32_t (*fpThreadStart)(DNSLOOKUP_INSTANCE_TYPE *) = dnslookup_func_thread_start;

// ANY in a table's process column matches every process. CALLER as a destination means the reply
// goes to the requesting process.
constexpr uint8_t ANY = 0;
constexpr uint8_t CALLER = 0;

struct KEY_TYPE {
  uint32_t dwTypeId;
  uint8_t bInstance;
};

// The key comes from the copied request: the caller kind as a big-endian 32-bit value, plus the
// instance byte. Requests with the same key are told apart only by list order, and find returns
// the earlier one.
KEY_TYPE key_of(const DNSLOOKUP_INSTANCE_TYPE *p) {
  return {reinterpret_cast<const be32 *>(dnslookup_req(p, DNSLOOKUP_REQ_CALLER_KIND))->get(),
          *dnslookup_req(p, DNSLOOKUP_REQ_INSTANCE)};
}

bool same(const KEY_TYPE &a, const KEY_TYPE &b) { return a.dwTypeId == b.dwTypeId && a.bInstance == b.bInstance; }

// Used only for a log line; unknown kinds are still processed and fail at the reply lookup.
bool known_kind(uint32_t kind) {
  return kind == DNSLOOKUP_CALLER_VL || kind == DNSLOOKUP_CALLER_SERVICE || kind == DNSLOOKUP_CALLER_TEST ||
         kind == DNSLOOKUP_CALLER_TR069;
}

// ---- the list ----

void append(DNSLOOKUP_INSTANCE_TYPE *p) {
  p->ptPrev = tCtrl.ptLast;
  p->ptNext = nullptr;
  if (tCtrl.ptLast != nullptr) {
    tCtrl.ptLast->ptNext = p;
  } else {
    tCtrl.ptFirst = p;
  }
  tCtrl.ptLast = p;
}

// Only the neighbours and the list ends change; p's own links are left as they were.
void unlink(DNSLOOKUP_INSTANCE_TYPE *p) {
  if (p->ptPrev != nullptr) {
    p->ptPrev->ptNext = p->ptNext;
  } else {
    tCtrl.ptFirst = p->ptNext;
  }
  if (p->ptNext != nullptr) {
    p->ptNext->ptPrev = p->ptPrev;
  } else {
    tCtrl.ptLast = p->ptPrev;
  }
}

// Logs on every miss, so callers need not.
DNSLOOKUP_INSTANCE_TYPE *find(const KEY_TYPE &k) {
  for (DNSLOOKUP_INSTANCE_TYPE *p = tCtrl.ptFirst; p != nullptr; p = p->ptNext) {
    if (same(key_of(p), k)) return p;
  }
  DNSLOOKUP_LOG("The specified instance does not exist.");
  return nullptr;
}

// ---- replies ----

void send_reply(const DNSLOOKUP_REPLY_TYPE *table, uint32_t kind, uint8_t process, uint8_t instance,
                const DNSLOOKUP_RESULT_TYPE *result) {
  const DNSLOOKUP_REPLY_TYPE *r = dnslookup_ctrl_reply_of(table, kind, process);
  if (r == nullptr) return;
  // A destination of CALLER (0) sends the reply to the requesting process.
  const uint8_t dest = r->bDest != CALLER ? r->bDest : process;
  LX_MSG_TYPE *m = create_msg(r->wMsgType, r->wBody);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  // Either the whole control block is zeroed or only the sender is set; the rest stays as
  // create_msg left it.
  if (r->boZeroCtrl != 0) {
    memset(&m->tCtrl, 0, sizeof m->tCtrl);
  } else {
    m->tCtrl.eSender = IPC_DNSLOOKUP;
  }
  // An offset of 0 means unused for the class byte, the instance offsets and the result offset, so
  // byte 0 is never written through them.
  if (r->bClassByte != 0) b[4] = r->bClassByte;
  for (const uint8_t at : r->abInstBytes) {
    if (at != 0) b[at] = instance;
  }
  // The event goes at byte 15, either as a big-endian 16-bit value or as a single byte.
  if (r->boEvent16 != 0) {
    reinterpret_cast<be16 *>(b + 15)->set(r->wEvent);
  } else {
    b[15] = static_cast<uint8_t>(r->wEvent);
  }
  if (r->bResultAt != 0 && result != nullptr) memcpy(b + r->bResultAt, result, sizeof *result);
  // A message the send does not take is released.
  if (__snd_msg(dest, &m, 1) < 0) release_msg(&m);
}

void send_results(const DNSLOOKUP_INSTANCE_TYPE *p) {
  const KEY_TYPE k = key_of(p);
  send_reply(a1tDnslookupAnswers, k.dwTypeId, *dnslookup_req(p, DNSLOOKUP_REQ_PROCESS), k.bInstance, &p->tResult);
}

void send_stop_ind(uint32_t kind, uint8_t process, uint8_t instance) {
  send_reply(a1tDnslookupStopInds, kind, process, instance, nullptr);
}

void free_instance(DNSLOOKUP_INSTANCE_TYPE *p) {
  unlink(p);
  free(p);
}

// Starts the first waiting lookup while none runs. One whose thread cannot start is answered with
// code 75 for both families, and the next one is tried.
void start_next() {
  // bRunning is set before the call so the head counts as running. After a failed start the flag
  // is cleared, the caller answered and the record freed, and the loop moves on to the new head.
  while (tCtrl.bRunning == 0 && tCtrl.ptFirst != nullptr) {
    DNSLOOKUP_INSTANCE_TYPE *p = tCtrl.ptFirst;
    p->boStopRequested = 0;
    tCtrl.bRunning = 1;
    if (fpThreadStart(p) == 0) return;
    tCtrl.bRunning = 0;
    p->tResult.bIpv4Code = DNSLOOKUP_CODE_NOT_STARTED;
    p->tResult.bIpv6Code = DNSLOOKUP_CODE_NOT_STARTED;
    send_results(p);
    free_instance(p);
  }
}

// ---- events ----

void on_start(const LX_MSG_TYPE *m, uint32_t kind) {
  if (kind > 0xFF) {
    // The thread reports its end with the kind's low byte: such a lookup could never be found again.
    DNSLOOKUP_LOG("start of caller kind %u dropped", kind);
    return;
  }
  // Zeroed, so every flag starts at 0.
  auto *p = static_cast<DNSLOOKUP_INSTANCE_TYPE *>(calloc(1, sizeof(DNSLOOKUP_INSTANCE_TYPE)));
  if (p == nullptr) error_report(7, 3, "malloc()");
  // Only DNSLOOKUP_REQUEST_COPY_SIZE bytes from DNSLOOKUP_REQUEST_COPY_FROM are kept;
  // dnslookup_ctrl_evaluate_msg has checked the body length.
  memcpy(p->abRequest, msg_bytes(m) + DNSLOOKUP_REQUEST_COPY_FROM, DNSLOOKUP_REQUEST_COPY_SIZE);
  p->fpDone = dnslookup_send_msg_lookup_done;
  append(p);
  // Runs the new lookup only when none is running.
  start_next();
}

void on_stop(const LX_MSG_TYPE *m, const KEY_TYPE &k) {
  DNSLOOKUP_INSTANCE_TYPE *p = find(k);
  if (p == nullptr) {
    // An unknown lookup still gets a stop indication, using the process byte from the stop
    // message.
    send_stop_ind(k.dwTypeId, msg_bytes(m)[DNSLOOKUP_REQ_PROCESS], k.bInstance);
    return;
  }
  if (p != tCtrl.ptFirst || tCtrl.bRunning == 0) {
    // Still waiting: nothing to wait for, so the caller hears at once.
    send_stop_ind(k.dwTypeId, *dnslookup_req(p, DNSLOOKUP_REQ_PROCESS), k.bInstance);
    free_instance(p);
    return;
  }
  // The running lookup is not cut short here; on_done sends the stop indication instead of the
  // results.
  p->boStopRequested = 1;
}

void on_done(const KEY_TYPE &k) {
  DNSLOOKUP_INSTANCE_TYPE *p = tCtrl.ptFirst;
  // Only the running lookup can end, and only once its thread says so.
  if (p == nullptr || tCtrl.bRunning == 0 || !same(key_of(p), k) ||
      __atomic_load_n(&p->boFinished, __ATOMIC_ACQUIRE) == 0) {
    DNSLOOKUP_LOG("The specified instance does not exist.");
    return;
  }
  // A lookup whose thread never started counts as joined.
  bool joined = true;
  if (p->boThreadStarted != 0) joined = dnslookup_func_thread_join(p->tThread) == 0;
  if (p->boStopRequested != 0) {
    p->boStopRequested = 0;
    send_stop_ind(k.dwTypeId, *dnslookup_req(p, DNSLOOKUP_REQ_PROCESS), k.bInstance);
  } else {
    send_results(p);
  }
  if (joined) {
    free_instance(p);
  } else {
    unlink(p);  // a thread that did not end may still touch it: it is left allocated
  }
  // Cleared only after the record is handled, so start_next begins the next waiting lookup.
  tCtrl.bRunning = 0;
  start_next();
}

}  // namespace

// Answers: the result record copied whole. Stop indications: no result.
const DNSLOOKUP_REPLY_TYPE a1tDnslookupAnswers[] = {
    {DNSLOOKUP_CALLER_VL, IPC_VL_CTRL, MSG_CE_DNSLOOKUP_COMMON, IPC_VL_CTRL, 196, 9, 0, 16, 1, {5, 6}, 0},
    {DNSLOOKUP_CALLER_VL, IPC_IP_CTRL, MSG_CE_DNSLOOKUP_COMMON, CALLER, 188, 40, 0, 17, 1, {5, 9}, 0},
    {DNSLOOKUP_CALLER_VL, IPC_PPP_CTRL, MSG_CE_DNSLOOKUP_COMMON, CALLER, 188, 40, 0, 17, 1, {5, 9}, 0},
    {DNSLOOKUP_CALLER_SERVICE, ANY, MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, 188, 40, 0, 16, 2, {5, 6}, 0},
    {DNSLOOKUP_CALLER_TEST, ANY, MSG_CE_TEST_COMMON, IPC_TEST_CTRL, 189, 112, 1, 17, 3, {5, 7}, 0},
    {DNSLOOKUP_CALLER_TR069, ANY, MSG_CE_TR069_COMMON, IPC_TR069_CTRL, 196, 2, 0, 24, 11, {5, 6}, 0},
    {},
};
const DNSLOOKUP_REPLY_TYPE a1tDnslookupStopInds[] = {
    {DNSLOOKUP_CALLER_VL, IPC_VL_CTRL, MSG_CE_VL_COMMON, IPC_VL_CTRL, 245, 10, 0, 0, 0, {5, 0}, 0},
    {DNSLOOKUP_CALLER_VL, IPC_IP_CTRL, MSG_CE_IP_COMMON, CALLER, 188, 6, 0, 0, 1, {5, 9}, 1},
    {DNSLOOKUP_CALLER_VL, IPC_PPP_CTRL, MSG_CE_IP_COMMON, CALLER, 188, 6, 0, 0, 1, {5, 9}, 1},
    {DNSLOOKUP_CALLER_SERVICE, ANY, MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, 188, 39, 0, 0, 0, {6, 0}, 0},
    {DNSLOOKUP_CALLER_TEST, ANY, MSG_CE_TEST_COMMON, IPC_TEST_CTRL, 189, 111, 1, 0, 0, {7, 0}, 0},
    {DNSLOOKUP_CALLER_TR069, ANY, MSG_CE_TR069_COMMON, IPC_TR069_CTRL, 196, 3, 0, 0, 0, {5, 0}, 0},
    {},
};

// Scans up to the terminating row, whose kind is 0, and returns the first row of the kind whose
// process is ANY or equal. For example, kind DNSLOOKUP_CALLER_VL from IPC_IP_CTRL skips the
// IPC_VL_CTRL row and takes the next one. The log tells an unknown kind apart from an unknown
// process.
const DNSLOOKUP_REPLY_TYPE *dnslookup_ctrl_reply_of(const DNSLOOKUP_REPLY_TYPE *table, uint32_t bTypeId,
                                                   uint8_t bProcess) {
  bool kind_known = false;
  for (const DNSLOOKUP_REPLY_TYPE *r = table; r->bTypeId != 0; ++r) {
    if (r->bTypeId != bTypeId) continue;
    kind_known = true;
    if (r->bProcess == ANY || r->bProcess == bProcess) return r;
  }
  if (kind_known) {
    DNSLOOKUP_LOG("unknown bProcessId %d", bProcess);
  } else {
    DNSLOOKUP_LOG("unknown bTypeId %u", bTypeId);
  }
  return nullptr;
}

// The running lookup's thread is joined before its record is freed, and every waiting record is
// freed unanswered. The thread start function is not reset.
void dnslookup_ctrl_init() {
  while (tCtrl.ptFirst != nullptr) {
    if (tCtrl.bRunning != 0 && tCtrl.ptFirst->boThreadStarted != 0) {
      dnslookup_func_thread_join(tCtrl.ptFirst->tThread);
    }
    tCtrl.bRunning = 0;
    free_instance(tCtrl.ptFirst);
  }
  tCtrl = {};
}

DNSLOOKUP_CTRL_TYPE *dnslookup_ctrl_block() { return &tCtrl; }

void dnslookup_ctrl_set_thread_start(int32_t (*start)(DNSLOOKUP_INSTANCE_TYPE *)) {
  // A null pointer restores the default.
  fpThreadStart = start != nullptr ? start : dnslookup_func_thread_start;
}

void dnslookup_ctrl_evaluate_msg(const LX_MSG_TYPE *m) {
  const uint16_t type = msg_type(m);
  if (type != MSG_CE_DNSLOOKUP_COMMON) {
    DNSLOOKUP_LOG("received unknown message, ignoring %d", type);
    return;
  }
  // Checked before any fixed offset is read.
  if (msg_body_length(m) < DNSLOOKUP_REQUEST_BODY) {
    DNSLOOKUP_LOG("MSG_CE_DNSLOOKUP_COMMON with %u body bytes dropped", msg_body_length(m));
    return;
  }
  const uint8_t *b = msg_bytes(m);
  const KEY_TYPE k{reinterpret_cast<const be32 *>(b + DNSLOOKUP_REQ_CALLER_KIND)->get(), b[DNSLOOKUP_REQ_INSTANCE]};
  // Only logged; the event is still handled.
  if (!known_kind(k.dwTypeId)) DNSLOOKUP_LOG("dnslookup_ctrl cannot handle bMsgTypeId %u", k.dwTypeId);
  switch (b[15]) {
    case DNSLOOKUP_EV_START:
      on_start(m, k.dwTypeId);
      break;
    case DNSLOOKUP_EV_STOP:
      on_stop(m, k);
      break;
    case DNSLOOKUP_EV_DONE:
      on_done(k);
      break;
    default:
      DNSLOOKUP_LOG("received unknown event, ignoring %d", b[15]);
      break;
  }
}

// Never returns; each message is released after handling.
void dnslookup_ctrl_message_evaluation() {
  dnslookup_ctrl_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_DNSLOOKUP, 0);
    dnslookup_ctrl_evaluate_msg(m);
    release_msg(&m);
  }
}
